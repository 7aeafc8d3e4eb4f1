/*
 * Keeps a list of routes and hands each request to the most specific one that fits. Patterns and
 * request paths go through the same Split, so Match can compare them piece by piece. Serve scans
 * all routes, ranks those that match, fills the request's parameters from the winner and calls its
 * handler. Nothing here locks `routes_`.
 */
#include "app/service/internal/server/router.h"

#include <algorithm>
#include <set>

namespace kivo::server {
namespace {

// The result has at least one element: "/" gives one empty part, and "/a/b/" gives "a", "b" and
// "". The views point into the caller's string, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void PlainText(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.Send(status, std::string(text) + "\n");
}

}  // namespace

// The pattern needs a space between method and path. "{}" is too short to be a parameter and stays
// a literal.
void Router::Add(std::string_view pattern, Handler h) {
  Route r;
  size_t sp = pattern.find(' ');
  r.method = std::string(pattern.substr(0, sp));
  for (std::string_view seg : Split(pattern.substr(sp + 1))) {
    Segment s;
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.ends_with("...")) {
        s.kind = Segment::kRest;
        name.remove_suffix(3);
      } else {
        s.kind = Segment::kParam;
      }
      s.text = std::string(name);
    } else {
      s.kind = Segment::kLiteral;
      s.text = std::string(seg);
    }
    r.segments.push_back(std::move(s));
  }
  r.handler = std::move(h);
  for (auto& old : routes_) {
    if (old.method == r.method && old.segments.size() == r.segments.size() &&
        std::equal(old.segments.begin(), old.segments.end(), r.segments.begin(),
                   [](const Segment& a, const Segment& b) {
                     // Parameter names don't count, so "GET /a/{y}" replaces "GET /a/{x}".
                     return a.kind == b.kind && (a.kind != Segment::kLiteral || a.text == b.text);
                   })) {
      old = std::move(r);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

bool Router::Match(const Route& r, const std::vector<std::string_view>& parts, bool,
                   std::vector<int>* rank) {
  size_t i = 0;
  for (; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::kRest) {
      // The rest needs at least one part, though it may be empty: "/files/{p...}" matches
      // "/files/" but not "/files".
      if (i >= parts.size()) return false;
      if (rank) rank->push_back(1);
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::kLiteral) {
      if (parts[i] != s.text) return false;
      if (rank) rank->push_back(3);
    } else {
      if (parts[i].empty()) return false;
      if (rank) rank->push_back(2);
    }
  }
  // Parts left over mean that the path is longer than the pattern.
  return i == parts.size();
}

bool Router::Knows(std::string_view path) const {
  auto parts = Split(path);
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return Match(r, parts, false, nullptr); });
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  auto parts = Split(req.path);
  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    std::vector<int> rank;
    if (!Match(r, parts, false, &rank)) continue;
    // Methods compare exactly, so a GET route doesn't answer HEAD.
    if (r.method != req.method) {
      allowed.insert(r.method);
      continue;
    }
    // Vectors compare element by element: for "/a/b", the pattern "/a/{x}" ranks {3,2} and beats
    // "/a/{r...}" with {3,1}.
    if (best == nullptr || rank > best_rank) {
      best = &r;
      best_rank = std::move(rank);
    }
  }
  if (best == nullptr) {
    if (allowed.empty()) return PlainText(w, 404, "404 page not found");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.headers().set("Allow", allow);
    return PlainText(w, 405, "method not allowed");
  }
  req.params.clear();
  for (size_t i = 0; i < best->segments.size(); ++i) {
    const Segment& s = best->segments[i];
    if (s.kind == Segment::kLiteral) continue;
    std::string raw;
    if (s.kind == Segment::kRest) {
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) raw += '/';
        raw += parts[j];
      }
    } else {
      raw = std::string(parts[i]);
    }
    // Decoding comes after the split, so an escaped slash (%2F) stays inside its parameter and
    // can't change which route matches.
    auto decoded = PercentDecode(raw, false);
    if (!decoded) return PlainText(w, 400, "invalid path escape");
    req.params[s.text] = std::move(*decoded);
  }
  best->handler(req, w);
}

}  // namespace kivo::server

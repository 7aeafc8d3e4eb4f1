// Test-only: a small in-memory service behind the local API test server
// (history items, devices, submissions, operations, configuration), and a
// harness that runs one catalogue command in this process against it and
// collects its standard output, standard error and exit code.
//
// Routes the fake does not know answer 501 {"error":"unsupported"}, the
// same refusal the real service gives for what it has not built.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/catalog.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/entry.h"
#include "internal/localapi/client.h"
#include "internal/localapi/escape.h"
#include "internal/localapi/testserver/test_server.h"

namespace kivo::cli::testing {

using nlohmann::json;
using api::testing::RecordedRequest;
using api::testing::Reply;

struct Target {
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string Get(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? "" : it->second;
  }
};

inline std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline Target ParseTarget(const std::string& target) {
  Target t;
  auto q = target.find('?');
  t.path = target.substr(0, q);
  if (q == std::string::npos) return t;
  std::string rest = target.substr(q + 1);
  size_t start = 0;
  while (start < rest.size()) {
    size_t amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    std::string kv = rest.substr(start, amp - start);
    auto eq = kv.find('=');
    t.query.emplace(Unescape(kv.substr(0, eq)), eq == std::string::npos ? "" : Unescape(kv.substr(eq + 1)));
    start = amp + 1;
  }
  return t;
}

inline Reply JsonR(int status, const json& j) { return api::testing::JsonReply(status, j.dump()); }
inline Reply Refuse(int status, const std::string& error, const std::string& reason) {
  return JsonR(status, json{{"error", error}, {"reason", reason}});
}

// The fake's state; tests edit it directly (under mu when the server runs).
struct FakeService {
  std::mutex mu;
  json items = json::array();                       // newest first
  std::map<std::string, std::string> contents;      // "id/part" -> bytes
  json status = {{"id", "DEV1"}, {"name", "desk"}, {"peers", json::array()}, {"pending", json::array()}};
  json instance = {{"id", "gen-1"}, {"pid", 4242}, {"directory", ""}, {"mode", "standalone"},
                   {"started_at_ms", 0}, {"leases", 1}};
  json capabilities = {{"effective", {{"observe", "available"}, {"apply", "available"}}}};
  json submission_reply;                            // the POST /v1/submissions reply
  std::vector<json> operation_replies;              // successive GET /v1/operations/ID replies
  size_t operation_polls = 0;
  std::function<std::optional<Reply>(const RecordedRequest&, const Target&)> before;
  std::vector<std::string> deleted;
  std::string delete_fail_id;                       // DELETE of this id answers 409

  json* Find(const std::string& id) {
    for (auto& it : items) {
      if (it["id"] == id) return &it;
    }
    return nullptr;
  }

  Reply Handle(const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    Target t = ParseTarget(r.target);
    if (before) {
      if (auto rep = before(r, t)) return *rep;
    }
    const std::string& m = r.method;
    if (m == "GET" && t.path == "/v1/service") return JsonR(200, instance);
    if (m == "GET" && t.path == "/v1/status") return JsonR(200, status);
    if (m == "GET" && t.path == "/v1/capabilities") return JsonR(200, capabilities);
    if (m == "GET" && t.path == "/v1/history") {
      size_t limit = t.Get("limit").empty() ? 50 : std::stoul(t.Get("limit"));
      size_t start = t.Get("cursor").empty() ? 0 : std::stoul(t.Get("cursor"));
      json page = json::array();
      size_t i = start;
      for (; i < items.size() && page.size() < limit; ++i) page.push_back(items[i]);
      json out = {{"items", page}, {"revision", 7}};
      if (i < items.size()) out["next_cursor"] = std::to_string(i);
      return JsonR(200, out);
    }
    const std::string hp = "/v1/history/";
    if (t.path.starts_with(hp)) {
      std::string rest = t.path.substr(hp.size());
      std::string id = Unescape(rest.substr(0, rest.find('/')));
      std::string tail = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/'));
      json* it = Find(id);
      if (it == nullptr) return Refuse(404, "history item not found", "not_found");
      if (m == "GET" && tail.empty()) return JsonR(200, *it);
      if (m == "GET" && tail == "/content") {
        auto c = contents.find(id + "/" + t.Get("part"));
        std::string body = c == contents.end() ? "" : c->second;
        return Reply{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body};
      }
      if (m == "DELETE" && tail.empty()) {
        if (id == delete_fail_id) return Refuse(409, "revision conflict", "conflict");
        deleted.push_back(id);
        items.erase(std::remove_if(items.begin(), items.end(), [&](const json& j) { return j["id"] == id; }),
                    items.end());
        return JsonR(200, {{"ok", true}});
      }
      if (m == "PATCH" && tail.empty()) {
        json body = json::parse(r.body);
        if (body["revision"] != (*it)["revision"]) return Refuse(409, "revision conflict", "conflict");
        if (body.contains("tags")) (*it)["tags"] = body["tags"];
        if (body.contains("expires_at_ms")) (*it)["expires_at_ms"] = body["expires_at_ms"];
        (*it)["revision"] = (*it)["revision"].get<int>() + 1;
        return JsonR(200, *it);
      }
    }
    if (m == "POST" && t.path == "/v1/submissions" && !submission_reply.is_null()) {
      return JsonR(200, submission_reply);
    }
    if (m == "GET" && t.path.starts_with("/v1/operations/") && !operation_replies.empty()) {
      size_t i = std::min(operation_polls++, operation_replies.size() - 1);
      return JsonR(200, operation_replies[i]);
    }
    return Refuse(501, "unsupported", "unsupported");
  }
};

struct Captured {
  int code = -1;
  std::string out, err;
};

// Replaces standard input with `input` (a pipe) for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& input) {
    saved_ = ::dup(0);
    int p[2];
    if (::pipe(p) != 0) return;
    if (!input.empty()) [[maybe_unused]] auto n = ::write(p[1], input.data(), input.size());
    ::close(p[1]);
    ::dup2(p[0], 0);
    ::close(p[0]);
  }
  // Standard input from a path (the null device, for example).
  static StdinFrom Path(const char* path) {
    StdinFrom s("");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ::dup2(fd, 0);
    ::close(fd);
    return s;
  }
  StdinFrom(StdinFrom&& o) noexcept : saved_(o.saved_) { o.saved_ = -1; }
  ~StdinFrom() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

inline Leaf LeafNamed(const std::string& name) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= name.size()) {
    size_t sp = name.find(' ', start);
    if (sp == std::string::npos) sp = name.size();
    words.push_back(name.substr(start, sp - start));
    start = sp + 1;
  }
  auto leaf = Match(words);
  EXPECT_TRUE(leaf.has_value()) << name;
  return leaf.value_or(Leaf{});
}

// Runs the catalogue command `leaf` with `args` as the entry would after
// classification, with `json` as the global JSON flag.
inline Captured RunLeaf(api::Client& client, const std::string& leaf, const std::vector<std::string>& args,
                        bool json_mode = false, const runtime::Context& ctx = runtime::Context::Background()) {
  SetJsonOutput(json_mode);
  Captured c;
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto st = RunCLI(ctx, client, args, LeafNamed(leaf));
  c.code = st ? 0 : Report(args, st.error());
  std::fflush(stdout);
  std::fflush(stderr);
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  SetJsonOutput(false);
  return c;
}

// Sets (or, with nullopt, unsets) one variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fake service on a test server and a plain client on its socket.
struct FakeStand {
  FakeService fake;
  api::testing::TestServer server{[this](const RecordedRequest& r) { return fake.Handle(r); }};
  api::Client client{server.path()};

  Captured Run(const std::string& leaf, const std::vector<std::string>& args, bool json_mode = false) {
    return RunLeaf(client, leaf, args, json_mode);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.Line());
    return out;
  }
};

inline json Item(const std::string& id, uint64_t revision, const std::string& kind = "text",
                 const std::string& mime = "text/plain") {
  return json{{"id", id},
              {"revision", revision},
              {"kind", kind},
              {"origin", "local_system"},
              {"created_at_ms", 1710000000000},
              {"tags", json::array()},
              {"parts", json::array({{{"available", true}, {"kind", "text"}, {"mime", mime}, {"size", 5}}})},
              {"total_bytes", 5}};
}

}  // namespace kivo::cli::testing

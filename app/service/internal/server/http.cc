/*
 * Gives route handlers their view of a request: lookups in the matched parameters, the raw query
 * and the header, and reads passed on to the body source. Lookups return copies, and a missing
 * name yields an empty string or list, not an error. The query is parsed anew on each call.
 */
#include "app/service/internal/server/http.h"

namespace kivo::server {

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The npos check ends the loop: npos + 1 wraps to 0, which would leave q unchanged forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // Only the first "=" splits, so "k=a=b" gives "a=b" and a bare "k" gives "". A value that
    // fails to decode is skipped.
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

std::string Request::QueryValue(std::string_view name) const {
  auto v = QueryValues(name);
  return v.empty() ? std::string() : v.front();
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  // Beast compares field names without regard to case.
  auto range = headers.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  return it == headers.end() ? std::string() : std::string(it->value());
}

Result<std::string> Request::ReadBody(size_t cap) const {
  if (body == nullptr) return std::string();
  return body->ReadBody(cap);
}

Result<size_t> Request::ReadSome(std::span<char> out, size_t cap) const {
  if (body == nullptr) return size_t{0};
  return body->ReadSome(out, cap);
}

}  // namespace kivo::server

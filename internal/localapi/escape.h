// Escaping of path segments and form-encoded queries.
//
// A path segment keeps letters, digits and - _ . ~ $ & + : = @ and writes
// every other byte as %XX (upper-case hex). A query component keeps letters,
// digits and - _ . ~, writes a space as +, and every other byte as %XX.
// Identifiers that arrive from other devices or plug-ins end up in paths, so
// SegmentOf also refuses the ones that escaping cannot make safe: empty, "."
// and ".." would change which route the service sees.
//
// Thread-safety: pure functions; a Query belongs to one thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kivo::api {

std::string EscapePathSegment(std::string_view s);
std::string EscapeQueryComponent(std::string_view s);

// The escaped segment, or "invalid identifier in request path"
// (reason "invalid_argument") for "", "." and "..". `what` names the id.
Result<std::string> SegmentOf(std::string_view id, std::string_view what);

// A key whose "/"-separated pieces are each escaped and each a valid
// segment, kept with their slashes (for routes that capture the rest of
// the path, such as action keys).
Result<std::string> SlashedSegmentsOf(std::string_view key, std::string_view what);

// A form-encoded query: keys in ascending byte order, several values of one
// key in the order added, pairs joined by "&".
class Query {
 public:
  Query& Add(std::string key, std::string value);
  bool empty() const { return pairs_.empty(); }
  std::string Encode() const;
  // "path" alone when empty, else "path?query".
  std::string AppendTo(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace kivo::api

// Router: picks the route of a request by method and path pattern.
//
// A pattern is "/"-separated segments: a literal matches itself, "{name}"
// one segment (kept, percent-decoded, under that name), and a final
// "{name...}" the rest of the path, slashes included. Among the patterns
// that match a path the most specific wins: at the first segment where two
// differ, a literal beats "{name}", which beats "{name...}"; a longer
// pattern beats a shorter one. A path that no pattern matches gets 404; a
// path that matches only patterns of other methods gets 405 with an Allow
// header listing them. Both answers are plain text.
//
// Thread-safety: Add before serving; Serve may then run concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/service/internal/server/http.h"

namespace kivo::server {

class Router {
 public:
  // `pattern` is "METHOD /path/{x}". A later route with the same method and
  // pattern replaces the earlier one.
  void Add(std::string_view pattern, Handler h);
  void Serve(Request& req, ResponseWriter& w) const;
  // True when some route's pattern matches `path` (any method).
  bool Knows(std::string_view path) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kRest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool trailing_slash = false;  // "/" alone, or a pattern ending in "/"
    Handler handler;
  };
  static bool Match(const Route& r, const std::vector<std::string_view>& parts, bool trailing,
                    std::vector<int>* rank);

  std::vector<Route> routes_;
};

}  // namespace kivo::server

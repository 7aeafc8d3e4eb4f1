/*
 * Reads a request body under a size cap and decodes JSON objects; the two steps are independent.
 */
#include "app/service/internal/server/body.h"

#include "app/service/internal/server/reply.h"
#include <fmt/format.h>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {

Result<std::string> ReadCapped(const Request& req, ResponseWriter& w, size_t cap) {
  auto body = req.ReadBody(cap);
  if (!body) {
    // Set for each failed read, not just an oversized one: leftover body bytes could otherwise be
    // taken for the next request.
    w.CloseAfter();
    if (body.error().Is(kBodyTooLarge)) {
      return Fail(Refuse(fmt::format("request body exceeds {} bytes", cap), "limit_exceeded", 413));
    }
    return Fail(Refuse(body.error().Text(), "invalid_argument", 400));
  }
  return body;
}

Result<nlohmann::json> DecodeObject(std::string_view body,
                                    std::initializer_list<std::string_view> known) {
  auto j = jsonutil::ParseStrict(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("json: expected an object"));
  // An empty list skips the check, so it means "any member", not "no members".
  if (known.size() != 0) {
    if (auto st = jsonutil::CheckKnownMembers(*j, known); !st) return Fail(st.error());
  }
  return j;
}

}  // namespace kivo::server

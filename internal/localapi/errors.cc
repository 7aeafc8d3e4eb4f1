#include "internal/localapi/errors.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace kivo::api {
namespace {
// Marks the link of a refusal's chain that holds its reason (as its code)
// and its status (as its message).
constexpr ErrorKind kRefusalTag{"local api refusal"};
}  // namespace

Error MakeRefusal(std::string message, std::string reason, int64_t status) {
  Error detail = Error::Coded(std::move(reason), std::to_string(status))
                     .WithCause(Error::Of(kRefusalTag));
  return Error::New(std::move(message)).WithCause(std::move(detail));
}

std::optional<Refusal> AsRefusal(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->Cause()) {
    const Error* d = p->Cause();
    if (d == nullptr || d->Cause() == nullptr || d->Cause()->kind() != &kRefusalTag) continue;
    Refusal r;
    r.message = p->message();
    r.reason = d->code();
    const std::string& s = d->message();
    std::from_chars(s.data(), s.data() + s.size(), r.status);
    return r;
  }
  return std::nullopt;
}

std::string ReasonOf(const Error& e) {
  if (auto r = AsRefusal(e)) return r->reason;
  if (const Error* c = e.FindCoded()) return c->code();
  return "";
}

std::string ReasonOf(const Status& s) { return s ? "" : ReasonOf(s.error()); }

ErrorBody ParseErrorBody(std::string_view text) {
  ErrorBody b;
  // A member of the wrong type is skipped; the other one still counts.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return b;
  if (auto it = j.find("error"); it != j.end() && it->is_string()) b.error = it->get<std::string>();
  if (auto it = j.find("reason"); it != j.end() && it->is_string()) {
    b.reason = it->get<std::string>();
  }
  return b;
}

Error EngineError(std::string code, std::string message, bool retryable, int64_t retry_after_ms) {
  Error e = Error::Coded(std::move(code), std::move(message));
  if (retryable || retry_after_ms != 0) e = e.WithRetry(retryable, retry_after_ms);
  return e;
}

}  // namespace kivo::api

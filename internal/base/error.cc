/*
 * Builds chains of immutable error values, each a shared pointer to a Rep filled before the Error
 * takes it. The deriving methods make a new Rep rather than touch the shared one, and the searches
 * follow Cause from the outermost error inward. An Error without a Rep, such as one moved from,
 * reads as empty or zero.
 */
#include "internal/base/error.h"

#include <optional>

namespace kivo::base {

struct Error::Rep {
  std::string code;
  std::string message;
  bool retryable = false;
  int64_t retry_after_ms = 0;
  const ErrorKind* kind = nullptr;
  std::optional<Error> cause;
};

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto r = std::make_shared<Rep>();
  r->message = std::move(message);
  return Error(std::move(r));
}

Error Error::Coded(std::string code, std::string message) {
  auto r = std::make_shared<Rep>();
  r->code = std::move(code);
  r->message = std::move(message);
  return Error(std::move(r));
}

Error Error::Of(const ErrorKind& kind) {
  auto r = std::make_shared<Rep>();
  r->code = std::string(kind.code);
  r->message = std::string(kind.text);
  // Only the address is kept, so the kind must outlive every error made from it.
  r->kind = &kind;
  return Error(std::move(r));
}

// The code, kind and retry hint stay on the inner error; the wrapper's own are empty. Wrapping
// "closed: gone" with "open" gives the message "open: closed: gone", and FindCoded still finds
// "closed".
Error Error::Wrap(std::string_view context) const {
  auto r = std::make_shared<Rep>();
  r->message.reserve(context.size() + 2 + message().size());
  r->message.append(context);
  r->message.append(": ");
  r->message.append(Text());
  r->cause = *this;
  return Error(std::move(r));
}

Error Error::WithCause(Error cause) const {
  // Copying the Rep gives the result a new identity: SameAs no longer matches the original. A
  // cause already present is replaced.
  auto r = rep_ ? std::make_shared<Rep>(*rep_) : std::make_shared<Rep>();
  r->cause = std::move(cause);
  return Error(std::move(r));
}

Error Error::WithRetry(bool retryable, int64_t retry_after_ms) const {
  auto r = rep_ ? std::make_shared<Rep>(*rep_) : std::make_shared<Rep>();
  r->retryable = retryable;
  r->retry_after_ms = retry_after_ms;
  return Error(std::move(r));
}

const std::string& Error::code() const { return rep_ ? rep_->code : EmptyString(); }
const std::string& Error::message() const { return rep_ ? rep_->message : EmptyString(); }
bool Error::retryable() const { return rep_ && rep_->retryable; }
int64_t Error::retry_after_ms() const { return rep_ ? rep_->retry_after_ms : 0; }
const ErrorKind* Error::kind() const { return rep_ ? rep_->kind : nullptr; }

std::string Error::Text() const {
  if (!rep_) return {};
  if (rep_->code.empty()) return rep_->message;
  return rep_->code + ": " + rep_->message;
}

const Error* Error::Cause() const {
  if (!rep_ || !rep_->cause) return nullptr;
  return &*rep_->cause;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

bool Error::Is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares pointers, so equal code and message are not enough.
    if (e->rep_ == other.rep_) return true;
  }
  return false;
}

const Error* Error::FindCoded() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->code().empty()) return e;
  }
  return nullptr;
}

}  // namespace kivo::base

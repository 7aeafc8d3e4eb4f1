// Error values.
//
// Every fallible call in Kivo returns `Result<T>` (std::expected<T, Error>);
// no exception crosses a component boundary. An Error is an immutable,
// cheaply copied value with:
//   - a reason code ("invalid_argument", "not_found", ...) or none,
//   - a message (short lower-case English, never clipboard content),
//   - a retry hint (retryable flag, retry delay in milliseconds),
//   - an optional kind tag, the identity of a fixed error ("store: no such
//     history item", "context canceled") that callers test for with Is(),
//   - an optional cause, the error it wraps.
//
// Text() is what people read: "code: message" for coded errors, the message
// alone otherwise. Wrap() prefixes context ("store: open: <inner text>") and
// keeps the inner error reachable through Cause(), so Is() and FindCoded()
// see through any number of wrappers.
//
// Thread-safety: Error is immutable; copies may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::base {

// The identity of a fixed error. Declare one per fixed error as a constexpr
// object; identity is its address, so two kinds with the same text differ.
struct ErrorKind {
  std::string_view text;
  std::string_view code = {};
};

class Error {
 public:
  // A plain error whose text is `message`.
  static Error New(std::string message);
  // A coded error: Text() is "code: message".
  static Error Coded(std::string code, std::string message);
  // An error of a fixed kind: its message is the kind's text, its code the
  // kind's code (if any), and Is(kind) holds for it and every wrapper.
  static Error Of(const ErrorKind& kind);

  // A plain error with text "<context>: <Text()>" whose cause is this error.
  Error Wrap(std::string_view context) const;
  // A copy of this error with a cause attached (the text is unchanged).
  Error WithCause(Error cause) const;
  // A copy with the retry hint set.
  Error WithRetry(bool retryable, int64_t retry_after_ms = 0) const;

  const std::string& code() const;
  const std::string& message() const;
  bool retryable() const;
  int64_t retry_after_ms() const;
  const ErrorKind* kind() const;

  std::string Text() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const;

  // True when this error or any error in its cause chain is of `kind`.
  bool Is(const ErrorKind& kind) const;
  // True when this error or any error in its cause chain is `other` itself
  // (the same value, or a copy of it), not merely an equal-looking one.
  bool Is(const Error& other) const;
  // The first error in the chain (starting with this one) that carries a
  // reason code, or nullptr.
  const Error* FindCoded() const;

  // Same identity: one is a copy of the other.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning failures: `return Fail(Error::New("..."));`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& k) { return std::unexpected<Error>(Error::Of(k)); }

inline Status Ok() { return {}; }

}  // namespace kivo::base

namespace kivo {
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
}  // namespace kivo

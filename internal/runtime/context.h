// Context: cancellation, deadlines and their cause, passed down call chains.
//
// A Context is a cheap shared handle. Background() never ends. A child made
// WithCancel/WithDeadline/WithTimeout ends when its parent ends, when its
// cancel function is called, or when its deadline passes - whichever is
// first - and it keeps the first reason:
//   Err()   -> kCanceled or kDeadlineExceeded (as errors of those kinds),
//   Cause() -> the error passed to the cancel function, or Err() when none.
// Ending a context ends all its descendants and runs callbacks registered
// with OnDone (each once, outside any context lock).
//
// Thread-safety: all methods may be called from any thread. Cancel functions
// may be called any number of times; only the first call has effect. Callers
// must call the cancel function of a child they created once they are done
// with it (it detaches the child from its parent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::runtime {

// Fixed errors of ended contexts; test with err.Is(kCanceled).
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context;
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error& cause)>;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  // Deadlines are measured on `clock` (the parent's clock when null).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                                     Clock* clock = nullptr);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                                    Clock* clock = nullptr);

  // A Background context whose deadlines use `clock` (for tests).
  static Context BackgroundWithClock(Clock& clock);

  // A context that ends with `parent` and carries `value` under `key` to
  // every context made from it: a request-scoped fact (the span a call
  // belongs to, say) that the code in between need not pass along. Keys are
  // addresses of the caller's own objects (see ContextKey), so two packages
  // never collide. Adding a value changes nothing about how the context ends.
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  // The value stored under `key` by the nearest WithValue; null when none.
  std::shared_ptr<const void> Value(const void* key) const;

  bool Done() const;
  // Empty while the context runs.
  std::optional<Error> Err() const;
  std::optional<Error> Cause() const;
  std::optional<TimePoint> Deadline() const;
  Clock& clock() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes (real time); true if ended.
  bool WaitFor(Duration d) const;

  // Registers `fn` to run once when the context ends (at once, on this
  // thread, if it already has). The returned handle unregisters on
  // destruction; keep it alive for as long as the callback is wanted.
  // Destroying the handle while `fn` runs on another thread waits for `fn`
  // to return (as std::stop_callback does), so whatever `fn` touches may be
  // freed right after; destroying it from inside `fn` does not wait.
  // Callbacks run on the thread that ends the context: a cancel function's
  // caller, FakeClock::Advance, or the SystemClock timer thread.
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Context;
    std::weak_ptr<void> node_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // A std::stop_token that is requested when this context ends, for use with
  // std::jthread-style code. The token stays valid while the context lives.
  std::stop_token StopToken() const;

  // Callbacks (OnDone registrations and live children) waiting for this
  // context to end. For tests and leak checks: it must not grow on a
  // long-lived context whose children come and go.
  size_t PendingCallbacks() const;
  // Threads blocked on this context right now: in Wait or WaitFor, or in
  // dropping a Registration whose callback is running. Lets a test wait
  // until a waiter observably waits instead of sleeping.
  size_t Waiters() const;

  struct Node;  // implementation detail, public for the .cc's helpers
  struct ValueEntry;

 private:
  Context(std::shared_ptr<Node> node, std::shared_ptr<const ValueEntry> values)
      : node_(std::move(node)), values_(std::move(values)) {}
  std::shared_ptr<Node> node_;
  // Immutable list, newest first, shared by every context made from this one.
  std::shared_ptr<const ValueEntry> values_;
};

// A typed key for Context values. Define one per kind of value as a
// namespace-scope object; its address is the key.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

  Context With(const Context& parent, std::shared_ptr<const T> value) const {
    return Context::WithValue(parent, this, std::move(value));
  }
  std::shared_ptr<const T> Get(const Context& ctx) const {
    return std::static_pointer_cast<const T>(ctx.Value(this));
  }
};

}  // namespace kivo::runtime

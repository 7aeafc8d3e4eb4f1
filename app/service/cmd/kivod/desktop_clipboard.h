// The desktop clipboard routes and the service's own clipboard adapter.
//
//   POST /v1/desktop/clipboard/enable   start the adapter once, answer when ready
//   POST /v1/desktop/clipboard/apply    put a history item on the clipboard
//                                       (with "enable": true, enable first)
//   POST /v1/desktop/clipboard/match    does the clipboard still hold that write?
//   GET  /v1/desktop/clipboard/status   is it enabled, and its last capture error
//
// Transport-free, like the lifecycle routes: the HTTP server reads the body
// (the handlers apply the 4096-byte cap), calls these, and writes the Reply.
//
// The desktop board and the adapter that runs over it belong to the
// clipboard integration, reached through BoardFactory; its least form says
// the desktop clipboard cannot be opened, so enable answers 503 and apply
// reports failure "clipboard", never a write that did not happen.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// board and the two signals and is never held while waiting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"
#include "internal/servicelifecycle/routes.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::kivod {

inline constexpr std::string_view kBackgroundClipboardUnavailable =
    "background clipboard is unavailable in this desktop session";
// The board factory's error for a session that offers no clipboard to a
// background process (Text(): kBackgroundClipboardUnavailable).
inline constexpr ErrorKind kErrBackgroundClipboardUnavailable{kBackgroundClipboardUnavailable};
inline constexpr runtime::Duration kClipboardReadyLimit = std::chrono::seconds(10);

// A desktop board that counts its own writes (the tracked board).
class DesktopBoard {
 public:
  virtual ~DesktopBoard() = default;
  // Writes the history item; returns the mark of the new content. Errors:
  // api::kErrNoPlainText, api::kErrClipboardChanged, others.
  virtual Result<std::string> Apply(const runtime::Context& ctx, const std::string& history_id, bool plain,
                                    bool local_only) = 0;
  virtual bool Matches(const std::string& mark) = 0;
  // Runs the adapter until `ctx` ends; fires `ready` once its first session
  // is ready.
  virtual void Run(const runtime::Context& ctx, runtime::Signal& ready) = 0;
  // The last failure of capturing the clipboard (a fixed line and a reason
  // code, never content) and when it happened; nothing while all is well.
  virtual std::optional<std::pair<std::string, int64_t>> LastCaptureError() { return std::nullopt; }
};

// Opens the desktop clipboard; fails with kErrBackgroundClipboardUnavailable
// when the session offers none to a background process.
using BoardFactory = std::function<Result<std::shared_ptr<DesktopBoard>>()>;
BoardFactory LeastBoardFactory();

class DesktopClipboard {
 public:
  DesktopClipboard(runtime::Context service_ctx, std::shared_ptr<servicelifecycle::Service> svc, BoardFactory open);
  ~DesktopClipboard() { Stop(); }
  DesktopClipboard(const DesktopClipboard&) = delete;
  DesktopClipboard& operator=(const DesktopClipboard&) = delete;

  // `request` ends when the client goes away.
  servicelifecycle::Reply Enable(const runtime::Context& request);
  // An apply that asks to enable answers an enable's refusal as Enable
  // does, and writes only once the adapter is ready: a client that applies
  // needs no exchange of its own to enable first.
  servicelifecycle::Reply Apply(const runtime::Context& request, std::string_view body);
  servicelifecycle::Reply Match(std::string_view body);
  // {"enabled": bool, "last_capture_error": text, "last_capture_error_at_ms": n}
  // (the error members only while there is one).
  servicelifecycle::Reply Status();
  // Waits, without limit, for the adapter to end (the service context has).
  void Stop();

 private:
  // Starts the adapter once and waits for its first session; the refusal
  // to answer when it cannot.
  std::optional<servicelifecycle::Reply> enable(const runtime::Context& request);

  const runtime::Context ctx_;
  const std::shared_ptr<servicelifecycle::Service> svc_;
  const BoardFactory open_;
  base::Mutex mu_;
  std::shared_ptr<DesktopBoard> board_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Signal> ready_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Signal> done_ GUARDED_BY(mu_);
  std::thread adapter_ GUARDED_BY(mu_);
};

}  // namespace kivo::kivod

/*
 * Answers the desktop clipboard routes with Reply values over one DesktopBoard that is opened on
 * demand. The first enable that manages to open the board also starts the thread that runs it;
 * later calls share both. Apply, Match and Status copy the board pointer under mu_ and use the
 * copy unlocked, so the lock is not held during a board call. The service context must have ended
 * for Stop to return, since that is what ends the adapter.
 */
#include "app/service/cmd/kivod/desktop_clipboard.h"

#include <nlohmann/json.hpp>

#include "internal/base/thread_name.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/localapi/clipboard_failure.h"

namespace kivo::kivod {
namespace {

using servicelifecycle::Reply;

Reply Plain(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Reply JSON(int status, const nlohmann::ordered_json& j) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = j.dump() + "\n";
  return r;
}

Reply ErrorBody(int status, std::string_view message, std::string_view reason) {
  nlohmann::ordered_json j;
  j["error"] = message;
  j["reason"] = reason;
  return JSON(status, j);
}

Result<nlohmann::json> Capped(std::string_view body) {
  jsonutil::ParseLimits lim;
  lim.max_bytes = servicelifecycle::kBodyLimit;
  return jsonutil::ParseStrict(body, lim);
}

}  // namespace

// The error is a plain one, not kErrBackgroundClipboardUnavailable, so enable answers 503 and not
// 501.
BoardFactory LeastBoardFactory() {
  return []() -> Result<std::shared_ptr<DesktopBoard>> {
    return Fail(Error::New("the desktop clipboard integration is not part of this build"));
  };
}

DesktopClipboard::DesktopClipboard(runtime::Context service_ctx, std::shared_ptr<servicelifecycle::Service> svc,
                                   BoardFactory open)
    : ctx_(std::move(service_ctx)), svc_(std::move(svc)), open_(open ? std::move(open) : LeastBoardFactory()) {}

Reply DesktopClipboard::Enable(const runtime::Context& request) {
  if (auto refused = enable(request)) return *refused;
  Reply r;
  r.status = 200;
  return r;
}

std::optional<Reply> DesktopClipboard::enable(const runtime::Context& request) {
  std::shared_ptr<runtime::Signal> ready;
  {
    // Check, open and thread start form one step under the lock, so of two concurrent enables the
    // second finds board_ set and only waits. A failed open leaves board_ empty, and the next
    // enable tries again.
    base::MutexLock l(mu_);
    auto info = svc_->Info();
    // A temporary service never watches the clipboard.
    if (ctx_.Done() || info.retiring || info.mode == servicelifecycle::kModeCLITemporary)
      return Plain(409, "desktop clipboard is unavailable");
    if (!board_) {
      auto board = open_();
      if (!board) {
        if (board.error().Is(kErrBackgroundClipboardUnavailable))
          return ErrorBody(501, kBackgroundClipboardUnavailable, "clipboard_unsupported");
        return Plain(503, "desktop clipboard is unavailable");
      }
      board_ = *board;
      ready_ = std::make_shared<runtime::Signal>();
      done_ = std::make_shared<runtime::Signal>();
      // The thread holds its own copies and does not touch this object or mu_.
      adapter_ = std::thread([b = board_, ctx = ctx_, r = ready_, d = done_] {
        base::NameThread("clip-adapter");
        b->Run(ctx, *r);
        d->Fire();
      });
    }
    ready = ready_;
  }
  // Four things end the wait: the ready signal, the client leaving, ten seconds passing, or the
  // service context ending, which calls cancel. A 503 from here leaves the adapter running, and a
  // later enable waits on the same signal.
  auto [limit, cancel] = runtime::Context::WithTimeout(request, kClipboardReadyLimit);
  auto reg = ctx_.OnDone(cancel);
  bool ok = static_cast<bool>(ready->Wait(limit)) && !ctx_.Done();
  cancel();
  if (!ok) return Plain(503, "desktop clipboard is unavailable");
  return std::nullopt;
}

Reply DesktopClipboard::Apply(const runtime::Context& request, std::string_view body) {
  auto j = Capped(body);
  if (!j || !j->is_object()) return Plain(400, "invalid clipboard request");
  std::string id;
  bool plain = false, local_only = false, enable_first = false;
  // An id of the wrong type is left empty and refused below, whereas a flag of the wrong type is
  // refused at once.
  if (auto it = j->find("id"); it != j->end() && it->is_string()) id = it->get<std::string>();
  for (auto [name, flag] : {std::pair{"plain", &plain}, {"local_only", &local_only}, {"enable", &enable_first}}) {
    auto it = j->find(name);
    if (it == j->end()) continue;
    if (!it->is_boolean()) return Plain(400, "invalid clipboard request");
    *flag = it->get<bool>();
  }
  if (id.empty()) return Plain(400, "invalid clipboard request");
  // Checked before enabling, so a contradictory request starts no adapter.
  if (plain && local_only) return ErrorBody(400, "local_only cannot be combined with plain", "invalid_argument");
  if (enable_first) {
    if (auto refused = enable(request)) return *refused;
  }
  std::shared_ptr<DesktopBoard> board;
  {
    base::MutexLock l(mu_);
    board = board_;
  }
  // Starts as an object so that a write with an empty mark answers {} and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!board) {
    out["failure"] = api::ClipboardFailureCode(api::ClipboardFailure::kClipboard);
    return JSON(200, out);
  }
  auto mark = board->Apply(request, id, plain, local_only);
  if (mark) {
    if (!mark->empty()) out["mark"] = *mark;
  } else {
    // A failed write still answers 200; the client tells the outcome from the members of the body.
    out["failure"] = api::ClipboardFailureCode(api::ClipboardFailureOf(mark.error()));
  }
  return JSON(200, out);
}

Reply DesktopClipboard::Match(std::string_view body) {
  auto j = Capped(body);
  if (!j || !j->is_string()) return Plain(400, "invalid clipboard mark");
  std::string mark = j->get<std::string>();
  std::shared_ptr<DesktopBoard> board;
  {
    base::MutexLock l(mu_);
    board = board_;
  }
  // An empty mark never matches, whatever the board would say.
  bool match = board && !mark.empty() && board->Matches(mark);
  return JSON(200, match);
}

Reply DesktopClipboard::Status() {
  std::shared_ptr<DesktopBoard> board;
  {
    base::MutexLock l(mu_);
    board = board_;
  }
  nlohmann::ordered_json out;
  out["enabled"] = board != nullptr;
  if (board) {
    if (auto err = board->LastCaptureError()) {
      out["last_capture_error"] = err->first;
      out["last_capture_error_at_ms"] = err->second;
    }
  }
  return JSON(200, out);
}

// Moves the thread out under the lock and joins it unlocked. A second call, such as the
// destructor's after an explicit Stop, finds an empty thread and returns.
void DesktopClipboard::Stop() {
  std::thread t;
  {
    base::MutexLock l(mu_);
    t = std::move(adapter_);
  }
  if (t.joinable()) t.join();
}

}  // namespace kivo::kivod

// Desktop role IPC: each role process of one profile holds its role through
// an advisory lock in "<profile>/desktop-runtime", serves a private Unix
// socket, and other role processes command it with one JSON exchange per
// connection. Both ends check that the other runs the same executable as
// the same user (executable.h) before anything is written.
//
// Sockets live in "$XDG_RUNTIME_DIR/kivo-desktop" when XDG_RUNTIME_DIR is
// set, else in "/tmp/kivo-desktop-<uid>"; a directory there that another
// user created (or made public) is never used: the next private candidate
// "/tmp/kivo-desktop-<uid>-<n>" is, so nobody can deny the desktop by
// creating the directory first.
//
// Thread-safety: Acquire, Call and Probe may run from any thread at once.
// An Owner is owned by whoever acquired it; its handler runs on up to 32
// connection threads at once and must be safe for that. Close once from
// the owner's thread, never from inside the handler (return ReplyAfter).
//
// An owner's threads take connections themselves and stay for the next
// one (a window asks its helper every few seconds: no thread is made per
// question); one more is made only when none is left waiting, and a thread
// that finds two others waiting ends. With all 32 busy, a caller waits in
// the listen queue until one is free.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/wire.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"

namespace kivo::desktopprocess {

inline constexpr const char* kRoleHelper = "helper";
inline constexpr const char* kRoleGui = "gui";
inline constexpr const char* kRoleQuickPanel = "quick-panel";
inline constexpr const char* kRoleCue = "cue";
inline constexpr const char* kRoleStack = "stack";
inline constexpr const char* kRoleUpdate = "update";

bool ValidRole(const std::string& role);

// What a handler returns: a value to encode as the result (none gives JSON
// null) and, optionally, work that runs only after the reply was written,
// told whether it was delivered (written, and carrying no error).
struct HandlerReply {
  std::optional<nlohmann::ordered_json> value;
  std::function<void(bool delivered)> after;
};
HandlerReply ReplyAfter(std::optional<nlohmann::ordered_json> value, std::function<void()> action);
HandlerReply ReplyWithCompletion(std::optional<nlohmann::ordered_json> value,
                                 std::function<void(bool delivered)> completion);

using Handler = std::function<Result<HandlerReply>(const runtime::Context& ctx, const std::string& command,
                                                   const nlohmann::json& payload)>;

// One held role. Serving from Acquire until the acquiring context ends or
// Close; the lock is held until Close, which also removes the socket file
// and waits for every connection thread.
class Owner {
 public:
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const Info& info() const { return info_; }
  // The error of closing the listener; only the first call does the work.
  Status Close();

 private:
  friend Result<std::unique_ptr<Owner>> Acquire(const runtime::Context&, const std::string&, const std::string&,
                                                Handler);
  Owner() = default;
  // Takes connections until the listener closes or enough others wait.
  void Work();
  // Counts and starts one more connection thread.
  void AddWorker() REQUIRES(pool_mu_);
  void Serve(int fd);
  void CloseListener();

  Info info_;
  Handler handler_;
  int listen_fd_ = -1;
  std::string socket_path_;
  int lock_fd_ = -1;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  runtime::Context::Registration stop_listener_;
  std::atomic<bool> listener_closed_{false};
  bool closed_ = false;
  base::Mutex pool_mu_;
  int threads_ GUARDED_BY(pool_mu_) = 0;
  int waiting_ GUARDED_BY(pool_mu_) = 0;  // of threads_, those in accept
  runtime::WaitGroup workers_;
};

// Takes `role` for `profile` and serves it. Without a handler the owner
// answers only "__probe". When the lock is held, waits (probing every 50 ms,
// at most 5 s) for the current owner to answer and then fails with
// kErrAlreadyRunning, so the caller may command it at once; an owner that
// lets the lock go meanwhile (one on its way out) leaves the role to this
// caller.
Result<std::unique_ptr<Owner>> Acquire(const runtime::Context& ctx, const std::string& profile,
                                       const std::string& role, Handler handler);

// Sends one command to the owner of `role`; its result goes to `result`
// when given, its keys in the owner's order. `payload` may be absent (JSON
// null is sent).
Status Call(const runtime::Context& ctx, const std::string& profile, const std::string& role,
            const std::string& command, const std::optional<nlohmann::json>& payload,
            nlohmann::ordered_json* result = nullptr);

// The owner's identity record; retries while the owner closes connections
// unanswered (all its slots busy).
Result<Info> Probe(const runtime::Context& ctx, const std::string& profile, const std::string& role);

// Inside the package and its tests.
namespace internal {
Result<std::string> CanonicalProfile(const std::string& profile);
std::string RuntimeDir(const std::string& canonical_profile);
Status PrivateDir(const std::string& path);
// The role's socket path; with `create` the socket directory is made (an
// owner about to listen), else a missing one is left missing.
Result<std::string> Endpoint(const std::string& runtime_dir, const std::string& role, bool create);
// The first usable socket directory of `candidates`: an existing one that
// is ours and private, or (with `create`) a missing one made private.
Result<std::string> PickSocketDir(const std::vector<std::string>& candidates, bool create);
std::string LockFileName(const std::string& role);
Result<Info> Identity(const std::string& profile, const std::string& role);
// An exclusive non-blocking flock; kErrAlreadyRunning when held elsewhere.
Result<int> Lock(const std::string& path);
void Unlock(int fd);
}  // namespace internal

}  // namespace kivo::desktopprocess

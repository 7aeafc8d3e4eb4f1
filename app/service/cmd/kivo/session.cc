/*
 * Acquires the background service when a command first needs it and gives it back at the end. A
 * request through client_ enters AcquiringTransport, whose call to Ensure runs Acquire once;
 * Acquire repeats Attempt until it yields a lease or an error. Attempt leases a running service
 * through Take, or goes through StartService and Spawn first. These steps use raw_, whose
 * transport is not wrapped, because client_ would re-enter Ensure while mu_ is held. Release
 * returns the lease and waits for a temporary service to go.
 */
#include "app/service/cmd/kivo/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/ready_wait.h"
#include "internal/localapi/errors.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

// Bounds the whole acquisition, with its retries and its waits for an older service to leave; the
// start and probe limits below run inside it.
constexpr auto kAcquireLimit = 45s;
constexpr auto kReadyLimit = 30s;
constexpr auto kProbeLimit = 1s;

// Without a '?' find gives npos and substr keeps the whole target; "/v1/events?a=1" becomes
// "/v1/events".
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Finds or starts the service before the first request goes out, then
// gives every ordinary request its own deadline.
class AcquiringTransport final : public api::Transport {
 public:
  AcquiringTransport(std::shared_ptr<api::Transport> base, Session* s) : base_(std::move(base)), s_(s) {}
  Result<std::unique_ptr<api::Response>> RoundTrip(const Context& ctx, const api::Request& req) override {
    if (auto st = s_->Ensure(ctx); !st) return Fail(st.error());
    std::string path = PathOf(req.target);
    // Whole paths are compared, so a longer path such as "/v1/service/leases/7" still gets a
    // deadline. The three listed here run under the caller's context alone.
    if (path == "/v1/events" || path == "/v1/service/leases" || path == "/v1/receive") {
      return base_->RoundTrip(ctx, req);
    }
    // POST /v1/history/42/actions/x gets 305 s; a GET of the same path gets 60 s.
    auto limit = req.method == "POST" && path.starts_with("/v1/history/") &&
                         path.find("/actions/") != std::string::npos
                     ? 305s
                     : 60s;
    // The deadline stays armed while the command reads the body; the
    // reply's connection drops its hook when it is closed, so a deadline
    // that fires afterwards touches nothing.
    auto [dctx, cancel] = Context::WithTimeout(ctx, limit);
    auto r = base_->RoundTrip(dctx, req);
    // After a failure there is no body left to read, so the deadline need not stay armed.
    if (!r) cancel();
    return r;
  }

 private:
  std::shared_ptr<api::Transport> base_;
  Session* s_;
};

class DeniedTransport final : public api::Transport {
 public:
  Result<std::unique_ptr<api::Response>> RoundTrip(const Context&, const api::Request&) override {
    return Fail(AcquireError(Error::New("internal error: a command declared local requested the service")));
  }
};

Error Wrap(std::string_view text, const Error& cause) {
  return Wrapf(std::string(text) + ": " + cause.Text(), cause);
}

}  // namespace

Session::Session(std::string dir, std::string socket)
    : dir_(std::move(dir)),
      socket_(std::move(socket)),
      client_(std::make_unique<api::Client>(socket_)),
      raw_(std::make_unique<api::Client>(socket_)) {
  // The wrapper keeps a bare pointer to this session, so the client must not be used once the
  // session is destroyed.
  client_->WrapTransport([this](std::shared_ptr<api::Transport> base) {
    return std::make_shared<AcquiringTransport>(std::move(base), this);
  });
}

Session::~Session() {
  base::MutexLock l(mu_);
  if (owner_fd_ >= 0) ::close(owner_fd_);
}

Status Session::Ensure(const Context& ctx) {
  base::MutexLock l(mu_);
  if (!tried_) {
    // Set before the attempt, so a failure is final too: later calls get err_ without another
    // probe. Threads that arrive meanwhile wait on mu_ and then read the same result.
    tried_ = true;
    if (auto st = Acquire(ctx); !st) err_ = AcquireError(st.error());
  }
  if (err_) return Fail(*err_);
  return Ok();
}

bool Session::Temporary() {
  base::MutexLock l(mu_);
  // The lease has to be checked as well: Release leaves instance_ filled, so the mode alone would
  // still say temporary afterwards.
  return lease_ != nullptr && instance_.mode == "cli-temporary";
}

std::optional<int64_t> Session::StartedAtMs() {
  base::MutexLock l(mu_);
  if (!lease_) return std::nullopt;
  return instance_.started_at_ms;
}

Status Session::Acquire(const Context& parent) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kAcquireLimit);
  for (;;) {
    Outcome o = Attempt(ctx);
    if (!o.retry) {
      cancel();
      return o.status;
    }
    Status waited = Ok();
    // A known id means waiting until that generation has left the socket; without one there is
    // nothing to watch for, and a short pause has to do.
    if (!o.retry_id.empty()) {
      waited = servicelaunch::Wait(ctx, [&]() -> Result<bool> {
        return GenerationGone(ctx, *raw_, o.retry_id, nullptr);
      });
    } else if (ctx.WaitFor(50ms)) {
      // WaitFor returns true here when the context ended before the pause did, so Err() holds the
      // reason.
      waited = Fail(*ctx.Err());
    }
    if (!waited) {
      cancel();
      return Fail(Wrap("wait for previous kivod shutdown", waited.error()));
    }
  }
}

Session::Outcome Session::Attempt(const Context& ctx) {
  // Held until this function returns, so that probing, starting and leasing are one step to other
  // commands of the profile.
  auto lock = servicelaunch::LockContext(ctx, dir_);
  if (!lock) return {Fail(lock.error())};
  if (auto st = RequireInitialized(dir_); !st) return {st};
  auto in = ProbeService(ctx, *raw_, kProbeLimit);
  if (!in) {
    if (in.error().Is(api::kServiceNotRunning)) return StartService(ctx);
    // The peer hung up before it gave an id, so the retry follows the 50 ms pause.
    if (ClosedByPeer(in.error())) return {Ok(), true, ""};
    return {Fail(Wrap("inspect existing kivod", in.error()))};
  }
  // Checked before retiring: a service of another directory is refused, neither leased nor waited
  // for.
  if (in->directory != dir_) return {Fail(Error::New("socket belongs to a different state directory"))};
  if (in->retiring) return {Ok(), true, in->id};
  std::unique_ptr<ChildProcess> none;
  return Take(ctx, *in, none, -1);
}

// On success the child and the pipe end pass to the session. On a retry or an error child is left
// untouched, so the caller can still stop what it started.
Session::Outcome Session::Take(const Context& ctx, const Instance& in, std::unique_ptr<ChildProcess>& child,
                               int owner_fd) {
  auto lease = raw_->AcquireLease(ctx, in.id);
  if (!lease) {
    const Error& e = lease.error();
    if (e.Is(api::kServiceShuttingDown) || e.Is(api::kServiceReplaced)) return {Ok(), true, in.id};
    // A service found running may vanish between probe and lease, which is worth another round.
    // For a child just started the same errors are final.
    if (!child && (ClosedByPeer(e) || e.Is(api::kServiceNotRunning))) return {Ok(), true, in.id};
    return {Fail(e)};
  }
  lease_ = std::move(*lease);
  instance_ = in;
  child_ = std::move(child);
  owner_fd_ = owner_fd;
  return {Ok()};
}

Session::Outcome Session::StartService(const Context& ctx) {
  auto program = servicelaunch::Sibling();
  if (!program) return {Fail(program.error())};
  if (auto st = servicelaunch::CheckExecutable(*program); !st) return {st};
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  // One limit covers every spawn in the loop, so repeated exits with 75 cannot go on past it.
  auto [sctx, scancel] = Context::WithTimeout(ctx, kReadyLimit);
  for (;;) {
    std::unique_ptr<ChildProcess> child;
    int owner = -1;
    auto in = Spawn(sctx, *program, &child, &owner);
    if (!in) {
      // A null child means Spawn failed before a process existed. Otherwise Spawn has stopped it
      // and closed the pipe already, so a new round starts with nothing left over.
      if (child && child->Exited() && child->ExitStatus() == 75) {
        // Another engine still holds the data directory (an offline tool, or
        // a service finishing its shutdown): try again shortly.
        if (sctx.WaitFor(100ms)) {
          scancel();
          return {Fail(Wrap("wait for state directory", *sctx.Err()))};
        }
        continue;
      }
      scancel();
      return {Fail(in.error())};
    }
    scancel();
    // Takes ctx, not sctx, which has just been cancelled.
    Outcome o = Take(ctx, *in, child, owner);
    if (!o.status || o.retry) {
      // Stops the new process before the retry or error is passed on, as no lease holds it.
      if (child) StopChild(*child, &owner);
      return o;
    }
    // Leased: from here the lease, not the pipe, keeps the service alive.
    if (owner_fd_ >= 0) ::close(owner_fd_);
    // Forgets the number, which the system may hand out again, so the destructor cannot close a
    // stranger's descriptor.
    owner_fd_ = -1;
    return o;
  }
}

// On success the caller owns *child and the pipe's write end. If readiness fails, *child stays set
// so its exit status can be read, and *owner_fd is -1.
Result<Instance> Session::Spawn(const Context& ctx, const std::string& program,
                                std::unique_ptr<ChildProcess>* child, int* owner_fd) {
  std::string log_path = dir_ + "/cli-daemon.log";
  // O_TRUNC makes each spawn begin an empty log, so it holds the output of the latest attempt
  // only.
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return Fail(Error::New("open cli-daemon.log: " + std::string(std::strerror(errno))));
  int p[2];
  // The write end must not leak into other programs: a copy there would keep the pipe open after
  // this process closes its own or dies.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::close(log);
    return Fail(Error::New("create owner pipe: " + std::string(std::strerror(errno))));
  }
  SpawnOptions opts;
  opts.path = program;
  opts.args = {"--cli-temporary"};
  opts.env = DaemonEnv(dir_, socket_);
  opts.stdin_fd = p[0];
  opts.stdout_fd = log;
  opts.stderr_fd = log;
  opts.new_session = true;
  auto started = ChildProcess::Start(opts);
  ::close(log);
  ::close(p[0]);
  if (!started) {
    ::close(p[1]);
    return Fail(started.error());
  }
  *child = std::move(*started);
  *owner_fd = p[1];
  ChildProcess& c = **child;

  Instance ready;
  auto st = WaitForSocketReady(ctx, socket_, [&]() -> Result<bool> {
    // Looked at before the probe, so a dead child ends the wait with its exit text instead of a
    // timeout.
    if (c.Exited()) {
      std::string why = c.ExitText();
      if (why.empty()) return Fail(Error::New("kivod exited before readiness; see cli-daemon.log"));
      return Fail(Error::New("kivod exited before readiness: " + why + "; see cli-daemon.log"));
    }
    auto in = ProbeService(ctx, *raw_, kProbeLimit);
    if (!in) return false;
    // Some other process may answer on the socket; matching the pid makes sure the reply is from
    // this child.
    if (in->pid == c.pid() && in->directory == dir_ && in->mode == "cli-temporary") {
      ready = *in;
      return true;
    }
    return false;
  });
  if (!st) {
    StopChild(c, owner_fd);
    return Fail(st.error());
  }
  return ready;
}

// Closes the pipe first and gives the service 12 s to finish by itself, then kills it and allows 5
// s for the exit to be seen. The fd may already be -1.
void Session::StopChild(ChildProcess& child, int* owner_fd) {
  if (*owner_fd >= 0) {
    ::close(*owner_fd);
    *owner_fd = -1;
  }
  if (child.WaitFor(12s)) return;
  child.Signal(SIGKILL);
  child.WaitFor(5s);
}

// Call it after the last request: tried_ stays set, so a later request would not acquire again. A
// second call finds no lease and returns Ok.
Status Session::Release() {
  std::unique_ptr<api::Lease> lease;
  Instance in;
  std::unique_ptr<ChildProcess> child;
  {
    // Everything needed is moved out under the lock, so the waits below do not block Temporary or
    // StartedAtMs.
    base::MutexLock l(mu_);
    if (!lease_) return Ok();
    lease = std::move(lease_);
    in = instance_;
    child = std::move(child_);
  }
  // Starts from Background, so a command whose own context was cancelled still gives its lease
  // back.
  auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), 5s);
  auto last = lease->Release(rctx);
  rcancel();
  if (!last) {
    const Error& e = last.error();
    // A lease the service no longer has is released already: its hold
    // connection closed first, and the service let it go (and retires on
    // its own when it was the last).
    if (e.Is(api::kServiceNotRunning) || e.Is(api::kServiceReplaced) || api::ReasonOf(e) == "generation_changed" ||
        api::ReasonOf(e) == "not_found") {
      return Ok();
    }
    return Fail(Wrap("release kivod usage", e));
  }
  // Only a temporary service retires with its last lease; a standalone or
  // desktop-owned one keeps running whatever it answers.
  if (!*last || in.mode != "cli-temporary") return Ok();
  auto [gctx, gcancel] = Context::WithTimeout(Context::Background(), 12s);
  const runtime::Signal* done = child ? &child->done() : nullptr;
  Status gone = Ok();
  if (child) {
    // The same 50 ms checks of the socket, but the exit of the service we
    // started ends the wait at once instead of at the next check.
    for (;;) {
      // Tested before the deadline, so a service that goes at the last moment counts as gone.
      if (GenerationGone(gctx, *raw_, in.id, done)) break;
      if (gctx.Done()) {
        gone = Fail(*gctx.Err());
        break;
      }
      child->WaitFor(50ms);
    }
  } else {
    gone = servicelaunch::Wait(gctx, [&]() -> Result<bool> { return GenerationGone(gctx, *raw_, in.id, done); });
  }
  gcancel();
  if (gone) return Ok();
  if (child) {
    child->Signal(SIGKILL);
    // Even a kill that works is returned as an error, so the caller learns that the service did
    // not stop by itself.
    if (child->WaitFor(5s)) return Fail(Error::New("temporary kivod required forced shutdown"));
    return Fail(Error::New("temporary kivod did not terminate"));
  }
  // With no child of ours there is no process to signal, so the outcome is only reported.
  return Fail(Error::New("temporary kivod did not stop in time"));
}

std::unique_ptr<api::Client> DeniedClient(const std::string& socket) {
  auto c = std::make_unique<api::Client>(socket);
  // The given base transport is dropped, so no request of this client reaches the socket.
  c->WrapTransport([](std::shared_ptr<api::Transport>) { return std::make_shared<DeniedTransport>(); });
  return c;
}

}  // namespace kivo::cli

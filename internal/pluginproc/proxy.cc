#include "internal/pluginproc/proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/thread_name.h"
#include "internal/pluginproc/action_bridge.h"
#include "internal/pluginproc/backend_bridge.h"
#include "internal/pluginproc/peer_transfer.h"
#include "internal/textutil/utf8.h"
#include "plugin/rpc/handshake.h"
#include "plugin/rpc/records.h"

namespace kivo::pluginproc {
namespace {

using std::chrono::milliseconds;

void KillTree(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Starts the staged copy in a new process group, stdin/stdout on the given
// pipe ends and stderr on /dev/null, with SIGPIPE and friends back to
// their defaults (the service ignores SIGPIPE; an ignored disposition
// would survive exec).
Result<pid_t> SpawnChild(const Staged& st, const ProcSpec& spec, int child_in, int child_out) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  posix_spawn_file_actions_adddup2(&fa, child_in, 0);
  posix_spawn_file_actions_adddup2(&fa, child_out, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args{st.path};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = BuildEnv(ProcessEnvironment(), spec);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, st.path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return Fail(Error::New("pluginproc: cannot start the plugin"));
  return pid;
}

}  // namespace

// Lets connection handlers reach the proxy only while it exists. Handlers
// run side by side (a receive's root call waits for its part deliveries),
// so the gate counts them instead of holding its lock across them; Clear
// waits until none is inside.
struct HandlerGate {
  base::Mutex mu;
  base::CondVar idle;
  Proxy* proxy GUARDED_BY(mu) = nullptr;
  int inside GUARDED_BY(mu) = 0;

  Proxy* Enter() {
    base::MutexLock l(mu);
    if (proxy) ++inside;
    return proxy;
  }
  void Leave() {
    base::MutexLock l(mu);
    --inside;
    idle.SignalAll();
  }
  void Clear() {
    base::MutexLock l(mu);
    proxy = nullptr;
    while (inside > 0) idle.Wait(mu);
  }
};

Error Proxy::UnavailableError() { return rpc::RpcError("unavailable"); }

Proxy::Proxy(ProcSpec spec, Options opts) : spec_(std::move(spec)), opts_(Fill(std::move(opts))) {
  std::tie(stop_ctx_, stop_cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
}

Proxy::~Proxy() {
  (void)Close(runtime::Context::Background());
  // A restart that outlived Close's bounded wait still uses this object.
  tasks_.Wait();
}

std::string Proxy::RuntimeStatus() const {
  base::MutexLock l(mu_);
  switch (state_) {
    case kRunning: return "running";
    case kRestarting: return "restarting";
    case kUnavailable: return "unavailable";
    default: return "stopped";
  }
}

bool Proxy::Unavailable() const {
  base::MutexLock l(mu_);
  return state_ == kUnavailable;
}

pid_t Proxy::ProcessPID() const {
  base::MutexLock l(mu_);
  return state_ == kRunning && sess_ ? sess_->pid : 0;
}

std::shared_ptr<Session> Proxy::Current() const {
  base::MutexLock l(mu_);
  return state_ == kRunning ? sess_ : nullptr;
}

Result<std::shared_ptr<Session>> Proxy::Spawn(const runtime::Context& ctx) {
  auto staged = StageExecutable(spec_);
  if (!staged) return Fail(staged.error());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    RemoveStaged(*staged);
    return Fail(Error::New("pluginproc: pipe: " + std::string(std::strerror(errno))));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    RemoveStaged(*staged);
    return Fail(Error::New("pluginproc: pipe: " + std::string(std::strerror(e))));
  }
  ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  auto pid = SpawnChild(*staged, spec_, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    RemoveStaged(*staged);
    return Fail(pid.error());
  }
  auto s = std::make_shared<Session>();
  s->pid = *pid;
  s->staged = *staged;
  s->duplex = std::make_shared<rpc::PipeDuplex>(out[0], in[1]);
  // The reaper owns the session until the child is gone; it never touches
  // the proxy, so a child that outlives everything cannot hurt it.
  std::thread([s] {
    base::NameThread("plugin-reaper");
    int status = 0;
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->exit_status = status;
    RemoveStaged(s->staged);
    s->exited.Fire();
  }).detach();

  auto agreed = rpc::HostHandshake(ctx, s->duplex, rpc::kDefaultLimits, spec_.expected.ToWire(),
                                   opts_.start_timeout);
  if (!agreed) {
    (void)Terminate(s);
    return Fail(agreed.error());
  }
  auto gate = std::make_shared<HandlerGate>();
  {
    base::MutexLock g(gate->mu);
    gate->proxy = this;
  }
  std::weak_ptr<Session> weak = s;
  rpc::ConnOptions co;
  co.role = rpc::Role::kHost;
  co.limits = *agreed;
  co.cancel_grace = opts_.cancel_grace;
  co.clock = opts_.clock;
  co.handler = [gate, weak](const runtime::Context& ctx, const rpc::Call& call) -> Result<std::string> {
    Proxy* p = gate->Enter();
    if (!p) return Fail(UnavailableError());
    struct Out {
      HandlerGate* g;
      ~Out() { g->Leave(); }
    } out{gate.get()};
    return p->Handle(weak, ctx, call);
  };
  // Opening a plug-in's result or asset stream only registers it and
  // starts its reader task: the connection's reader serves it itself.
  co.serve_inline = [](const rpc::Call& call) { return call.method == "stream.open"; };
  pid_t child = s->pid;
  co.on_stuck = [child] { KillTree(child); };
  s->conn = rpc::Conn::New(s->duplex, std::move(co));

  // The watcher: once the child is reaped, end the connection and decide
  // whether this was a crash. Gives up on a child that survived SIGKILL.
  tasks_.Add();
  // Counted in tasks_, which ~Proxy waits for (Close ends the child first).
  std::thread([this, s, gate] {
    base::NameThread("plugin-watch");
    while (!s->exited.WaitFor(milliseconds(50))) {
      if (stop_.Fired() && s->conn->Done()) {
        // Closing: Close itself waits for (and reports) this child.
        if (s->exited.WaitFor(opts_.stop_timeout + opts_.kill_wait)) break;
        gate->Clear();
        tasks_.Done();
        return;
      }
    }
    s->conn->Close();
    OnExit(s);
    gate->Clear();
    tasks_.Done();
  }).detach();
  return s;
}

Status Proxy::CallInit(const runtime::Context& ctx, Session& s) {
  rpc::Init init;
  {
    base::MutexLock l(mu_);
    init.config = cfg_.is_object() ? cfg_ : plugin::Config::object();
  }
  init.events = spec_.events;
  return s.conn->CallRaw(ctx, rpc::CallOptions{"plugin.init", 0, opts_.start_timeout, rpc::Encode(init)}, nullptr);
}

Result<bool> Proxy::Launch(const runtime::Context& ctx, uint64_t epoch, bool manual) {
  auto spawned = Spawn(ctx);
  if (!spawned) return Fail(spawned.error());
  auto s = *spawned;
  if (auto st = CallInit(ctx, *s); !st) {
    (void)Terminate(s);
    return Fail(st.error());
  }
  for (;;) {
    auto noted = Replay(*s, ctx);
    if (!noted) {
      (void)Terminate(s);
      return Fail(noted.error());
    }
    Status started = Ok();
    {
      base::MutexLock l(mu_);
      if (WantsLocked() != *noted) continue;  // a Bind or ApplyState came meanwhile: replay again
      bool overtaken = epoch != epoch_ || (manual ? state_ == kClosed : state_ != kRestarting);
      if (!overtaken) {
        started = s->conn->CallRaw(ctx, rpc::CallOptions{"plugin.start", 0, opts_.start_timeout}, nullptr);
        if (started) {
          if (manual) crashes_.clear();
          sess_ = s;
          state_ = kRunning;
          return true;
        }
      }
    }
    (void)Terminate(s);
    if (!started) return Fail(started.error());
    return false;
  }
}

Status Proxy::Terminate(const std::shared_ptr<Session>& s) {
  if (opts_.kill_tree) {
    opts_.kill_tree(s->pid);
  } else {
    KillTree(s->pid);
  }
  if (s->conn) s->conn->Close();
  (void)s->duplex->Close();
  // A process stuck in the kernel can survive SIGKILL: never wait for it
  // without limit, and say so.
  if (!s->exited.WaitFor(opts_.kill_wait))
    return Fail(Error::New("pluginproc: plugin process " + std::to_string(s->pid) + " did not exit after SIGKILL"));
  return Ok();
}

Status Proxy::Init(const runtime::Context& ctx, plugin::Host& host, const plugin::Config& config) {
  {
    base::MutexLock l(mu_);
    if (state_ != kNew) return Fail(rpc::RpcError("invalid_state"));
    host_ = &host;
    cfg_ = config;
  }
  auto s = Spawn(ctx);
  if (!s) return Fail(s.error());
  if (auto st = CallInit(ctx, **s); !st) {
    (void)Terminate(*s);
    return st;
  }
  base::MutexLock l(mu_);
  if (state_ != kNew) {
    // Closed meanwhile.
    (void)Terminate(*s);
    return Fail(UnavailableError());
  }
  sess_ = *s;
  state_ = kRunning;
  return Ok();
}

Status Proxy::Start(const runtime::Context& ctx) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  return s->conn->CallRaw(ctx, rpc::CallOptions{"plugin.start", 0, opts_.start_timeout}, nullptr);
}

Status Proxy::Close(const runtime::Context&) {
  // First end a relaunch or manual restart in progress: one may hold mu_
  // across "plugin.start", and each gives up at its next step (the step
  // it is in, a spawn or a kill wait, is bounded on its own).
  stop_.Fire();
  stop_cancel_();
  std::shared_ptr<Session> s;
  bool unarmed = false;
  {
    base::MutexLock l(mu_);
    if (state_ == kClosed) return Ok();
    state_ = kClosed;
    s = std::move(sess_);
    sess_ = nullptr;
    ++epoch_;
    unarmed = restart_timer_ && restart_timer_->Stop();
    restart_timer_.reset();
  }
  if (unarmed) RestartEnded();  // the restart never runs
  Status result = Ok();
  if (s) {
    // The caller's cancellation no longer applies: the stop has its own
    // deadline.
    auto start = std::chrono::steady_clock::now();
    (void)s->conn->CallRaw(runtime::Context::Background(),
                           rpc::CallOptions{"plugin.close", 0, opts_.stop_timeout / 2}, nullptr);
    s->conn->Close();
    auto left = opts_.stop_timeout - (std::chrono::steady_clock::now() - start);
    if (left <= runtime::Duration::zero() || !s->exited.WaitFor(left)) result = Terminate(s);
  }
  // No restart may install a session or touch the transfer tables once
  // they have been failed.
  if (!WaitRestarts() && result)
    result = Fail(Error::New("pluginproc: a restart of the plugin did not end in time"));
  FailPendingTransfers();
  return result;
}

void Proxy::RestartEnded() {
  {
    base::MutexLock l(mu_);
    --restarts_;
    restarts_cv_.SignalAll();
  }
  tasks_.Done();
}

bool Proxy::WaitRestarts() {
  {
    base::MutexLock l(mu_);
    if (restarts_ == 0) return true;
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), RestartWait(), opts_.clock);
  bool ended;
  {
    // Registered before mu_ is taken: the callback takes it.
    auto wake = ctx.OnDone([this] {
      base::MutexLock l(mu_);
      restarts_cv_.SignalAll();
    });
    base::MutexLock l(mu_);
    while (restarts_ > 0 && !ctx.Done()) restarts_cv_.Wait(mu_);
    ended = restarts_ == 0;
  }
  cancel();
  return ended;
}

void Proxy::OnExit(const std::shared_ptr<Session>& s) {
  {
    base::MutexLock l(mu_);
    if (state_ == kClosed || sess_ != s) return;
    sess_ = nullptr;
    RecordCrashLocked();
  }
  // A restarted process never resumes the transfers of this one: their
  // registered targets fail now rather than stay "sending" for ever.
  FailPendingTransfers();
  std::shared_ptr<plugin::PeerAuthority> auth;
  {
    base::MutexLock l(bmu_);
    auth = pauth_;
    // Grants of this process can never be claimed now.
    for (auto& [id, g] : rgrants_) g->ready.Fire();
    rgrants_.clear();
  }
  if (auto* pe = dynamic_cast<plugin::ProcessEndAware*>(auth.get())) pe->ProcessEnded();
}

void Proxy::RecordCrashLocked() {
  auto now = opts_.clock->Now();
  while (!crashes_.empty() && now - crashes_.front() > opts_.restart_window) crashes_.pop_front();
  crashes_.push_back(now);
  if (static_cast<int>(crashes_.size()) > opts_.max_restarts) {
    state_ = kUnavailable;
    return;
  }
  state_ = kRestarting;
  size_t idx = std::min(crashes_.size() - 1, opts_.backoff.size() - 1);
  uint64_t epoch = epoch_;
  ++restarts_;
  tasks_.Add();
  restart_timer_ = opts_.clock->AfterFunc(opts_.backoff[idx], [this, epoch] {
    // Counted in tasks_ (added above), which ~Proxy waits for.
    std::thread([this, epoch] {
      base::NameThread("plugin-restart");
      Relaunch(epoch);
      RestartEnded();
    }).detach();
  });
}

void Proxy::Relaunch(uint64_t epoch) {
  {
    base::MutexLock l(mu_);
    if (state_ != kRestarting || epoch != epoch_) return;
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(stop_ctx_, opts_.start_timeout * 3);
  auto launched = Launch(ctx, epoch, false);
  cancel();
  if (launched) return;  // installed, or overtaken by Close or Restart
  base::MutexLock l(mu_);
  // A launch that Close cancelled is no crash.
  if (state_ == kRestarting && epoch == epoch_ && !stop_.Fired()) RecordCrashLocked();
}

Status Proxy::Restart(const runtime::Context& ctx) {
  uint64_t epoch;
  {
    base::MutexLock l(mu_);
    if (state_ != kUnavailable) return Fail(rpc::RpcError("invalid_state"));
    state_ = kRestarting;
    epoch = ++epoch_;
    ++restarts_;
  }
  tasks_.Add();
  struct Done {
    Proxy* p;
    ~Done() { p->RestartEnded(); }
  } done{this};
  // Close ends the launch as well as the caller's own cancellation.
  auto [lctx, lcancel] = runtime::Context::WithCancel(ctx);
  auto stop = stop_ctx_.OnDone(lcancel);
  struct Cancel {
    runtime::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_launch{lcancel};
  auto launched = Launch(lctx, epoch, true);
  if (launched && *launched) return Ok();
  base::MutexLock l(mu_);
  if (state_ == kClosed || epoch != epoch_) return Fail(rpc::RpcError("invalid_state"));
  state_ = kUnavailable;
  return Fail(launched ? rpc::RpcError("invalid_state") : launched.error());
}

Result<std::string> Proxy::Handle(const std::weak_ptr<Session>& weak, const runtime::Context& ctx,
                                  const rpc::Call& call) {
  auto s = weak.lock();
  if (!s) return Fail(UnavailableError());
  if (auto r = HandleBackend(s, ctx, call)) return std::move(*r);
  if (call.method.starts_with("sync_host.")) return PeerCall(s, ctx, call);
  if (call.method == "host.notify") {
    rpc::Notify n;
    if (call.parent == 0 || !rpc::DecodeValue(call.params, n) || n.message.size() > 1024 ||
        !textutil::ValidUtf8(n.message))
      return Fail(rpc::RpcError("invalid_argument"));
    Notify(n.message);
    return std::string();
  }
  if (call.method == "stream.open") return StreamOpen(s, call);
  if (call.method == "action.open_part" || call.method == "action.close_part") {
    auto c = s->actions.Find(call.parent);
    if (!c) return Fail(rpc::RpcError("permission_denied"));
    return call.method == "action.open_part" ? c->parts->Open(s, call) : c->parts->CloseOne(ctx, call);
  }
  if (call.method == "enrich.open_part" || call.method == "enrich.close_part") {
    auto c = s->enrichments.Find(call.parent);
    if (!c) return Fail(rpc::RpcError("permission_denied"));
    return call.method == "enrich.open_part" ? c->parts->Open(s, call) : c->parts->CloseOne(ctx, call);
  }
  return Fail(rpc::RpcError("unsupported"));
}

void Proxy::Notify(const std::string& message) {
  plugin::Host* host = host_.load();
  if (!opts_.notify && !host) return;
  {
    base::MutexLock l(notify_mu_);
    auto now = opts_.clock->Now();
    while (!notify_times_.empty() && now - notify_times_.front() >= std::chrono::seconds(1)) notify_times_.pop_front();
    if (notify_times_.size() >= 5) return;
    notify_times_.push_back(now);
  }
  if (opts_.notify) {
    opts_.notify(message);
  } else {
    host->Notify(runtime::Context::Background(), message);
  }
}

}  // namespace kivo::pluginproc

#include "app/desktop/cmd/kivo-desktop/cue_role.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/process_name.h"
#include "app/desktop/cmd/kivo-desktop/resident_trim.h"
#include "app/desktop/cmd/kivo-desktop/role_record.h"
#include "app/desktop/internal/cue/open_effect.h"
#include "app/desktop/internal/cue/window.h"
#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/manager.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::desktop {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

namespace {

std::string cleanPath(const std::string& p) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(p, ec);
  if (ec) out = p;
  std::filesystem::path real = std::filesystem::canonical(out, ec);
  if (!ec) out = real;
  return out.lexically_normal().string();
}

std::string text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The cue id of an optional {"cue_id"} payload; an error for a payload
// that is neither absent nor such a record.
Result<std::string> cueIdOf(const json& payload) {
  if (payload.is_null()) return std::string();
  if (!payload.is_object()) return Fail(Error::New("invalid cue command payload"));
  auto it = payload.find("cue_id");
  if (it == payload.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error::New("invalid cue command payload"));
  return it->get<std::string>();
}

// Registers this process for the service's performance sampling at once
// (from a task of its own) and every 30 s; the returned function ends it
// and unregisters.
std::function<void()> startOnDemandPerfRegistration(const Context& ctx, api::Client& client,
                                                     const std::string& role) {
  const int pid = static_cast<int>(::getpid());
  auto send = [&client, role](const Context& c, const json& body) {
    auto [limited, cancel] = Context::WithTimeout(c, 500ms);
    (void)client.DoWithStatus(limited, "POST", "/v1/audit/perf/process", body.dump(), false, 204);
    cancel();
  };
  auto [task_ctx, stop] = Context::WithCancel(ctx);
  // The first registration too is the task's: the pill's first frame does
  // not wait for the service's answer.
  std::thread task([task_ctx = task_ctx, send, role, pid] {
    do {
      send(task_ctx, json{{"role", role}, {"pid", pid}});
    } while (!task_ctx.WaitFor(30s));
  });
  auto shared = std::make_shared<std::thread>(std::move(task));
  return [stop = stop, shared, send, role, pid] {
    stop();
    if (shared->joinable()) shared->join();
    send(Context::Background(), json{{"role", role}, {"pid", 0}, {"expected_pid", pid}});
  };
}

// Notifications to the helper, each a task of its own; all joined at the end.
class Notifier {
 public:
  explicit Notifier(std::string profile) : profile_(std::move(profile)) {}
  ~Notifier() { Join(); }
  void Send(const std::string& command, json payload) {
    base::MutexLock l(mu_);
    threads_.emplace_back([profile = profile_, command, payload] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 250ms);
      (void)dp::Call(ctx, profile, dp::kRoleHelper, command, payload);
      cancel();
    });
  }
  void Join() {
    std::vector<std::thread> all;
    {
      base::MutexLock l(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }

 private:
  const std::string profile_;
  base::Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// What the role's first frame waits for without needing the display: the
// hash of this program (the identity of the role's socket) and
// fontconfig's configuration and caches (the pill's text), each worked out
// on a task of its own while the display opens and the service answers.
// Both are kept once made; the tasks are joined when this goes.
struct StartupPrefetch {
  std::jthread identity{[] { (void)dp::SelfExecutable(); }};
  std::jthread fonts{[] { (void)FcInit(); }};
};

// Once the first pill has been up for a moment, the role gives back what
// only its start needed (the toolkit's and the service client's set-up,
// the configuration parser, the SVG library after the icons were drawn):
// freed heap and the clean pages of the files it maps. The frames of the
// countdown map again only what they draw with.
class StartupTrim {
 public:
  ~StartupTrim() {
    if (source_) g_source_remove(source_);
  }
  // UI thread: a cue became visible (a transfer's pill, which has no cue
  // id to report, is given the time its first frame takes at the most).
  void Shown(guint after_ms = kAfterMs) {
    if (scheduled_) return;
    scheduled_ = true;
    source_ = g_timeout_add(after_ms, +[](gpointer self) -> gboolean {
      static_cast<StartupTrim*>(self)->source_ = 0;
      (void)TrimResidentPages();
      return G_SOURCE_REMOVE;
    }, this);
  }

 private:
  static constexpr guint kAfterMs = 400;
  bool scheduled_ = false;
  guint source_ = 0;
};

Status runCueRoleWithPaths(const std::string& dir, const std::string& socket, const localconfig::Desktop& desktop) {
  auto [role_ctx, end_role] = Context::WithCancel(Context::Background());
  api::Client client(socket);
  InitialCueState initial;
  {
    auto [ctx, cancel] = Context::WithTimeout(role_ctx, 2s);
    initial = FetchInitialCueState(ctx, client);
    cancel();
  }
  // Nothing to show: no window and no role socket.
  if (!initial.slot && !initial.receive) return Ok();

  base::Mutex visible_mu;
  std::string visible;  // guarded by visible_mu
  cue::SignalQueue signals(8);
  dp::Handler handler = [&](const Context&, const std::string& command,
                            const json& payload) -> Result<dp::HandlerReply> {
    if (command == "quit") {
      return dp::ReplyAfter(nlohmann::ordered_json{{"ok", true}}, [end = end_role] { end(); });
    }
    if (command == "status") {
      base::MutexLock l(visible_mu);
      return dp::HandlerReply{nlohmann::ordered_json{{"cue_id", visible}}, nullptr};
    }
    if (command != "refresh" && command != "clear") return Fail(Error::New("unknown cue command"));
    auto id = cueIdOf(payload);
    if (!id) return Fail(id.error());
    const bool clear = command == "clear";
    if (clear && id->empty()) return Fail(Error::New("clear requires a cue id"));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    auto shown = std::make_shared<cue::ShownReply>();
    Status pushed = signals.Push(ctx, cue::Signal{.Context = ctx, .CueID = *id, .Clear = clear, .Shown = shown});
    if (!pushed) {
      cancel();
      return Fail(pushed.error());
    }
    if (clear) {
      cancel();
      return dp::HandlerReply{nlohmann::ordered_json{{"ok", true}}, nullptr};
    }
    auto answer = shown->Wait(ctx);
    auto err = ctx.Err();
    cancel();
    if (!answer) return Fail(err.value_or(Error::New("cue window did not answer")));
    return dp::HandlerReply{nlohmann::ordered_json{{"cue_id", *answer}}, nullptr};
  };
  auto owner = dp::Acquire(role_ctx, dir, dp::kRoleCue, handler);
  if (!owner) {
    if (owner.error().Is(dp::kErrAlreadyRunning)) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
      (void)dp::Call(ctx, dir, dp::kRoleCue, "refresh", std::nullopt);
      cancel();
      return Ok();
    }
    return Fail(owner.error());
  }
  auto end_perf = startOnDemandPerfRegistration(role_ctx, client, "cue");
  // The helper's directory learns of the role now and of its pill's
  // showing and hiding from the window; the sender outlives the window.
  RecordSender told(dir);
  told.Post(OwnRecord(dp::kRoleCue, false));
  Notifier notifier(dir);
  StartupTrim trim;
  cue::WindowOptions o;
  o.context = role_ctx;
  o.client = &client;
  o.slot = initial.slot;
  o.receive = initial.receive;
  o.signals = &signals;
  o.desktop = desktop;
  o.on_visibility = [&](const std::string& id) {
    std::string previous;
    {
      base::MutexLock l(visible_mu);
      previous = std::exchange(visible, id);
    }
    if (!previous.empty()) notifier.Send("cue-hidden", json{{"cue_id", previous}});
    if (!id.empty()) {
      notifier.Send("cue-visible", json{{"cue_id", id}});
      trim.Shown();
    }
  };
  o.on_hover = [&](const std::string& id, bool over) {
    notifier.Send("cue-hover", json{{"cue_id", id}, {"over", over}});
  };
  o.on_window = [&told](GtkWindow* w) { TellWindowChanges(w, &told, dp::kRoleCue); };
  if (!initial.slot) trim.Shown(1000);
  Status st = cue::RunWindow(std::move(o));
  signals.Close();
  end_role();
  notifier.Join();
  end_perf();
  (void)(*owner)->Close();
  return st;
}

localconfig::Desktop desktopSection(const std::string& dir) {
  auto m = localconfig::Manager::Open(dir + "/config.toml", localconfig::ManagerOptions{});
  return m ? (*m)->Current().desktop : localconfig::Desktop{};
}

}  // namespace

Result<std::pair<std::string, std::string>> ResolveRunningCueService() {
  auto resolved = localpaths::ResolveDir();
  if (!resolved) return Fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Error::New("profile is not initialized and kivod is not running"));
    return Fail(Error::New(std::string("cannot check the profile directory: ") + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("invalid profile directory"));
  const std::string dir = cleanPath(*resolved);
  const char* env = std::getenv("KIVO_SOCK");
  const std::string socket = env && *env ? std::string(env) : dir + "/kivo.sock";
  api::Client client(socket);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto service = client.Service(ctx);
  cancel();
  if (!service) {
    return Fail(Error::New("kivod is not running or unavailable: " + service.error().Text()).WithCause(service.error()));
  }
  if (cleanPath(text(*service, "directory")) != dir) {
    return Fail(Error::New("kivod socket belongs to a different profile"));
  }
  const bool retiring = service->is_object() && service->contains("retiring") && (*service)["retiring"].is_boolean() &&
                        (*service)["retiring"].get<bool>();
  if (retiring || text(*service, "mode") == "cli-temporary") {
    return Fail(Error::New("current kivod service is unavailable for Cue"));
  }
  return std::make_pair(dir, socket);
}

Status RunCueEntry() {
  auto paths = ResolveRunningCueService();
  if (!paths) return Fail(paths.error());
  auto [dir, socket] = *paths;
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    Status asked = dp::Call(ctx, dir, dp::kRoleCue, "refresh", std::nullopt);
    cancel();
    if (asked) return Ok();  // the running cue role refreshes itself
  }
  SetRoleProcessName(dp::kRoleCue);
  StartupPrefetch prefetch;
  if (!uigtk::Init(nullptr, nullptr)) return Fail(Error::New("cannot open a display"));
  return runCueRoleWithPaths(dir, socket, desktopSection(dir));
}

Status RunCueTriggerEntry() {
  auto paths = ResolveRunningCueService();
  if (!paths) return Fail(paths.error());
  api::Client client(paths->second);
  const std::string request_id = "cue-trigger-" + encoding::HexEncode(cryptoutil::RandomBytes(12));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  auto r = client.TriggerCue(ctx, "", "", request_id);
  cancel();
  if (!r) return Fail(r.error());
  if (r->triggered && r->result) return cue::ExecuteActionOutput(&*r->result);
  return Ok();
}

Status RunCueRole(const RoleContext& rc, int* argc, char*** argv) {
  StartupPrefetch prefetch;
  if (!uigtk::Init(argc, argv)) return Fail(Error::New("cannot open a display"));
  return runCueRoleWithPaths(rc.profile, rc.socket, desktopSection(rc.profile));
}

std::string ResolvePeerDisplayName(const Context& ctx, api::Client& client, const std::string& device_id) {
  auto body = client.DoWithStatus(ctx, "GET", "/v1/status", std::nullopt, true);
  if (!body) return {};
  auto j = json::parse(*body, nullptr, false);
  if (!j.is_object() || !j.contains("peers") || !j["peers"].is_array()) return {};
  for (const auto& p : j["peers"]) {
    if (text(p, "id") != device_id) continue;
    for (const char* k : {"name", "user_name"}) {
      if (std::string v = text(p, k); !v.empty()) return v;
    }
    return text(p, "reported_name");
  }
  return {};
}

InitialCueState FetchInitialCueState(const Context& ctx, api::Client& client) {
  InitialCueState out;
  if (auto st = client.Cue(ctx); st) out.slot = st->slot;
  auto ops = client.Operations(ctx, api::OperationsFilter{.active = true});
  if (!ops) return out;
  for (const auto& op : *ops) {
    // The helper's rule: a large receive still running.
    if (cue::selectReceiveOperation({op}, "") != nullptr) {
      const std::string peer = ResolvePeerDisplayName(ctx, client, text(op.value("receive", json::object()), "peer_id"));
      if (auto snap = cue::ReceiveSnapshotFromOperation(peer, op)) {
        out.receive = *snap;
        return out;
      }
    }
  }
  return out;
}

}  // namespace kivo::desktop

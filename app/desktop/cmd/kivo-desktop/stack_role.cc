#include "app/desktop/cmd/kivo-desktop/stack_role.h"

#include <glib-unix.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/cue_role.h"
#include "app/desktop/cmd/kivo-desktop/perf_registration.h"
#include "app/desktop/cmd/kivo-desktop/process_name.h"
#include "app/desktop/cmd/kivo-desktop/role_record.h"
#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/manager.h"

namespace kivo::desktop {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;
using stackhelper::Snapshot;

namespace {

// The helper's answer to a stack command, read as a snapshot.
Result<Snapshot> askHelper(const Context& ctx, const std::string& profile, const std::string& command) {
  nlohmann::ordered_json reply;
  if (Status st = dp::Call(ctx, profile, dp::kRoleHelper, command, std::nullopt, &reply); !st) {
    return Fail(st.error());
  }
  Snapshot s;
  if (Status st = stackhelper::SnapshotFromJson(json::parse(reply.dump()), &s); !st) return Fail(st.error());
  return s;
}

// Short tasks sending the window's buttons to the helper; joined at the end.
class ActionTasks {
 public:
  ~ActionTasks() { Join(); }
  void Run(std::function<void()> fn) {
    base::MutexLock l(mu_);
    threads_.emplace_back(std::move(fn));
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
  base::Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

localconfig::Desktop desktopSection(const std::string& dir) {
  auto m = localconfig::Manager::Open(dir + "/config.toml", localconfig::ManagerOptions{});
  return m ? (*m)->Current().desktop : localconfig::Desktop{};
}

Status runStackRoleWithPaths(const std::string& dir, const std::string& socket, const localconfig::Desktop& desktop) {
  // 1. The role context ends on SIGINT or SIGTERM.
  auto [role_ctx, end_role] = Context::WithCancel(Context::Background());
  auto* end_ptr = &end_role;
  const guint sig_sources[2] = {g_unix_signal_add(
                                    SIGTERM,
                                    +[](gpointer p) -> gboolean {
                                      (*static_cast<runtime::CancelFunc*>(p))();
                                      return G_SOURCE_CONTINUE;
                                    },
                                    end_ptr),
                                g_unix_signal_add(
                                    SIGINT,
                                    +[](gpointer p) -> gboolean {
                                      (*static_cast<runtime::CancelFunc*>(p))();
                                      return G_SOURCE_CONTINUE;
                                    },
                                    end_ptr)};
  struct Signals {
    const guint* ids;
    ~Signals() {
      for (int i = 0; i < 2; ++i) g_source_remove(ids[i]);
    }
  } release_signals{sig_sources};

  // 2. The session as the helper has it. Without an answering helper
  // nothing would ever close the overlay, nor take its buttons: no window.
  Snapshot initial;
  {
    auto [ctx, cancel] = Context::WithTimeout(role_ctx, 1s);
    auto s = askHelper(ctx, dir, "stack-status");
    cancel();
    if (!s) {
      end_role();
      return Fail(
          Error::New("Floating Stack: the desktop helper does not answer: " + s.error().Text()).WithCause(s.error()));
    }
    if (!s->Active) {
      end_role();
      return Ok();  // no session to show
    }
    initial = std::move(*s);
  }

  // 3. The queue and the role.
  stackui::SignalQueue signals(16);
  dp::Handler handler = [&signals](const Context&, const std::string& command,
                                   const json& payload) -> Result<dp::HandlerReply> {
    auto r = HandleStackCommand(command, payload, signals);
    if (!r) return Fail(r.error());
    return dp::HandlerReply{};
  };
  auto owner = dp::Acquire(role_ctx, dir, dp::kRoleStack, handler);
  if (!owner) {
    end_role();
    if (owner.error().Is(dp::kErrAlreadyRunning)) return Ok();
    return Fail(owner.error());
  }

  // 4. Performance sampling, and the helper's directory of roles, which
  // learns of the role now and of its overlay's changes from the window
  // (the sender outlives the window).
  api::Client client(socket);
  auto end_perf = StartPerfRegistration(role_ctx, client, "stack");
  RecordSender told(dir);
  told.Post(OwnRecord(dp::kRoleStack, false));

  // 5. The buttons, each a task of its own; the helper's new state comes
  // back as "sync".
  ActionTasks tasks;
  auto action = [&tasks, dir, ctx = role_ctx](const char* command) {
    return [&tasks, dir, ctx, command] {
      tasks.Run([dir, ctx, command] {
        auto [c, cancel] = Context::WithTimeout(ctx, 2s);
        (void)dp::Call(c, dir, dp::kRoleHelper, command, std::nullopt);
        cancel();
      });
    };
  };
  stackui::Actions actions{.Prev = action("stack-prev"),
                           .Next = action("stack-next"),
                           .Paste = action("stack-paste"),
                           .Skip = action("stack-skip"),
                           .Exit = action("stack-exit")};

  // 6. The watcher.
  std::thread watcher([&, ctx = role_ctx, end = end_role] { WatchStackHelper(ctx, end, dir, signals); });

  // 7. The window, until it closes.
  stackui::WindowOptions o;
  o.context = role_ctx;
  o.signals = &signals;
  o.actions = std::move(actions);
  o.desktop = desktop;
  o.initial = std::move(initial);
  o.on_window = [&told](GtkWindow* w) { TellWindowChanges(w, &told, dp::kRoleStack); };
  Status st = stackui::RunWindow(std::move(o));

  // 8. On the way out.
  end_role();
  watcher.join();
  tasks.Join();
  end_perf();
  (void)(*owner)->Close();
  return st;
}

}  // namespace

Result<nlohmann::ordered_json> HandleStackCommand(const std::string& command, const json& payload,
                                                  stackui::SignalQueue& signals) {
  if (command == "sync") {
    Snapshot s;
    if (Status st = stackhelper::SnapshotFromJson(payload, &s); !st) return Fail(st.error());
    (void)signals.TryPush(stackui::Signal{std::move(s), false});  // a full queue drops it
    return nlohmann::ordered_json();
  }
  if (command == "close" || command == "quit") {
    // Whatever could be read closes all the same.
    Snapshot s;
    (void)stackhelper::SnapshotFromJson(payload, &s);
    (void)signals.TryPush(stackui::Signal{std::move(s), true});
    return nlohmann::ordered_json();
  }
  return Fail(Error::New("unknown stack command"));
}

void WatchStackHelper(const Context& ctx, const std::function<void()>& end, const std::string& profile,
                      stackui::SignalQueue& signals, runtime::Duration period) {
  while (!ctx.WaitFor(period)) {
    auto [c, cancel] = Context::WithTimeout(ctx, 500ms);
    auto s = askHelper(c, profile, "stack-status");
    cancel();
    if (ctx.Done()) return;
    if (s && s->Active) continue;
    (void)signals.TryPush(stackui::Signal{s ? *s : Snapshot{}, true});
    end();
    return;
  }
}

bool SyncStackOverlay(const Context& parent, const std::string& profile, const std::string& socket,
                      const Snapshot& snap) {
  auto [ctx, cancel] = Context::WithTimeout(parent, 2s);
  const json payload = json::parse(stackhelper::ToJson(snap).dump());
  if (!snap.Active) {
    (void)dp::Call(ctx, profile, dp::kRoleStack, "close", payload);
    cancel();
    return false;
  }
  Status st = dp::Call(ctx, profile, dp::kRoleStack, "sync", payload);
  if (!st && st.error().Is(dp::kErrPreviousBuild)) {
    auto retired = dp::RetireStale(ctx, profile, dp::kRoleStack);
    if (retired && *retired) st = Fail(Error::Of(dp::kErrUnavailable));
  }
  if (!st && st.error().Is(dp::kErrUnavailable)) {
    if (auto launched = dp::Launch(ctx, profile, socket, dp::kRoleStack, {}); launched) {
      st = dp::Call(ctx, profile, dp::kRoleStack, "sync", payload);
    }
  }
  cancel();
  return st.has_value();
}

std::map<std::string, std::vector<std::string>> StackShortcutOverrides(const localconfig::Desktop& desktop) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* id : {"stack.prev", "stack.next", "stack.paste", "stack.exit"}) {
    if (const auto* given = desktop.shortcuts.Find(id)) out[id] = *given;
  }
  return out;
}

std::string ChordOfAccelerator(const std::string& accelerator) {
  const size_t plus = accelerator.rfind('+');
  std::string prefix = plus == std::string::npos || plus + 1 == accelerator.size() ? std::string()
                                                                                   : accelerator.substr(0, plus + 1);
  std::string key = prefix.empty() ? accelerator : accelerator.substr(plus + 1);
  if (key == "left" || key == "right" || key == "up" || key == "down") key = "arrow" + key;
  auto normal = desktopkeys::Normalize(prefix + key);
  if (!normal || normal->find(' ') != std::string::npos) return {};
  return desktopkeys::Physical(*normal);
}

Status StackShortcutRegistrar::Register(const std::string& accelerator, std::function<void()> fn) {
  const std::string chord = ChordOfAccelerator(accelerator);
  if (chord.empty()) return Fail(Error::New(accelerator + ": unknown key"));
  // A chord asked for again takes the new action.
  if (held_.erase(chord) > 0) release_(chord);
  if (Status st = grab_(chord, std::move(fn)); !st) return st;
  held_.insert(chord);
  return Ok();
}

void StackShortcutRegistrar::Unregister(const std::string& accelerator) {
  const std::string chord = ChordOfAccelerator(accelerator);
  if (held_.erase(chord) > 0) release_(chord);
}

void StackSnapshotQueue::Put(Snapshot s) {
  base::MutexLock l(mu_);
  if (q_.size() >= 8) q_.pop_front();
  q_.push_back(std::move(s));
  cv_.SignalAll();
}

std::optional<Snapshot> StackSnapshotQueue::Take(const Context& ctx) {
  // Woken by a snapshot or by the end of `ctx`, never by a timer: the
  // idle helper must not wake for a queue that stays empty. (Registered
  // before the lock: an ended context calls back at once.)
  auto ended = ctx.OnDone([this] {
    base::MutexLock l(mu_);
    cv_.SignalAll();
  });
  base::MutexLock l(mu_);
  while (q_.empty()) {
    if (ctx.Done()) return std::nullopt;
    cv_.Wait(mu_);
  }
  Snapshot s = std::move(q_.front());
  q_.pop_front();
  return s;
}

Status RunStackEntry() {
  auto paths = ResolveRunningCueService();
  if (!paths) {
    // The same checks as the cue's; the refusal names this feature.
    if (paths.error().Text() == "current kivod service is unavailable for Cue") {
      return Fail(Error::New("current kivod service is unavailable for Floating Stack"));
    }
    return Fail(paths.error());
  }
  const auto& [dir, socket] = *paths;
  auto toggle = [&dir = dir](runtime::Duration limit) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto s = askHelper(ctx, dir, "stack-toggle");
    cancel();
    return s;
  };
  if (auto s = toggle(2s); s) return Ok();  // the helper's synchroniser shows or closes the overlay
  // No helper answers: start one in the background and toggle through it,
  // so the overlay always has a session behind it (an overlay of its own
  // would have nothing to close it and buttons that reach nobody).
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 45s);
    auto launched = dp::Launch(ctx, dir, socket, dp::kRoleHelper, {"--background"});
    cancel();
    if (!launched) {
      return Fail(Error::New("Floating Stack: the desktop helper could not be started: " + launched.error().Text())
                      .WithCause(launched.error()));
    }
  }
  auto s = toggle(5s);
  if (!s) {
    return Fail(Error::New("Floating Stack: the desktop helper did not start a session: " + s.error().Text())
                    .WithCause(s.error()));
  }
  return Ok();
}

Status RunStackRole(const RoleContext& rc, int* argc, char*** argv) {
  if (!uigtk::Init(argc, argv)) return Fail(Error::New("cannot open a display"));
  return runStackRoleWithPaths(rc.profile, rc.socket, desktopSection(rc.profile));
}

}  // namespace kivo::desktop

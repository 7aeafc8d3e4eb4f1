#include "app/desktop/internal/cuehelper/coordinator.h"

#include <algorithm>

#include "app/desktop/internal/cue/open_effect.h"
#include "app/desktop/internal/cue/receive.h"
#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/encoding/encoding.h"
#include "internal/localapi/client.h"

namespace kivo::cuehelper {

using namespace std::chrono_literals;
using runtime::Context;
using runtime::TimePoint;

nlohmann::json ToJson(const Visibility& v) { return nlohmann::json{{"cue_id", v.CueID}}; }

Result<Visibility> VisibilityFromPayload(const nlohmann::json& payload) {
  Visibility v;
  if (payload.is_object()) {
    auto it = payload.find("cue_id");
    if (it != payload.end() && it->is_string()) v.CueID = it->get<std::string>();
  }
  if (v.CueID.empty()) return Fail(Error::New("missing cue_id"));
  return v;
}

CueChord CueShortcutChord(std::string_view configured) {
  auto n = desktopkeys::Normalize(configured);
  // A sequence of two chords cannot be grabbed as one key.
  if (!n || n->empty() || n->find(' ') != std::string::npos) return {};
  CueChord c;
  c.chord = desktopkeys::Physical(*n);
  c.modifierless = c.chord.find('+') == std::string::npos;
  return c;
}

std::string NewRequestID(std::string_view prefix) {
  return std::string(prefix) + encoding::HexEncode(cryptoutil::RandomBytes(12));
}

Coordinator::Coordinator(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : runtime::SystemClock()) {}

Coordinator::~Coordinator() {
  *alive_ = nullptr;
  tasks_.Join();
}

void Coordinator::Run(const Context& ctx) {
  std::shared_ptr<WakeBox> box = wake_;
  auto on_done = ctx.OnDone([box] {
    base::MutexLock l(box->mu);
    box->cv.SignalAll();
  });
  box->Wake();  // the first reconciliation runs at once
  std::shared_ptr<runtime::Timer> timer;
  std::string shown;
  for (;;) {
    {
      base::MutexLock l(box->mu);
      while (!box->wake && !ctx.Done()) box->cv.Wait(box->mu);
      if (ctx.Done()) break;
      box->wake = false;
    }
    if (timer) {
      timer->Stop();
      timer.reset();
    }
    if (auto next = reconcile(ctx, shown)) {
      timer = clock_.AtFunc(*next, [box] { box->Wake(); });
    }
  }
  if (timer) timer->Stop();
}

void Coordinator::Observe(const api::Event& e) {
  if (e.kind == "cue.cleared") {
    Hidden(e.info);
    Wake();
  } else if (e.kind == "cue.updated" || e.kind == "operations") {
    Wake();
  }
}

void Coordinator::Wake() { wake_->Wake(); }

void Coordinator::SetSuppressed(std::string_view reason, bool on) {
  if (reason.empty()) return;
  bool added = false, changed = false;
  {
    base::MutexLock l(mu_);
    auto it = suppressed_.find(reason);
    if (on && it == suppressed_.end()) {
      suppressed_.emplace(reason);
      desired_ = {};
      added = changed = true;
    } else if (!on && it != suppressed_.end()) {
      suppressed_.erase(it);
      changed = true;
    }
  }
  if (added) queueShortcut();
  if (changed) Wake();
}

bool Coordinator::IsSuppressed() {
  base::MutexLock l(mu_);
  return !suppressed_.empty();
}

void Coordinator::Hidden(const std::string& cue_id) {
  if (cue_id.empty()) return;
  {
    base::MutexLock l(mu_);
    if (cue_id == candidate_) {
      hidden_ = true;
      desired_ = {};
    }
  }
  queueShortcut();
}

void Coordinator::SetPointerOver(const std::string& cue_id, bool over) {
  {
    base::MutexLock l(mu_);
    if (over) {
      if (pointer_over_ == cue_id) return;
      pointer_over_ = cue_id;
    } else {
      if (pointer_over_.empty() || (pointer_over_ != cue_id && !cue_id.empty())) return;
      pointer_over_.clear();
    }
  }
  queueShortcut();
}

void Coordinator::Stop() {
  {
    base::MutexLock l(mu_);
    stopped_ = true;
    desired_ = {};
  }
  applyShortcut();
}

std::optional<TimePoint> Coordinator::reconcile(const Context& ctx, std::string& shown) {
  const localconfig::DesktopCue cfg = deps_.config ? deps_.config() : localconfig::DesktopCue{};
  if (!cfg.EnabledOrDefault() || IsSuppressed()) {
    clearWindow(shown);
    return std::nullopt;
  }
  std::optional<api::CueSlot> slot;
  {
    auto [c, cancel] = Context::WithTimeout(ctx, 1s);
    if (auto r = deps_.cue(c); r) slot = std::move(*r);
    cancel();
  }
  const TimePoint now = clock_.Now();
  if (slot && runtime::ToUnixMs(now) < slot->expires_at_ms) {
    const TimePoint expiry = TimePoint(std::chrono::milliseconds(slot->expires_at_ms));
    {
      base::MutexLock l(mu_);
      if (slot->cue_id != candidate_) {
        candidate_ = slot->cue_id;
        hidden_ = false;
        desired_ = {};
      }
    }
    queueShortcut();
    Visibility reply;
    {
      // Measured on the context's own clock, so the slot's end is one
      // deadline whichever clock the coordinator reads.
      auto [until_expiry, cancel] = Context::WithTimeout(ctx, expiry - now);
      if (shown == slot->cue_id) {
        // Shown once: only asked about, never shown again.
        auto [c, cancel_status] = Context::WithTimeout(until_expiry, 1s);
        if (!deps_.call_role(c, "status", std::nullopt, &reply)) reply = {};
        cancel_status();
      } else if (show(until_expiry, slot->cue_id, &reply) && reply.CueID == slot->cue_id) {
        shown = slot->cue_id;
      }
      cancel();
    }
    const CueChord chord = CueShortcutChord(cfg.shortcut);
    {
      base::MutexLock l(mu_);
      if (reply.CueID != slot->cue_id || hidden_) {
        desired_ = {};
      } else {
        desired_ = Binding{slot->cue_id, chord.chord, expiry, chord.modifierless};
      }
    }
    queueShortcut();
    return expiry;
  }
  if (reconcileReceive(ctx, shown)) return clock_.Now() + 2s;
  clearWindow(shown);
  return std::nullopt;
}

bool Coordinator::reconcileReceive(const Context& ctx, std::string& shown) {
  std::vector<api::Json> ops;
  {
    auto [c, cancel] = Context::WithTimeout(ctx, 1s);
    auto r = deps_.active_operations(c);
    cancel();
    if (!r) return false;
    ops = std::move(*r);
  }
  if (!cue::selectReceiveOperation(ops, "")) return false;
  {
    base::MutexLock l(mu_);
    candidate_.clear();
    hidden_ = false;
    desired_ = {};
  }
  queueShortcut();
  shown.clear();
  auto [c, cancel] = Context::WithTimeout(ctx, 2s);
  Visibility ignored;
  (void)show(c, "", &ignored);
  cancel();
  return true;
}

Status Coordinator::show(const Context& ctx, const std::string& cue_id, Visibility* reply) {
  Status st = deps_.call_role(ctx, "refresh", Visibility{cue_id}, reply);
  if (!st && st.error().Is(desktopprocess::kErrPreviousBuild)) {
    auto retired = deps_.retire_stale_role(ctx);
    if (!retired) return Fail(retired.error());
    if (!*retired) return st;
  } else if (st || !st.error().Is(desktopprocess::kErrUnavailable)) {
    return st;
  }
  if (Status l = deps_.launch_role(ctx); !l) return l;
  return deps_.call_role(ctx, "refresh", Visibility{cue_id}, reply);
}

void Coordinator::clearWindow(std::string& shown) {
  {
    base::MutexLock l(mu_);
    candidate_.clear();
    hidden_ = false;
    desired_ = {};
  }
  queueShortcut();
  if (shown.empty()) return;
  auto [c, cancel] = Context::WithTimeout(Context::Background(), 1s);
  (void)deps_.call_role(c, "clear", Visibility{shown}, nullptr);
  cancel();
  shown.clear();
}

Coordinator::Binding Coordinator::currentBinding() {
  base::MutexLock l(mu_);
  if (stopped_ || !suppressed_.empty() || desired_.cue_id.empty() || clock_.Now() >= desired_.expires) return {};
  Binding b = desired_;
  if (b.modifierless && pointer_over_ != b.cue_id) b.key.clear();
  return b;
}

void Coordinator::queueShortcut() {
  if (queued_.exchange(true)) return;
  if (!deps_.post) {
    queued_ = false;
    return;
  }
  std::weak_ptr<Coordinator*> weak = alive_;
  deps_.post([weak] {
    auto p = weak.lock();
    if (!p || !*p) return;
    (*p)->queued_ = false;
    (*p)->applyShortcut();
  });
}

void Coordinator::applyShortcut() {
  const Binding cur = currentBinding();
  if (cur.cue_id == registered_.cue_id && cur.key == registered_.key) return;
  if (!registered_.key.empty() && deps_.unregister_key) deps_.unregister_key(registered_.key);
  registered_ = {};
  if (cur.key.empty() || !deps_.register_key) {
    registered_.cue_id = cur.cue_id;
    return;
  }
  std::weak_ptr<Coordinator*> weak = alive_;
  const std::string id = cur.cue_id;
  Status st = deps_.register_key(cur.key, [weak, id] {
    auto p = weak.lock();
    if (p && *p) (*p)->trigger(id);
  });
  if (!st) return;  // taken by another program: the cue shows without it
  const Binding again = currentBinding();
  if (again.cue_id == cur.cue_id && again.key == cur.key) {
    registered_ = cur;
  } else if (deps_.unregister_key) {
    deps_.unregister_key(cur.key);
  }
}

void Coordinator::trigger(const std::string& cue_id) {
  const Binding cur = currentBinding();
  if (cur.cue_id != cue_id || cur.key.empty()) return;
  Hidden(cue_id);
  auto trig = deps_.trigger;
  auto exec = deps_.execute;
  tasks_.Run([trig, exec, cue_id] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
    auto r = trig(ctx, cue_id, NewRequestID("helper-cue-"));
    cancel();
    if (r && r->triggered && r->result && exec) (void)exec(*r->result);
  });
}

Deps ServiceDeps(api::Client* client, std::string profile, std::string socket,
                 std::function<localconfig::DesktopCue()> config) {
  namespace dp = desktopprocess;
  Deps d;
  d.config = std::move(config);
  d.cue = [client](const Context& ctx) -> Result<std::optional<api::CueSlot>> {
    auto st = client->Cue(ctx);
    if (!st) return Fail(st.error());
    return st->slot;
  };
  d.active_operations = [client](const Context& ctx) {
    return client->Operations(ctx, api::OperationsFilter{.active = true});
  };
  d.trigger = [client](const Context& ctx, const std::string& cue_id, const std::string& request_id) {
    return client->TriggerCue(ctx, cue_id, "", request_id);
  };
  d.call_role = [profile](const Context& ctx, const std::string& command, const std::optional<Visibility>& v,
                          Visibility* reply) -> Status {
    std::optional<nlohmann::json> payload;
    if (v) payload = ToJson(*v);
    nlohmann::ordered_json result;
    if (Status st = dp::Call(ctx, profile, dp::kRoleCue, command, payload, reply ? &result : nullptr); !st) {
      return st;
    }
    if (reply) {
      *reply = {};
      if (result.is_object()) {
        auto it = result.find("cue_id");
        if (it != result.end() && it->is_string()) reply->CueID = it->get<std::string>();
      }
    }
    return Ok();
  };
  d.retire_stale_role = [profile](const Context& ctx) { return dp::RetireStale(ctx, profile, dp::kRoleCue); };
  d.launch_role = [profile, socket](const Context& ctx) -> Status {
    auto r = dp::Launch(ctx, profile, socket, dp::kRoleCue, {});
    if (!r) return Fail(r.error());
    return Ok();
  };
  d.execute = [](const api::ActionOutput& out) { return cue::ExecuteActionOutput(&out); };
  return d;
}

}  // namespace kivo::cuehelper

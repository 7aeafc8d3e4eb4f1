/*
 * Holds one current cue and moves it through publication, extension and removal. A match goes from
 * OnCueMatch, which filters by configuration, through Build, which ranks and cuts, to Publish,
 * which stores the slot and arms its timer. The slot then ends by expiry, dismissal, a trigger,
 * replacement or Close. State changes happen under mu_, and events go out after it is released, so
 * each method first copies the id it will announce. Timer callbacks reach the object through a
 * shared Alive record, which outlives it if need be.
 */
#include "app/service/internal/host/desktop_cue.h"

#include <algorithm>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

// A fixed page the developer trigger offers when it is given no text.
constexpr std::string_view kSampleLink = "https://example.com/kivo-action-cue";

// A plug-in without a configured instance, or with `enabled` unset, counts as enabled; only an
// explicit false switches it off.
bool PluginEnabled(const localconfig::Config& c, const std::string& id) {
  const auto* in = c.plugins.instances.Find(id);
  return in == nullptr || in->enabled.value_or(true);
}

// The instance's own setting wins in both directions: false there refuses the copy even when the
// desktop-wide setting allows it. Without one, the desktop-wide setting decides.
bool LocalCopyAllowed(const localconfig::Config& c, const std::string& id) {
  const auto* in = c.plugins.instances.Find(id);
  if (in != nullptr && in->cue_allow_local_copy) return *in->cue_allow_local_copy;
  return c.desktop.cue.AllowLocalCopyOrDefault();
}

nlohmann::json ItemJson(const api::CueActionItem& a) {
  nlohmann::json j{{"key", a.key}, {"kind", a.kind}};
  // Left out when empty, as it is for the host's own actions, which carry no plug-in id.
  if (!a.plugin_id.empty()) j["plugin_id"] = a.plugin_id;
  j["title"] = a.title;
  j["icon"] = a.icon;
  return j;
}

}  // namespace

runtime::Duration CueLife(const localconfig::Config& c) {
  return std::chrono::milliseconds(c.desktop.cue.DurationOrDefault());
}

nlohmann::json ToJson(const api::CueState& s) {
  nlohmann::json j = nlohmann::json::object();
  // No slot gives an empty object, not a null "slot" member.
  if (!s.slot) return j;
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& a : s.slot->actions) actions.push_back(ItemJson(a));
  j["slot"] = {{"cue_id", s.slot->cue_id},
               {"history_id", s.slot->history_id},
               {"actions", std::move(actions)},
               {"expires_at_ms", s.slot->expires_at_ms}};
  return j;
}

// Null gives an empty list, which makes DevTrigger match the text instead of publishing given
// actions. One malformed item fails the whole list, and members other than the five named are
// ignored.
Result<std::vector<api::CueActionItem>> DecodeCueActions(const nlohmann::json& actions) {
  std::vector<api::CueActionItem> out;
  if (actions.is_null()) return out;
  if (!actions.is_array()) return Fail(Error::New("actions must be a list"));
  for (const auto& a : actions) {
    if (!a.is_object()) return Fail(Error::New("an action must be an object"));
    api::CueActionItem item;
    // The table points into this round's `item`, so it has to be rebuilt for each action. A member
    // that is missing or null leaves its string empty.
    for (auto [key, field] : {std::pair{"key", &item.key}, {"kind", &item.kind}, {"plugin_id", &item.plugin_id},
                              {"title", &item.title}, {"icon", &item.icon}}) {
      auto it = a.find(key);
      if (it == a.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(Error::New("action members are strings"));
      *field = it->get<std::string>();
    }
    out.push_back(std::move(item));
  }
  return out;
}

CueSlot::CueSlot(CueOptions o) : o_(std::move(o)) {
  base::MutexLock l(alive_->mu);
  alive_->slot = this;
}

// Close stops the timer and bars further publishing first. Taking alive_->mu afterwards waits for
// a callback already inside Expire, since callbacks hold that mutex throughout; one that starts
// later finds a null slot and returns.
CueSlot::~CueSlot() {
  Close();
  base::MutexLock l(alive_->mu);
  alive_->slot = nullptr;
}

runtime::Clock& CueSlot::clock() const { return o_.clock != nullptr ? *o_.clock : runtime::SystemClock(); }

// An empty id means nothing was cleared, so callers may pass the result of ClearExpiredLocked
// unchecked.
void CueSlot::Emit(const char* kind, const std::string& cue_id) {
  if (o_.emit && !cue_id.empty()) o_.emit(kind, cue_id);
}

void CueSlot::StopTimerLocked() {
  if (timer_) timer_->Stop();
  timer_.reset();
}

// A slot is expired from the very millisecond of its expiry: with expires_at_ms 5000 it is still
// there at 4999 and gone at 5000. The caller must emit "cue.cleared" for the returned id once it
// has released mu_.
std::string CueSlot::ClearExpiredLocked(int64_t now_ms) {
  if (!slot_ || slot_->expires_at_ms > now_ms) return "";
  std::string id = slot_->cue_id;
  StopTimerLocked();
  slot_.reset();
  return id;
}

void CueSlot::OnCueMatch(const engine::CueMatch& m) {
  if (m.history_id.empty()) return;
  // One snapshot of the configuration serves the filters, the host actions and the life, so a
  // change midway cannot mix two states.
  const localconfig::Config c = o_.config ? o_.config() : localconfig::Config{};
  if (c.desktop.cue.enabled == false) return;
  std::vector<CueCandidate> candidates;
  for (const auto& a : m.actions) {
    if (!PluginEnabled(c, a.plugin_id)) continue;
    // A copy made on this device is offered plug-in actions only when the
    // user allowed it.
    if (m.origin_kind == "local_system" && !LocalCopyAllowed(c, a.plugin_id)) continue;
    candidates.push_back({{a.key, "plugin_action", a.plugin_id, a.title, a.icon}, a.priority, true});
  }
  // Host actions are matched even when every plug-in action was filtered out, so a cue can consist
  // of them alone.
  auto host = MatchHostQuickOpen(m.origin_kind, m.item_type, m.tags, c);
  candidates.insert(candidates.end(), host.begin(), host.end());
  Build(m.history_id, std::move(candidates), c);
}

void CueSlot::Build(const std::string& history_id, std::vector<CueCandidate> candidates,
                    const localconfig::Config& c) {
  // No candidate leaves the current slot to its own expiry.
  if (candidates.empty()) return;
  // Higher priority first, then plug-in before host, then key order. With p/b at 90, p/a at 90 and
  // a host action at 90, the result is p/a, p/b, host.
  std::stable_sort(candidates.begin(), candidates.end(), [](const CueCandidate& a, const CueCandidate& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.plugin != b.plugin) return a.plugin;
    return a.item.key < b.item.key;
  });
  // Cutting must follow the sort, or a better action late in the list would be lost.
  if (candidates.size() > kCueMaxActions) candidates.resize(kCueMaxActions);
  std::vector<api::CueActionItem> actions;
  for (auto& cand : candidates) actions.push_back(std::move(cand.item));
  Publish(history_id, std::move(actions), CueLife(c));
}

// Replaces whatever slot is current without a "cue.cleared" for the old one; the "cue.updated"
// with a new id stands for both. It neither ranks nor limits the actions, which is Build's work.
void CueSlot::Publish(const std::string& history_id, std::vector<api::CueActionItem> actions,
                      runtime::Duration life) {
  const runtime::TimePoint start = clock().Now();
  api::CueSlot s;
  s.cue_id = cryptoutil::RandHex(12);
  s.history_id = history_id;
  s.actions = std::move(actions);
  s.expires_at_ms = runtime::ToUnixMs(start + life);
  {
    base::MutexLock l(mu_);
    // Close may have run since the match arrived; returning here also skips the event.
    if (closed_) return;
    StopTimerLocked();
    slot_ = s;
    created_at_ = start;
    // The callback captures the shared record rather than `this`, and the id and expiry by value,
    // so it can run late without touching a destroyed or replaced slot.
    timer_ = clock().AfterFunc(life, [alive = alive_, id = s.cue_id, at = s.expires_at_ms] {
      base::MutexLock l(alive->mu);
      if (alive->slot != nullptr) alive->slot->Expire(id, at);
    });
  }
  Emit("cue.updated", s.cue_id);
}

void CueSlot::Expire(const std::string& cue_id, int64_t expires_at_ms) {
  {
    base::MutexLock l(mu_);
    // Stopping a timer may come too late for a callback that is already waiting for mu_. Comparing
    // both values catches this: a replacement changes the id, an extension the expiry.
    if (!slot_ || slot_->cue_id != cue_id || slot_->expires_at_ms != expires_at_ms) return;
    slot_.reset();
    timer_.reset();
  }
  Emit("cue.cleared", cue_id);
}

api::CueState CueSlot::Cue() {
  // Reading also expires: if the time has passed but the timer has not fired, the slot is cleared
  // and announced here, and the timer is stopped so that it is not announced twice.
  const int64_t now = clock().NowMs();
  api::CueState out;
  std::string cleared;
  {
    base::MutexLock l(mu_);
    cleared = ClearExpiredLocked(now);
    out.slot = slot_;
  }
  Emit("cue.cleared", cleared);
  return out;
}

// Returns the extended slot, or an empty state when the id is not current or the time is up. It
// sends no event and leaves an expired slot for the timer or the next reader to clear.
api::CueState CueSlot::KeepAlive(const std::string& cue_id) {
  if (cue_id.empty()) return {};
  const runtime::Duration life = CueLife(o_.config ? o_.config() : localconfig::Config{});
  base::MutexLock l(mu_);
  const runtime::TimePoint now = clock().Now();
  if (closed_ || !slot_ || slot_->cue_id != cue_id) return {};
  const runtime::TimePoint last = created_at_ + kCueLongestLife;
  if (now >= last || slot_->expires_at_ms <= runtime::ToUnixMs(now)) return {};
  // The new expiry counts from now, not from the old expiry, and is capped at the longest life.
  // With a 5 s life, a call 10 s after publication gives 15 s, and one at 27 s gives 30 s.
  const runtime::TimePoint until = std::min(now + life, last);
  slot_->expires_at_ms = runtime::ToUnixMs(until);
  StopTimerLocked();
  // Keeps the timer from being armed with less than a millisecond.
  const runtime::Duration left = std::max<runtime::Duration>(until - now, std::chrono::milliseconds(1));
  timer_ = clock().AfterFunc(left, [alive = alive_, id = slot_->cue_id, at = slot_->expires_at_ms] {
    base::MutexLock l(alive->mu);
    if (alive->slot != nullptr) alive->slot->Expire(id, at);
  });
  return api::CueState{slot_};
}

void CueSlot::Dismiss(const std::string& cue_id) {
  if (cue_id.empty()) return;
  {
    base::MutexLock l(mu_);
    if (!slot_ || slot_->cue_id != cue_id) return;
    StopTimerLocked();
    slot_.reset();
  }
  Emit("cue.cleared", cue_id);
}

// An empty cue_id accepts whichever slot is current, and an empty action_key takes its first,
// best-ranked action. A missing, expired or different cue is answered with "triggered" false, not
// an error.
Result<nlohmann::json> CueSlot::Trigger(const runtime::Context& ctx, const std::string& cue_id,
                                        const std::string& action_key, std::string request_id) {
  if (request_id.size() > kCueMaxRequestID) {
    return Fail(api::MakeRefusal("request_id too long", "invalid_argument", 400));
  }
  if (request_id.empty()) request_id = cryptoutil::RandHex(12);
  const int64_t now = clock().NowMs();
  std::string expired;
  std::optional<api::CueSlot> consumed;
  std::string key;
  {
    base::MutexLock l(mu_);
    expired = ClearExpiredLocked(now);
    if (slot_) {
      // The early returns in this block need not announce `expired`: when it is set, slot_ is
      // empty and the block is not entered.
      if (!cue_id.empty() && cue_id != slot_->cue_id) return nlohmann::json{{"triggered", false}};
      if (action_key.empty()) {
        key = slot_->actions.empty() ? "" : slot_->actions.front().key;
      } else {
        auto& acts = slot_->actions;
        if (std::none_of(acts.begin(), acts.end(), [&](const auto& a) { return a.key == action_key; })) {
          return Fail(api::MakeRefusal("action_key not in active cue", "invalid_argument", 400));
        }
        key = action_key;
      }
      // Taken out under the lock before the action runs, so two simultaneous triggers cannot both
      // run it. The reset is needed because moving from an optional leaves it engaged. A failing
      // action does not bring the slot back.
      consumed = std::move(slot_);
      slot_.reset();
      StopTimerLocked();
    }
  }
  Emit("cue.cleared", expired);
  if (!consumed) return nlohmann::json{{"triggered", false}};
  Emit("cue.cleared", consumed->cue_id);
  if (!o_.execute) return Fail(api::MakeRefusal("actions are unavailable", "unavailable", 503));
  api::ActionInput in;
  in.cancel_on_context = true;
  in.request_id = request_id;
  in.apply = false;
  auto out = o_.execute(ctx, consumed->history_id, key, in);
  if (!out) return Fail(out.error());
  return nlohmann::json{{"triggered", true}, {"result", std::move(*out)}};
}

Result<api::CueState> CueSlot::DevTrigger(const runtime::Context& ctx, std::string text,
                                          const std::vector<api::CueActionItem>& actions) {
  if (text.empty()) text = kSampleLink;
  if (!o_.commit_text) return Fail(api::MakeRefusal("developer cue is unavailable", "unavailable", 503));
  auto id = o_.commit_text(ctx, text);
  if (!id) return Fail(id.error());
  const localconfig::Config c = o_.config ? o_.config() : localconfig::Config{};
  // Given actions skip the configuration filters, the ranking and the limit of three.
  if (!actions.empty()) {
    Publish(*id, actions, CueLife(c));
    return Cue();
  }
  std::vector<std::string> tags;
  if (o_.item_tags) {
    auto t = o_.item_tags(ctx, *id);
    if (!t) return Fail(t.error());
    tags = std::move(*t);
  }
  engine::CueMatch m;
  m.history_id = *id;
  // Presented as received from another device, since the host's quick-open actions are offered for
  // that origin only.
  m.origin_kind = "remote_device";
  m.item_type = "text";
  m.tags = tags;
  if (o_.match) {
    engine::CueMatchQuery q{"remote_device", "text", tags, text, static_cast<int64_t>(text.size()), {"text/plain"}};
    m.actions = o_.match(q);
  }
  OnCueMatch(m);
  auto state = Cue();
  if (!state.slot) {
    return Fail(api::MakeRefusal("no cue actions matched", "invalid_argument", 400));
  }
  return state;
}

// Final, as nothing sets closed_ back. The slot is dropped without a "cue.cleared".
void CueSlot::Close() {
  base::MutexLock l(mu_);
  closed_ = true;
  StopTimerLocked();
  slot_.reset();
}

}  // namespace kivo::host

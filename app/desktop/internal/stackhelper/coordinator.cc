#include "app/desktop/internal/stackhelper/coordinator.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/localapi/client.h"
#include "internal/textutil/utf8.h"

namespace kivo::stackhelper {

using namespace std::chrono_literals;
using runtime::Context;
using runtime::TimePoint;

namespace {

constexpr size_t kEnqueueSlots = 64;

class ClientReader final : public HistoryReader {
 public:
  explicit ClientReader(api::Client* c) : c_(c) {}
  Result<api::HistoryItem> GetHistory(const Context& ctx, const std::string& id) override {
    return c_->GetHistory(ctx, id);
  }
  Result<std::string> HistoryPreview(const Context& ctx, const api::HistoryItem& item) override {
    return c_->HistoryPreview(ctx, item);
  }
  Result<std::vector<api::HistoryItem>> CreatedSince(const Context& ctx, int64_t from_ms, int limit) override {
    api::HistoryQuery q;
    q.limit = limit;
    q.from_ms = from_ms;
    auto page = c_->QueryHistory(ctx, q);
    if (!page) return Fail(page.error());
    // The service lists the newest first.
    std::vector<api::HistoryItem>& items = page->items;
    std::stable_sort(items.begin(), items.end(),
                     [](const api::HistoryItem& a, const api::HistoryItem& b) { return a.created_at_ms < b.created_at_ms; });
    return std::move(items);
  }

 private:
  api::Client* c_;
};

}  // namespace

std::unique_ptr<HistoryReader> ClientHistory(api::Client* client) { return std::make_unique<ClientReader>(client); }

Result<StartRequest> StartRequestFromPayload(const nlohmann::json& payload) {
  StartRequest r;
  if (payload.is_null()) return r;
  if (!payload.is_object()) return Fail(Error::New("invalid stack-start payload: not an object"));
  if (auto it = payload.find("mode"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error::New("invalid stack-start payload: mode is not a string"));
    r.Mode = it->get<std::string>();
  }
  if (auto it = payload.find("history_ids"); it != payload.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("invalid stack-start payload: history_ids is not a list"));
    for (const auto& id : *it) {
      if (!id.is_string()) return Fail(Error::New("invalid stack-start payload: a history id is not a string"));
      r.HistoryIDs.push_back(id.get<std::string>());
    }
  }
  return r;
}

nlohmann::ordered_json ToJson(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["active"] = s.Active;
  if (!s.Mode.empty()) j["mode"] = s.Mode;
  if (!s.DisplayModePref.empty()) j["display_mode_pref"] = s.DisplayModePref;
  if (!s.Items.empty()) {
    auto& items = j["items"] = nlohmann::ordered_json::array();
    for (const Entry& e : s.Items) {
      nlohmann::ordered_json it;
      it["history_id"] = e.HistoryID;
      it["kind"] = e.Kind;
      it["title"] = e.Title;
      if (e.TotalBytes != 0) it["total_bytes"] = e.TotalBytes;
      items.push_back(std::move(it));
    }
  }
  j["index"] = s.Index;
  j["capacity"] = s.Capacity;
  j["full"] = s.Full;
  j["shortcuts_active"] = s.ShortcutsActive;
  j["paste_intercept_active"] = s.PasteInterceptActive;
  if (!s.LastEvent.empty()) j["last_event"] = s.LastEvent;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

namespace {

Error snapshotFieldError(const char* key, const char* want) {
  return Error::New(fmt::format("invalid stack snapshot: {} is not {}", key, want));
}

template <class T>
Status readField(const nlohmann::json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Fail(snapshotFieldError(key, "a boolean"));
    *out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(snapshotFieldError(key, "a string"));
    *out = it->get<std::string>();
  } else {
    if (!it->is_number_integer()) return Fail(snapshotFieldError(key, "an integer"));
    *out = it->get<T>();
  }
  return Ok();
}

}  // namespace

Status SnapshotFromJson(const nlohmann::json& j, Snapshot* out) {
  *out = Snapshot{};
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(Error::New("invalid stack snapshot: not an object"));
  if (Status s = readField(j, "active", &out->Active); !s) return s;
  if (Status s = readField(j, "mode", &out->Mode); !s) return s;
  if (Status s = readField(j, "display_mode_pref", &out->DisplayModePref); !s) return s;
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(snapshotFieldError("items", "a list"));
    for (const auto& item : *it) {
      if (!item.is_object()) return Fail(snapshotFieldError("an item", "an object"));
      Entry e;
      if (Status s = readField(item, "history_id", &e.HistoryID); !s) return s;
      if (Status s = readField(item, "kind", &e.Kind); !s) return s;
      if (Status s = readField(item, "title", &e.Title); !s) return s;
      if (Status s = readField(item, "total_bytes", &e.TotalBytes); !s) return s;
      out->Items.push_back(std::move(e));
    }
  }
  if (Status s = readField(j, "index", &out->Index); !s) return s;
  if (Status s = readField(j, "capacity", &out->Capacity); !s) return s;
  if (Status s = readField(j, "full", &out->Full); !s) return s;
  if (Status s = readField(j, "shortcuts_active", &out->ShortcutsActive); !s) return s;
  if (Status s = readField(j, "paste_intercept_active", &out->PasteInterceptActive); !s) return s;
  if (Status s = readField(j, "last_event", &out->LastEvent); !s) return s;
  return readField(j, "error", &out->Error);
}

Coordinator::Coordinator(Options o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : runtime::SystemClock()),
      capacity_(o_.capacity < 1 ? 50 : o_.capacity),
      ttl_(o_.self_write_ttl < 1ns ? runtime::Duration(5s) : o_.self_write_ttl) {}

std::optional<Entry> Coordinator::loadEntry(const Context& ctx, const std::string& id, const api::HistoryItem* listed) {
  if (!o_.history) return Entry{id, "", id, 0, "id:" + id};
  auto [c, cancel] = Context::WithTimeout(ctx, 2s);
  Result<api::HistoryItem> item = listed ? Result<api::HistoryItem>(*listed) : o_.history->GetHistory(c, id);
  if (!item) {
    cancel();
    return std::nullopt;
  }
  auto preview = o_.history->HistoryPreview(c, *item);
  cancel();
  const std::string text = preview ? *preview : std::string();
  Entry e;
  e.HistoryID = item->id;
  e.Kind = item->kind;
  e.TotalBytes = item->total_bytes;
  e.Title = std::string(textutil::TrimSpace(text));
  if (e.Title.empty()) e.Title = item->kind;
  e.Fingerprint = text.empty() ? "id:" + item->id : fmt::format("{}:{}:{}", item->kind, item->total_bytes, text);
  return e;
}

void Coordinator::Run(const Context& ctx) {
  auto on_done = ctx.OnDone([this] {
    base::MutexLock l(q_mu_);
    q_cv_.SignalAll();
  });
  for (;;) {
    std::string id;
    {
      base::MutexLock l(q_mu_);
      while (enqueue_.empty() && !ctx.Done()) q_cv_.Wait(q_mu_);
      if (ctx.Done()) return;
      id = std::move(enqueue_.front());
      enqueue_.pop_front();
    }
    // An empty id (no event carries one) asks for the catch-up.
    if (id.empty()) {
      catchUp(ctx);
    } else {
      handleHistoryEvent(ctx, id);
    }
  }
}

void Coordinator::CatchUp() {
  {
    base::MutexLock l(mu_);
    if (!active_ || stopped_) return;
  }
  base::MutexLock l(q_mu_);
  // One pending catch-up reads everything a second would.
  if (std::find(enqueue_.begin(), enqueue_.end(), std::string()) != enqueue_.end()) return;
  enqueue_.emplace_back();
  q_cv_.SignalAll();
}

void Coordinator::catchUp(const Context& ctx) {
  if (!o_.history) return;
  TimePoint since;
  {
    base::MutexLock l(mu_);
    if (!active_ || stopped_) return;
    since = started_at_;
  }
  const int64_t from_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
  auto [c, cancel] = Context::WithTimeout(ctx, 5s);
  auto items = o_.history->CreatedSince(c, from_ms, capacity_);
  cancel();
  if (!items) return;  // the events from now on still queue
  for (const api::HistoryItem& item : *items) {
    if (!item.id.empty()) handleHistoryEvent(ctx, item.id, &item);
  }
}

void Coordinator::Observe(const api::Event& e) {
  if (e.kind != "history" || e.info.empty()) return;
  {
    base::MutexLock l(mu_);
    if (!active_ || stopped_) return;
  }
  base::MutexLock l(q_mu_);
  if (enqueue_.size() >= kEnqueueSlots) return;  // dropped
  enqueue_.push_back(e.info);
  q_cv_.SignalAll();
}

void Coordinator::pruneLocked(TimePoint now) {
  std::erase_if(self_ids_, [now](const auto& kv) { return kv.second <= now; });
  std::erase_if(self_fingerprints_, [now](const auto& kv) { return kv.second <= now; });
}

bool Coordinator::markedLocked(const Entry& e, TimePoint now) {
  auto id = self_ids_.find(e.HistoryID);
  if (id != self_ids_.end() && now < id->second) return true;
  if (e.Fingerprint.empty()) return false;
  auto fp = self_fingerprints_.find(e.Fingerprint);
  return fp != self_fingerprints_.end() && now < fp->second;
}

void Coordinator::MarkSelfWrite(const Entry& e) {
  base::MutexLock l(mu_);
  const TimePoint until = clock_.Now() + ttl_;
  self_ids_[e.HistoryID] = until;
  if (!e.Fingerprint.empty()) self_fingerprints_[e.Fingerprint] = until;
}

void Coordinator::handleHistoryEvent(const Context& ctx, const std::string& id, const api::HistoryItem* listed) {
  {
    base::MutexLock l(mu_);
    if (!active_ || stopped_) return;
    const TimePoint now = clock_.Now();
    pruneLocked(now);
    auto mark = self_ids_.find(id);
    if ((mark != self_ids_.end() && now < mark->second) || seen_.contains(id)) return;
  }
  auto e = loadEntry(ctx, id, listed);
  if (!e) return;
  Snapshot s;
  bool shortcuts = false;
  {
    base::MutexLock l(mu_);
    if (!active_ || stopped_) return;
    const TimePoint now = clock_.Now();
    pruneLocked(now);
    if (seen_.contains(e->HistoryID) || markedLocked(*e, now)) return;
    if (!items_.empty() && (items_.back().HistoryID == e->HistoryID ||
                            (!e->Fingerprint.empty() && items_.back().Fingerprint == e->Fingerprint))) {
      last_event_ = "duplicate_ignored";
    } else if (static_cast<int>(items_.size()) < capacity_) {
      if (items_.empty()) index_ = 0;
      seen_.insert(e->HistoryID);
      items_.push_back(std::move(*e));
      last_event_ = "enqueued";
      // The previous and next shortcuts are bound from two entries on.
      shortcuts = items_.size() <= 2;
    } else {
      last_event_ = "full";
    }
    s = snapshotLocked();
  }
  if (shortcuts) queueShortcuts();
  report(s);
}

Snapshot Coordinator::Status() {
  base::MutexLock l(mu_);
  return snapshotLocked();
}

bool Coordinator::Active() {
  base::MutexLock l(mu_);
  return active_;
}

Snapshot Coordinator::Start(const Context& ctx, std::string mode, const std::vector<std::string>& ids) {
  std::vector<Entry> loaded;
  for (const std::string& id : ids) {
    if (static_cast<int>(loaded.size()) >= capacity_) break;
    if (id.empty()) continue;
    if (auto e = loadEntry(ctx, id)) loaded.push_back(std::move(*e));
  }
  Snapshot s;
  {
    base::MutexLock l(mu_);
    if (stopped_) return snapshotLocked();
    active_ = true;
    // Decided by what was asked for, not by what could be read.
    mode_ = ids.empty() ? std::string(kModeEmptyCollect) : (mode.empty() ? std::string(kModeMultiSelect) : mode);
    items_ = std::move(loaded);
    index_ = 0;
    started_at_ = clock_.Now();
    seen_.clear();
    for (const Entry& e : items_) seen_.insert(e.HistoryID);
    last_error_.clear();
    last_event_ = "started";
    s = snapshotLocked();
  }
  queueShortcuts();
  report(s);
  return s;
}

Snapshot Coordinator::ToggleEmpty(const Context& ctx) {
  if (Active()) return Exit();
  return Start(ctx, std::string(kModeEmptyCollect), {});
}

Snapshot Coordinator::Exit() {
  Snapshot s;
  bool was = false;
  {
    base::MutexLock l(mu_);
    was = active_;
    active_ = false;
    mode_.clear();
    items_.clear();
    seen_.clear();
    index_ = 0;
    last_error_.clear();
    if (was) last_event_ = "exited";
    s = snapshotLocked();
  }
  queueShortcuts();
  if (was) report(s);
  return s;
}

Snapshot Coordinator::Step(int d) {
  Snapshot s;
  bool changed = false;
  {
    base::MutexLock l(mu_);
    const int n = static_cast<int>(items_.size());
    if (active_ && n > 0) {
      index_ = ((d % n) + index_ + n) % n;
      last_error_.clear();
      last_event_ = "navigated";
      changed = true;
    }
    s = snapshotLocked();
  }
  if (changed) report(s);
  return s;
}

bool Coordinator::removeIndexLocked(int pos, std::string_view event) {
  items_.erase(items_.begin() + pos);
  if (items_.empty()) {
    index_ = 0;
    if (mode_ == kModeMultiSelect) {
      active_ = false;
      mode_.clear();
      last_event_ = "completed";
      return true;
    }
  } else if (index_ >= static_cast<int>(items_.size())) {
    index_ = 0;
  }
  last_event_ = std::string(event);
  return false;
}

Snapshot Coordinator::Skip() {
  Snapshot s;
  bool changed = false, shortcuts = false;
  {
    base::MutexLock l(mu_);
    if (active_ && !items_.empty()) {
      const bool completed = removeIndexLocked(index_, "skipped");
      shortcuts = completed || items_.size() <= 1;
      changed = true;
    }
    s = snapshotLocked();
  }
  if (shortcuts) queueShortcuts();
  if (changed) report(s);
  return s;
}

void Coordinator::RefreshConfig() {
  queueShortcuts();
  Snapshot s;
  bool active = false;
  {
    base::MutexLock l(mu_);
    s = snapshotLocked();
    active = active_;
  }
  if (active) report(s);
}

void Coordinator::Stop() {
  {
    base::MutexLock l(mu_);
    stopped_ = true;
    active_ = false;
    items_.clear();
    seen_.clear();
    index_ = 0;
  }
  queueShortcuts();
  // Nothing stays grabbed once the helper quits.
  ApplyShortcuts();
}

Snapshot Coordinator::snapshotLocked() {
  Snapshot s;
  s.Active = active_;
  s.Mode = mode_;
  const std::string pref = o_.display_mode ? o_.display_mode() : std::string();
  s.DisplayModePref = pref.empty() ? "cursor" : pref;
  s.Items = items_;
  s.Index = index_;
  s.Capacity = capacity_;
  s.Full = static_cast<int>(items_.size()) >= capacity_;
  s.ShortcutsActive = shortcuts_active_;
  s.PasteInterceptActive = paste_intercept_active_;
  s.LastEvent = last_event_;
  s.Error = last_error_;
  return s;
}

void Coordinator::report(const Snapshot& s) {
  if (o_.on_state_change) o_.on_state_change(s);
}

void Coordinator::queueShortcuts() {
  if (o_.queue_shortcuts) o_.queue_shortcuts();
  if (!o_.run_on_main) return;
  // Any number of changes before the refresh runs make one refresh.
  if (shortcut_queued_.exchange(true)) return;
  o_.run_on_main([this] {
    shortcut_queued_.store(false);
    ApplyShortcuts();
  });
}

}  // namespace kivo::stackhelper

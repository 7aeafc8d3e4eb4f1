// The stack's paste road and its session shortcuts.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "app/desktop/internal/stackhelper/coordinator.h"
#include "internal/clipboardintegration/tracked.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/runtime/signal.h"

namespace kivo::stackhelper {

using namespace std::chrono_literals;
using runtime::Context;

namespace {

constexpr ErrorKind kErrNoClipboard{"floating stack: clipboard unavailable"};
constexpr ErrorKind kErrNoPlatform{"floating stack: platform unavailable"};

// One result handed back from the UI thread. A result that comes after the
// caller gave up lands here and is dropped, so the UI thread never blocks.
struct Slot {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  base::Status st GUARDED_BY(mu);
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::vector<std::string> Resolve(const std::vector<std::string>& chords) {
  std::vector<std::string> out;
  for (const std::string& c : chords) {
    auto n = desktopkeys::Normalize(c);
    if (!n || n->find(' ') != std::string::npos) continue;  // a sequence cannot be grabbed
    std::string acc = desktopkeys::Accelerator(desktopkeys::Physical(*n));
    if (acc.empty() || std::find(out.begin(), out.end(), acc) != out.end()) continue;
    out.push_back(std::move(acc));
  }
  return out;
}

const desktopkeys::Action* FindAction(std::string_view id) {
  for (const auto& a : desktopkeys::Catalogue()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

SessionShortcuts FromChords(const std::map<std::string, std::vector<std::string>>* overrides) {
  auto list = [&](std::string_view id) -> std::vector<std::string> {
    const desktopkeys::Action* a = FindAction(id);
    if (!a) return {};
    if (overrides) {
      if (auto it = overrides->find(std::string(id)); it != overrides->end()) return Resolve(it->second);
    }
    return Resolve(a->defaults);
  };
  return SessionShortcuts{list("stack.prev"), list("stack.next"), list("stack.paste"), list("stack.exit")};
}

}  // namespace

bool IsWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && EqualFold(type, "wayland")) return true;
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  return wd && *wd;
}

SessionShortcuts DefaultSessionShortcutsFor(std::string_view os, bool wayland) {
  if (os == "linux" && wayland) return {};
  return FromChords(nullptr);
}

SessionShortcuts DefaultSessionShortcuts() { return DefaultSessionShortcutsFor("linux", IsWaylandSession()); }

SessionShortcuts SessionShortcutsFromOverrides(const std::map<std::string, std::vector<std::string>>& overrides,
                                               bool wayland) {
  if (wayland) return {};
  return FromChords(&overrides);
}

base::Status Coordinator::onMain(const Context& ctx, std::function<base::Status()> fn) {
  if (!o_.run_on_main) return Fail(kErrNoPlatform);
  auto slot = std::make_shared<Slot>();
  o_.run_on_main([slot, fn = std::move(fn)] {
    base::Status st = fn();
    base::MutexLock l(slot->mu);
    slot->st = std::move(st);
    slot->done = true;
    slot->cv.SignalAll();
  });
  auto reg = ctx.OnDone([slot] {
    base::MutexLock l(slot->mu);
    slot->cv.SignalAll();
  });
  base::MutexLock l(slot->mu);
  while (!slot->done && !ctx.Done()) slot->cv.Wait(slot->mu);
  if (slot->done) return slot->st;
  return Fail(*ctx.Err());
}

base::Status Coordinator::waitReady(const Context& ctx, const quickpanel::Target& t) {
  const runtime::TimePoint start = clock_.Now();
  for (;;) {
    auto r = o_.platform->Ready(t);
    if (!r) return Fail(r.error());
    if (*r) return Ok();
    if (clock_.Now() - start >= o_.ready_limit) return Fail(quickpanel::kErrFocus);
    // Shared with the timer, which may fire after this has given up.
    auto ticked = std::make_shared<runtime::Signal>();
    auto tick = clock_.AfterFunc(o_.ready_tick, [ticked] { ticked->Fire(); });
    (void)ticked->Wait(ctx);
    if (ctx.Done()) {
      tick->Stop();
      return Fail(*ctx.Err());
    }
  }
}

base::Status Coordinator::dispatchPaste(const Context& ctx, bool direct, const Entry& e) {
  quickpanel::ClipboardApplier* applier = o_.clipboard;
  quickpanel::Platform* platform = o_.platform;
  if (!applier) return Fail(kErrNoClipboard);
  if (!platform) return Fail(kErrNoPlatform);

  auto target = std::make_shared<quickpanel::Target>();
  if (auto s = onMain(ctx, [platform, target]() -> base::Status {
        auto t = platform->Capture();
        if (!t) return Fail(t.error());
        *target = *t;
        return Ok();
      });
      !s) {
    return s;
  }
  const quickpanel::Target t = *target;
  if (auto s = platform->Check(t); !s) return s;
  if (auto* p = quickpanel::As<quickpanel::PastePreparer>(platform)) {
    if (auto s = p->PreparePaste(ctx); !s) return s;
  }
  std::string token;
  {
    auto [c, cancel] = Context::WithTimeout(ctx, 5s, &clock_);
    auto r = applier->Apply(c, o_.client, e.HistoryID, false);
    cancel();
    if (!r) return Fail(r.error());
    token = std::move(*r);
  }
  // The clipboard is checked on the UI thread right before the keystroke,
  // as the applier expects, so nothing else can slip in between.
  auto keystroke = [applier, platform, t, token](bool direct_road) -> base::Status {
    if (!applier->Matches(token)) return Fail(clipboardintegration::kErrClipboardChanged);
    if (direct_road) return quickpanel::As<quickpanel::DirectPaster>(platform)->PasteDirect(t);
    return platform->Paste(t);
  };
  if (direct && quickpanel::As<quickpanel::DirectPaster>(platform)) {
    return onMain(ctx, [keystroke] { return keystroke(true); });
  }
  if (auto s = waitReady(ctx, t); !s) return s;
  return onMain(ctx, [keystroke] { return keystroke(false); });
}

base::Status Coordinator::PasteCurrent(const Context& ctx, bool direct) {
  Entry e;
  {
    base::MutexLock l(mu_);
    if (!active_ || items_.empty() || pasting_ || stopped_) return Ok();
    e = items_[index_];
    pasting_ = true;
    last_error_.clear();
    const runtime::TimePoint until = clock_.Now() + ttl_;
    self_ids_[e.HistoryID] = until;
    if (!e.Fingerprint.empty()) self_fingerprints_[e.Fingerprint] = until;
  }
  base::Status st;
  {
    auto [c, cancel] = Context::WithTimeout(ctx, o_.paste_budget, &clock_);
    st = dispatchPaste(c, direct, e);
    cancel();
  }
  Snapshot s;
  bool shortcuts = false;
  {
    base::MutexLock l(mu_);
    pasting_ = false;
    if (!st) {
      last_error_ = st.error().Text();
      last_event_ = "paste_failed";
    } else if (active_) {
      last_paste_at_ = clock_.Now();
      int pos = -1;
      if (index_ < static_cast<int>(items_.size()) && items_[index_].HistoryID == e.HistoryID) {
        pos = index_;
      } else {
        for (size_t i = 0; i < items_.size(); ++i) {
          if (items_[i].HistoryID == e.HistoryID) {
            pos = static_cast<int>(i);
            break;
          }
        }
      }
      if (pos >= 0) {
        if (pos < index_) --index_;
        const bool completed = removeIndexLocked(pos, "pasted");
        shortcuts = completed || items_.size() <= 1;
      }
    }
    s = snapshotLocked();
  }
  if (shortcuts) queueShortcuts();
  report(s);
  return st;
}

void Coordinator::startPasteTask(bool direct) {
  // The paste waits for the UI thread, so it never runs there. Its budget
  // bounds the task.
  {
    base::MutexLock l(task_mu_);
    ++tasks_;
  }
  std::thread([this, direct] {
    (void)PasteCurrent(Context::Background(), direct);
    base::MutexLock l(task_mu_);
    --tasks_;
    task_cv_.SignalAll();
  }).detach();
}

Coordinator::~Coordinator() {
  base::MutexLock l(task_mu_);
  while (tasks_ > 0) task_cv_.Wait(task_mu_);
}

bool Coordinator::interceptWantedLocked() {
  if (!active_ || stopped_ || items_.empty()) return false;
  return !o_.intercept_paste || o_.intercept_paste();
}

void Coordinator::onInterceptedPaste() {
  {
    base::MutexLock l(mu_);
    if (!active_ || items_.empty() || pasting_ || stopped_) return;
    if (last_paste_at_ && clock_.Now() - *last_paste_at_ < o_.paste_throttle) return;
  }
  startPasteTask(true);
}

void Coordinator::syncPasteIntercept(bool wanted) {
  if (!wanted) {
    if (unregister_intercept_) std::exchange(unregister_intercept_, nullptr)();
    setPasteInterceptActive(false);
    return;
  }
  if (unregister_intercept_ || !o_.paste_interceptor) return;
  auto [uninstall, st] = o_.paste_interceptor([this] { onInterceptedPaste(); });
  if (st && uninstall) {
    bool keep;
    {
      base::MutexLock l(mu_);
      keep = interceptWantedLocked();
    }
    if (keep) {
      unregister_intercept_ = std::move(uninstall);
      setPasteInterceptActive(true);
      return;
    }
    uninstall();
  }
  setPasteInterceptActive(false);
}

void Coordinator::unregisterAll() {
  if (o_.registrar) {
    for (const std::string& k : registered_keys_) o_.registrar->Unregister(k);
  }
  registered_keys_.clear();
}

void Coordinator::ApplyShortcuts() {
  bool on, wanted;
  size_t n;
  {
    base::MutexLock l(mu_);
    on = active_ && !stopped_;
    n = items_.size();
    wanted = interceptWantedLocked();
  }
  syncPasteIntercept(wanted);
  if (!on || !o_.registrar) {
    unregisterAll();
    setShortcutsActive(false);
    return;
  }
  const SessionShortcuts sc = o_.shortcuts ? o_.shortcuts() : DefaultSessionShortcuts();
  struct Binding {
    std::string key;
    std::function<void()> fn;
  };
  std::vector<Binding> bindings;
  auto add = [&](const std::vector<std::string>& keys, const std::function<void()>& fn) {
    for (const std::string& k : keys) {
      if (k.empty()) continue;
      if (std::any_of(bindings.begin(), bindings.end(), [&](const Binding& b) { return b.key == k; })) continue;
      bindings.push_back({k, fn});
    }
  };
  if (n > 1) {
    add(sc.Prev, [this] { Step(-1); });
    add(sc.Next, [this] { Step(1); });
  }
  add(sc.Paste, [this] { startPasteTask(false); });
  add(sc.Exit, [this] { Exit(); });
  std::vector<std::string> keys;
  for (const Binding& b : bindings) keys.push_back(b.key);
  if (keys == registered_keys_) {
    setShortcutsActive(!keys.empty());
    return;
  }
  unregisterAll();
  std::vector<std::string> done;
  for (const Binding& b : bindings) {
    if (auto st = o_.registrar->Register(b.key, b.fn); !st) {
      for (const std::string& k : done) o_.registrar->Unregister(k);
      setShortcutsActive(false);
      return;
    }
    done.push_back(b.key);
  }
  bool still;
  {
    base::MutexLock l(mu_);
    still = active_ && !stopped_;
  }
  if (!still) {
    for (const std::string& k : done) o_.registrar->Unregister(k);
    setShortcutsActive(false);
    return;
  }
  registered_keys_ = std::move(done);
  setShortcutsActive(!registered_keys_.empty());
}

void Coordinator::setShortcutsActive(bool on) {
  Snapshot s;
  {
    base::MutexLock l(mu_);
    if (shortcuts_active_ == on) return;
    shortcuts_active_ = on;
    s = snapshotLocked();
  }
  report(s);
}

void Coordinator::setPasteInterceptActive(bool on) {
  Snapshot s;
  {
    base::MutexLock l(mu_);
    if (paste_intercept_active_ == on) return;
    paste_intercept_active_ = on;
    s = snapshotLocked();
  }
  report(s);
}

}  // namespace kivo::stackhelper

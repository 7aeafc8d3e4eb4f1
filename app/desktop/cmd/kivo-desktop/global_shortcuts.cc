#include "app/desktop/cmd/kivo-desktop/global_shortcuts.h"

#include <utility>

namespace kivo::desktop {

GlobalShortcuts::GlobalShortcuts(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &runtime::SystemClock();
}

GlobalShortcuts::~GlobalShortcuts() {
  Disarm();
  for (const std::string& c : held_) deps_.keys->Release(c);
}

std::function<void()> GlobalShortcuts::Presser(const std::string& chord) {
  return [this, chord] { Press(chord); };
}

Status GlobalShortcuts::Apply(bool paused, const Handlers& handlers, const localconfig::Desktop& desktop) {
  std::vector<GlobalBind> binds;
  std::vector<std::function<void()>> runs;
  std::set<std::string> wanted;
  if (!paused) {
    std::set<std::string> ids;
    for (const auto& [id, run] : handlers) {
      if (run) ids.insert(id);
    }
    auto got = CollectGlobalBinds(desktop, ids);
    if (!got) return Fail(got.error());
    binds = std::move(*got);
    for (const GlobalBind& b : binds) {
      runs.push_back(handlers.at(b.action));
      wanted.insert(b.first);
    }
  }
  // A second chord armed now may be a first chord of the new set: the
  // grab it holds is let go before the new set asks for its own; the
  // sequence it waited for ends with it.
  Disarm();
  leader_.clear();
  std::vector<std::string> made;
  for (const std::string& c : wanted) {
    if (held_.contains(c)) continue;
    if (Status st = deps_.keys->Grab(c, Presser(c)); !st) {
      for (const std::string& m : made) deps_.keys->Release(m);
      return Fail(st.error());
    }
    made.push_back(c);
  }
  for (const std::string& c : held_) {
    if (!wanted.contains(c)) deps_.keys->Release(c);
  }
  held_ = std::move(wanted);
  binds_ = std::move(binds);
  runs_ = std::move(runs);
  return Ok();
}

void GlobalShortcuts::Press(const std::string& chord) {
  const runtime::TimePoint now = deps_.clock->Now();
  const std::string leader = std::exchange(leader_, std::string());
  Disarm();
  std::function<void()> run;
  // A chord that completes no sequence of the armed leader is taken as a
  // first chord of its own: pressing the leader again re-arms it, and a
  // one-chord shortcut pressed just after a sequence still works.
  if (!leader.empty() && now < deadline_) {
    for (size_t i = 0; i < binds_.size() && !run; ++i) {
      if (binds_[i].first == leader && binds_[i].second == chord) run = runs_[i];
    }
  }
  if (!run) {
    for (size_t i = 0; i < binds_.size(); ++i) {
      if (binds_[i].first != chord) continue;
      // Later commands with the same first chord are not considered.
      if (!binds_[i].second.empty()) {
        Arm(chord, now);
        return;
      }
      run = runs_[i];
      break;
    }
  }
  // A copy runs: the action may apply the shortcuts again.
  if (run) run();
}

void GlobalShortcuts::Arm(const std::string& first, runtime::TimePoint now) {
  leader_ = first;
  deadline_ = now + kSequenceWindow;
  for (const GlobalBind& b : binds_) {
    if (b.first != first || b.second.empty() || held_.contains(b.second) || armed_.contains(b.second)) continue;
    // A second chord another program holds cannot complete its sequence;
    // the others still can.
    if (deps_.keys->Grab(b.second, Presser(b.second))) armed_.insert(b.second);
  }
  if (deps_.after) {
    cancel_timer_ = deps_.after(kSequenceWindow, [this] {
      cancel_timer_ = nullptr;
      leader_.clear();
      Disarm();
    });
  }
}

void GlobalShortcuts::Disarm() {
  if (auto cancel = std::exchange(cancel_timer_, nullptr)) cancel();
  for (const std::string& c : armed_) deps_.keys->Release(c);
  armed_.clear();
}

}  // namespace kivo::desktop

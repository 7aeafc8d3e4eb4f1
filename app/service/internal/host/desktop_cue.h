// CueSlot: the one Action Cue slot of the service — the best quick actions
// (at most three) for the newest history item, with a short life that the
// desktop's pill may extend (never past 30 s after publication), dismiss or
// consume by triggering one action.
//
// The engine hands every new item's matching plug-in actions to OnCueMatch;
// the slot keeps those the configuration allows, adds the host's
// quick-open actions, ranks them and publishes the slot. Every change is
// announced on the hub: "cue.updated" with the new cue id, "cue.cleared"
// with the id of a slot that expired, was dismissed or consumed. A slot's
// timer identifies it by its cue id and expiry, so a timer of a replaced or
// extended slot does nothing.
//
// Owned by the node; Close makes it publish nothing more.
// Thread-safety: every method may be called from any thread. The mutex is
// held for short steps only, never while an event is published, an action
// runs or the engine is called.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/internal/host/desktop_quickopen.h"
#include "engine/slots.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_desktop.h"
#include "internal/localapi/records_history.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::host {

inline constexpr size_t kCueMaxActions = 3;
inline constexpr runtime::Duration kCueLongestLife = std::chrono::seconds(30);
inline constexpr size_t kCueMaxRequestID = 128;

struct CueOptions {
  runtime::Clock* clock = nullptr;  // none: the system clock
  std::function<localconfig::Config()> config;  // the configuration in force
  std::function<void(const std::string& kind, const std::string& info)> emit;
  // Runs an action on an item; its output as the local API's JSON record.
  std::function<Result<nlohmann::json>(const runtime::Context&, const std::string& history_id,
                                       const std::string& key, const api::ActionInput&)>
      execute;
  // The developer trigger: commits a text as a new item (its history id),
  // and reads an item's tags.
  std::function<Result<std::string>(const runtime::Context&, const std::string& text)> commit_text;
  std::function<Result<std::vector<std::string>>(const runtime::Context&, const std::string& history_id)> item_tags;
  std::function<std::vector<engine::CueAction>(const engine::CueMatchQuery&)> match;
};

class CueSlot {
 public:
  explicit CueSlot(CueOptions o);
  ~CueSlot();
  CueSlot(const CueSlot&) = delete;
  CueSlot& operator=(const CueSlot&) = delete;

  void OnCueMatch(const engine::CueMatch& m);
  api::CueState Cue();
  void Dismiss(const std::string& cue_id);
  api::CueState KeepAlive(const std::string& cue_id);
  // The trigger's answer as {"triggered", "result"}; refusals with status.
  Result<nlohmann::json> Trigger(const runtime::Context& ctx, const std::string& cue_id,
                                 const std::string& action_key, std::string request_id);
  Result<api::CueState> DevTrigger(const runtime::Context& ctx, std::string text,
                                   const std::vector<api::CueActionItem>& actions);
  void Close();

 private:
  // Builds and publishes a slot from the candidates; none changes nothing.
  void Build(const std::string& history_id, std::vector<CueCandidate> candidates, const localconfig::Config& c);
  void Publish(const std::string& history_id, std::vector<api::CueActionItem> actions, runtime::Duration life);
  void Expire(const std::string& cue_id, int64_t expires_at_ms);
  // Clears a slot whose expiry has passed; the cleared cue id or empty.
  std::string ClearExpiredLocked(int64_t now_ms) REQUIRES(mu_);
  void StopTimerLocked() REQUIRES(mu_);
  runtime::Clock& clock() const;
  void Emit(const char* kind, const std::string& cue_id);

  // What a timer's callback reaches: the slot while it lives.
  struct Alive {
    base::Mutex mu;
    CueSlot* slot GUARDED_BY(mu) = nullptr;
  };

  const CueOptions o_;
  const std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  base::Mutex mu_;
  std::optional<api::CueSlot> slot_ GUARDED_BY(mu_);
  runtime::TimePoint created_at_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Timer> timer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The slot's life from desktop.cue.duration_ms.
runtime::Duration CueLife(const localconfig::Config& c);
nlohmann::json ToJson(const api::CueState& s);
// {"cue_id"...} items of a developer request; a malformed item fails.
Result<std::vector<api::CueActionItem>> DecodeCueActions(const nlohmann::json& actions);

}  // namespace kivo::host

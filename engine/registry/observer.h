// A pipeline observer: one observer plug-in with its own bounded queue
// (64 events) and its own thread, so that a slow or failing observer never
// slows the engine or another observer. A full queue drops new events for
// that observer; each call has 200 ms; errors and exceptions are swallowed.
//
// Close raises the stop once; the thread then drains what is queued for at
// most 1 s and ends. Every Close waits at most `close_wait` (2.2 s) for
// that end, and the thread may outlive a Close that timed out.
//
// Ownership: the registry owns the observer; the thread shares its state.
// Thread-safety: Offer and Close may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "internal/runtime/clock.h"
#include "plugin/records.h"

namespace kivo::engine::registry {

inline constexpr size_t kObserverQueue = 64;
inline constexpr runtime::Duration kObserverCallBudget = std::chrono::milliseconds(200);
inline constexpr runtime::Duration kObserverDrain = std::chrono::seconds(1);
inline constexpr runtime::Duration kObserverCloseWait = std::chrono::milliseconds(2200);

using ObserverFn = std::function<Status(const runtime::Context&, const plugin::Event&)>;

class PipelineObserver {
 public:
  // Starts the observer's thread. `clock` times the calls and the drain.
  PipelineObserver(std::string id, std::vector<std::string> events, ObserverFn fn, runtime::Clock& clock,
                   runtime::Duration close_wait = kObserverCloseWait);
  ~PipelineObserver();
  PipelineObserver(const PipelineObserver&) = delete;
  PipelineObserver& operator=(const PipelineObserver&) = delete;

  const std::string& id() const { return id_; }
  const std::vector<std::string>& events() const { return events_; }
  bool Wants(std::string_view kind) const;
  // Queues without waiting; false when the queue was full (dropped).
  bool Offer(const plugin::Event& ev);
  void Close();

  struct State;

 private:
  const std::string id_;
  const std::vector<std::string> events_;
  const runtime::Duration close_wait_;
  std::shared_ptr<State> st_;
};

}  // namespace kivo::engine::registry

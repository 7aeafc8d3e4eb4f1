// The start-up journal: each launch of the desktop program, from its start
// until its main window is ready (or it fails or is abandoned), kept as a
// few small files in the profile so that the service's metrics export can
// count it later (CollectStartup).
//
// Everything lives under "startup-metrics/<product>/" in the profile
// directory, resolved so that no link or ".." leads outside it
// (directories 0700, files 0600):
//
//   lock                 flock()ed while a process admits a new attempt
//   epoch                16 hex digits; clearing the journal ends it
//   attempt-<token>/     one per attempt:
//     lock               flock()ed by the process journalling it
//     admitted           the epoch it was admitted under
//     state              the attempt as it stands (JSON, ≤ 2048 bytes)
//     slow               the record of an attempt that passed 30 s
//
// Attempts are written only while the admission function says yes (the
// user allows metrics), at most 32 of them and none older than 24 h. A
// "running" state that nobody journals any more (its process died) turns
// "interrupted" at the next launch.
//
// Unlike a journal that only renames its files into place, this one
// flushes each file it writes and then its directory: a crash right after
// a launch ended must not lose the attempt's final state, its admission or
// the epoch.
//
// Thread-safety: an Attempt's operations from any thread; its journal task
// does the file work outside its lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fsutil/confined_root.h"
#include "internal/observability/startup_measurement.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::startuptrace {

using observability::StartupMeasurement;
using observability::StartupStage;

inline constexpr size_t kMaxAttempts = 32;
inline constexpr size_t kMaxListed = 35;
inline constexpr size_t kMaxStateBytes = 2048;
inline constexpr std::chrono::seconds kSlowAfter{30};
inline constexpr std::chrono::hours kAttemptLife{24};

// The phases of a product in order; empty for an unknown product.
const std::vector<std::string>& Phases(std::string_view product);
bool ValidStartup(std::string_view product, const StartupMeasurement& m);

std::string EncodeStartup(const StartupMeasurement& m);
// None when the text is longer than 2048 bytes or not a JSON object of
// the record's shape (validity is ValidStartup's).
std::optional<StartupMeasurement> DecodeStartup(std::string_view text);

// "startup-metrics/<product>".
std::string ProductDir(std::string_view product);
// The journal's epoch token; none when missing or not 16 hex digits.
std::optional<std::string> ReadToken(const fsutil::ConfinedRoot& root, const std::string& rel);
// The attempt directories' names (at most 35 entries looked at).
std::vector<std::string> ListAttempts(const fsutil::ConfinedRoot& root, const std::string& product_dir);
// The measurement in `rel`, when readable (validity not checked).
std::optional<StartupMeasurement> ReadStartup(const fsutil::ConfinedRoot& root, const std::string& rel);
// Removes an attempt directory with what it holds.
void RemoveAttempt(const fsutil::ConfinedRoot& root, const std::string& attempt_dir);

// Removes the epoch and every attempt of `product`; creates nothing.
void ClearStartupJournal(const std::string& profile_dir, std::string_view product);

struct BeginOptions {
  std::string profile_dir;
  std::string product;  // "desktop" or "mobile"
  std::string version;  // shown as "dev" unless a plain version word
  runtime::Duration elapsed{0};  // how long ago the launch began; 0..24 h
  std::function<bool()> admit;   // whether the user allows start-up measurement now
  runtime::Clock* clock = nullptr;  // none: the system clock
  // Told the path (inside the profile) of each file once it and its
  // directory are on disk (tests).
  std::function<void(const std::string&)> durable;
};

class Attempt {
 public:
  ~Attempt();
  void Phase(std::string_view name);
  void Kind(std::string_view kind);
  void Service(std::string_view state);
  // Ends the attempt: succeeded without an error, else by the error's kind.
  void Finish(const std::optional<Error>& err);
  void Interrupt();
  void Discard();
  // Until the journal task ended or `ctx` ended.
  void Wait(const runtime::Context& ctx);

  // The attempt as it stands (tests).
  StartupMeasurement Current();

  struct State;

 private:
  friend std::shared_ptr<Attempt> BeginStartup(BeginOptions opts);
  explicit Attempt(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A new attempt and its journal task; none (every operation then does
// nothing) without a directory, admission function, known product, or with
// an elapsed time outside 0..24 h.
std::shared_ptr<Attempt> BeginStartup(BeginOptions opts);

// The finished attempts and slow records of `product` in the journal of
// `profile_dir`, each taken out of the journal before it is handed back,
// so that it is counted at most once.
std::vector<StartupMeasurement> CollectStartup(const std::string& profile_dir, std::string_view product,
                                               runtime::Clock& clock = runtime::SystemClock());

}  // namespace kivo::startuptrace

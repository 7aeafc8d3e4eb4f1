// PerfTracker: measures, for as long as the service runs, how much CPU and
// memory the service process, the desktop program's role processes and
// every plug-in use, and answers the live performance view from memory.
//
// Every 5 s while someone looks at the figures (a query within the last
// minute), else once a minute, one sampling pass takes a stamp and one
// point per process: the
// service itself ("system.kivod", always), each registered host process
// ("system.gui", "system.helper", ...) and each plug-in the owner lists.
// Processes of their own ("core", "proc") are read through /proc by the
// probe; Lua and built-in plug-ins run inside the service and are measured
// by the time spent in their calls (RecordExec). Stamps and each process's
// points live in rings of 1024, oldest dropped first.
//
// Elapsed times use the boot clock (which counts suspend) until it is once
// unreadable or goes backwards, then the monotonic clock for the rest of
// the run; chart times are projected onto the wall clock of the answer, so
// a wall-clock change during the run does not bend a series.
//
// What has not been stored yet leaves through the `store` option: after
// every pass, every registration change and at Stop, each stamp not yet
// handed over becomes one stored sample with an entry per process (the
// newest point at or before it: measured then, or carried forward while
// still running). A clear of the audit trail resets the rings, so that
// nothing measured before it is stored after it.
//
// Ownership: the owner keeps the tracker and calls Start once and Stop
// once; the ticker runs on the given runtime::Clock.
// Thread-safety: every public method may be called from any thread. `mu_`
// guards the rings and registrations and is held for in-memory work only:
// processes are read with it released, and a host registration is checked
// again under it before its reading is used. Plug-in call counting takes a
// read lock and two atomic additions, so a call never waits on a pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/procmetrics/perf_background.h"
#include "internal/procmetrics/procmetrics.h"
#include "internal/runtime/clock.h"

namespace kivo::procmetrics {

inline constexpr size_t kPerfRingSize = 1024;
inline constexpr std::chrono::seconds kPerfSampleInterval{5};
inline constexpr int64_t kPerfSampleIntervalMs = 5000;
// While nobody asks for the figures the passes are this far apart: each
// pass reads every process's files, and an idle service should not wake
// every 5 s for a view nobody has open. Once a minute is what the store
// keeps anyway (kPerfStoreEvery), and each point's CPU share is measured
// over its whole window, so the averages stay true.
inline constexpr std::chrono::seconds kPerfUnwatchedInterval{60};
// A query keeps the 5 s passes going for this long.
inline constexpr std::chrono::seconds kPerfWatchedFor{60};

// How long until the next pass, scheduled at `now`: 5 s within
// kPerfWatchedFor of the last query (`watched_at`), else `unwatched`.
runtime::Duration PerfTickInterval(std::optional<runtime::TimePoint> watched_at, runtime::TimePoint now,
                                   runtime::Duration unwatched);
// A query within this long of the last pass answers from it.
inline constexpr std::chrono::seconds kPerfStaleAfter{2};
// The ticks' samples go to the store together once the oldest of them is
// this old, so an idle service writes (and syncs) its audit store once a
// minute rather than at every tick. A fixed bound, not a setting: a crash
// loses at most this much of the history. Anything but a plain tick (a
// process starting or stopping, a background session record), a query and
// the end of the run hand over what is pending at once.
inline constexpr std::chrono::seconds kPerfStoreEvery{60};

inline constexpr std::string_view kRuntimeCore = "core";
inline constexpr std::string_view kRuntimeProc = "proc";
inline constexpr std::string_view kRuntimeLua = "lua";
inline constexpr std::string_view kRuntimeBuiltin = "builtin";
inline constexpr std::string_view kServiceHostID = "system.kivod";
inline constexpr std::string_view kGUIHostID = "system.gui";

// A percentage rounded to two decimals, halves away from zero; negative and
// non-finite values give 0.
double Round2(double x);

struct HostRole {
  std::string id;    // "system." + role
  std::string name;  // the id without "system."
};
// The host role of a role word (trimmed, matched case-sensitively); none
// for a word outside the table. "kivod"/"service" give the service's own
// role, which callers refuse to register.
std::optional<HostRole> NormalizeHostRole(std::string_view word);

// One instant on the three clocks.
struct PerfClockReading {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  std::chrono::nanoseconds boot{0};  // 0: unreadable
};

struct PerfStamp {
  PerfClockReading at;
  int64_t wall_ms = 0;
  int64_t go_elapsed_ns = 0;  // monotonic time since the run began
  uint64_t seq = 0;
  int64_t generation = 0;
  std::string kind;  // "tick", "boundary", "start", "stop"
  bool gui_absent = false;
  std::string background_session_id;
};

struct PerfPoint {
  PerfStamp stamp;
  int pid = 0;
  bool running = false;
  double cpu_percent = 0;
  bool cpu_valid = false;
  bool memory_supported = false;
  uint64_t memory_bytes = 0;
  uint64_t calls = 0;
};

// One process or plug-in to sample in a pass.
struct PerfProcessDesc {
  std::string id, name, runtime;
  int pid = 0;
  bool running = false;
};

// One plug-in or process of the live answer.
struct PerfSeries {
  std::string id, name, runtime;
  int pid = 0;
  bool running = false;
  double current_cpu_percent = 0, avg_cpu_percent = 0, peak_cpu_percent = 0;
  int cpu_share_percent = 0;
  bool memory_supported = false;
  uint64_t current_memory_bytes = 0, avg_memory_bytes = 0, peak_memory_bytes = 0;
  int memory_share_percent = 0;
  uint64_t calls = 0;
  std::vector<double> cpu_series;
  std::vector<uint64_t> memory_series;  // empty without memory support
};

struct PerfResult {
  std::string window;
  int64_t sample_interval_ms = kPerfSampleIntervalMs;
  int64_t chart_resolution_ms = 0;
  int64_t generated_ms = 0;
  std::vector<int64_t> timestamps_ms;
  std::vector<bool> chart_gaps;
  std::vector<bool> memory_chart_gaps;
  double total_cpu_percent = 0, peak_cpu_percent = 0;
  uint64_t total_memory_bytes = 0, peak_memory_bytes = 0;
  std::vector<double> total_cpu_series;
  std::vector<uint64_t> total_memory_series;
  std::vector<PerfSeries> plugins;
  // The latest background period: the open one, else the last finished.
  std::optional<BackgroundPerfWindow> background_window;
};

// One process in a stored sample.
struct PerfStoredEntry {
  std::string id, runtime;
  int pid = 0;
  bool running = false;
  bool sampled = false;  // measured at this very stamp, not carried forward
  bool cpu_valid = false;
  double cpu_percent = 0;
  bool memory_supported = false;
  uint64_t memory_bytes = 0;
  std::string memory_basis;  // "pss" with memory, else empty
  uint64_t calls = 0;
};

// One stamp as it is stored.
struct PerfStoredSample {
  int64_t generation = 0;
  std::string run_id;
  uint64_t seq = 0;
  int64_t at_ms = 0;
  int64_t elapsed_ns = 0;  // the boot clock, 0 once it is not trusted
  int64_t go_elapsed_ns = 0;
  std::string kind;
  bool gui_absent = false;
  std::string background_session_id;
  std::vector<PerfStoredEntry> entries;
};

// The three clocks now; the wall clock from `wall` when given.
PerfClockReading ReadPerfClocks(const runtime::Clock* wall = nullptr);

struct PerfHistoryNow;

// The window of a name (trimmed, exact; anything else is "1h") and the
// runtime filter (trimmed, exact; anything else is "all").
std::pair<std::string, std::chrono::milliseconds> NormalizePerfWindow(std::string_view window);
std::string NormalizePerfRuntime(std::string_view runtime);

struct PerfTrackerOptions {
  // Reads one process; ReadPIDPerformanceSnapshot unless replaced.
  std::function<Snapshot(int pid)> probe;
  // The plug-ins to sample in a pass (runtime "proc" with its child's pid,
  // or "lua"/"builtin" with pid 0); none unless given.
  std::function<std::vector<PerfProcessDesc>()> plugins;
  // Reads the three clocks; the system's unless replaced.
  std::function<PerfClockReading()> read_clock;
  // The service's own process id; getpid() unless above 0.
  int own_pid = 0;
  // Schedules the ticks; the system clock when null.
  runtime::Clock* ticker = nullptr;
  // The passes' distance while nobody asks; zero: kPerfUnwatchedInterval.
  runtime::Duration unwatched_interval{};
  // Takes the samples not yet stored, oldest first; none: they are dropped.
  // Called with no lock of the tracker's but the flush's own held.
  std::function<void(std::vector<PerfStoredSample>&&)> store;
  // Takes the queued background session records, in the order queued,
  // after the samples of the same flush; none: they are dropped.
  std::function<void(std::vector<PerfSessionRecord>&&)> store_sessions;
};

// Which background period a caller is shown.
enum class BackgroundView {
  // The live view: the open session while the main window is gone, else
  // (or while it has no counted tick yet) the last finished one.
  kLive,
  // The open session if there is one (none while it has counted no tick),
  // else the last finished one.
  kKept,
};

class PerfTracker {
 public:
  explicit PerfTracker(PerfTrackerOptions opts);
  ~PerfTracker();
  PerfTracker(const PerfTracker&) = delete;
  PerfTracker& operator=(const PerfTracker&) = delete;

  // Begins the run: the first pass at once (a "tick", stored at once), then
  // one every 5 s, stored in batches (kPerfStoreEvery).
  void Start(std::string_view run_id, int64_t audit_generation) EXCLUDES(mu_);
  // Ends the ticks, then writes a "stop" stamp and a stop point for every
  // process still running. Records and registrations stay.
  void Stop() EXCLUDES(mu_);
  // One sampling pass; `tick` marks a pass of the ticker. A pass that only
  // adds a tick keeps it pending until the batch is due; any other pass
  // hands what is pending to the store.
  void SampleAt(const PerfClockReading& t, bool tick) EXCLUDES(persist_mu_, mu_);
  // A pass unless the last one is under 2 s old (monotonic); either way
  // what is pending goes to the store, so a read of it sees every pass.
  void SampleIfStale() EXCLUDES(persist_mu_, mu_);

  // True when the role word names a host role other than the service's.
  bool RegisterHostProcess(std::string_view role, int pid) EXCLUDES(mu_);
  // `expected`: the pid the caller means, 0 for any; false for a negative one.
  bool UnregisterHostProcess(std::string_view role, int expected) EXCLUDES(mu_);
  // Hands every stamp not yet stored to the `store` option.
  void FlushPending() EXCLUDES(persist_mu_, mu_);
  // After the audit trail was cleared: the new generation stamps what
  // follows, and nothing taken before is stored. Registrations, call
  // counters and the run stay.
  void ResetAfterAuditClear(int64_t generation) EXCLUDES(persist_mu_, mu_);
  // Counts one call of a plug-in that took `ns` nanoseconds.
  void RecordExec(std::string_view plugin_id, int64_t ns) EXCLUDES(exec_mu_);

  // The live answer over the last `window` from the rings; `filter` is a
  // runtime or "all". Fills every field of `out` but `window`.
  void BuildResult(std::chrono::milliseconds window, std::string_view filter, PerfResult& out) EXCLUDES(mu_);

  // The clocks, skew and live host processes a stored-history build of an
  // answer generated at `generated_ms` needs (perf_history.h).
  PerfHistoryNow HistoryNow(int64_t generated_ms) EXCLUDES(mu_);
  // The background period `view` names, its times placed on the wall-clock
  // line of an answer generated at `generated_ms`; none without one that
  // counted a tick.
  std::optional<BackgroundPerfWindow> BackgroundWindow(int64_t generated_ms, BackgroundView view) EXCLUDES(mu_);

  // Inspection, for tests and the owner's diagnostics.
  std::vector<PerfStamp> Stamps() const EXCLUDES(mu_);
  std::vector<PerfPoint> Points(std::string_view id) const EXCLUDES(mu_);
  int RegisteredPID(std::string_view host_id) const EXCLUDES(mu_);
  bool UsesBootClock() const EXCLUDES(mu_);

 private:
  struct Record {
    std::string id, name, runtime;
    int pid = 0;
    std::unique_ptr<Sampler> sampler;
    std::deque<PerfPoint> points;
  };
  struct ExecCounter {
    std::atomic<uint64_t> calls{0};
    std::atomic<int64_t> exec_ns{0};
  };

  ExecCounter* execCounter(std::string_view id) EXCLUDES(exec_mu_);
  struct FlushOnReturn;
  // An open background session: opened by the stamp of the pass that
  // confirmed the main window's end.
  struct OpenSession {
    std::string id;
    int64_t generation = 0;
    PerfStamp started_at;
    PerfStamp last_marker;
    BackgroundTotals totals;
  };
  bool mainWindowAbsentLocked() const REQUIRES(mu_);
  // A stamp or point of sequence `seq` belongs to the open session.
  bool inBackgroundLocked(uint64_t seq) const REQUIRES(mu_);
  void beginBackgroundLocked(const PerfStamp& s) REQUIRES(mu_);
  void recordBackgroundSampleLocked(const PerfStamp& s) REQUIRES(mu_);
  void recordBackgroundOnDemandLocked(const std::string& id, const std::string& name, const PerfPoint& p)
      REQUIRES(mu_);
  void finishBackgroundLocked(std::string_view status, const PerfClockReading& at) REQUIRES(mu_);
  std::optional<BackgroundPerfWindow> snapshotLocked(const OpenSession& bg, std::string_view status,
                                                     int64_t generated_ms, const PerfClockReading& end,
                                                     const PerfClockReading& ref) const REQUIRES(mu_);
  std::optional<BackgroundPerfWindow> backgroundWindowLocked(int64_t generated_ms, BackgroundView view,
                                                             const PerfClockReading& now) const REQUIRES(mu_);
  std::vector<PerfProcessDesc> snapshotDescs() EXCLUDES(mu_);
  // A sampling pass without its flush.
  void samplePass(const PerfClockReading& t, bool tick) EXCLUDES(mu_);
  PerfStamp appendTimestampLocked(std::string_view kind) REQUIRES(mu_);
  std::vector<PerfStoredSample> pendingWritesLocked() REQUIRES(mu_);
  // Whether a ticker's pass at `now` hands the pending records over.
  bool storeDueLocked(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
  void applyUseBootLocked(std::chrono::nanoseconds r) REQUIRES(mu_);
  void recordSampleLocked(const PerfProcessDesc& d, const std::optional<Snapshot>& reading,
                          const PerfClockReading& t, const PerfStamp& s) REQUIRES(mu_);
  void stopHostLocked(const std::string& id, int pid) REQUIRES(mu_);
  // Elapsed time by the boot clock or, once it failed, the monotonic one;
  // never below 0.
  static int64_t ElapsedNs(bool use_boot, const PerfStamp& from, const PerfClockReading& to);
  static int64_t ElapsedNs(bool use_boot, const PerfClockReading& from, const PerfClockReading& to);
  // The ticker's state, shared with its pending callback so that a tick
  // that fires while the tracker stops (or is destroyed) finds it stopped
  // instead of a tracker that is gone. `mu` is held across a ticker pass,
  // so Stop waits for one that is running.
  struct Ticks {
    base::Mutex mu;
    bool stopped GUARDED_BY(mu) = false;
    std::shared_ptr<runtime::Timer> timer GUARDED_BY(mu);
    // The armed timer's number: a firing of one since replaced (a query
    // brought the next pass nearer) does nothing.
    uint64_t armed GUARDED_BY(mu) = 0;
    runtime::TimePoint due GUARDED_BY(mu){};
    std::optional<runtime::TimePoint> watched_at GUARDED_BY(mu);
  };
  static void scheduleTick(PerfTracker* self, const std::shared_ptr<Ticks>& ticks) REQUIRES(ticks->mu);
  // A query came: the passes go at 5 s for a while, the next one within 5 s.
  void noteWatched() EXCLUDES(mu_);

  const PerfTrackerOptions opts_;
  runtime::Clock& ticker_;

  const std::shared_ptr<Ticks> ticks_ = std::make_shared<Ticks>();

  // Serialises hand-overs to the store and the reset after a clear.
  base::Mutex persist_mu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  std::string run_id_ GUARDED_BY(mu_);
  uint64_t last_stored_seq_ GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> run_start_ GUARDED_BY(mu_);
  int64_t audit_gen_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Record, std::less<>> records_ GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> host_procs_ GUARDED_BY(mu_);
  std::deque<PerfStamp> timestamps_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  bool use_boot_ GUARDED_BY(mu_) = true;
  std::chrono::nanoseconds last_boot_ GUARDED_BY(mu_){0};
  int64_t boot_wall_min_ GUARDED_BY(mu_) = 0, boot_wall_max_ GUARDED_BY(mu_) = 0;
  bool boot_wall_set_ GUARDED_BY(mu_) = false;
  int64_t go_wall_min_ GUARDED_BY(mu_) = 0, go_wall_max_ GUARDED_BY(mu_) = 0;
  bool go_wall_set_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> last_sample_ GUARDED_BY(mu_);
  int pending_gui_pid_ GUARDED_BY(mu_) = 0;
  std::optional<OpenSession> active_bg_ GUARDED_BY(mu_);
  std::optional<OpenSession> last_completed_bg_ GUARDED_BY(mu_);
  PerfClockReading completed_bg_end_ GUARDED_BY(mu_);
  std::vector<PerfSessionRecord> pending_sessions_ GUARDED_BY(mu_);

  mutable base::SharedMutex exec_mu_ ACQUIRED_AFTER(mu_);
  std::map<std::string, std::unique_ptr<ExecCounter>, std::less<>> execs_ GUARDED_BY(exec_mu_);
};

}  // namespace kivo::procmetrics

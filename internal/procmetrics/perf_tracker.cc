/*
 * Samples CPU and memory for the service, its registered host processes and plugins, keeps recent
 * points in bounded rings, and turns them into charts, stored samples and background-session
 * records. A timer or a reader starts a pass: processes are probed without `mu_`, then stamps and
 * points are added under it. FlushPending hands what is not yet stored to the callbacks. Sequence
 * numbers on stamps tie points to passes. Nested locks go in the order `ticks_->mu`,
 * `persist_mu_`, `mu_`, `exec_mu_`. Once the main window's process is confirmed gone, a background
 * session totals the resident hosts.
 */
#include "internal/procmetrics/perf_tracker.h"

#include "internal/procmetrics/perf_history.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kivo::procmetrics {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::string_view kHostPrefix = "system.";

// Returns a view into the caller's text, so it lives no longer than that text. For "  1h\n" the
// first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. The second search
// cannot fail, because the first has already found a character to keep.
std::string_view TrimWhite(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

PerfClockReading SystemReading() { return ReadPerfClocks(nullptr); }

}  // namespace

// Takes the three clocks one after another, so that one instant can be placed on any of them. The
// wall clock may be set forward or back; the steady clock does not go back but on Linux stands
// still during suspend.
PerfClockReading ReadPerfClocks(const runtime::Clock* wall) {
  PerfClockReading r;
  r.wall = wall ? wall->Now() : std::chrono::system_clock::now();
  r.mono = std::chrono::steady_clock::now();
  timespec ts{};
  // CLOCK_BOOTTIME goes on counting through suspend. If the call fails, `boot` is left as
  // constructed, and applyUseBootLocked takes a count of zero or less to mean that this clock
  // cannot be used.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0) r.boot = std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  return r;
}

namespace {

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// True for the runtimes that have an operating system process of their own to probe. The others
// are measured by the execution time reported through RecordExec.
bool IsProc(std::string_view runtime) { return runtime == kRuntimeProc || runtime == kRuntimeCore; }

// Both reads failing is this file's test for a process that is gone. One failed read alone does
// not end a host.
bool BothError(const Snapshot& s) { return s.cpu_status == kError && s.memory_status == kError; }

int RoundShare(double x) { return static_cast<int>(std::round(x)); }

// Drops from the front, so the ring stays in the order of stamping. BuildResult and the backward
// search in pendingWritesLocked depend on that order.
template <class T>
void PushRing(std::deque<T>& ring, T v) {
  ring.push_back(std::move(v));
  while (ring.size() > kPerfRingSize) ring.pop_front();
}

}  // namespace

// Turns NaN, infinity and negative figures into 0, so they cannot spread into sums and peaks.
// 12.346 becomes 1234.6, then 1235, then 12.35.
double Round2(double x) {
  if (!std::isfinite(x) || x < 0) return 0;
  return std::round(x * 100) / 100;
}

// Several words may name one role: "tray" and "helper" both give the id "system.helper", so they
// share one registration. Matching is case-sensitive after trimming, and an unknown word gives no
// role.
std::optional<HostRole> NormalizeHostRole(std::string_view word) {
  static const std::pair<std::string_view, std::string_view> kRoles[] = {
      {"gui", "gui"},         {"tray", "helper"}, {"helper", "helper"},  {"quick-panel", "quick_panel"},
      {"quick_panel", "quick_panel"}, {"cue", "cue"}, {"stack", "stack"}, {"kivod", "kivod"},
      {"service", "kivod"},
  };
  word = TrimWhite(word);
  for (const auto& [w, name] : kRoles) {
    if (w == word) return HostRole{std::string(kHostPrefix) + std::string(name), std::string(name)};
  }
  return std::nullopt;
}

// The name returned belongs to the duration returned, so a caller can show which window was really
// used. Unknown or empty input falls back to one hour under the name "1h".
std::pair<std::string, milliseconds> NormalizePerfWindow(std::string_view window) {
  using namespace std::chrono_literals;
  static const std::pair<std::string_view, milliseconds> kWindows[] = {
      {"15m", 15min}, {"1h", 1h}, {"24h", 24h}, {"7d", 7 * 24h}, {"30d", 30 * 24h}, {"90d", 90 * 24h},
  };
  window = TrimWhite(window);
  for (const auto& [name, d] : kWindows) {
    if (name == window) return {std::string(name), d};
  }
  return {"1h", 1h};
}

// BuildResult reads "all" as no filter and compares any other text exactly, so unknown input has
// to become "all" here or it would match no record.
std::string NormalizePerfRuntime(std::string_view runtime) {
  runtime = TrimWhite(runtime);
  for (std::string_view r : {kRuntimeCore, kRuntimeProc, kRuntimeLua, kRuntimeBuiltin}) {
    if (r == runtime) return std::string(r);
  }
  return "all";
}

// The defaults are filled in on the parameter before it is moved into `opts_`. `ticker_` is built
// from `opts_`, so `opts_` has to stay declared before it in the class: members are initialised in
// order of declaration.
PerfTracker::PerfTracker(PerfTrackerOptions opts)
    : opts_([&] {
        if (!opts.probe) opts.probe = ReadPIDPerformanceSnapshot;
        if (!opts.read_clock) opts.read_clock = SystemReading;
        if (opts.own_pid <= 0) opts.own_pid = static_cast<int>(::getpid());
        return std::move(opts);
      }()),
      ticker_(opts_.ticker ? *opts_.ticker : runtime::SystemClock()) {}

// The timer callback uses a bare pointer to the tracker, but only while it holds `ticks_->mu` and
// has seen `stopped` unset. Taking the same lock here waits for a pass under way, and a later
// callback leaves before it touches the tracker.
PerfTracker::~PerfTracker() {
  base::MutexLock l(ticks_->mu);
  ticks_->stopped = true;
  if (ticks_->timer) ticks_->timer->Stop();
}

// Sets the run's identity and zero point before the first pass, since session ids, stamps and
// stored samples are built from them. A further call replaces these values but does not start a
// second chain of timers.
void PerfTracker::Start(std::string_view run_id, int64_t audit_generation) {
  PerfClockReading now = opts_.read_clock();
  {
    base::MutexLock l(mu_);
    run_id_ = std::string(run_id);
    run_start_ = now.mono;
    audit_gen_ = audit_generation;
  }
  base::MutexLock l(ticks_->mu);
  // `ticks_->mu` stays held through the first pass and the arming, so a concurrent Stop comes
  // either before both or after both.
  if (ticks_->stopped || ticks_->timer) return;
  // The run's first figures are stored at once.
  samplePass(now, true);
  FlushPending();
  scheduleTick(this, ticks_);
}

// Passes run at the short interval while somebody has looked within `kPerfWatchedFor`, and at the
// longer one otherwise. The maximum keeps a very small configured interval from making unwatched
// passes more frequent than watched ones.
runtime::Duration PerfTickInterval(std::optional<runtime::TimePoint> watched_at, runtime::TimePoint now,
                                   runtime::Duration unwatched) {
  if (watched_at && now - *watched_at < kPerfWatchedFor) return kPerfSampleInterval;
  return std::max<runtime::Duration>(unwatched, kPerfSampleInterval);
}

// Needs `ticks->mu` held by the caller, as it changes `due`, `armed` and `timer`.
void PerfTracker::scheduleTick(PerfTracker* self, const std::shared_ptr<Ticks>& ticks) {
  // Re-armed from each tick rather than on a fixed period, so a slow pass
  // never piles passes up behind it.
  // The callback holds the state weakly: a timer kept by the clock must not
  // keep the state (and so itself) alive.
  const runtime::TimePoint now = self->ticker_.Now();
  const runtime::Duration unwatched =
      self->opts_.unwatched_interval > runtime::Duration::zero() ? self->opts_.unwatched_interval
                                                                  : runtime::Duration(kPerfUnwatchedInterval);
  const runtime::Duration next = PerfTickInterval(ticks->watched_at, now, unwatched);
  ticks->due = now + next;
  // Each arming gets its own number. A callback that had already fired and was waiting for the
  // lock while noteWatched armed a new timer finds a different number and leaves, so two chains of
  // ticks cannot run side by side.
  const uint64_t armed = ++ticks->armed;
  ticks->timer = self->ticker_.AfterFunc(next, [self, armed, weak = std::weak_ptr<Ticks>(ticks)] {
    std::shared_ptr<Ticks> ticks = weak.lock();
    if (!ticks) return;
    base::MutexLock l(ticks->mu);
    if (ticks->stopped || ticks->armed != armed) return;
    self->SampleAt(self->opts_.read_clock(), true);
    scheduleTick(self, ticks);
  });
}

// Brings the next pass forward when a reader appears during the long unwatched interval. With the
// next pass an hour away, for instance, the timer is replaced by one that is due after
// `kPerfSampleInterval`.
void PerfTracker::noteWatched() {
  base::MutexLock l(ticks_->mu);
  const runtime::TimePoint now = ticker_.Now();
  // Recorded even when the timer is left alone, since scheduleTick reads it at the next arming to
  // choose the interval.
  ticks_->watched_at = now;
  // Not started, stopped, or the next pass is near already.
  if (ticks_->stopped || !ticks_->timer || ticks_->due - now <= kPerfSampleInterval) return;
  // Reached only when the due time is further off than the short interval. Re-arming on every call
  // would let a reader that polls faster than that interval push the pass away for ever.
  ticks_->timer->Stop();
  scheduleTick(this, ticks_);
}

// Ends the timer first, so that no timed pass can add points after the stop marks. A second call
// returns early and adds no second set of stop points.
void PerfTracker::Stop() {
  {
    base::MutexLock l(ticks_->mu);
    if (ticks_->stopped) return;
    ticks_->stopped = true;
    if (ticks_->timer) ticks_->timer->Stop();
  }
  {
    base::MutexLock l(mu_);
    // One stamp serves every record, so the whole run ends at a single sequence number. Records
    // whose last point is already not running get no second stop mark.
    PerfStamp s = appendTimestampLocked("stop");
    for (auto& [id, rec] : records_) {
      if (rec.points.empty() || !rec.points.back().running) continue;
      PerfPoint p;
      p.stamp = s;
      PushRing(rec.points, std::move(p));
    }
    // The open session is closed as interrupted, not completed, because the main window did not
    // come back. It has to happen before the flush below, which carries the session record out.
    finishBackgroundLocked(kSessionInterrupted, opts_.read_clock());
  }
  FlushPending();
}

// Builds one sample for each stamp newer than `last_stored_seq_` and moves that mark along, so a
// stamp is handed out once at most. A stamp pushed out of the ring before a flush is not stored.
std::vector<PerfStoredSample> PerfTracker::pendingWritesLocked() {
  std::vector<PerfStoredSample> out;
  for (const PerfStamp& s : timestamps_) {
    if (s.seq <= last_stored_seq_) continue;
    PerfStoredSample ss;
    ss.generation = s.generation;
    ss.run_id = run_id_;
    ss.seq = s.seq;
    ss.at_ms = s.wall_ms;
    // Zero stands for no usable boot time, so that a reader does not compare values of a clock
    // this run has given up.
    ss.elapsed_ns = use_boot_ && s.at.boot.count() > 0 ? s.at.boot.count() : 0;
    ss.go_elapsed_ns = s.go_elapsed_ns;
    ss.kind = s.kind;
    ss.gui_absent = s.gui_absent;
    ss.background_session_id = s.background_session_id;
    for (const auto& [id, rec] : records_) {
      // The newest point at or before this stamp, searched from the newest.
      auto it = std::find_if(rec.points.rbegin(), rec.points.rend(),
                             [&](const PerfPoint& p) { return p.stamp.seq <= s.seq; });
      if (it == rec.points.rend()) continue;
      const bool sampled = it->stamp.seq == s.seq;
      // An earlier point is carried forward only while it says running. If a process stops at
      // stamp 8, the sample for 8 holds the stop entry and the sample for 9 holds nothing for it.
      if (!it->running && !sampled) continue;
      PerfStoredEntry e;
      e.id = rec.id;
      e.runtime = rec.runtime;
      e.pid = it->pid;
      e.running = it->running;
      e.sampled = sampled;
      e.cpu_valid = it->cpu_valid;
      e.cpu_percent = it->cpu_percent;
      e.memory_supported = it->memory_supported;
      e.memory_bytes = it->memory_bytes;
      if (it->memory_supported) e.memory_basis = "pss";
      e.calls = it->calls;
      ss.entries.push_back(std::move(e));
    }
    last_stored_seq_ = s.seq;
    out.push_back(std::move(ss));
  }
  return out;
}

// `persist_mu_` is held from the taking of the data to the end of both callbacks, so batches reach
// the store in order of sequence. The callbacks must therefore not call anything that flushes or
// resets this tracker.
void PerfTracker::FlushPending() {
  base::MutexLock p(persist_mu_);
  std::vector<PerfStoredSample> samples;
  std::vector<PerfSessionRecord> sessions;
  {
    base::MutexLock l(mu_);
    samples = pendingWritesLocked();
    sessions.swap(pending_sessions_);
  }
  // Written with `mu_` released, so sampling goes on meanwhile; a refused
  // sample or session record is lost, with no retry.
  if (opts_.store && !samples.empty()) opts_.store(std::move(samples));
  if (opts_.store_sessions && !sessions.empty()) opts_.store_sessions(std::move(sessions));
}

// Waits on `persist_mu_` for a flush under way, so samples of the old generation cannot reach the
// store after this returns. Host registrations and execution counters are kept; only recorded
// history goes.
void PerfTracker::ResetAfterAuditClear(int64_t generation) {
  base::MutexLock p(persist_mu_);
  base::MutexLock l(mu_);
  const bool was_open = active_bg_.has_value();
  audit_gen_ = generation;
  timestamps_.clear();
  // Sequence numbers run on across a clear and do not restart, so the mark is moved to the newest
  // one handed out. Restarting `next_seq_` alone would leave new stamps at or below the mark, and
  // they would not be stored.
  last_stored_seq_ = next_seq_;
  pending_sessions_.clear();
  active_bg_.reset();
  last_completed_bg_.reset();
  completed_bg_end_ = {};
  last_sample_.reset();
  for (auto& [id, rec] : records_) {
    rec.points.clear();
    // Without the reset, the next reading would be set against one taken before the clear, and its
    // window would reach back into the erased period.
    rec.sampler->Reset();
  }
  // A period in the background goes on across the clear, as a new session
  // of the new generation.
  if (was_open) beginBackgroundLocked(appendTimestampLocked("boundary"));
}

// Known ids need only the shared lock. The pointer can be used after the lock is released, because
// each counter has its own allocation and nothing in this code erases an entry.
PerfTracker::ExecCounter* PerfTracker::execCounter(std::string_view id) {
  if (id.empty()) return nullptr;
  {
    base::ReaderLock l(exec_mu_);
    if (auto it = execs_.find(id); it != execs_.end()) return it->second.get();
  }
  base::WriterLock l(exec_mu_);
  // Another thread may have added the id between the two locks. try_emplace then leaves its
  // counter in place, so no counts are lost.
  auto [it, added] = execs_.try_emplace(std::string(id));
  if (added) it->second = std::make_unique<ExecCounter>();
  return it->second.get();
}

// A call with zero or negative time still counts as a call but adds no time. Relaxed order is
// enough, as the two totals are independent and no other data is published through them.
void PerfTracker::RecordExec(std::string_view plugin_id, int64_t ns) {
  ExecCounter* c = execCounter(plugin_id);
  if (!c) return;
  c->calls.fetch_add(1, std::memory_order_relaxed);
  if (ns > 0) c->exec_ns.fetch_add(ns, std::memory_order_relaxed);
}

// Only ever clears the flag: a missing reading, or one that is lower than the last, ends the use
// of the boot clock. Later elapsed times come from the steady clock, so one calculation does not
// mix the two.
void PerfTracker::applyUseBootLocked(nanoseconds r) {
  if (r.count() <= 0 || (last_boot_.count() > 0 && r < last_boot_)) use_boot_ = false;
  last_boot_ = r;
}

// Gives out the next sequence number and reads the clock itself, so the stamp's time can be
// slightly later than the time passed to the pass. `opts_.read_clock` runs under `mu_` here and
// must not call back into the tracker.
PerfStamp PerfTracker::appendTimestampLocked(std::string_view kind) {
  next_seq_++;
  PerfStamp s;
  s.at = opts_.read_clock();
  // Covers a stamp made before Start has set the zero point, for example by an early registration.
  if (!run_start_) run_start_ = s.at.mono;
  applyUseBootLocked(s.at.boot);
  s.seq = next_seq_;
  s.generation = audit_gen_;
  s.kind = std::string(kind);
  s.wall_ms = UnixMs(s.at.wall);
  s.go_elapsed_ns = std::max<int64_t>(0, (s.at.mono - *run_start_).count());
  // The anchor is the wall time at which elapsed time was zero, and it stays put while both clocks
  // advance together. Wall 1,000,000 ms with 4,000 ms elapsed gives 996,000; if the wall clock is
  // then set 500 ms forward, later anchors are 996,500. The lowest and highest are kept for
  // HistoryNow.
  const int64_t w = s.wall_ms - s.go_elapsed_ns / 1'000'000;
  go_wall_min_ = go_wall_set_ ? std::min(go_wall_min_, w) : w;
  go_wall_max_ = go_wall_set_ ? std::max(go_wall_max_, w) : w;
  go_wall_set_ = true;
  if (s.at.boot.count() > 0) {
    const int64_t b = s.wall_ms - s.at.boot.count() / 1'000'000;
    boot_wall_min_ = boot_wall_set_ ? std::min(boot_wall_min_, b) : b;
    boot_wall_max_ = boot_wall_set_ ? std::max(boot_wall_max_, b) : b;
    boot_wall_set_ = true;
  }
  // Checked before the stamp is used to open a session, so a session's opening stamp does not
  // itself carry the session id.
  if (inBackgroundLocked(s.seq)) {
    s.gui_absent = true;
    s.background_session_id = active_bg_->id;
  }
  PushRing(timestamps_, s);
  return s;
}

int64_t PerfTracker::ElapsedNs(bool use_boot, const PerfStamp& from, const PerfClockReading& to) {
  return ElapsedNs(use_boot, from.at, to);
}

// Both readings must be compared on the same clock. A negative difference becomes 0, so an age or
// a duration is never below zero.
int64_t PerfTracker::ElapsedNs(bool use_boot, const PerfClockReading& from, const PerfClockReading& to) {
  const int64_t d = use_boot ? (to.boot - from.boot).count() : (to.mono - from.mono).count();
  return std::max<int64_t>(0, d);
}

// Lists what a pass should measure. The host map is copied and `mu_` released before the plugin
// callback runs, so that callback may take time without holding up readers of the results.
std::vector<PerfProcessDesc> PerfTracker::snapshotDescs() {
  std::vector<PerfProcessDesc> descs;
  std::map<std::string, int, std::less<>> hosts;
  {
    base::MutexLock l(mu_);
    hosts = host_procs_;
  }
  descs.push_back({std::string(kServiceHostID), "kivod", std::string(kRuntimeCore), opts_.own_pid, true});
  for (const auto& [id, pid] : hosts) {
    if (pid > 0) descs.push_back({id, id.substr(kHostPrefix.size()), std::string(kRuntimeCore), pid, true});
  }
  if (opts_.plugins) {
    for (PerfProcessDesc d : opts_.plugins()) {
      if (d.id.empty() || d.id.starts_with(kHostPrefix)) continue;  // host ids are the tracker's own
      if (d.name.empty()) d.name = d.id;
      if (d.runtime == kRuntimeProc) {
        d.running = d.pid > 0;
      } else {
        // A plugin without a process of its own counts as running, with pid 0, so it is not
        // probed. Any runtime name other than the process and Lua ones is filed as built in.
        d.runtime = d.runtime == kRuntimeLua ? std::string(kRuntimeLua) : std::string(kRuntimeBuiltin);
        d.pid = 0;
        d.running = true;
      }
      descs.push_back(std::move(d));
    }
  }
  std::sort(descs.begin(), descs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return descs;
}

// A timed pass may leave its samples waiting in the ring until storeDueLocked says so. A pass that
// is not a tick is flushed at once.
void PerfTracker::SampleAt(const PerfClockReading& t, bool tick) {
  samplePass(t, tick);
  if (tick) {
    base::MutexLock l(mu_);
    if (!storeDueLocked(t.mono)) return;
  }
  FlushPending();
}

// Plain ticks wait until the oldest unstored one is `kPerfStoreEvery` old, which joins several
// into one write. A session record, or a start, stop or boundary stamp, makes the whole batch due
// immediately.
bool PerfTracker::storeDueLocked(std::chrono::steady_clock::time_point now) const {
  if (!pending_sessions_.empty()) return true;
  const PerfStamp* oldest = nullptr;
  for (const PerfStamp& s : timestamps_) {
    if (s.seq <= last_stored_seq_) continue;
    if (s.kind != "tick") return true;
    if (oldest == nullptr) oldest = &s;
  }
  return oldest != nullptr && now - oldest->at.mono >= kPerfStoreEvery;
}

// Works in two phases: probing without `mu_`, then recording under it. Registrations may change
// between the two, so the second phase compares pids again before it uses a reading.
void PerfTracker::samplePass(const PerfClockReading& t, bool tick) {
  std::vector<PerfProcessDesc> descs = snapshotDescs();
  int pending = 0;
  {
    base::MutexLock l(mu_);
    pending = pending_gui_pid_;
  }
  std::map<std::string, Snapshot, std::less<>> readings;
  for (const auto& d : descs) {
    if (IsProc(d.runtime) && d.pid > 0) readings[d.id] = opts_.probe(d.pid);
  }
  std::optional<Snapshot> pending_reading;
  if (pending > 0) pending_reading = opts_.probe(pending);

  base::MutexLock l(mu_);
  last_sample_ = t.mono;
  PerfStamp s = appendTimestampLocked(tick ? "tick" : "boundary");
  for (const auto& d : descs) {
    if (d.id.starts_with(kHostPrefix) && d.id != kServiceHostID) {
      auto it = host_procs_.find(d.id);
      // The registration changed while the processes were read.
      if (it == host_procs_.end() || it->second != d.pid) continue;
    }
    std::optional<Snapshot> reading;
    if (auto it = readings.find(d.id); it != readings.end()) reading = it->second;
    recordSampleLocked(d, reading, t, s);
  }
  if (pending_gui_pid_ > 0) {
    std::optional<Snapshot> r;
    // If the window was already awaiting confirmation, its separate probe counts. If this very
    // pass found it dead, recordSampleLocked has just set `pending_gui_pid_`, and the reading
    // taken from the host list confirms the end without waiting for another pass.
    if (pending_reading && pending == pending_gui_pid_) r = pending_reading;
    else if (auto it = readings.find(kGUIHostID); it != readings.end()) r = it->second;
    // The main window's process is gone for good: its end is confirmed.
    if (r && BothError(*r)) {
      pending_gui_pid_ = 0;
      // The session opens on a new stamp, later than `s`, so the tick that confirmed the end is
      // not counted in it; counting starts with the next tick.
      beginBackgroundLocked(appendTimestampLocked("boundary"));
    }
  }
  if (tick) recordBackgroundSampleLocked(s);
}

// Marks the data as watched and makes a new pass only when the last is older than
// `kPerfStaleAfter`. Fresh data is still flushed, so a reader of the store finds what the rings
// hold.
void PerfTracker::SampleIfStale() {
  noteWatched();
  PerfClockReading now = opts_.read_clock();
  bool fresh = false;
  {
    base::MutexLock l(mu_);
    fresh = last_sample_ && now.mono - *last_sample_ < kPerfStaleAfter;
  }
  if (fresh) {
    FlushPending();
    return;
  }
  SampleAt(now, false);
}

// Turns one reading into a point of its record. The sampler keeps the earlier reading, and CPU use
// is the difference between the two over the time between them.
void PerfTracker::recordSampleLocked(const PerfProcessDesc& d, const std::optional<Snapshot>& given,
                                     const PerfClockReading& t, const PerfStamp& s) {
  const bool is_proc = IsProc(d.runtime);
  auto [it, added] = records_.try_emplace(d.id);
  Record& rec = it->second;
  if (added) {
    rec.id = d.id;
    rec.sampler = std::make_unique<Sampler>();
  } else if (rec.runtime != d.runtime || (is_proc && rec.pid != d.pid)) {
    // Cumulative CPU time of another process or runtime cannot be subtracted from this one's, so a
    // changed pid or runtime starts a new baseline.
    rec.sampler->Reset();
  }
  rec.name = d.name;
  rec.runtime = d.runtime;
  rec.pid = d.pid;
  ExecCounter* counter = execCounter(d.id);
  PerfPoint point;
  point.stamp = s;
  point.pid = d.pid;
  point.running = d.running;
  point.calls = counter ? counter->calls.load(std::memory_order_relaxed) : 0;

  Snapshot reading;
  if (is_proc) {
    if (!given) {
      rec.sampler->Reset();
      PushRing(rec.points, std::move(point));
      return;
    }
    reading = *given;
    // A reading that carries no time of its own gets the time of the pass, since the sampler needs
    // a time to measure its window.
    if (reading.monotonic == std::chrono::steady_clock::time_point{}) {
      reading.monotonic = t.mono;
      reading.wall = t.wall;
    }
    if (reading.cpu_status != kOk && reading.memory_status != kOk) point.running = false;
    if (BothError(reading) && d.id.starts_with(kHostPrefix) && d.id != kServiceHostID) {
      // stopHostLocked adds the stop point, so the half-filled `point` is dropped. The service's
      // own entry is excluded, as it is not held in `host_procs_`.
      stopHostLocked(d.id, d.pid);
      return;
    }
  } else {
    reading.monotonic = t.mono;
    reading.wall = t.wall;
    reading.boot_elapsed = t.boot;
    // For code that runs inside the service, accumulated execution time stands in for CPU time:
    // 1,500,000,000 ns becomes 1.5 s.
    reading.cpu_time = counter ? static_cast<double>(counter->exec_ns.load(std::memory_order_relaxed)) / 1e9 : 0;
    reading.cpu_status = kOk;
  }
  // The longest window a pass may close: one of the passes nobody asked
  // for (the reader takes a window over three times it for a suspend).
  const runtime::Duration longest = opts_.unwatched_interval > runtime::Duration::zero()
                                        ? opts_.unwatched_interval
                                        : runtime::Duration(kPerfUnwatchedInterval);
  Delta delta = rec.sampler->SampleSnapshot(std::max<runtime::Duration>(longest, kPerfSampleInterval), reading);
  // Very short windows and those spanning a suspend are left without a CPU figure, since a tiny or
  // distorted divisor gives false peaks. Otherwise 0.3 CPU seconds over 2 s gives 15 percent, and
  // 3 seconds over 2 s gives 150: the figure is not capped at 100.
  if (delta.has_window && !delta.sleep_jumped && delta.cpu_status == kOk && delta.window_seconds > 0.05) {
    point.cpu_percent = Round2(delta.cpu_seconds / delta.window_seconds * 100);
    point.cpu_valid = true;
  }
  if (is_proc && delta.memory_status == kOk) {
    point.memory_supported = true;
    point.memory_bytes = delta.memory_footprint_bytes;
  }
  // Has to come before the point is moved into the ring on the next line.
  if (IsOnDemandHost(d.id)) recordBackgroundOnDemandLocked(d.id, rec.name, point);
  PushRing(rec.points, std::move(point));
}

// Acts only if the host is still registered with this pid, so a late report about an old process
// cannot remove its successor, and a repeated call does nothing.
void PerfTracker::stopHostLocked(const std::string& id, int pid) {
  auto h = host_procs_.find(id);
  if (h == host_procs_.end() || h->second != pid) return;
  host_procs_.erase(h);
  if (auto it = records_.find(id); it != records_.end()) {
    PerfPoint p;
    p.stamp = appendTimestampLocked("stop");
    PushRing(it->second.points, std::move(p));
    it->second.pid = 0;
    it->second.sampler->Reset();
  }
  // The window is only presumed closed here. The pid is kept so that later passes can probe it,
  // and the background session begins once both of its reads fail.
  if (id == kGUIHostID) pending_gui_pid_ = pid;
}

// Runs the flush when a registration change returns, on every path.
struct PerfTracker::FlushOnReturn {
  PerfTracker* t;
  ~FlushOnReturn() { t->FlushPending(); }
};

// Returns false only for an unknown role or the service itself, whose pid comes from the options.
// A pid below 1 is treated as a request to unregister whatever process holds the role.
bool PerfTracker::RegisterHostProcess(std::string_view role, int pid) {
  auto r = NormalizeHostRole(role);
  if (!r || r->id == kServiceHostID) return false;
  if (pid < 1) return UnregisterHostProcess(role, 0);
  {
    // Each role registers again every 30 s so that a restarted service
    // learns of it; for a running service that changes nothing and must
    // not hand the waiting ticks to the store (a write and a sync each).
    base::MutexLock l(mu_);
    if (auto it = host_procs_.find(r->id); it != host_procs_.end() && it->second == pid) return true;
  }
  // Declared ahead of the later locks in this function, so it is destroyed after them.
  // FlushPending takes `persist_mu_` and then `mu_`, and must not run while `mu_` is held.
  FlushOnReturn flush{this};
  {
    base::MutexLock l(mu_);
    auto it = host_procs_.find(r->id);
    // Repeated because the lock was released since the first check, and another caller may have
    // registered the same pid meanwhile.
    if (it != host_procs_.end() && it->second == pid) return true;
    if (it != host_procs_.end()) stopHostLocked(r->id, it->second);
    if (r->id == kGUIHostID) {
      // The main window is back: the period in the background is over.
      finishBackgroundLocked(kSessionCompleted, opts_.read_clock());
      // Must follow stopHostLocked, which sets this to the old pid when one window process
      // replaces another. Left set, it would let the end of the old process open a background
      // session while the new window is up.
      pending_gui_pid_ = 0;
    }
    host_procs_[r->id] = pid;
  }
  Snapshot reading = opts_.probe(pid);
  // The registration stands; the next pass finds the process gone.
  if (BothError(reading)) return true;
  PerfClockReading now = opts_.read_clock();
  base::MutexLock l(mu_);
  auto it = host_procs_.find(r->id);
  // The probe ran without the lock. If the role has since gone to another pid or been removed,
  // this reading belongs to no current registration and is dropped.
  if (it == host_procs_.end() || it->second != pid) return true;
  PerfStamp s = appendTimestampLocked("start");
  recordSampleLocked({r->id, r->name, std::string(kRuntimeCore), pid, true}, reading, now, s);
  return true;
}

// `expected` guards against removing a newer process: 0 matches any pid, and a positive value must
// equal the registered one. Having nothing to remove also counts as success.
bool PerfTracker::UnregisterHostProcess(std::string_view role, int expected) {
  auto r = NormalizeHostRole(role);
  if (!r || r->id == kServiceHostID || expected < 0) return false;
  FlushOnReturn flush{this};
  int current = 0;
  {
    base::MutexLock l(mu_);
    if (auto it = host_procs_.find(r->id); it != host_procs_.end()) current = it->second;
    if (current < 1 || (expected > 0 && expected != current)) return true;
  }
  Snapshot reading = opts_.probe(current);
  PerfClockReading now = opts_.read_clock();
  base::MutexLock l(mu_);
  auto it = host_procs_.find(r->id);
  if (it == host_procs_.end() || it->second != current) return true;
  PerfStamp s = appendTimestampLocked("boundary");
  // Takes a last set of figures before the stop point. If both reads failed, this call has already
  // stopped the host, and the stopHostLocked below then finds no entry and returns.
  recordSampleLocked({r->id, r->name, std::string(kRuntimeCore), current, true}, reading, now, s);
  stopHostLocked(r->id, current);
  return true;
}

// Builds the series, totals and shares for one window. `filter` must be "all" or a runtime name as
// NormalizePerfRuntime returns it. Totals and shares cover only the records that pass the filter.
void PerfTracker::BuildResult(milliseconds window, std::string_view filter, PerfResult& out) {
  base::MutexLock l(mu_);
  // Read after the lock is taken. Stamps are made under the same lock, so none of them can be
  // newer than this instant.
  const PerfClockReading now = opts_.read_clock();
  applyUseBootLocked(now.boot);
  out.generated_ms = UnixMs(now.wall);
  const int64_t d_ns = std::chrono::duration_cast<nanoseconds>(window).count();
  const bool boot = use_boot_;
  auto age = [&](const PerfStamp& s) { return ElapsedNs(boot, s, now); };
  auto inside = [&](const PerfStamp& s) { return age(s) <= d_ns; };

  std::vector<const PerfStamp*> chart;
  for (const auto& s : timestamps_) {
    if (inside(s)) chart.push_back(&s);
  }
  const size_t n = chart.size();
  out.timestamps_ms.clear();
  // Chart times are counted back from the present wall time by elapsed age, so setting the clock
  // does not bend the axis. A stamp 90 s old is shown at `generated_ms` - 90,000.
  for (const PerfStamp* s : chart) out.timestamps_ms.push_back(out.generated_ms - age(*s) / 1'000'000);
  std::vector<double> cpu_totals(n, 0);
  std::vector<uint64_t> mem_totals(n, 0);
  out.memory_chart_gaps.assign(n, false);
  out.plugins.clear();
  out.total_cpu_percent = 0;
  out.total_memory_bytes = 0;

  for (const auto& [id, rec] : records_) {
    if (filter != "all" && rec.runtime != filter) continue;
    const auto& pts = rec.points;
    size_t i = 0;
    while (i < pts.size() && !inside(pts[i].stamp)) i++;
    // The lead is the last point before the window. It supplies the value for chart stamps that
    // come before the record's first point inside the window.
    const size_t lead = i > 0 ? i - 1 : i;
    if (i == pts.size()) {
      // Nothing inside the window: only a process still alive stands on its
      // lead point, so the view keeps the service and live host processes.
      if (lead == pts.size() || !pts.back().running) continue;
      auto h = host_procs_.find(id);
      const bool live_host = rec.runtime == kRuntimeCore && h != host_procs_.end() && h->second == rec.pid;
      if (id != kServiceHostID && !live_host) continue;
    }
    PerfSeries series;
    series.id = rec.id;
    series.name = rec.name;
    series.runtime = rec.runtime;
    const PerfPoint& last = pts.back();
    size_t cpu_n = 0, mem_n = 0;
    double cpu_sum = 0, cpu_peak = 0;
    uint64_t mem_sum = 0, mem_peak = 0;
    bool mem_supported = false;
    // Averages and peaks start at the first point inside the window, so the lead point does not
    // count. Stopped points and those without a valid figure are left out of the divisor: 10, 20
    // and a stop give an average of 15.
    for (size_t k = i; k < pts.size(); k++) {
      const PerfPoint& p = pts[k];
      if (p.running && p.cpu_valid) {
        cpu_n++;
        cpu_sum += p.cpu_percent;
        cpu_peak = std::max(cpu_peak, p.cpu_percent);
      }
      if (p.running && p.memory_supported) {
        mem_n++;
        mem_sum += p.memory_bytes;
        mem_peak = std::max(mem_peak, p.memory_bytes);
        mem_supported = true;
      }
    }
    // The lead point may be the only one with a memory figure, so it is looked at too; otherwise
    // the chart would lose memory it can still show.
    for (size_t k = lead; k < pts.size() && !mem_supported; k++) mem_supported = pts[k].memory_supported;

    // The point in effect at each chart stamp: a cursor through the points
    // with lead, advanced alongside the stamps.
    series.cpu_series.assign(n, 0);
    if (mem_supported) series.memory_series.assign(n, 0);
    // Points and stamps both run in order of sequence, so the cursor only moves forward and each
    // record takes one walk through both lists.
    size_t cur = lead;
    const PerfPoint* effect = nullptr;
    for (size_t k = 0; k < n; k++) {
      while (cur < pts.size() && pts[cur].stamp.seq <= chart[k]->seq) effect = &pts[cur++];
      if (!effect) continue;
      if (effect->cpu_valid) series.cpu_series[k] = effect->cpu_percent;
      if (mem_supported) series.memory_series[k] = effect->memory_bytes;
      // Marks a stamp where a running process had no memory figure, because the memory total there
      // is too low rather than truly small.
      if (IsProc(rec.runtime) && effect->running && !effect->memory_supported) out.memory_chart_gaps[k] = true;
    }
    series.running = last.running;
    if (last.running) {
      series.pid = last.pid;
      series.current_cpu_percent = last.cpu_percent;
    }
    series.peak_cpu_percent = Round2(cpu_peak);
    series.avg_cpu_percent = cpu_n > 0 ? Round2(cpu_sum / static_cast<double>(cpu_n)) : 0;
    {
      base::ReaderLock el(exec_mu_);
      // Read from the live counter, so it includes calls made after the last pass and is not
      // limited to the window.
      if (auto c = execs_.find(id); c != execs_.end()) series.calls = c->second->calls.load(std::memory_order_relaxed);
    }
    series.memory_supported = mem_supported;
    if (mem_supported) {
      if (last.running && last.memory_supported) series.current_memory_bytes = last.memory_bytes;
      series.avg_memory_bytes = mem_n > 0 ? mem_sum / mem_n : 0;
      series.peak_memory_bytes = mem_peak;
    }
    for (size_t k = 0; k < n; k++) {
      cpu_totals[k] = Round2(cpu_totals[k] + series.cpu_series[k]);
      if (mem_supported) mem_totals[k] += series.memory_series[k];
    }
    out.total_cpu_percent += series.current_cpu_percent;
    if (mem_supported) out.total_memory_bytes += series.current_memory_bytes;
    out.plugins.push_back(std::move(series));
  }

  out.total_cpu_percent = Round2(out.total_cpu_percent);
  // The peak is the highest combined value at one stamp, not the sum of separate peaks. Series of
  // 30, 10 and 5, 40 give totals of 35, 50 and so a peak of 50, not 70.
  out.peak_cpu_percent = cpu_totals.empty() ? 0 : *std::max_element(cpu_totals.begin(), cpu_totals.end());
  out.peak_memory_bytes = mem_totals.empty() ? 0 : *std::max_element(mem_totals.begin(), mem_totals.end());
  out.total_cpu_series = std::move(cpu_totals);
  out.total_memory_series = std::move(mem_totals);
  for (auto& s : out.plugins) {
    // Shares are rounded one by one and need not add up to 100: three equal series get 33 each.
    if (out.total_cpu_percent > 0) s.cpu_share_percent = RoundShare(s.current_cpu_percent / out.total_cpu_percent * 100);
    if (s.memory_supported && out.total_memory_bytes > 0) {
      s.memory_share_percent = RoundShare(static_cast<double>(s.current_memory_bytes) /
                                          static_cast<double>(out.total_memory_bytes) * 100);
    }
  }
  std::sort(out.plugins.begin(), out.plugins.end(), [](const PerfSeries& a, const PerfSeries& b) {
    if (a.current_cpu_percent != b.current_cpu_percent) return a.current_cpu_percent > b.current_cpu_percent;
    if (a.current_memory_bytes != b.current_memory_bytes) return a.current_memory_bytes > b.current_memory_bytes;
    // Ids are unique map keys, so the last comparison leaves no ties and equal figures keep the
    // same order from call to call.
    return a.id < b.id;
  });
  out.background_window = backgroundWindowLocked(out.generated_ms, BackgroundView::kLive, now);
}

// ---- background sessions ----

bool PerfTracker::mainWindowAbsentLocked() const {
  return pending_gui_pid_ == 0 && !host_procs_.contains(kGUIHostID);
}

// The comparison is strict, so the stamp that opened the session lies outside it.
bool PerfTracker::inBackgroundLocked(uint64_t seq) const {
  return active_bg_ && mainWindowAbsentLocked() && active_bg_->started_at.seq < seq;
}

// The sequence number makes the id unique within a run, and the run id sets it apart from other
// runs. For run "r" and stamp 12 it is "r-12".
void PerfTracker::beginBackgroundLocked(const PerfStamp& s) {
  OpenSession bg;
  bg.id = run_id_ + "-" + std::to_string(s.seq);
  bg.generation = s.generation;
  bg.started_at = s;
  active_bg_ = std::move(bg);
}

// Adds one tick to the open session by summing the resident hosts. On-demand hosts are recorded
// separately by recordBackgroundOnDemandLocked and do not enter these sums.
void PerfTracker::recordBackgroundSampleLocked(const PerfStamp& s) {
  if (!inBackgroundLocked(s.seq)) return;
  double cpu = 0;
  uint64_t mem = 0;
  bool some_cpu = false, some_mem = false, missing_mem = false;
  for (std::string_view id : kResidentHostIDs) {
    auto it = records_.find(id);
    if (it == records_.end() || it->second.points.empty()) continue;
    const PerfPoint& p = it->second.points.back();
    // Takes only points made by this very tick. A host that stopped during the pass has a later
    // stop point at the back, and an older point would count stale figures again.
    if (p.stamp.seq != s.seq || !p.running) continue;
    active_bg_->totals.Record(false, id, it->second.name,
                              {p.pid, p.running, p.cpu_valid, p.cpu_percent, p.memory_supported, p.memory_bytes});
    if (p.cpu_valid) {
      cpu += p.cpu_percent;
      some_cpu = true;
    }
    if (p.memory_supported) {
      mem += p.memory_bytes;
      some_mem = true;
    } else {
      missing_mem = true;
    }
  }
  if (!some_cpu && !some_mem) return;
  OpenSession& bg = *active_bg_;
  // An active record goes out with the first counted tick and then once every
  // `kBackgroundMarkerEveryNs`. This must be worked out before the count is raised, as a count of
  // zero is what marks the first tick.
  const bool marker_due = bg.totals.sample_count == 0 ||
                          ElapsedNs(use_boot_, bg.last_marker, s.at) >= kBackgroundMarkerEveryNs;
  bg.totals.sample_count++;
  if (marker_due) {
    bg.last_marker = s;
    PerfSessionRecord r;
    r.generation = bg.generation;
    r.session_id = bg.id;
    r.run_id = run_id_;
    r.status = std::string(kSessionActive);
    r.started_at_ms = bg.started_at.wall_ms;
    r.started_elapsed_ns = bg.started_at.at.boot.count();
    r.recorded_at_ms = s.wall_ms;
    pending_sessions_.push_back(std::move(r));
  }
  // Memory is passed on only when each running resident host gave a figure, since a partial sum
  // would pull the session's memory figures down. CPU is passed on if at least one host had it.
  bg.totals.AddTick(some_cpu ? std::optional<double>(cpu) : std::nullopt,
                    some_mem && !missing_mem ? std::optional<uint64_t>(mem) : std::nullopt);
}

void PerfTracker::recordBackgroundOnDemandLocked(const std::string& id, const std::string& name, const PerfPoint& p) {
  if (!inBackgroundLocked(p.stamp.seq)) return;
  active_bg_->totals.Record(true, id, name,
                            {p.pid, p.running, p.cpu_valid, p.cpu_percent, p.memory_supported, p.memory_bytes});
}

// Closes the open session, if there is one, and queues its final record. The session is also kept
// in memory with its end time, so that it can still be shown after the window returns.
void PerfTracker::finishBackgroundLocked(std::string_view status, const PerfClockReading& at) {
  applyUseBootLocked(at.boot);
  if (active_bg_ && active_bg_->totals.sample_count > 0) {
    const OpenSession& bg = *active_bg_;
    PerfSessionRecord r;
    r.generation = bg.generation;
    r.session_id = bg.id;
    r.run_id = run_id_;
    r.status = std::string(status);
    r.started_at_ms = bg.started_at.wall_ms;
    // Keeps the end from falling before the start when the wall clock was set back. The duration
    // below comes from the elapsed clock and is not affected by that.
    r.ended_at_ms = std::max(UnixMs(at.wall), r.started_at_ms);
    r.started_elapsed_ns = bg.started_at.at.boot.count();
    r.ended_elapsed_ns = at.boot.count();
    r.duration_ms = ElapsedNs(use_boot_, bg.started_at, at) / 1'000'000;
    r.recorded_at_ms = UnixMs(at.wall);
    pending_sessions_.push_back(std::move(r));
    last_completed_bg_ = std::move(active_bg_);
    completed_bg_end_ = at;
  }
  // A session that never counted a tick leaves no trace.
  active_bg_.reset();
}

std::optional<BackgroundPerfWindow> PerfTracker::snapshotLocked(const OpenSession& bg, std::string_view status,
                                                                int64_t generated_ms, const PerfClockReading& end,
                                                                const PerfClockReading& ref) const {
  if (bg.totals.sample_count == 0) return std::nullopt;
  // Times on the wall-clock line of the reference instant, so that a
  // wall-clock change during the run does not move them.
  const bool boot = use_boot_;
  // An instant 60 s before `ref` is placed at `generated_ms` - 60,000, whatever the wall clock
  // said at the time.
  auto project = [&](const PerfClockReading& t) { return generated_ms - ElapsedNs(boot, t, ref) / 1'000'000; };
  BackgroundPerfWindow w = bg.totals.Figures(status);
  w.started_at_ms = project(bg.started_at.at);
  w.ended_at_ms = std::max(project(end), w.started_at_ms);
  w.duration_ms = ElapsedNs(boot, bg.started_at.at, end) / 1'000'000;
  return w;
}

std::optional<BackgroundPerfWindow> PerfTracker::BackgroundWindow(int64_t generated_ms, BackgroundView view) {
  base::MutexLock l(mu_);
  const PerfClockReading now = opts_.read_clock();
  applyUseBootLocked(now.boot);
  return backgroundWindowLocked(generated_ms, view, now);
}

// The live view falls back to the last completed session while the open one has no counted tick.
// The other view gives nothing in that case, as it does not put an earlier session in place of the
// open one.
std::optional<BackgroundPerfWindow> PerfTracker::backgroundWindowLocked(int64_t generated_ms, BackgroundView view,
                                                                        const PerfClockReading& now) const {
  if (view == BackgroundView::kLive) {
    std::optional<BackgroundPerfWindow> w;
    if (active_bg_ && mainWindowAbsentLocked()) w = snapshotLocked(*active_bg_, kSessionActive, generated_ms, now, now);
    if (!w && last_completed_bg_) {
      w = snapshotLocked(*last_completed_bg_, kSessionCompleted, generated_ms, completed_bg_end_, now);
    }
    return w;
  }
  if (active_bg_) return snapshotLocked(*active_bg_, kSessionActive, generated_ms, now, now);
  if (last_completed_bg_) {
    return snapshotLocked(*last_completed_bg_, kSessionCompleted, generated_ms, completed_bg_end_, now);
  }
  return std::nullopt;
}

// Gives the history reader the current position on the run's clocks, the wall-clock drift, and the
// newest point of the service and each live host.
PerfHistoryNow PerfTracker::HistoryNow(int64_t generated_ms) {
  base::MutexLock l(mu_);
  PerfHistoryNow out;
  out.run_id = run_id_;
  const PerfClockReading now = opts_.read_clock();
  applyUseBootLocked(now.boot);
  out.use_boot = use_boot_;
  out.boot_ns = now.boot.count();
  out.go_now_ns = run_start_ ? std::max<int64_t>(0, (now.mono - *run_start_).count()) : 0;
  // How far the wall clock moved against the elapsed clock in this run: the
  // anchors (wall minus elapsed) seen on the stamps against the one now.
  auto skew = [](int64_t lo, int64_t hi, int64_t cur) { return std::max(std::abs(lo - cur), std::abs(hi - cur)); };
  if (out.use_boot && boot_wall_set_) {
    out.skew_ms = skew(boot_wall_min_, boot_wall_max_, generated_ms - out.boot_ns / 1'000'000);
  } else if (go_wall_set_) {
    out.skew_ms = skew(go_wall_min_, go_wall_max_, generated_ms - out.go_now_ns / 1'000'000);
  }
  for (const auto& [id, rec] : records_) {
    if (rec.points.empty() || !rec.points.back().running) continue;
    auto h = host_procs_.find(id);
    const bool live_host = rec.runtime == kRuntimeCore && h != host_procs_.end() && h->second == rec.pid;
    // Plugins are left out, and so is a host whose registered pid no longer matches its record.
    if (id != kServiceHostID && !live_host) continue;
    const PerfPoint& p = rec.points.back();
    PerfStoredEntry e;
    e.id = id;
    e.runtime = rec.runtime;
    e.pid = p.pid;
    e.running = p.running;
    e.cpu_valid = p.cpu_valid;
    e.cpu_percent = p.cpu_percent;
    e.memory_supported = p.memory_supported;
    e.memory_bytes = p.memory_bytes;
    if (p.memory_supported) e.memory_basis = "pss";
    e.calls = p.calls;
    out.live_hosts.push_back(std::move(e));
  }
  return out;
}

// Returns copies made under the lock, as the rings may drop or gain entries as soon as it is
// released.
std::vector<PerfStamp> PerfTracker::Stamps() const {
  base::MutexLock l(mu_);
  return {timestamps_.begin(), timestamps_.end()};
}

std::vector<PerfPoint> PerfTracker::Points(std::string_view id) const {
  base::MutexLock l(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return {};
  return {it->second.points.begin(), it->second.points.end()};
}

// Gives 0 when the host is not registered. The service's own id is not kept in this map, so it
// gives 0 as well.
int PerfTracker::RegisteredPID(std::string_view host_id) const {
  base::MutexLock l(mu_);
  auto it = host_procs_.find(host_id);
  return it == host_procs_.end() ? 0 : it->second;
}

bool PerfTracker::UsesBootClock() const {
  base::MutexLock l(mu_);
  return use_boot_;
}

}  // namespace kivo::procmetrics

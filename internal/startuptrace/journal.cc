/*
 * Journals how an application start goes, as small files under the profile directory, so that a
 * start that dies can still leave a record. BeginStartup gives the attempt a thread of its own;
 * Phase, Kind, Finish and the rest change a measurement in memory under one mutex and wake that
 * thread, which does the attempt's disk writes. The epoch token ties attempts to the journal: one
 * whose admitted file does not match it does not count. A later start marks dead running attempts
 * interrupted, and CollectStartup takes results out while removing their files.
 */
#include "internal/startuptrace/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/observability/startup_log.h"
#include "internal/observability/vocabulary.h"

namespace kivo::startuptrace {
namespace {

using observability::OneOf;
using fsutil::ConfinedRoot;
using fsutil::UniqueFd;

// 24 hours in milliseconds, the largest total or stage time ValidStartup accepts.
constexpr int64_t kMaxMs = 86'400'000;

int64_t WholeMs(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool Hex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string NewToken() {
  // getrandom may be interrupted or return short, so the loop fills on from `got`. Eight bytes
  // become 16 hex digits, the form Hex16 checks: byte 0xa7 gives "a7".
  uint8_t b[8] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) out += {kHex[v >> 4], kHex[v & 15]};
  return out;
}

std::optional<std::string> ReadSmall(const ConfinedRoot& root, const std::string& rel, size_t limit) {
  auto fd = root.OpenAt(rel, O_RDONLY);
  if (!fd) return std::nullopt;
  // A longer file is cut at `limit` without a sign, so callers ask for one byte more than they
  // accept and judge the size themselves.
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd->get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

void SyncDir(const ConfinedRoot& root, const std::string& rel) {
  if (auto fd = root.OpenAt(rel, O_RDONLY | O_DIRECTORY)) (void)::fsync(fd->get());
}

std::string Parent(const std::string& rel) { return rel.substr(0, rel.rfind('/')); }

// Writes `body` to `rel` through `rel`.tmp, flushing the file before the
// rename and the directory after it, so the name survives a crash.
bool WriteDurable(const ConfinedRoot& root, const std::string& rel, std::string_view body,
                  const std::function<void(const std::string&)>& durable = nullptr) {
  // The temporary name is fixed, so two writers of one `rel` would clash; callers hold the lock of
  // the directory they write in.
  const std::string tmp = rel + ".tmp";
  bool ok = false;
  if (auto fd = root.OpenAt(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    size_t at = 0;
    ok = true;
    while (at < body.size()) {
      ssize_t n = ::write(fd->get(), body.data() + at, body.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      at += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd->get()) == 0;
  }
  ok = ok && root.Rename(tmp, rel).has_value();
  if (!ok) {
    (void)root.Remove(tmp);
    return false;
  }
  SyncDir(root, Parent(rel));
  if (durable) durable(rel);
  return true;
}

// An exclusive lock that is never waited for; none when another holds it.
std::optional<UniqueFd> TryLock(const ConfinedRoot& root, const std::string& rel) {
  auto fd = root.OpenAt(rel, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::nullopt;
  // flock belongs to the open file, not the process, so a second open conflicts even within one
  // process, and the kernel drops the lock when its holder dies. That is why recovery can take a
  // free lock to mean that no task is alive.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return std::move(*fd);
}

bool OlderThanADay(const ConfinedRoot& root, const std::string& rel) {
  auto st = root.Lstat(rel);
  // A directory's mtime moves when an entry in it is created, renamed or removed, so an attempt's
  // age counts from its last such change. One that cannot be examined counts as not old.
  if (!st) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st->st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime > kAttemptLife;
}

bool Admitted(const ConfinedRoot& root, const std::string& attempt, const std::string& epoch) {
  auto t = ReadToken(root, attempt + "/admitted");
  return !epoch.empty() && t && *t == epoch;
}

}  // namespace

const std::vector<std::string>& Phases(std::string_view product) {
  // The first name is the phase an attempt starts in. An empty list means an unknown product,
  // which callers use as their product check.
  static const std::vector<std::string> kDesktop = {"tray", "service", "window", "history"};
  static const std::vector<std::string> kMobile = {"native", "engine", "history"};
  static const std::vector<std::string> kNone;
  return product == "desktop" ? kDesktop : product == "mobile" ? kMobile : kNone;
}

bool ValidStartup(std::string_view product, const StartupMeasurement& m) {
  if (m.product != product || !observability::ValidVersion(m.version)) return false;
  if (!OneOf(m.kind, {"normal", "setup", "migration", "restore", "resume"})) return false;
  if (m.duration_ms < 0 || m.duration_ms > kMaxMs) return false;
  if (!(m.service == "unknown" || (product == "desktop" && OneOf(m.service, {"cold", "reused"})))) return false;
  const auto& phases = Phases(product);
  auto known = [&](const std::string& p) { return std::find(phases.begin(), phases.end(), p) != phases.end(); };
  if (!known(m.phase) || m.stages.size() > phases.size()) return false;
  for (size_t i = 0; i < m.stages.size(); i++) {
    const auto& st = m.stages[i];
    if (!known(st.phase) || st.duration_ms < 0 || st.duration_ms > kMaxMs) return false;
    for (size_t k = 0; k < i; k++) {
      if (m.stages[k].phase == st.phase) return false;
    }
  }
  // Result and code must agree: these four carry no code, cancelled carries its own name, failed
  // one of six. Another result, discarded included, is refused.
  if (OneOf(m.result, {"running", "succeeded", "interrupted", "slow"})) return m.code.empty();
  if (m.result == "cancelled") return m.code == "cancelled";
  if (m.result == "failed") {
    return OneOf(m.code,
                 {"timeout", "not_found", "unavailable", "process_exited", "directory_in_use", "permission_denied"});
  }
  return false;
}

std::string EncodeStartup(const StartupMeasurement& m) {
  nlohmann::ordered_json j;
  j["product"] = m.product;
  j["version"] = m.version;
  j["kind"] = m.kind;
  j["service"] = m.service;
  j["phase"] = m.phase;
  j["result"] = m.result;
  if (!m.code.empty()) j["code"] = m.code;
  j["duration_ms"] = m.duration_ms;
  if (!m.stages.empty()) {
    auto& st = j["stages"] = nlohmann::ordered_json::array();
    for (const auto& s : m.stages) st.push_back({{"phase", s.phase}, {"duration_ms", s.duration_ms}});
  }
  // Invalid UTF-8 is replaced rather than thrown on: the journal thread calls this with no handler
  // around it, and an escaping exception would end the process.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<StartupMeasurement> DecodeStartup(std::string_view text) {
  if (text.size() > kMaxStateBytes) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StartupMeasurement m;
  // Emptied so that a key missing from the file leaves a value ValidStartup refuses, instead of
  // whatever the struct starts with.
  m.kind.clear();
  m.service.clear();
  m.result.clear();
  // A missing key passes and leaves `out` alone; a key of the wrong type fails the whole decode.
  // `num` works alike, so 12.5 is refused.
  auto str = [](const nlohmann::json& o, const char* k, std::string& out) {
    auto it = o.find(k);
    if (it == o.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [](const nlohmann::json& o, const char* k, int64_t& out) {
    auto it = o.find(k);
    if (it == o.end()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!str(j, "product", m.product) || !str(j, "version", m.version) || !str(j, "kind", m.kind) ||
      !str(j, "service", m.service) || !str(j, "phase", m.phase) || !str(j, "result", m.result) ||
      !str(j, "code", m.code) || !num(j, "duration_ms", m.duration_ms)) {
    return std::nullopt;
  }
  if (auto it = j.find("stages"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& s : *it) {
      if (!s.is_object()) return std::nullopt;
      StartupStage st;
      if (!str(s, "phase", st.phase) || !num(s, "duration_ms", st.duration_ms)) return std::nullopt;
      m.stages.push_back(std::move(st));
    }
  }
  return m;
}

std::string ProductDir(std::string_view product) { return "startup-metrics/" + std::string(product); }

std::optional<std::string> ReadToken(const ConfinedRoot& root, const std::string& rel) {
  // Seventeen bytes, one more than a token, so that a file with a trailing newline fails Hex16
  // instead of being cut to fit.
  auto t = ReadSmall(root, rel, 17);
  if (!t || !Hex16(*t)) return std::nullopt;
  return t;
}

std::vector<std::string> ListAttempts(const ConfinedRoot& root, const std::string& product_dir) {
  std::vector<std::string> out;
  auto names = root.List(product_dir);
  if (!names) return out;
  size_t looked = 0;
  for (const auto& n : *names) {
    if (looked++ >= kMaxListed) break;
    if (!n.starts_with("attempt-") || !Hex16(std::string_view(n).substr(8))) continue;
    auto st = root.Lstat(product_dir + "/" + n);
    if (st && S_ISDIR(st->st_mode)) out.push_back(product_dir + "/" + n);
  }
  return out;
}

std::optional<StartupMeasurement> ReadStartup(const ConfinedRoot& root, const std::string& rel) {
  auto t = ReadSmall(root, rel, kMaxStateBytes + 1);
  if (!t) return std::nullopt;
  return DecodeStartup(*t);
}

void RemoveAttempt(const ConfinedRoot& root, const std::string& attempt_dir) {
  if (auto names = root.List(attempt_dir)) {
    for (const auto& n : *names) (void)root.Remove(attempt_dir + "/" + n);
  }
  (void)root.Remove(attempt_dir);
}

// The epoch goes first and its removal is flushed before the attempts are touched: a crash in
// between leaves attempts that belong to no epoch. No lock is taken; a running task finds the
// epoch gone or changed on its next pass and removes its own attempt.
void ClearStartupJournal(const std::string& profile_dir, std::string_view product) {
  if (profile_dir.empty() || Phases(product).empty()) return;
  auto root = ConfinedRoot::Open(profile_dir);
  if (!root) return;
  const std::string dir = ProductDir(product);
  auto st = root->Lstat(dir);
  if (!st || !S_ISDIR(st->st_mode)) return;
  (void)root->Remove(dir + "/epoch");
  SyncDir(*root, dir);
  for (const auto& a : ListAttempts(*root, dir)) {
    (void)root->Remove(a + "/admitted");
    RemoveAttempt(*root, a);
  }
}

// --- attempts ------------------------------------------------------------------

struct Attempt::State {
  BeginOptions opts;
  runtime::Clock* clock = nullptr;
  base::Mutex mu;
  base::CondVar cv;
  runtime::TimePoint started GUARDED_BY(mu){};
  runtime::TimePoint stage_start GUARDED_BY(mu){};
  StartupMeasurement current GUARDED_BY(mu);
  std::optional<StartupMeasurement> slow GUARDED_BY(mu);
  bool wake GUARDED_BY(mu) = false;
  bool slow_due GUARDED_BY(mu) = false;
  bool expired GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
  std::thread task;
  std::weak_ptr<State> self;

  void markSlow(runtime::TimePoint now) REQUIRES(mu) {
    if (slow || now - started < kSlowAfter) return;
    StartupMeasurement s = current;
    s.result = "slow";
    // The duration is the threshold itself, not the time gone by, so it is the same whether a
    // timer or an update noticed first.
    s.duration_ms = WholeMs(kSlowAfter);
    s.stages.clear();
    slow = std::move(s);
  }
  void closeStage(runtime::TimePoint now) REQUIRES(mu) {
    current.stages.push_back({current.phase, WholeMs(now - stage_start)});
  }
  // Applies `change` while the attempt runs.
  template <typename F>
  void update(F&& change) {
    base::MutexLock l(mu);
    // The first final result wins: after Finish, Interrupt or Discard, later changes are dropped.
    if (current.result != "running") return;
    const auto now = clock->Now();
    // Before the change, so that a slow record names the phase that overran, not the one now being
    // entered.
    markSlow(now);
    change(*this, now);
    wake = true;
    cv.SignalAll();
  }
  void run();
};

void Attempt::State::run() {
  const std::string dir = ProductDir(opts.product);
  // Every return from run passes through this; without `done`, Wait would sleep until its context
  // ended.
  auto finish = [this] {
    base::MutexLock l(mu);
    done = true;
    cv.SignalAll();
  };
  auto admitted = [this] {
    try {
      return opts.admit();
    } catch (...) {
      return false;
    }
  };
  if (!admitted()) return finish();
  auto root = ConfinedRoot::Open(opts.profile_dir);
  if (!root || !root->MkdirAll(dir, 0700)) return finish();
  // Held through recovery and the creation of this attempt, so two starts cannot do either at
  // once. If another holds it, this start goes without a journal.
  std::optional<UniqueFd> dir_lock = TryLock(*root, dir + "/lock");
  if (!dir_lock) return finish();
  std::optional<std::string> epoch = ReadToken(*root, dir + "/epoch");
  if (!epoch) {
    epoch = NewToken();
    if (!admitted() || !WriteDurable(*root, dir + "/epoch", *epoch, opts.durable)) return finish();
  }
  // Recovery: dead "running" attempts become "interrupted"; stale, unreadable
  // or foreign ones go.
  auto listed = ListAttempts(*root, dir);
  for (const auto& a : listed) {
    if (OlderThanADay(*root, a)) {
      RemoveAttempt(*root, a);
      continue;
    }
    auto lock = TryLock(*root, a + "/lock");
    if (!lock) continue;  // its journal task is alive
    auto st = ReadStartup(*root, a + "/state");
    if (st && ValidStartup(opts.product, *st) && Admitted(*root, a, *epoch)) {
      if (st->result == "running") {
        // The time of death is unknown, so duration and stages are dropped. Attempts that had
        // finished stay as they are for CollectStartup.
        st->result = "interrupted";
        st->duration_ms = 0;
        st->stages.clear();
        (void)WriteDurable(*root, a + "/state", EncodeStartup(*st), opts.durable);
      }
      lock.reset();
    } else {
      lock.reset();
      RemoveAttempt(*root, a);
    }
  }
  if (ListAttempts(*root, dir).size() >= kMaxAttempts) return finish();
  const std::string mine = dir + "/attempt-" + NewToken();
  if (!root->Mkdir(mine, 0700)) return finish();
  // Taken while the directory lock is still held: otherwise another start could find this attempt
  // unlocked and without a state, and remove it.
  std::optional<UniqueFd> my_lock = TryLock(*root, mine + "/lock");
  if (!my_lock) {
    dir_lock.reset();
    RemoveAttempt(*root, mine);
    return finish();
  }
  bool written = false;
  // ClearStartupJournal takes no lock, so the epoch may have gone since it was read. It is
  // compared here before joining, and again on each pass of the loop below.
  if (admitted() && ReadToken(*root, dir + "/epoch") == epoch) written = WriteDurable(*root, mine + "/admitted", *epoch, opts.durable);
  dir_lock.reset();
  if (!written) {
    RemoveAttempt(*root, mine);
    return finish();
  }
  std::shared_ptr<runtime::Timer> slow_timer, life_timer;
  runtime::TimePoint began;
  {
    base::MutexLock l(mu);
    began = started;
  }
  const auto now = clock->Now();
  // Time left until `d` after the start, never negative: with `d` at 10 s, a start 3 s ago gives 7
  // s and one 12 s ago gives 0.
  auto at = [&](runtime::Duration d) { return std::max(runtime::Duration(0), began + d - now); };
  // A timer that fires while the attempt is being destroyed finds nobody.
  slow_timer = clock->AfterFunc(at(kSlowAfter), [w = self] {
    if (auto s = w.lock()) {
      base::MutexLock l(s->mu);
      s->slow_due = true;
      s->cv.SignalAll();
    }
  });
  life_timer = clock->AfterFunc(at(kAttemptLife), [w = self] {
    if (auto s = w.lock()) {
      base::MutexLock l(s->mu);
      s->expired = true;
      s->cv.SignalAll();
    }
  });
  bool slow_written = false;
  for (;;) {
    // Copied under the lock and written without it, so callers of Phase or Finish do not wait for
    // the disk.
    StartupMeasurement copy;
    std::optional<StartupMeasurement> slow_copy;
    {
      base::MutexLock l(mu);
      copy = current;
      slow_copy = slow;
    }
    if (ReadToken(*root, dir + "/epoch") != epoch || !Admitted(*root, mine, *epoch) || !admitted() ||
        copy.result == "discarded") {
      RemoveAttempt(*root, mine);
      break;
    }
    // The slow record goes to disk before the state of the same pass; CollectStartup leans on that
    // order. If this write fails, the next pass tries again.
    if (slow_copy && !slow_written) slow_written = WriteDurable(*root, mine + "/slow", EncodeStartup(*slow_copy), opts.durable);
    if (!WriteDurable(*root, mine + "/state", EncodeStartup(copy), opts.durable) || copy.result != "running") break;
    bool remove = false, leave = false;
    {
      // The flags, not the signal, carry the news: a change made during the writes above has left
      // `wake` set, so the wait is skipped.
      base::MutexLock l(mu);
      while (!wake && !slow_due && !expired && !closing) cv.Wait(mu);
      if (expired) {
        remove = true;
      } else if (closing) {
        leave = true;  // the process is going: the next launch recovers it
      } else if (slow_due) {
        // The timer covers an attempt stuck in one phase, where no update comes to call markSlow;
        // the next pass writes the snapshot.
        slow_due = false;
        if (current.result == "running") markSlow(clock->Now());
      }
      wake = false;
    }
    if (remove) {
      RemoveAttempt(*root, mine);
      break;
    }
    if (leave) break;
  }
  slow_timer->Stop();
  life_timer->Stop();
  finish();
}

std::shared_ptr<Attempt> BeginStartup(BeginOptions opts) {
  if (opts.profile_dir.empty() || !opts.admit || Phases(opts.product).empty() || opts.elapsed.count() < 0 ||
      opts.elapsed >= kAttemptLife) {
    return std::shared_ptr<Attempt>(new Attempt(nullptr));
  }
  auto s = std::make_shared<Attempt::State>();
  s->clock = opts.clock != nullptr ? opts.clock : &runtime::SystemClock();
  {
    base::MutexLock l(s->mu);
    // Dated back by the time already spent before this call: with 400 ms elapsed, a first phase
    // left 100 ms from now lasts 500 ms.
    s->started = s->clock->Now() - opts.elapsed;
    s->stage_start = s->started;
    s->current.product = opts.product;
    s->current.version = observability::ValidVersion(opts.version) ? opts.version : "dev";
    s->current.phase = Phases(opts.product).front();
  }
  // Options and `self` are set before the thread starts, since run reads both without the lock.
  // The raw pointer is enough because Attempt's destructor joins the thread before it lets the
  // State go.
  s->opts = std::move(opts);
  s->self = s;
  s->task = std::thread([raw = s.get()] { base::NameThread("startup-journal"); raw->run(); });
  return std::shared_ptr<Attempt>(new Attempt(std::move(s)));
}

Attempt::~Attempt() {
  if (!s_) return;
  {
    base::MutexLock l(s_->mu);
    s_->closing = true;
    s_->cv.SignalAll();
  }
  if (s_->task.joinable()) s_->task.join();
}

// Phases may be skipped but not revisited. On desktop, entering service at 300 ms and window at
// 500 ms records tray 300 and service 200; a later tray is ignored.
void Attempt::Phase(std::string_view name) {
  if (!s_) return;
  const auto& phases = Phases(s_->opts.product);
  if (std::find(phases.begin(), phases.end(), name) == phases.end()) return;
  s_->update([&](State& s, runtime::TimePoint now) {
    s.mu.AssertHeld();
    auto& c = s.current;
    if (c.phase == name) return;
    for (const auto& st : c.stages) {
      if (st.phase == name) return;  // a phase left is never entered again
    }
    s.closeStage(now);
    c.phase = std::string(name);
    s.stage_start = now;
  });
}

void Attempt::Kind(std::string_view kind) {
  // A value ValidStartup would refuse is ignored here, since it would cost the whole record later.
  if (!s_ || !OneOf(kind, {"normal", "setup", "migration", "restore", "resume"})) return;
  s_->update([&](State& s, runtime::TimePoint) {
    s.mu.AssertHeld();
    s.current.kind = std::string(kind);
  });
}

void Attempt::Service(std::string_view state) {
  if (!s_ || s_->opts.product != "desktop" || !OneOf(state, {"cold", "reused"})) return;
  s_->update([&](State& s, runtime::TimePoint) {
    s.mu.AssertHeld();
    s.current.service = std::string(state);
  });
}

void Attempt::Finish(const std::optional<Error>& err) {
  if (!s_) return;
  s_->update([&](State& s, runtime::TimePoint now) {
    s.mu.AssertHeld();
    // Closes the last phase, so the stages add up to the total, apart from rounding down to whole
    // milliseconds.
    s.closeStage(now);
    auto o = observability::ClassifyStartup(err);
    if (err) {
      const std::string& code = err->code();
      // These codes are kept as they came, in place of the classification, since ValidStartup
      // accepts them.
      if (code == "cancelled") o = {"cancelled", "cancelled"};
      if (OneOf(code, {"not_found", "permission_denied", "timeout"})) o = {"failed", code};
    }
    s.current.result = o.result;
    s.current.code = o.code;
    s.current.duration_ms = WholeMs(now - s.started);
  });
}

void Attempt::Interrupt() {
  if (!s_) return;
  s_->update([&](State& s, runtime::TimePoint) {
    s.mu.AssertHeld();
    s.current.result = "interrupted";
    s.current.stages.clear();
  });
}

void Attempt::Discard() {
  if (!s_) return;
  s_->update([&](State& s, runtime::TimePoint) {
    s.mu.AssertHeld();
    // This result is not written to disk: a pass that finds it removes the attempt instead.
    s.current.result = "discarded";
  });
}

void Attempt::Wait(const runtime::Context& ctx) {
  if (!s_) return;
  // The context's end wakes the wait as the task's end does, so a waiter
  // sleeps until one of the two instead of looking every few milliseconds
  // (an attempt may run for as long as first-run setup shows). Declared
  // before the lock: it is let go after the lock is, and its callback
  // takes the lock.
  auto woken = ctx.OnDone([s = s_] {
    base::MutexLock l(s->mu);
    s->cv.SignalAll();
  });
  // Unless the context ends first, this waits for the task's end and not just for a result, so
  // after Finish it also covers the last disk write.
  base::MutexLock l(s_->mu);
  while (!s_->done && !ctx.Done()) s_->cv.Wait(s_->mu);
}

StartupMeasurement Attempt::Current() {
  if (!s_) return {};
  base::MutexLock l(s_->mu);
  return s_->current;
}

// --- collecting -------------------------------------------------------------------

std::vector<StartupMeasurement> CollectStartup(const std::string& profile_dir, std::string_view product,
                                               runtime::Clock&) {
  // Takes no lock and so works beside live tasks: a running attempt of this epoch gives up its
  // slow record at most. An attempt that was slow and then succeeded can yield two entries.
  std::vector<StartupMeasurement> out;
  if (profile_dir.empty() || Phases(product).empty()) return out;
  auto root = ConfinedRoot::Open(profile_dir);
  if (!root) return out;
  const std::string dir = ProductDir(product);
  auto epoch = ReadToken(*root, dir + "/epoch");
  if (!epoch) return out;
  auto take_slow = [&](const std::string& a) {
    auto s = ReadStartup(*root, a + "/slow");
    if (s && ValidStartup(product, *s) && s->result == "slow" && root->Remove(a + "/slow")) out.push_back(*s);
  };
  for (const auto& a : ListAttempts(*root, dir)) {
    if (OlderThanADay(*root, a)) {
      RemoveAttempt(*root, a);
      continue;
    }
    if (!Admitted(*root, a, *epoch)) continue;
    take_slow(a);
    auto st = ReadStartup(*root, a + "/state");
    if (!st || !ValidStartup(product, *st) || st->result == "running" || st->result == "slow") continue;
    // Asked again because the task writes slow before its final state: a slow file that appeared
    // after the first look would otherwise be deleted uncounted by RemoveAttempt.
    take_slow(a);
    if (!root->Remove(a + "/state")) continue;
    out.push_back(*st);  // counted only once its file is gone
    RemoveAttempt(*root, a);
  }
  return out;
}

}  // namespace kivo::startuptrace

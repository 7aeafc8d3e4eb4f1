/*
 * Measures one desktop start at a time and hands it to the start-up journal. In the helper,
 * StartupTracker::Begin makes a record with a fresh token; the main window's StartupClient sends
 * its stages and result under that token, and Update applies them until End closes the record.
 * Watch ends it as interrupted when the window dies first, and the tracker's mutex settles which
 * ender wins. JournalAttempt ties an attempt to the journal's own task, while
 * RecordTrayLaunchFailure works without the tracker. A refused start is a null attempt, record or
 * client, not an error.
 */
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/localconfig/parse.h"
#include "internal/startuptrace/journal.h"
#include "internal/base/thread_name.h"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;

// The version under which both the tracker's attempts and failed tray launches are recorded.
constexpr const char* kVersion = "2.4.0";

}  // namespace

namespace {

// The journal's attempt behind the helper's interface. A watcher fires
// Done() once the journal task has written its last state; dropping the
// attempt stops the watcher before the journal is closed.
class JournalAttempt final : public StartupAttempt {
 public:
  // The thread is started last, in the body, when the members it uses through `this` are already
  // built.
  explicit JournalAttempt(std::shared_ptr<startuptrace::Attempt> a) : a_(std::move(a)) {
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    cancel_ = std::move(cancel);
    watcher_ = std::thread([this, ctx = std::move(ctx)] {
      base::NameThread("startup-watch");
      a_->Wait(ctx);
      // Wait also returns when the destructor cancels; only a finished journal task may fire the
      // signal.
      if (!ctx.Done()) done_.Fire();
    });
  }
  // An ended attempt is kept until its journal task has written how it
  // ended (bounded): the task leaves a closing attempt as it last wrote
  // it, and the next launch would count a finished start as interrupted.
  ~JournalAttempt() override {
    // Only for an attempt that was ended: one dropped while still running would never fire and
    // would cost the full two seconds.
    if (ended_.load()) (void)done_.WaitFor(kJournalWriteLimit);
    cancel_();
    // The watcher uses `a_` and `done_`, so it must be gone before the members are.
    watcher_.join();
  }
  JournalAttempt(const JournalAttempt&) = delete;
  JournalAttempt& operator=(const JournalAttempt&) = delete;

  void Phase(const std::string& stage) override { a_->Phase(stage); }
  void Kind(const std::string& kind) override { a_->Kind(kind); }
  void Service(const std::string& kind) override { a_->Service(kind); }
  // Like Interrupt and Discard, marks the attempt as ended, which makes the destructor wait for
  // the journal's last write.
  void Finish(const std::optional<Error>& err) override {
    a_->Finish(err);
    ended_.store(true);
  }
  void Interrupt() override {
    a_->Interrupt();
    ended_.store(true);
  }
  void Discard() override {
    a_->Discard();
    ended_.store(true);
  }
  runtime::Signal& Done() override { return done_; }

 private:
  static constexpr auto kJournalWriteLimit = std::chrono::seconds(2);
  std::shared_ptr<startuptrace::Attempt> a_;
  std::atomic<bool> ended_{false};
  runtime::Signal done_;
  std::function<void()> cancel_;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<StartupAttempt> BeginStartupJournal(const std::string& profile, const std::string& platform,
                                                    const std::string& version, std::chrono::nanoseconds elapsed,
                                                    PermissionCheck allowed) {
  // `allowed` must be set but is not called here; it goes to the journal as its admission check. A
  // platform without phases is one the journal does not know. An elapsed time of zero passes here,
  // though StartupTracker::Begin refuses it.
  if (profile.empty() || !allowed || startuptrace::Phases(platform).empty() || elapsed.count() < 0 ||
      elapsed >= startuptrace::kAttemptLife) {
    return nullptr;
  }
  startuptrace::BeginOptions opts;
  opts.profile_dir = profile;
  opts.product = platform;
  opts.version = version;
  opts.elapsed = elapsed;
  opts.admit = std::move(allowed);
  return std::make_unique<JournalAttempt>(startuptrace::BeginStartup(std::move(opts)));
}

void RecordTrayLaunchFailure(const std::string& profile, const StartupSetup& setup, std::chrono::nanoseconds elapsed,
                             const Error& err, const BeginStartupFn& begin) {
  // `begin` must be callable. The permission check is handed over with the attempt, so the
  // launcher does not ask it first.
  auto attempt = begin(profile, "desktop", kVersion, elapsed, DesktopStartupPermission(profile));
  if (!attempt) return;
  attempt->Phase("tray");
  attempt->Kind(DesktopStartupKind(setup.migration_pending, setup.setup_required, setup.source));
  attempt->Finish(err);
  (void)attempt->Done().WaitFor(std::chrono::milliseconds(100));
}

// The closure owns its copy of the path and can be called after the caller's string is gone.
// Reading the file on each call lets a changed setting count from the next check on.
PermissionCheck DesktopStartupPermission(const std::string& profile) {
  return [path = profile + "/config.toml"] {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return false;
    auto cfg = localconfig::Parse(text.str());
    return cfg && cfg->telemetry.enabled && cfg->telemetry.metrics.enabled;
  };
}

std::string DesktopStartupKind(bool migration_pending, bool setup_required, const std::string& source) {
  // A source counts only while setup is still required: required with a source gives "migration",
  // required without one "setup", and a source left over after setup "normal".
  if (migration_pending || (setup_required && !source.empty())) return "migration";
  if (setup_required) return "setup";
  return "normal";
}

std::string NewStartupToken() {
  // 16 bytes are 128 bits; at 5 bits a character that is 25.6, hence 26 characters.
  std::vector<uint8_t> bits = cryptoutil::RandomBytes(16);
  return encoding::Base32LowerEncode(bits);
}

// Zero stands for "do not measure", since Begin refuses less than 1 ns. A fraction such as 1.5 is
// not an integer and also gives zero.
std::chrono::nanoseconds StartupElapsed(const nlohmann::json& payload) {
  if (!payload.is_object()) return 0ns;
  auto it = payload.find("elapsed_ns");
  if (it == payload.end() || !it->is_number_integer()) return 0ns;
  return std::chrono::nanoseconds(it->get<int64_t>());
}

nlohmann::json StartupRequest(std::chrono::nanoseconds elapsed) { return {{"elapsed_ns", elapsed.count()}}; }

void DesktopStartup::ServiceReady(bool reused) {
  bool expected = false;
  // The exchange lets one caller through, so the first kind reported stays even if a later call
  // names the other.
  if (!service_seen.compare_exchange_strong(expected, true)) return;
  if (attempt) attempt->Service(reused ? "reused" : "cold");
}

StartupTracker::StartupTracker(std::string profile, BeginStartupFn begin)
    : profile_(std::move(profile)), begin_(std::move(begin)) {}

std::shared_ptr<DesktopStartup> StartupTracker::Begin(std::chrono::nanoseconds elapsed, bool telemetry_on) {
  // Both ends of the range are accepted: 1 ns and 60 s.
  if (elapsed < 1ns || elapsed > 60s || !telemetry_on || !begin_) return nullptr;
  // Held across `begin_`, so two callers at once cannot both start an attempt.
  base::MutexLock l(mu_);
  if (current_) return nullptr;
  auto attempt = begin_(profile_, "desktop", kVersion, elapsed, DesktopStartupPermission(profile_));
  if (!attempt) return nullptr;
  attempt->Phase("tray");
  auto rec = std::make_shared<DesktopStartup>();
  rec->token = NewStartupToken();
  rec->attempt = std::move(attempt);
  current_ = rec;
  return rec;
}

std::shared_ptr<DesktopStartup> StartupTracker::Current(const std::string& token) {
  base::MutexLock l(mu_);
  // An empty token matches nothing, so an update without one is ignored.
  if (current_ && !token.empty() && current_->token == token) return current_;
  return nullptr;
}

// `action` runs with `mu_` held and should stay off the tracker's own methods. The caller's
// pointer keeps the record alive past the reset, so the attempt's destructor, which may wait for
// the journal, does not run under the lock.
void StartupTracker::End(const std::shared_ptr<DesktopStartup>& rec,
                         const std::function<void(StartupAttempt&)>& action) {
  base::MutexLock l(mu_);
  if (!rec || rec != current_) return;
  action(*rec->attempt);
  // Wakes Watch, which then sees that the attempt is over.
  rec->done.Fire();
  current_.reset();
}

void StartupTracker::Update(const nlohmann::json& payload) {
  if (!payload.is_object()) return;
  // A missing key reads as empty text, which matches none of the values below; a value that is not
  // text gives none and rejects the whole payload.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = payload.find(key);
    if (it == payload.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto token = text("token"), stage = text("stage"), result = text("result"), kind = text("kind");
  if (!token || !stage || !result || !kind) return;
  auto rec = Current(*token);
  if (!rec) return;
  {
    base::MutexLock l(mu_);
    // Current released the lock before returning, so another ender may have closed the record
    // since.
    if (rec != current_) return;
    if (*kind == "setup" || *kind == "migration") rec->attempt->Kind(*kind);
    if (*stage == "history") rec->attempt->Phase("history");
  }
  // Outside the block above because End takes the same lock; it checks again that the record is
  // current.
  if (*result == "ready") {
    End(rec, [](StartupAttempt& a) { a.Finish(std::nullopt); });
  } else if (*result == "failed") {
    End(rec, [](StartupAttempt& a) { a.Finish(Error::New(std::string(kStartupFailed))); });
  } else if (*result == "timeout") {
    End(rec, [](StartupAttempt& a) { a.Finish(Error::Of(runtime::kDeadlineExceeded)); });
  }
}

void StartupTracker::Watch(const runtime::Context& ctx, const std::shared_ptr<DesktopStartup>& rec,
                           const std::function<bool()>& exited) {
  // No looking now and then: the attempt's end or the context's (which the
  // window's exit ends) is what the wait waits for.
  for (;;) {
    // Asked before the context: the window's exit ends the context too, and the other order would
    // return without marking the attempt as interrupted.
    if (exited()) {
      End(rec, [](StartupAttempt& a) { a.Interrupt(); });
      return;
    }
    if (ctx.Done() || rec->done.Fired()) return;
    (void)rec->done.Wait(ctx);
  }
}

namespace {

// How many reports may wait for the helper, and how long one may take.
constexpr size_t kStartupQueue = 3;
// Limits each delivery, so a helper that does not answer holds up later reports for a second at
// most.
constexpr auto kStartupReportLimit = 1s;

}  // namespace

std::unique_ptr<StartupClient> StartupClient::Start(const runtime::Context& ctx, std::string token,
                                                    const std::string& kind, SendFn send) {
  if (token.empty() || !send) return nullptr;
  std::unique_ptr<StartupClient> c(new StartupClient(ctx, std::move(token), std::move(send)));
  // Queued before the task exists, so the kind goes out ahead of any stage or result.
  if (kind != "normal") c->Queue("kind", kind);
  // The plain pointer is enough because the destructor joins the task before the client goes.
  c->task_ = std::thread([p = c.get()] {
    base::NameThread("startup-report");
    p->Run();
  });
  return c;
}

StartupClient::StartupClient(const runtime::Context& ctx, std::string token, SendFn send)
    : token_(std::move(token)), send_(std::move(send)), ctx_(runtime::Context::WithCancel(ctx)) {
  // The task sleeps on the condition variable, which knows nothing of the context; this passes the
  // context's end on to it.
  on_end_ = ctx_.first.OnDone([this] {
    base::MutexLock l(mu_);
    ended_ = true;
    cv_.SignalAll();
  });
}

StartupClient::~StartupClient() {
  // Ends the wait through the callback above, and a delivery under way through its derived
  // context, so that the join can finish.
  ctx_.second();
  if (task_.joinable()) task_.join();
}

void StartupClient::Queue(const char* key, const std::string& value) {
  base::MutexLock l(mu_);
  // A report being sent has already left the queue. A kind, the "history" stage and a result fit
  // exactly, even if none has gone out yet.
  if (queue_.size() >= kStartupQueue) return;
  queue_.push_back(nlohmann::json{{"token", token_}, {key, value}});
  cv_.SignalAll();
}

void StartupClient::Failed(const Error& err) {
  if (err.Is(runtime::kCanceled)) return;
  // Only the word travels, not the error's text; Update turns it back into an error on the
  // helper's side.
  Result(err.Is(runtime::kDeadlineExceeded) ? "timeout" : "failed");
}

void StartupClient::Run() {
  for (;;) {
    nlohmann::json report;
    {
      base::MutexLock l(mu_);
      while (queue_.empty() && !ended_) cv_.Wait(mu_);
      // Looked at before the queue, so reports still waiting when the context ends are dropped.
      if (ended_) return;
      report = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    auto [c, cancel] = runtime::Context::WithTimeout(ctx_.first, kStartupReportLimit);
    // Sent without the lock, so Queue never waits for the helper.
    send_(c, report);
    cancel();
    // A result is the last word on a start; whatever is queued after it stays unsent.
    if (report.contains("result")) return;
  }
}

std::string TakeStartupToken() {
  std::string token;
  // Copied before the variable is removed, since the pointer leads into the environment itself.
  if (const char* t = std::getenv("KIVO_DESKTOP_STARTUP_TOKEN")) token = t;
  ::unsetenv("KIVO_DESKTOP_STARTUP_TOKEN");
  return token;
}

}  // namespace kivo::desktop

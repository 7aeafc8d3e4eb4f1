/*
 * Watches the running service from a thread of its own and leaves evidence when it stops
 * answering. At each interval the thread probes the status route over the local socket; enough
 * failures in a row, outside the cooldown, lead to a second probe, a capture of the thread stacks,
 * a snapshot file under the profile's logs directory, a log event and a line on stderr. Paths in
 * the stacks are masked before they are written, and older snapshots are pruned after a successful
 * write. Clock, capture and probes come in through seams, so they can be replaced.
 */
#include "app/service/cmd/kivod/hang_watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "app/service/cmd/kivod/daemon_log.h"
#include "app/service/cmd/kivod/thread_stacks.h"
#include "internal/base/thread_name.h"
#include "internal/localapi/client.h"
#include "internal/localpaths/localpaths.h"
#include "internal/releaseinfo/releaseinfo.h"
#include "internal/runtime/signal.h"

namespace kivo::kivod {
namespace {

constexpr std::string_view kTaskKey = "tasks";

std::string RFC3339NanoUTC(runtime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  // The nine digits keep leading zeros, and trailing ones are then dropped: 500,000,000 ns becomes
  // ".5", 5,000,000 ns becomes ".005", and a whole second has no fraction at all.
  std::string frac = fmt::format("{:09}", ns % 1'000'000'000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return frac.empty() ? fmt::format("{}Z", buf) : fmt::format("{}.{}Z", buf, frac);
}

void ReplaceAll(std::string& s, const std::string& from, std::string_view to) {
  // An empty pattern matches at every position, so without this return the loop would insert text
  // without end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement is never scanned again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Brings a path to one spelling without touching the disk, so that it can match the text of a
// dump: "/home/u//x/" becomes "/home/u/x". The root keeps its slash.
std::string Clean(const std::string& p) {
  std::string c = std::filesystem::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// A probe that throws has failed: nothing a probe meets (no descriptor
// left for its connection, no memory) may end the watchdog's thread, which
// would end the service it watches.
std::string RunProbe(const Probe& probe, const runtime::Context& ctx) noexcept {
  try {
    return probe(ctx);
  } catch (...) {
    return "error";
  }
}

}  // namespace

std::string SanitizeHangStack(const std::string& profile_dir, const std::string& home, std::string dump) {
  // The profile goes first because it may lie under the home directory. With the home replaced
  // first, the longer profile path would no longer be found.
  if (!profile_dir.empty()) ReplaceAll(dump, Clean(profile_dir), "<profile>");
  if (!home.empty()) ReplaceAll(dump, Clean(home), "<home>");
  return dump;
}

int CaptureTasks(std::string& dump, size_t limit) { return CaptureThreadStacks(dump, limit); }

void PruneHangSnapshots(const std::string& logs_dir, int keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logs_dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("hang-") && n.ends_with(".txt")) names.push_back(n);
  }
  if (static_cast<int>(names.size()) <= keep) return;
  // The names differ only in their nanosecond count, which has the same number of digits for
  // present-day times, so text order is also age order, oldest first.
  std::sort(names.begin(), names.end());
  // Adding `keep` to the index avoids an unsigned subtraction. With 7 names and a keep of 5,
  // indexes 0 and 1 are removed.
  for (size_t i = 0; i + static_cast<size_t>(keep) < names.size(); i++)
    std::filesystem::remove(logs_dir + "/" + names[i], ec);
}

Status WriteHangSnapshot(const std::string& profile_dir, runtime::TimePoint t, std::string_view service_probe,
                         std::string_view status_probe, int tasks, const std::string& dump) {
  std::string logs = profile_dir + "/logs";
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::New("cannot create logs directory"));
  const auto& rel = releaseinfo::Current();
  std::string text = fmt::format("time={}\n", RFC3339NanoUTC(t));
  text += fmt::format("service=kivod version={} build={} os=linux arch=amd64\n", kVersion, rel.build_number);
  text += fmt::format("{}={}\n", kTaskKey, tasks);
  text += fmt::format("service_probe={}\nstatus_probe={}\n---\n", service_probe, status_probe);
  // The header is written whole and only the dump is cut to the room left. The check keeps the
  // unsigned subtraction from wrapping around.
  if (text.size() < kHangSnapshotLimit) text.append(dump, 0, std::min(dump.size(), kHangSnapshotLimit - text.size()));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::string name = fmt::format("{}/hang-{}.txt", logs, ns);
  // The text goes to a temporary name and is renamed when complete, so a .txt file is never half
  // written, and pruning, which looks for .txt, does not count the temporary one.
  std::string tmp = name + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::New("cannot write hang snapshot"));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close stands on the left so that it runs even after a failed or short write; the other
  // order would leak the descriptor.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), name.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(Error::New("cannot write hang snapshot"));
  }
  PruneHangSnapshots(logs, kHangSnapshotsKept);
  return Ok();
}

HangWatchdog::HangWatchdog(runtime::Context ctx, std::string profile_dir, host::Diagnostics* logger,
                           WatchdogSeams seams)
    : ctx_(runtime::Context::Background()), profile_dir_(std::move(profile_dir)), logger_(logger), seams_(std::move(seams)) {
  auto [c, cancel] = runtime::Context::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  if (!seams_.clock) seams_.clock = &runtime::SystemClock();
  if (!seams_.capture) seams_.capture = CaptureTasks;
  // The thread starts last, since Run reads the context and the seams filled in above.
  thread_ = std::thread([this] { base::NameThread("hang-watchdog"); Run(); });
}

HangWatchdog::~HangWatchdog() {
  // Cancelling wakes the wait in Run and reaches a running probe through its context. The join
  // then makes sure the thread no longer uses the members or the borrowed logger.
  cancel_();
  thread_.join();
}

void HangWatchdog::Run() {
  runtime::Clock& clock = *seams_.clock;
  int failures = 0;
  std::optional<runtime::TimePoint> last;
  std::string home;
  if (auto h = localpaths::HomeDir()) home = *h;
  while (true) {
    // Each round has its own signal, shared with the timer's callback, so a callback that runs
    // late still finds it alive.
    auto tick = std::make_shared<runtime::Signal>();
    auto timer = clock.AfterFunc(kWatchdogInterval, [tick] { tick->Fire(); });
    if (!tick->Wait(ctx_)) {
      timer->Stop();
      return;
    }
    std::string status = RunProbe(seams_.status_probe, ctx_);
    // A probe cut short by shutdown also reports a failure, so this check must come before the
    // result is counted.
    if (ctx_.Done()) return;
    if (logger_) logger_->Log("DEBUG", "service.hang_probe", {{"status_probe", status}});
    if (status == "ok") {
      failures = 0;
      continue;
    }
    // Only an "ok" resets the count. During a long hang it stays at or above the threshold, and
    // the cooldown alone spaces the reports.
    if (++failures < kWatchdogThreshold) continue;
    runtime::TimePoint now = clock.Now();
    if (last && now - *last < kWatchdogCooldown) continue;
    std::string service = RunProbe(seams_.service_probe, ctx_);
    if (ctx_.Done()) return;
    std::string dump;
    int tasks = 1;
    // A capture or a write that fails (throws) leaves the snapshot out; the
    // event and the line below still go.
    try {
      size_t limit = kStackBufferStart;
      tasks = seams_.capture(dump, limit);
      // A dump that fills its limit may have been cut off, so the capture is repeated with twice
      // the room until it fits or the snapshot limit is reached.
      while (dump.size() >= limit && limit < kHangSnapshotLimit) {
        limit = std::min(limit * 2, kHangSnapshotLimit);
        tasks = seams_.capture(dump, limit);
      }
      (void)WriteHangSnapshot(profile_dir_, now, service, status, tasks, SanitizeHangStack(profile_dir_, home, dump));
    } catch (...) {
    }
    // A failed first capture leaves the initial 1, and a count below 1 is raised to it.
    tasks = std::max(tasks, 1);
    std::string count = std::to_string(tasks);
    if (logger_) {
      logger_->Log("WARN", "service.hang_detected",
                   {{"service_probe", service}, {"status_probe", status}, {"task_count", count}});
      // A hung service is often killed next: the event must be on disk, not
      // in the writer's queue. A disk that hangs too costs one probe limit.
      auto [flush_ctx, cancel] = runtime::Context::WithTimeout(ctx_, kWatchdogProbeLimit);
      (void)logger_->FlushLocal(flush_ctx);
      cancel();
    }
    LogDaemonStderr("hang watchdog captured snapshot: service_probe={} status_probe={} {}={}", service, status,
                    kTaskKey, count);
    // Set even when no snapshot could be written, so a full disk does not bring a new report at
    // every interval.
    last = now;
  }
}

std::unique_ptr<HangWatchdog> StartHangWatchdog(const runtime::Context& ctx, const std::string& profile_dir,
                                                const std::string& socket_path, host::Diagnostics* logger) {
  // Both probes share this client, and their closures keep it alive for as long as the watchdog
  // holds its seams.
  auto client = std::make_shared<api::Client>(socket_path);
  auto probe = [client](std::string path) {
    return [client, path](const runtime::Context& ctx) -> std::string {
      auto [c, cancel] = runtime::Context::WithTimeout(ctx, kWatchdogProbeLimit);
      auto r = client->DoWithStatus(c, "GET", path, std::nullopt, true, 200);
      // Must be read before cancel(), which would itself put an error on the context. The outer
      // context is checked too, so a shutdown is not taken for a timeout.
      bool timed_out = c.Err().has_value() && !ctx.Done();
      cancel();
      if (r) {
        // Parsing without exceptions turns a malformed body into a value that is no object, so a
        // reply with status 200 still counts as failed unless it holds a JSON object.
        auto j = nlohmann::json::parse(*r, nullptr, false);
        if (j.is_object()) return "ok";
      }
      return timed_out ? "timeout" : "error";
    };
  };
  WatchdogSeams seams;
  seams.status_probe = probe("/v1/status");
  seams.service_probe = probe("/v1/service");
  return std::make_unique<HangWatchdog>(ctx, profile_dir, logger, std::move(seams));
}

}  // namespace kivo::kivod

/*
 * Keeps crash reports in a profile's logs directory until they can be handed on.
 * InstallCrashOutput opens a text file and hooks fatal signals and std::terminate, so that a dying
 * process writes its message and stack there; WritePendingException stores an already built report
 * as JSON. A later ScanPendingCrashes reads both kinds, turns text into a report with
 * ParseManagedCrashReport, deletes each file it has read and passes the result to a callback. File
 * names carry the role, pid and creation time, which the scan uses to leave a live process's
 * output alone. The text printed by the handlers and the parser's rules must change together.
 */
#include "internal/observability/crash_files.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/observability/vocabulary.h"

namespace kivo::observability {
namespace {

// The position of a signal here is also its index in CrashState::old, so installing, rolling back
// and restoring must walk this array the same way.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// An unknown role becomes "kivod", so role text from a caller, a report or a file name cannot put
// arbitrary characters into a path.
std::string RoleWord(std::string_view role) { return KnownProcessRole(role) ? std::string(role) : "kivod"; }

int64_t NowNs(runtime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The prefix must come first in the name, so the dot-prefixed temporary files of
// WritePendingException do not match and are neither counted, scanned nor cleared.
bool IsCrashFile(std::string_view name) {
  return name.starts_with("crash-") && (name.ends_with(".txt") || name.ends_with(".json"));
}

std::string LogsDir(const std::string& profile_dir) { return profile_dir + "/logs"; }

Status MakeLogsDir(const std::string& profile_dir) {
  std::string path;
  const std::string full = LogsDir(profile_dir);
  // Creates one level per pass: "/a/b/logs" gives mkdir of "/a", "/a/b" and then the whole path,
  // when find returns npos and ends the loop. A level that already exists is accepted.
  for (size_t at = 1; at != std::string::npos;) {
    at = full.find('/', at + 1);
    path = full.substr(0, at);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(fsutil::ErrnoError("mkdir " + path, errno));
  }
  return Ok();
}

// A directory that cannot be opened gives an empty list, so callers see it as having no crash
// files. Sorting replaces readdir's unspecified order with order by name, which is not order by
// time across roles.
std::vector<std::string> CrashNames(const std::string& logs) {
  std::vector<std::string> out;
  DIR* d = ::opendir(logs.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (IsCrashFile(e->d_name)) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The name without ".txt", then without ".json".
std::string_view Stem(std::string_view name) {
  if (name.ends_with(".txt")) name.remove_suffix(4);
  if (name.ends_with(".json")) name.remove_suffix(5);
  return name;
}

// The parts are views into the argument, whose characters must outlive them. Empty parts are kept,
// and an empty string gives one empty part.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t dash = s.find('-', at);
    parts.push_back(s.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  return parts;
}

// Takes the nanoseconds from the last part of the name: "crash-gui-412-1700000000000000000.txt"
// was created at 1700000000 seconds. With fewer than four parts, or no leading digits in the last,
// the result is the epoch, which CrashOwnerRunning treats as older than a running process.
runtime::TimePoint CreatedAt(std::string_view name) {
  auto parts = Split(Stem(name));
  int64_t ns = 0;
  if (parts.size() >= 4) {
    auto p = parts.back();
    std::from_chars(p.data(), p.data() + p.size(), ns);
  }
  return runtime::TimePoint(std::chrono::duration_cast<runtime::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// --- the crash handler --------------------------------------------------------

// Everything the handler reads is set before it is installed.
struct CrashState {
  // -1 means there is no crash file; the handlers then write to stderr alone.
  std::atomic<int> fd{-1};
  char exe[256] = "kivod";
  struct sigaction old[kFatalSignals.size()] = {};
  // Kept for the uninstall function, which removes the file if nothing was written to it.
  std::string path;
  // The kernel holds a pointer into this buffer after sigaltstack, so it must not be freed or
  // resized while handlers can run on it.
  std::vector<char> altstack;
};
CrashState g_crash;
base::Mutex g_install_mu;
bool g_installed GUARDED_BY(g_install_mu) = false;

// Signal-safe formatting into a fixed buffer.
struct Out {
  char buf[8192];
  size_t n = 0;
  // Text past the end of the buffer is dropped without notice, and no terminating zero is added; n
  // is the length.
  void Put(const char* s) {
    while (*s != '\0' && n < sizeof buf) buf[n++] = *s++;
  }
  void Hex(uintptr_t v) {
    char tmp[2 + 2 * sizeof v];
    // Digits come out lowest first and are copied back in reverse: 0x1a3 is stored as 3, a, 1. The
    // do loop gives zero one digit, "0x0".
    size_t k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    Put("0x");
    while (k > 0 && n < sizeof buf) buf[n++] = tmp[--k];
  }
};

// Uses nothing but write(), so the signal handler can call it. Interrupted calls are retried and
// short writes continued; any other error ends it quietly, as a dying process has nobody to tell.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

Out g_out;  // not on the (possibly exhausted) stack; one fault writes it

// Runs in signal context, so it formats into the static buffer without allocating or locking. It
// prints a first line that ParseManagedCrashReport recognises, a thread header, then two lines per
// frame: an address such as "0x55d0()" and an indented "kivod:0".
void OnFatalSignal(int sig, siginfo_t*, void*) {
  const int saved = errno;
  Out& out = g_out;
  out.n = 0;
  switch (sig) {
    case SIGSEGV: out.Put("SIGSEGV: segmentation violation\n"); break;
    case SIGBUS: out.Put("SIGBUS: bus error\n"); break;
    case SIGABRT: out.Put("SIGABRT: abort\n"); break;
    case SIGFPE: out.Put("fatal error: unexpected signal during runtime execution\n[signal SIGFPE]\n"); break;
    default: out.Put("fatal error: unexpected signal during runtime execution\n[signal SIGILL]\n"); break;
  }
  out.Put("\nthread 1 [running]:\n");
  void* pcs[40];
  const int n = ::backtrace(pcs, 40);
  for (int i = 1; i < n; i++) {  // the first is this handler
    out.Hex(reinterpret_cast<uintptr_t>(pcs[i]));
    out.Put("()\n\t");
    out.Put(g_crash.exe);
    out.Put(":0\n");
  }
  // Acquire pairs with the release store in InstallCrashOutput, so a handler that sees the
  // descriptor also sees the name and path written before it.
  const int fd = g_crash.fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    WriteAll(fd, out.buf, out.n);
    ::fsync(fd);
  }
  WriteAll(STDERR_FILENO, out.buf, out.n);
  // The signal then does what it would have done without us.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  // The signal is blocked while its own handler runs, so the raised one stays pending and takes
  // effect once this function returns.
  errno = saved;
}

// An exception nobody caught: its message as a fault's, then the stack,
// then abort() (whose signal adds its own lines).
void OnTerminate() {
  Out& out = g_out;
  out.n = 0;
  out.Put("panic: ");
  // Rethrowing is how the type of the current exception is found out; the text is copied inside
  // the catch block, while the exception is certainly alive.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      out.Put(x.what());
    } catch (...) {
      out.Put("a value that is not a std::exception");
    }
  } else {
    out.Put("terminate called without an exception");
  }
  out.Put("\n\nthread 1 [running]:\n");
  void* pcs[40];
  const int n = ::backtrace(pcs, 40);
  for (int i = 1; i < n; i++) {
    out.Hex(reinterpret_cast<uintptr_t>(pcs[i]));
    out.Put("()\n\t");
    out.Put(g_crash.exe);
    out.Put(":0\n");
  }
  // This blank line ends the frame list for the parser. The abort below enters OnFatalSignal,
  // which appends a second report to the same file, and its lines must not be read as frames of
  // this one.
  out.Put("\n");
  const int fd = g_crash.fd.load(std::memory_order_acquire);
  if (fd >= 0) WriteAll(fd, out.buf, out.n);
  WriteAll(STDERR_FILENO, out.buf, out.n);
  std::abort();
}

// The handler that was in force before installation; the uninstall function puts it back.
std::terminate_handler g_previous_terminate = nullptr;

}  // namespace

// --- names -------------------------------------------------------------------

int64_t CrashFilePID(std::string_view name) {
  auto parts = Split(Stem(name));
  if (parts.size() < 4) return 0;
  auto p = parts[parts.size() - 2];
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid);
  return ec == std::errc() && end == p.data() + p.size() ? pid : 0;
}

// Drops the prefix and the last two parts, pid and time, then joins what remains:
// "crash-gui-412-17.txt" leaves "gui-412-17" and so "gui". The longer prefix is tested first,
// otherwise "pending" would become part of the role.
std::string CrashFileRole(std::string_view name) {
  if (name.starts_with("crash-pending-")) {
    name.remove_prefix(14);
  } else if (name.starts_with("crash-")) {
    name.remove_prefix(6);
  }
  auto parts = Split(Stem(name));
  if (parts.size() < 3) return "kivod";
  std::string role;
  for (size_t i = 0; i + 2 < parts.size(); i++) {
    if (i > 0) role += '-';
    role += parts[i];
  }
  return RoleWord(role);
}

// The role decides first; the default counts only for roles not tied to a product, and a default
// outside the three known words becomes "cli".
std::string ProductOfRole(std::string_view role, std::string_view default_product) {
  if (OneOf(role, {"gui", "tray", "update", "quick_panel"})) return "desktop";
  if (OneOf(role, {"mobile", "mobile_js", "ios_metrickit"})) return "mobile";
  return OneOf(default_product, {"cli", "desktop", "mobile"}) ? std::string(default_product) : "cli";
}

size_t CountCrashFiles(const std::string& logs_dir) { return CrashNames(logs_dir).size(); }

// --- installing ----------------------------------------------------------------

Result<std::function<void()>> InstallCrashOutput(const std::string& profile_dir, std::string_view role) {
  if (profile_dir.empty()) return Fail(Error::New("empty profile directory"));
  if (auto st = MakeLogsDir(profile_dir); !st) return Fail(st.error());
  const std::string logs = LogsDir(profile_dir);
  // A full directory is not an error: the caller gets a function that does nothing, no handler is
  // installed, and g_installed stays false.
  if (CountCrashFiles(logs) >= kMaxCrashFiles) return std::function<void()>([] {});
  base::MutexLock l(g_install_mu);
  if (g_installed) return Fail(Error::New("crash output already installed"));
  const std::string path = logs + "/crash-" + RoleWord(role) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(NowNs(runtime::SystemClock().Now())) + ".txt";
  // O_EXCL makes an existing name an error instead of sharing a file with another report, and
  // O_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::ErrnoError("create " + path, errno));
  // Made ready now, so the handler only reads: the executable's name and
  // the unwinder (its first use may load code and allocate).
  char exe[sizeof g_crash.exe] = {};
  // One byte is held back because readlink adds no terminating zero. If the link cannot be read,
  // the earlier name stays in place.
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) {
    std::string_view e(exe, static_cast<size_t>(len));
    // With no slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole string.
    e = e.substr(e.rfind('/') + 1);
    std::memset(g_crash.exe, 0, sizeof g_crash.exe);
    std::memcpy(g_crash.exe, e.data(), std::min(e.size(), sizeof g_crash.exe - 1));
  }
  void* warm[2];
  (void)::backtrace(warm, 2);
  // A stack overflow leaves no stack for the handler: it runs on its own.
  g_crash.altstack.assign(64 * 1024, 0);
  stack_t ss{};
  ss.ss_sp = g_crash.altstack.data();
  ss.ss_size = g_crash.altstack.size();
  (void)::sigaltstack(&ss, nullptr);
  g_crash.path = path;
  // Published before the first sigaction, so a fault right after a handler is in place already
  // finds the file.
  g_crash.fd.store(fd, std::memory_order_release);
  struct sigaction sa{};
  sa.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK selects the stack registered above. SA_RESETHAND restores the default action on
  // entry, so the same signal cannot start the handler again.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kFatalSignals.size(); i++) {
    if (::sigaction(kFatalSignals[i], &sa, &g_crash.old[i]) != 0) {
      // Saved first, because the cleanup calls can change errno. If the third signal fails, i is 2
      // and the handlers of signals 0 and 1 are put back.
      const int err = errno;
      for (size_t k = 0; k < i; k++) ::sigaction(kFatalSignals[k], &g_crash.old[k], nullptr);
      g_crash.fd.store(-1);
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(fsutil::ErrnoError("install the crash handler", err));
    }
  }
  g_previous_terminate = std::set_terminate(OnTerminate);
  g_installed = true;
  return std::function<void()>([] {
    base::MutexLock l(g_install_mu);
    // A second call in a row finds the flag cleared and does nothing.
    if (!g_installed) return;
    g_installed = false;
    std::set_terminate(g_previous_terminate);
    // The old handlers return before the descriptor is closed, so a later fault does not write to
    // a number that may by then belong to another file.
    for (size_t i = 0; i < kFatalSignals.size(); i++) ::sigaction(kFatalSignals[i], &g_crash.old[i], nullptr);
    const int fd = g_crash.fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    struct stat st{};
    // Size zero means no handler wrote anything, so the file is no evidence of a crash. A file
    // with content stays for a later scan.
    if (::lstat(g_crash.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(g_crash.path.c_str());
    }
  });
}

// --- pending reports ---------------------------------------------------------------

Status WritePendingException(const std::string& profile_dir, ExceptionReport report, runtime::Clock& clock) {
  if (profile_dir.empty()) return Fail(Error::New("empty profile directory"));
  report = SanitizeExceptionReport(std::move(report));
  // A report that brings its own time keeps it; the time in the file name is the time of writing.
  if (!report.timestamp) report.timestamp = clock.Now();
  std::string body;
  try {
    body = ToJson(report).dump();
  } catch (const std::exception&) {
    return Fail(Error::New("oversize exception report"));
  }
  // Checked before the disk is touched, so a refused report leaves neither file nor directory
  // behind.
  if (body.size() > kMaxReportBytes) return Fail(Error::New("oversize exception report"));
  if (auto st = MakeLogsDir(profile_dir); !st) return Fail(st.error());
  const std::string logs = LogsDir(profile_dir);
  // At the limit the report is dropped and the call still succeeds; callers cannot tell this from
  // a stored report.
  if (CountCrashFiles(logs) >= kMaxCrashFiles) return Ok();
  const std::string name = "crash-pending-" + RoleWord(report.process_role) + "-" + std::to_string(::getpid()) +
                           "-" + std::to_string(NowNs(clock.Now())) + ".json";
  const std::string tmp = logs + "/." + name;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::ErrnoError("create " + tmp, errno));
  size_t at = 0;
  int err = 0;
  while (at < body.size()) {
    ssize_t w = ::write(fd, body.data() + at, body.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = errno != 0 ? errno : EIO;
      break;
    }
    at += static_cast<size_t>(w);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // A failed close can be the first sign of a lost write, so it counts as an error, but it does
  // not replace an earlier one.
  if (::close(fd) != 0 && err == 0) err = errno;
  // Reached with no error so far, the rename takes the temporary name away and the unlink after it
  // finds nothing; after a failure that unlink removes the partial file.
  if (err == 0 && ::rename(tmp.c_str(), (logs + "/" + name).c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err != 0) return Fail(fsutil::ErrnoError("write " + name, err));
  // The new name survives a crash that follows.
  if (int dfd = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

void ClearPendingCrashes(const std::string& profile_dir) {
  if (profile_dir.empty()) return;
  const std::string logs = LogsDir(profile_dir);
  const int64_t own = ::getpid();
  for (const auto& name : CrashNames(logs)) {
    // This process's own text file may be the open output of its crash handler. Its pending JSON
    // files have no such use and are removed.
    if (name.ends_with(".txt") && CrashFilePID(name) == own) continue;
    ::unlink((logs + "/" + name).c_str());
  }
}

// --- parsing and scanning ----------------------------------------------------------

namespace {

std::string_view TrimView(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// "thread 1 [running]:"
bool TaskHeader(std::string_view line) {
  // "thread " is seven characters, so a length above 8 demands at least one character between it
  // and the colon.
  line = TrimView(line);
  return line.starts_with("thread ") && line.size() > 8 && line.ends_with(":");
}

bool Indented(std::string_view line) { return !line.empty() && (line[0] == '\t' || line[0] == ' '); }

}  // namespace

// Makes two passes over the lines: the first finds the type and message, the second the frames of
// the first thread listed. Returns nothing when both come up empty.
std::optional<ExceptionReport> ParseManagedCrashReport(std::string_view text, std::string_view default_product,
                                                       std::string_view role, runtime::TimePoint file_time) {
  text = TrimView(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  ExceptionReport r;
  // Stays in force when no known first line is found but frames are.
  r.type = "runtime.FatalCrash";
  for (auto raw : lines) {
    auto line = TrimView(raw);
    if (line.empty()) continue;
    if (line.starts_with("panic:")) {
      r.type = "runtime.Panic";
      r.value = std::string(TrimView(line.substr(6)));
    } else if (line.starts_with("fatal error:")) {
      r.type = "runtime.FatalError";
      r.value = std::string(line);
    } else if (line.starts_with("SIGSEGV:") || line.starts_with("SIGBUS:") || line.starts_with("SIGABRT:")) {
      r.type = "runtime.Signal";
      r.value = std::string(line);
    } else {
      continue;
    }
    // The first line that yields a message wins, so in a file from OnTerminate "panic:" beats the
    // later "SIGABRT:". An empty message lets the search go on.
    if (!r.value.empty()) break;
  }
  size_t i = 0;
  while (i < lines.size() && !TaskHeader(lines[i])) i++;
  // Steps past the header. Without a header i is already beyond the end, and no frames are read.
  for (i++; i < lines.size() && r.frames.size() < kMaxFrames; i++) {
    auto line = lines[i];
    if (TaskHeader(line) || TrimView(line).empty() || line.starts_with("created by ")) break;
    if (Indented(line)) continue;
    if (i + 1 >= lines.size() || !Indented(lines[i + 1])) continue;  // a function without location
    std::string_view fn = TrimView(line);
    // Cuts the argument list at the last parenthesis: "0x55d0()" becomes "0x55d0". A line that
    // starts with its only parenthesis is kept whole.
    if (auto paren = fn.rfind('('); paren != std::string_view::npos && paren > 0) fn = fn.substr(0, paren);
    std::string_view loc = TrimView(lines[i + 1]);
    loc = loc.substr(0, loc.find(' '));
    ExceptionFrame f;
    f.function = std::string(fn);
    if (auto colon = loc.rfind(':'); colon != std::string_view::npos && colon > 0) {
      f.filename = std::string(loc.substr(0, colon));
      auto num = loc.substr(colon + 1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
      f.lineno = ec == std::errc() && end == num.data() + num.size() ? n : 0;
    } else {
      f.filename = std::string(loc);
    }
    f.platform = std::string(kOwnLanguage);
    f.lang = std::string(kOwnLanguage);
    r.frames.push_back(std::move(f));
    // Skips the location line just used; the loop's own step then moves to the next function.
    i++;
  }
  if (r.value.empty() && r.frames.empty()) return std::nullopt;
  // The text lists the innermost call first and the report wants it last. Reversing after the
  // kMaxFrames cut means that the innermost frames are the ones kept.
  std::reverse(r.frames.begin(), r.frames.end());
  r.process_role = RoleWord(role);
  r.product = ProductOfRole(r.process_role, default_product);
  r.handled = false;
  r.timestamp = file_time;
  return SanitizeExceptionReport(std::move(r));
}

// Tells whether the process that made a file is still alive, not merely whether its pid is in use,
// since pids are reused. When the age cannot be found it answers true, so the file is left for a
// later scan.
bool CrashOwnerRunning(int64_t pid, runtime::TimePoint created) {
  // To kill(), zero and negative numbers mean process groups, so they must not reach it.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 only tests for existence; EPERM means the process exists but belongs to another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // The process's start, from its ticks since boot and the boot time.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ")", so fields are
  // counted from the last one. What follows starts at field 3, and field 22 is the start time in
  // ticks.
  auto close = s.rfind(')');
  if (close == std::string::npos) return true;  // it exists; its age is unknown
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  uint64_t start_ticks = 0;
  for (int k = 3; k <= 22 && rest >> field; k++) {
    if (k == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  std::ifstream boot("/proc/stat");
  std::string line;
  int64_t btime = 0;
  while (std::getline(boot, line)) {
    if (line.starts_with("btime ")) btime = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  const long tck = ::sysconf(_SC_CLK_TCK);
  if (btime <= 0 || tck <= 0) return true;
  // At 100 ticks a second one tick is 10,000,000 ns, so 12,345 ticks are 123.45 s after boot.
  const auto started = std::chrono::seconds(btime) +
                       std::chrono::nanoseconds(static_cast<int64_t>(start_ticks * (1'000'000'000 / tck)));
  // The boot time is whole seconds and ticks are coarse: two seconds of
  // slack before a start counts as later than the file.
  return started <= created.time_since_epoch() + std::chrono::seconds(2);
}

// Each file is deleted before its report is passed on, so a report is delivered at most once, even
// if the callback fails or the process dies in it.
void ScanPendingCrashes(const CrashScan& scan) {
  if (scan.profile_dir.empty() || !scan.report) return;
  runtime::Clock& clock = scan.clock != nullptr ? *scan.clock : runtime::SystemClock();
  const std::string logs = LogsDir(scan.profile_dir);
  const int64_t own = ::getpid();
  size_t processed = 0;
  for (const auto& name : CrashNames(logs)) {
    // Asked again before each file, so a scan can stop early and leave the remaining files for the
    // next one.
    if (scan.ended && scan.ended()) return;
    const bool text = name.ends_with(".txt");
    const int64_t pid = CrashFilePID(name);
    // Only text files are skipped by pid. A JSON file is complete once it has its final name, so
    // even this process's own can be read at once.
    if (text && pid == own) continue;
    const std::string path = logs + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A running process's crash text file is its crash output: left
    // alone, empty or not, until that process has ended.
    if (text && CrashOwnerRunning(pid, CreatedAt(name))) continue;
    // This comes after the owner check, because a live process's output file is normally empty and
    // must not be removed.
    if (st.st_size == 0) {
      ::unlink(path.c_str());
      continue;
    }
    // Beyond the limit, files are deleted unread, so a backlog cannot build up again.
    if (processed >= kMaxCrashFiles) {
      ::unlink(path.c_str());
      continue;
    }
    // O_NOFOLLOW refuses a symbolic link that took the file's place after lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // At most this many bytes are read; the rest of a longer file is lost when it is deleted.
    std::string body(kMaxCrashRead, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < body.size()) {
      ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    ::unlink(path.c_str());
    body.resize(got);
    if (failed || body.empty()) continue;
    // Counts files read with content, including those that fail to parse below.
    processed++;
    const runtime::TimePoint now = clock.Now();
    std::optional<ExceptionReport> r;
    if (!text) {
      if (auto decoded = ExceptionReportFromJson(body)) {
        r = SanitizeExceptionReport(std::move(*decoded));
        // Gaps in the stored report are filled from the file name, the role first because the
        // product is derived from it.
        if (r->process_role.empty()) r->process_role = CrashFileRole(name);
        if (r->product.empty()) r->product = ProductOfRole(r->process_role, scan.default_product);
      }
    } else {
      // The crash text holds no time of its own, so the last write to the file stands for the
      // moment of the crash.
      const auto mtime = runtime::TimePoint(std::chrono::duration_cast<runtime::TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      r = ParseManagedCrashReport(body, scan.default_product, CrashFileRole(name), mtime);
    }
    if (r) scan.report(std::move(*r), now);
  }
}

}  // namespace kivo::observability

/*
 * Writes a text report of a fatal signal or an uncaught exception into a file that was opened
 * beforehand. InstallCrashOutput stores the open descriptor in g_fd and registers OnFatalSignal
 * and OnTerminate, which both write through WriteAll. An uncaught exception passes through both:
 * OnTerminate ends in abort, and the resulting SIGABRT adds a second section and a second stack.
 * The function it returns undoes the installation from the saved globals, so a second install
 * before that restore would overwrite them.
 */
#include "app/service/cmd/kivod/crash_output.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

namespace kivo::kivod {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

int g_fd = -1;
struct sigaction g_previous[std::size(kSignals)];
std::terminate_handler g_previous_terminate = nullptr;

// Only async-signal-safe calls from here on.
void WriteAll(const char* s, size_t n) {
  // A short write continues where it stopped; an error or a zero return drops the rest, so a dying
  // process cannot loop here.
  while (n > 0 && g_fd >= 0) {
    ssize_t w = ::write(g_fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void WriteText(const char* s) { WriteAll(s, std::strlen(s)); }

void WriteStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  WriteText("stack:\n");
  ::backtrace_symbols_fd(frames, n, g_fd);
}

void OnFatalSignal(int sig) {
  char line[64];
  // No formatting library inside a signal handler.
  const char* name = sigabbrev_np(sig);
  WriteText("fatal signal SIG");
  WriteText(name != nullptr ? name : "?");
  // The digits come out lowest first and are copied back in reverse. On Linux, SIGSEGV is 11,
  // which completes the line "fatal signal SIGSEGV (11)".
  int len = 0;
  char digits[16];
  int v = sig;
  do {
    digits[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && len < 15);
  int at = 0;
  line[at++] = ' ';
  line[at++] = '(';
  while (len > 0) line[at++] = digits[--len];
  line[at++] = ')';
  line[at++] = '\n';
  WriteAll(line, static_cast<size_t>(at));
  WriteStack();
  ::fsync(g_fd);
  // SA_RESETHAND put the default action back: the signal now does what it
  // would have done without us (a core, the exit status).
  ::raise(sig);
}

void OnTerminate() {
  WriteText("terminate called");
  // Rethrowing is the way to reach what(); with no current exception the report goes straight on
  // to the stack.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      WriteText(": ");
      WriteText(x.what());
    } catch (...) {
      WriteText(": a value that is not a std::exception");
    }
  }
  WriteText("\n");
  WriteStack();
  ::fsync(g_fd);
  std::abort();
}

int CountCrashFiles(const std::string& logs) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("crash-") && (name.ends_with(".txt") || name.ends_with(".json"))) ++n;
  }
  return n;
}

}  // namespace

Result<std::function<void()>> InstallCrashOutput(const std::string& profile_dir, const std::string& role) {
  if (profile_dir.empty()) return Fail(Error::New("empty profile directory"));
  const std::string logs = profile_dir + "/logs";
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::New(fmt::format("create {}: {}", logs, std::strerror(errno))));
  }
  // At the limit this still succeeds: no handler is installed, so the restore function has nothing
  // to undo.
  if (CountCrashFiles(logs) >= kMaxCrashFiles) return std::function<void()>([] {});
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string path = fmt::format("{}/crash-{}-{}-{}.txt", logs, role, ::getpid(), ns);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::New(fmt::format("create {}: {}", path, std::strerror(errno))));
  // Load the unwinder now: backtrace may allocate on its first call.
  void* warm[2];
  (void)::backtrace(warm, 2);
  // Set before the handlers are registered, so a signal arriving between the two steps already
  // finds the file.
  g_fd = fd;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER leaves the signal unblocked inside its handler, so the closing raise takes effect
    // at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(kSignals[i], &sa, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(OnTerminate);
  return std::function<void()>([path] {
    // The handlers go back before the descriptor is closed, so none of them can write to a closed
    // one.
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    std::set_terminate(g_previous_terminate);
    struct stat st {};
    // When fstat fails the file counts as written and is kept.
    const bool empty = ::fstat(g_fd, &st) == 0 && st.st_size == 0;
    ::close(g_fd);
    g_fd = -1;
    if (empty) ::unlink(path.c_str());
  });
}

}  // namespace kivo::kivod

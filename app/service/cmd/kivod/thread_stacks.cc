#include "app/service/cmd/kivod/thread_stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>  // std::call_once
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.h"

namespace kivo::kivod {
namespace {

constexpr int kMaxFrames = 64;
constexpr auto kAnswerWait = std::chrono::milliseconds(200);

// The one capture in progress: the handler answers only for the target.
std::atomic<pid_t> g_target{0};
std::atomic<bool> g_answered{false};
void* g_frames[kMaxFrames];
std::atomic<int> g_count{0};
// One capture at a time: the handler writes the shared frame buffer.
base::Mutex g_capture_mu;

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void OnStackSignal(int) {
  const int saved = errno;
  if (Tid() == g_target.load(std::memory_order_acquire) && !g_answered.load(std::memory_order_acquire)) {
    g_count.store(::backtrace(g_frames, kMaxFrames), std::memory_order_relaxed);
    g_answered.store(true, std::memory_order_release);
  }
  errno = saved;
}

int StackSignal() { return SIGRTMIN + 3; }

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads its unwinder on first use, which may allocate: do it
    // here, never first inside the handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(StackSignal(), &sa, nullptr);
  });
}

std::string ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Frame(void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return fmt::format("{}", addr);
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const auto at = reinterpret_cast<uintptr_t>(addr);
  std::string where = fmt::format("{}+{:#x}", info.dli_fname, at - base);
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    where += fmt::format(" ({}+{:#x})", status == 0 && demangled ? demangled : info.dli_sname,
                         at - reinterpret_cast<uintptr_t>(info.dli_saddr));
    std::free(demangled);
  }
  return where;
}

// The frames of thread `tid`, or none when it did not answer.
std::vector<void*> StackOf(pid_t tid) {
  if (tid == Tid()) {
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    return std::vector<void*>(frames, frames + n);
  }
  g_answered.store(false, std::memory_order_release);
  g_target.store(tid, std::memory_order_release);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    g_target.store(0, std::memory_order_release);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (!g_answered.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // A late answer after this point is ignored: the target is cleared
  // first. (A handler already past its check could still be writing the
  // frames while the next thread is asked; that thread's frames would then
  // be wrong, never unsafe to print: they are only looked up with dladdr.)
  g_target.store(0, std::memory_order_release);
  if (!g_answered.load(std::memory_order_acquire)) return {};
  const int n = g_count.load(std::memory_order_relaxed);
  return std::vector<void*>(g_frames, g_frames + std::clamp(n, 0, kMaxFrames));
}

}  // namespace

int CaptureThreadStacks(std::string& dump, size_t limit) {
  InstallOnce();
  base::MutexLock l(g_capture_mu);
  dump.clear();
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  auto append = [&](const std::string& text) {
    if (dump.size() >= limit) return;
    dump.append(text, 0, std::min(text.size(), limit - dump.size()));
  };
  for (pid_t tid : tids) {
    const std::string base = fmt::format("/proc/self/task/{}", tid);
    const std::string stat = ReadSmall(base + "/stat");
    std::string state = "?";
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size())
      state = stat.substr(close + 2, 1);
    append(fmt::format("thread {} name={} state={}\n", tid, ReadSmall(base + "/comm"), state));
    std::vector<void*> frames = StackOf(tid);
    if (frames.empty()) append("  (no stack: the thread did not answer)\n");
    for (size_t i = 0; i < frames.size(); ++i) append(fmt::format("  #{} {}\n", i, Frame(frames[i])));
  }
  return std::max<int>(static_cast<int>(tids.size()), 1);
}

}  // namespace kivo::kivod

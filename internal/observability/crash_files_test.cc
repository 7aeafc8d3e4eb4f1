// Crash files: their names, the crash text parser, the cap of 8, pending
// reports, the scan of earlier processes (and that it leaves running
// processes' crash output alone), and children that die of SIGSEGV or
// SIGABRT leaving their crash text.
#include "internal/observability/crash_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::observability {
namespace {

namespace fs = std::filesystem;

// A directory that does not exist yields an empty set. Names with a leading dot are included, so a
// count taken here can be higher than the one CountCrashFiles gives.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void Put(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A pid that no process has: a child that has been reaped.
int64_t DeadPid() {
  // Until it is waited for, the dead child would stay a zombie whose id still exists. _exit ends
  // it without flushing stdio buffers inherited from the parent or running exit handlers.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

TEST(CrashFileNames, PidAndRole) {
  struct Case {
    const char* name;
    int64_t pid;
    const char* role;
  };
  // The last number is the time and the one before it the pid; what stands between the prefix and
  // the pid is the role. "two-words" still gives pid 9 but is no known role, so it reads as
  // "kivod", while "x" in the pid's place gives 0.
  const Case cases[] = {
      {"crash-pending-quick_panel-123-456.json", 123, "quick_panel"},
      {"crash-gui-77-1.txt", 77, "gui"},
      {"crash-two-words-9-1.txt", 9, "kivod"},
      {"crash-kivod-x-1.txt", 0, "kivod"},
      {"crash-1.txt", 0, "kivod"},
      {"crash-pending-mobile_js-5-6.json", 5, "mobile_js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CrashFilePID(c.name), c.pid) << c.name;
    EXPECT_EQ(CrashFileRole(c.name), c.role) << c.name;
  }
  EXPECT_EQ(ProductOfRole("tray", "cli"), "desktop");
  EXPECT_EQ(ProductOfRole("ios_metrickit", "cli"), "mobile");
  EXPECT_EQ(ProductOfRole("kivod", "desktop"), "desktop");
  EXPECT_EQ(ProductOfRole("kivod", "tablet"), "cli");
}

TEST(CrashText, Parse) {
  const runtime::TimePoint t{std::chrono::seconds(1000)};
  // The text holds three calls of thread 1, its "created by" line and a second thread. Three
  // frames must come out, so the last two are left out, and the order is turned round: main comes
  // first and Inner, where the panic arose, last.
  auto r = ParseManagedCrashReport(
      "panic: runtime error: index out of range [3] with length 1\n\n"
      "thread 1 [running]:\n"
      "kivo::engine::Inner(0x1)\n\t/src/tree/kivo/engine/inner.cc:12 +0x1f\n"
      "kivo::engine::Middle()\n\tkivo/engine/middle.cc:34\n"
      "main()\n\t/home/alice/main.cc:56\n"
      "created by kivo::Start\n\tkivo/start.cc:1\n\n"
      "thread 2 [waiting]:\nother()\n\tother.cc:1\n",
      "cli", "tray", t);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "runtime.Panic");
  // The cleaner keeps the known prefix and drops "[3] with length 1", which are values from the
  // running program.
  EXPECT_EQ(r->value, "runtime error: index out of range");
  EXPECT_EQ(r->product, "desktop");
  EXPECT_EQ(r->process_role, "tray");
  EXPECT_FALSE(r->handled);
  EXPECT_EQ(r->timestamp, t);
  ASSERT_EQ(r->frames.size(), 3u);
  EXPECT_EQ(r->frames[0].function, "main");
  // An absolute path without a known marker is cut to its last part, which keeps the home
  // directory out of the report. The path of inner.cc is kept from "kivo/" on, as that marker is
  // looked for before "/src/".
  EXPECT_EQ(r->frames[0].filename, "main.cc");
  EXPECT_FALSE(r->frames[0].in_app);
  EXPECT_EQ(r->frames[2].function, "kivo::engine::Inner");
  EXPECT_EQ(r->frames[2].filename, "kivo/engine/inner.cc");
  EXPECT_EQ(r->frames[2].lineno, 12);
  EXPECT_TRUE(r->frames[2].in_app);
  EXPECT_EQ(r->frames[2].platform, "cpp");

  auto sig = ParseManagedCrashReport("SIGSEGV: segmentation violation\n", "cli", "", t);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->type, "runtime.Signal");
  EXPECT_EQ(sig->value, "SIGSEGV");
  EXPECT_EQ(sig->process_role, "kivod");
  EXPECT_TRUE(sig->frames.empty());
  EXPECT_FALSE(ParseManagedCrashReport("just some words\nand more\n", "cli", "", t).has_value());
  EXPECT_FALSE(ParseManagedCrashReport(" \n\n", "cli", "", t).has_value());
}

TEST(CrashFiles, EightFilesLeaveNoRoomAndATemporaryIsNoCrashFile) {
  fsutil::testing::TestDir d;
  const std::string logs = d.path() + "/logs";
  fs::create_directories(logs);
  Put(logs + "/.crash-pending-gui-1-1.json", "{}");  // an interrupted write
  for (int i = 0; i < 8; i++) Put(logs + "/crash-gui-" + std::to_string(i + 100000) + "-1.txt", "x");
  EXPECT_EQ(CountCrashFiles(logs), 8u);
  // At the cap the installation succeeds without making a file, and its clean-up must still be
  // callable. The pending report below is likewise dropped with success, which leaves 9 names: the
  // 8 crash files and the temporary.
  auto cleanup = InstallCrashOutput(d.path(), "gui");
  ASSERT_TRUE(cleanup.has_value());
  (*cleanup)();
  EXPECT_TRUE(WritePendingException(d.path(), ExceptionReport{"desktop", "gui", "runtime.Panic"}).has_value());
  EXPECT_EQ(CountCrashFiles(logs), 8u);
  EXPECT_EQ(Names(logs).size(), 9u);
  for (auto st : {InstallCrashOutput("", "gui").error(), WritePendingException("", {}).error()}) {
    EXPECT_EQ(st.message(), "empty profile directory");
  }
  ExceptionReport huge{"desktop", "gui", "runtime.Panic"};
  // Quotes double in JSON: 32 such frames pass every cleaner and still
  // make more than 16384 bytes.
  for (int i = 0; i < 32; i++) huge.frames.push_back({std::string(160, '"'), std::string(160, '"'), 1});
  // The quotes alone take 32 * 320 * 2 = 20480 bytes. The directory is still full here, so the
  // error also shows that the size is checked before the lack of room is taken as success.
  auto st = WritePendingException(d.path(), huge);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "oversize exception report");
}

TEST(CrashFiles, ScanSendsEarlierFilesAndLeavesRunningOnes) {
  fsutil::testing::TestDir d;
  const std::string logs = d.path() + "/logs";
  runtime::FakeClock clock;
  clock.Set(runtime::TimePoint(std::chrono::seconds(1'700'000'000)));
  // A pending report of a role that did not fill in its role.
  ASSERT_TRUE(WritePendingException(d.path(), ExceptionReport{"", "", "runtime.Panic", "timeout"}, clock).has_value());
  auto pending = Names(logs);
  ASSERT_EQ(pending.size(), 1u);
  const std::string own_pending = *pending.begin();
  EXPECT_EQ(fs::status(logs + "/" + own_pending).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The pending file was named after this process. The new name gives it an owner that no longer
  // runs and the role "gui", which the report itself lacks and the scan has to fill in.
  const std::string gui = "crash-pending-gui-" + std::to_string(DeadPid()) + "-5.json";
  fs::rename(logs + "/" + own_pending, logs + "/" + gui);

  // Crash text of a dead process, an empty one of a dead process, an empty
  // one of a running process (this test's parent stands in for a desktop
  // role that is still running), and a temporary.
  const int64_t dead = DeadPid();
  const std::string now_ns =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string dead_text = "crash-tray-" + std::to_string(dead) + "-1.txt";
  const std::string dead_empty = "crash-gui-" + std::to_string(dead) + "-2.txt";
  // The current time in the name fits a file made after the parent started; an owner started later
  // than its file would count as another process with the same id.
  const std::string live_empty = "crash-gui-" + std::to_string(::getppid()) + "-" + now_ns + ".txt";
  const std::string temp = ".crash-pending-gui-1-1.json";
  Put(logs + "/" + dead_text, "SIGABRT: abort\n\nthread 1 [running]:\n0x1()\n\tkivod:0\n");
  Put(logs + "/" + dead_empty, "");
  Put(logs + "/" + live_empty, "");
  Put(logs + "/" + temp, "{");

  std::vector<ExceptionReport> got;
  ScanPendingCrashes({d.path(), "cli", &clock, nullptr, [&](ExceptionReport r, runtime::TimePoint at) {
                        EXPECT_EQ(at, clock.Now());
                        got.push_back(std::move(r));
                      }});
  // Three files of dead processes give two reports, since the empty one is removed without any.
  // Byte order puts "crash-pending-" before "crash-tray-", hence the pending report is got[0].
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].process_role, "gui") << "the role comes from the file name";
  EXPECT_EQ(got[0].product, "desktop");
  EXPECT_EQ(got[0].value, "timeout");
  EXPECT_EQ(got[1].type, "runtime.Signal");
  EXPECT_EQ(got[1].value, "SIGABRT");
  EXPECT_EQ(got[1].product, "desktop");
  EXPECT_EQ(Names(logs), (std::set<std::string>{live_empty, temp}));

  // Switching analytics off removes every crash file but this process's
  // own crash text.
  const std::string own = "crash-kivod-" + std::to_string(::getpid()) + "-1.txt";
  Put(logs + "/" + own, "");
  // The scan left the empty file of the running parent, but clearing removes it too: here just the
  // calling process's own crash text is spared.
  ClearPendingCrashes(d.path());
  EXPECT_EQ(Names(logs), (std::set<std::string>{own, temp}));
}

TEST(CrashFiles, TwelveFilesEightReadTheRestRemovedUnread) {
  fsutil::testing::TestDir d;
  const std::string logs = d.path() + "/logs";
  fs::create_directories(logs);
  const int64_t dead = DeadPid();
  for (int i = 0; i < 12; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "crash-tray-%lld-%02d.txt", static_cast<long long>(dead), i);
    Put(logs + "/" + name, "SIGSEGV: segmentation violation\n");
  }
  size_t n = 0;
  ScanPendingCrashes({d.path(), "cli", nullptr, nullptr, [&](ExceptionReport, runtime::TimePoint) { n++; }});
  EXPECT_EQ(n, 8u);
  EXPECT_TRUE(Names(logs).empty());
}

TEST(CrashFiles, OwnersRunning) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(CrashOwnerRunning(::getpid(), now));
  EXPECT_FALSE(CrashOwnerRunning(DeadPid(), now));
  // 0 is what CrashFilePID gives for a name without a pid, so such a file must count as one
  // without a running owner.
  EXPECT_FALSE(CrashOwnerRunning(0, now));
  // A file made long before this process started belongs to another
  // process that had the same id.
  EXPECT_FALSE(CrashOwnerRunning(::getpid(), now - std::chrono::hours(24 * 365 * 20)));
}

// A child installs its crash output and dies of `sig`; its crash text stays.
void CrashChild(int sig, const char* header, const char* value) {
  // Made before the fork so that both processes use the same directory. The child leaves by a
  // signal or _exit, neither of which runs destructors, so the directory is still there for the
  // parent to look into.
  fsutil::testing::TestDir d;
  pid_t p = ::fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    auto cleanup = InstallCrashOutput(d.path(), "gui");
    if (!cleanup) ::_exit(3);
    if (sig == SIGSEGV) {
      // A real fault: a store into a page that allows no access.
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    } else {
      std::abort();
    }
    ::_exit(4);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(p, &st, 0), p);
  // The handler has to let the signal kill the process. Exit status 3 would mean that the
  // installation failed, 4 that the child outlived its fault.
  ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st);
  EXPECT_EQ(WTERMSIG(st), sig);
  auto names = Names(d.path() + "/logs");
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_EQ(CrashFilePID(name), p);
  EXPECT_EQ(CrashFileRole(name), "gui");
  struct stat s{};
  ASSERT_EQ(::stat((d.path() + "/logs/" + name).c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  const std::string text = Read(d.path() + "/logs/" + name);
  EXPECT_TRUE(text.starts_with(header)) << text;
  auto r = ParseManagedCrashReport(text, "cli", CrashFileRole(name), runtime::TimePoint{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "runtime.Signal");
  EXPECT_EQ(r->value, value);
  EXPECT_FALSE(r->frames.empty());
  // The scan reads it once the child is gone.
  size_t n = 0;
  ScanPendingCrashes({d.path(), "cli", nullptr, nullptr, [&](ExceptionReport, runtime::TimePoint) { n++; }});
  EXPECT_EQ(n, 1u);
}

TEST(CrashOutput, AChildKilledBySigsegvLeavesItsCrashText) { CrashChild(SIGSEGV, "SIGSEGV: ", "SIGSEGV"); }
TEST(CrashOutput, AChildKilledBySigabrtLeavesItsCrashText) { CrashChild(SIGABRT, "SIGABRT: ", "SIGABRT"); }

TEST(CrashOutput, ANormalEndLeavesNoFile) {
  fsutil::testing::TestDir d;
  auto cleanup = InstallCrashOutput(d.path(), "worker");
  ASSERT_TRUE(cleanup.has_value());
  auto names = Names(d.path() + "/logs");
  ASSERT_EQ(names.size(), 1u);
  // "worker" is no known role, so the file is named for "kivod".
  EXPECT_TRUE(names.begin()->starts_with("crash-kivod-" + std::to_string(::getpid()) + "-"));
  EXPECT_FALSE(InstallCrashOutput(d.path(), "gui").has_value()) << "one crash output per process";
  (*cleanup)();
  (*cleanup)();
  // The first call removes the still empty file; the second shows that the clean-up may run again.
  EXPECT_TRUE(Names(d.path() + "/logs").empty());
}

}  // namespace
}  // namespace kivo::observability

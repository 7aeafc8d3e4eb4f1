/*
 * These tests build real engines in temporary directories and check what Engine::New reports and
 * leaves behind: error codes and messages, open descriptors, the directory lock, files and their
 * modes. Failures and host names are injected through NewSeams, whose hooks New calls while it
 * builds the engine. Several tests build an engine, end it and build again on the same directory;
 * the earlier engine has to be gone first, because a live one holds the directory lock. One test
 * also runs this binary as a child to check that lock across processes.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"
#include "internal/store/store.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::OpenFilesUnder;
using testing::TestDir;
using testing::TestOptions;

// A failure at each step: the error it gives, and nothing left held.
TEST(EngineNew, FailureAtEachStepGivesBackWhatWasTaken) {
  // The step is the name fail_at compares against; code and message are what New must report to
  // its caller, which is usually not the injected text.
  struct Case {
    const char* step;
    std::string_view code;
    const char* message;
  };
  // The injected error always says "injected", so a row with another message shows that New puts
  // its own text over the cause. The plugins_load row expects "injected" itself: that error passes
  // through with its message unchanged.
  const Case cases[] = {
      {"data_dir", kUnavailable, "cannot create the data directory"},
      {"lock", kUnavailable, "cannot lock the data directory"},
      {"inbox", kUnavailable, "cannot clear temporary content"},
      {"store_open", kUnavailable, "cannot open the database"},
      {"capacity", kUnavailable, "cannot read history capacity"},
      {"history_open", kUnavailable, "cannot prepare the history"},
      {"identity_open", kUnavailable, "cannot open the device identity"},
      {"default_name", kUnavailable, "cannot read the device identity"},
      {"plugins_load", kUnavailable, "injected"},
      {"cache_open", kUnavailable, "cannot open default file cache"},
  };
  // Both starting points are needed because the cleanup differs: a directory made by the failed
  // call must vanish, while one that was there before must stay with its database.
  for (bool existing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.step) + (existing ? " (existing dir)" : " (new dir)"));
      TestDir tmp;
      // Three levels are missing at the start. Checking for "a" at the end therefore shows that
      // the parents made on the way are removed too, not just "data".
      const std::string dir = tmp / "a/b/data";
      if (existing) {
        // A directory that a previous engine made: it must survive.
        auto e = Engine::New(Bg(), TestOptions(dir));
        ASSERT_TRUE(e) << e.error().Text();
        // Closing gives the lock back, so the next New reaches the step under test instead of
        // stopping at a held lock.
        ASSERT_TRUE((*e)->Close(Bg()));
      }
      NewSeams seams;
      // Steps before the named one get Ok and really run, so they have something to give back when
      // the named one fails.
      seams.fail_at = [&](std::string_view step) -> Status {
        if (step == c.step) return Fail(NewErr(kUnavailable, "injected"));
        return Ok();
      };
      auto e = Engine::New(Bg(), TestOptions(dir), std::move(seams));
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().code(), c.code);
      EXPECT_EQ(e.error().message(), c.message);
      // A failed New returns no engine to close, so whatever it opened must be closed already.
      EXPECT_EQ(OpenFilesUnder(tmp.path()), 0) << "a descriptor under the data directory is still open";
      if (existing) {
        // Taking the lock is the proof that the failed call let go of it.
        auto lock = LockDataDir(dir);
        ASSERT_TRUE(lock) << "the lock was not released";
        EXPECT_TRUE(lock->Release());
        EXPECT_TRUE(std::filesystem::exists(dir + "/kivo.db"));
      } else {
        EXPECT_FALSE(std::filesystem::exists(tmp / "a")) << "a half-made data directory was left";
      }
    }
  }
}

// The audit trail is the one step here that may fail without stopping New: the engine comes up and
// audit() reports that it is not present.
TEST(EngineNew, AuditFailureDoesNotFailConstruction) {
  TestDir tmp;
  NewSeams seams;
  seams.fail_at = [](std::string_view step) -> Status {
    if (step == "audit_open") return Fail(Error::New("disk gone"));
    return Ok();
  };
  auto e = Engine::New(Bg(), TestOptions(tmp / "d"), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_FALSE((*e)->audit().present());
}

// The blocks share one temporary directory. The last one succeeds on the path the two before it
// were refused on, so a refusal that kept the lock would show up there.
TEST(EngineNew, ArgumentAndSettingsChecks) {
  TestDir tmp;
  {
    auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
    cancel();
    Options o;  // no data dir: the ended context is reported first
    auto e = Engine::New(ctx, o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code(), kCancelled);
  }
  {
    auto e = Engine::New(Bg(), Options{});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "DataDir is required");
  }
  {
    // Not the zero record: no defaults are filled in, so validation fails.
    Options o = TestOptions(tmp / "d");
    o.settings.device_name = "laptop";
    auto e = Engine::New(Bg(), o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code(), kInvalidArgument);
  }
  {
    Options o = TestOptions(tmp / "d");
    o.settings = DefaultSettings();
    // The rest of the record is the defaults, which leaves the unknown backend id as the reason
    // for the refusal.
    o.settings.backend_policies["kivo.nowhere"] = DefaultBackendPolicy();
    auto e = Engine::New(Bg(), o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "backend_policies: unknown sync backend");
  }
  {
    Options o = TestOptions(tmp / "d");
    o.settings = DefaultSettings();
    // Zero in an otherwise filled record is not refused but replaced by the default, 4 << 30 =
    // 4294967296 bytes. Both the limit in use and the settings in the state must show it, still at
    // revision 1.
    o.settings.storage.max_bytes = 0;
    auto e = Engine::New(Bg(), o);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ((*e)->storage_limit(), int64_t{4} << 30);
    auto st = (*e)->GetState(Bg());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->settings.value.storage.max_bytes, int64_t{4} << 30);
    EXPECT_EQ(st->settings.revision, 1u);
  }
}

TEST(EngineNew, SecondEngineOnTheSameDirectoryIsInUse) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  auto first = Engine::New(Bg(), TestOptions(dir));
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Engine::New(Bg(), TestOptions(dir));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), kInUse);
  EXPECT_EQ(second.error().message(), "the data directory is used by another instance");
  // The first engine's lock is untouched: still nobody else gets in.
  EXPECT_FALSE(LockDataDir(dir));
  ASSERT_TRUE((*first)->Close(Bg()));
  auto third = Engine::New(Bg(), TestOptions(dir));
  EXPECT_TRUE(third) << third.error().Text();
}

// Run by the test below in a child process: opens the directory named in
// the environment and exits 3 for "in_use", 0 for success, 1 otherwise.
TEST(EngineNewHelper, OpenFromEnvironment) {
  const char* dir = std::getenv("KIVO_ENGINE_HELPER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only run as the child of another test";
  auto e = Engine::New(Bg(), TestOptions(dir));
  // _exit skips destructors and the test framework's own exit status, so the parent sees exactly
  // the code chosen here.
  if (e) _exit(0);
  _exit(e.error().code() == kInUse ? 3 : 1);
}

TEST(EngineNew, AnotherProcessGetsInUse) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  auto first = Engine::New(Bg(), TestOptions(dir));
  ASSERT_TRUE(first) << first.error().Text();
  // Gives the child's exit code, or -1 when it did not exit normally, which matches neither
  // expected value.
  auto run_child = [&]() -> int {
    // The child's environment is made before the fork: the open engine
    // has threads, so the child may call nothing that allocates until it
    // execs.
    std::vector<char*> envp;
    std::string helper_dir = "KIVO_ENGINE_HELPER_DIR=" + dir;
    for (char** e = environ; *e != nullptr; ++e) {
      // An inherited copy is dropped so that the child finds just the one value added below.
      if (!std::string_view(*e).starts_with("KIVO_ENGINE_HELPER_DIR=")) envp.push_back(*e);
    }
    // This points into helper_dir, which has to stay alive and unchanged until the exec.
    envp.push_back(helper_dir.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The running test binary starts itself again, and the filter picks the helper test alone.
      // The exec gives the child a fresh engine that shares no memory with the open one.
      execle("/proc/self/exe", "engine_test", "--gtest_filter=EngineNewHelper.OpenFromEnvironment", nullptr,
             envp.data());
      // Reached only when the exec failed; 127 differs from the helper's 0, 1 and 3.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run_child(), 3);
  ASSERT_TRUE((*first)->Close(Bg()));
  // The same child now succeeds, so the earlier 3 came from the open engine and not from the way
  // the child is run.
  EXPECT_EQ(run_child(), 0);
}

TEST(EngineNew, IdentityMismatchClosesAndUnlocks) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  {
    auto e = Engine::New(Bg(), TestOptions(dir));
    ASSERT_TRUE(e) << e.error().Text();
    ASSERT_TRUE((*e)->Close(Bg()));
  }
  {
    // Another key registered for this directory (through the store, as a
    // restored database from another device would carry it).
    auto st = store::Store::Open(dir + "/kivo.db");
    ASSERT_TRUE(st);
    // Only the registered public key changes; the identity made by the first engine stays, so the
    // two disagree on the next New.
    ASSERT_TRUE((*st)->SetMeta(kMetaIdentityPublic, store::Bytes(32, 0x42)));
    ASSERT_TRUE((*st)->Close());
  }
  auto e = Engine::New(Bg(), TestOptions(dir));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), kIdentityMismatch);
  EXPECT_EQ(e.error().message(), "the device identity does not match this data directory");
  EXPECT_EQ(OpenFilesUnder(tmp.path()), 0);
  auto lock = LockDataDir(dir);
  EXPECT_TRUE(lock);
}

TEST(EngineNew, DefaultNameFromHostNameOnceThenStored) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  int calls = 0;
  auto seams = [&](std::string host) {
    NewSeams s;
    // The host is captured by value because the parameter is gone when the hook runs; calls is
    // captured by reference so that it counts over both engines.
    s.host_name = [&calls, host]() -> std::optional<std::string> {
      ++calls;
      return host;
    };
    return s;
  };
  std::string first_name;
  std::string device_id;
  {
    // A host name of 65 characters is not taken as the device name. The fallback is "device-" and
    // the first six characters of the id, so an id starting "abc123" gives "device-abc123".
    auto e = Engine::New(Bg(), TestOptions(dir), seams(std::string(65, 'h')));
    ASSERT_TRUE(e) << e.error().Text();
    auto st = (*e)->GetState(Bg());
    ASSERT_TRUE(st);
    device_id = st->self.id;
    first_name = st->self.name;
  }
  EXPECT_EQ(first_name, "device-" + device_id.substr(0, 6));
  EXPECT_EQ(calls, 1);
  {
    auto e = Engine::New(Bg(), TestOptions(dir), seams("other"));
    ASSERT_TRUE(e);
    auto st = (*e)->GetState(Bg());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->self.name, first_name);
    EXPECT_EQ(st->self.id, device_id);
  }
  EXPECT_EQ(calls, 1) << "a stored default name must not look at the host name again";
}

// The data directory is forced to 0700 and the database made 0600 even
// under a permissive umask.
TEST(EngineNew, PrivateModesWhateverTheUmask) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The mode given to mkdir is cut by the umask, so chmod makes sure the directory really starts
  // at 0755.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  mode_t old = umask(0);
  auto e = Engine::New(Bg(), TestOptions(dir));
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(old);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(fsutil::testing::ModeOf(dir), 0700u);
  EXPECT_EQ(fsutil::testing::ModeOf(dir + "/kivo.db"), 0600u);
  for (const char* side : {"/kivo.db-wal", "/kivo.db-shm"}) {
    if (std::filesystem::exists(dir + side)) {
      EXPECT_EQ(fsutil::testing::ModeOf(dir + side), 0600u) << side;
    }
  }
}

TEST(EngineNew, TransientInboxClearedOthersKept) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  // The nested directory shows that clearing removes a whole tree, not just empty directories.
  std::filesystem::create_directories(dir + "/inbox/kivo-recv/x");
  std::filesystem::create_directories(dir + "/inbox/kivo-content-1");
  std::filesystem::create_directories(dir + "/inbox/keep");
  fsutil::testing::WriteFile(dir + "/inbox/kivo-content-file", "a plain file is left");
  auto e = Engine::New(Bg(), TestOptions(dir));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir + "/inbox/kivo-recv"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/inbox/kivo-content-1"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/inbox/keep"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/inbox/kivo-content-file"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/inbox/file-cache"));
}

// A configured plug-in that cannot be loaded fails the whole construction, and the new directory
// is removed again.
TEST(EngineNew, PluginsWithoutRegistryAreUnavailableNotIgnored) {
  TestDir tmp;
  Options o = TestOptions(tmp / "d");
  o.plugins.push_back(PluginInstance{.id = "org.example.p"});
  auto e = Engine::New(Bg(), o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), kUnavailable);
  EXPECT_EQ(OpenFilesUnder(tmp.path()), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "d"));
}

}  // namespace
}  // namespace kivo::engine

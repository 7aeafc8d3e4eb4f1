/*
 * Exercises the desktop record, Flow, RequiredWatch, CheckAdmission and Detect on files in
 * temporary directories, with the real locks and engine. The usual pattern is to lay out a
 * profile's files by hand, call one operation, and compare the error text and the exact bytes left
 * on disk. In the tables an empty error text stands for success, and rows that alter a profile get
 * a directory of their own, so they cannot influence each other. The later tests build a small v1
 * data directory with V1Profile and select, detect or import it.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/setupflow/desktop_state.h"
#include <nlohmann/json.hpp>

#include "app/desktop/internal/setupflow/flow.h"
#include "engine/data_dir_lock.h"
#include "engine/engine.h"
#include "engine/options.h"
#include "internal/climigration/state.h"
#include "internal/fsutil/test_dir.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::setupflow {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;
using runtime::Context;

std::string SetupFile(const std::string& dir) { return ReadFile(dir + "/desktop-setup.json"); }

// A failed ASSERT returns from this helper only; the calling test goes on, with the failure
// recorded.
void WriteRecord(const std::string& dir, const climigration::State& s) { ASSERT_TRUE(climigration::Write(dir, s)); }

// Fills in an outcome only for "complete". BeginMigration's test relies on it: the "fresh" it
// expects in the new record comes from here.
climigration::State Record(std::string status, bool initialized = false, bool resume = false) {
  climigration::State s;
  s.status = std::move(status);
  if (s.status == "complete") s.outcome = "fresh";
  s.initialized = initialized;
  s.resume_desktop = resume;
  return s;
}

std::unique_ptr<Flow> MustOpen(const std::string& dir) {
  auto f = Flow::Open(dir);
  // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded and
  // null is returned. The error text is evaluated only when the check fails; on success there is
  // no error to ask for.
  EXPECT_TRUE(f.has_value()) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

// Compares whole texts, so the order of the keys and the final line feed are fixed along with the
// omissions. Decoding the same text has to give back an equal State.
TEST(DesktopState, EncodingIsCompactWithEmptyKeysLeftOut) {
  State all;
  all.Complete = true;
  all.Source = "/home/u/.local/share/app.kivoria.desktop";
  all.DismissedAnnouncements = {"a", "b"};
  all.DismissedLightweightClosePrompt = true;
  struct Case {
    State state;
    std::string text;
  } cases[] = {
      {State{}, "{}\n"},
      {State{.Complete = true}, "{\"complete\":true}\n"},
      {all,
       "{\"complete\":true,\"source\":\"/home/u/.local/share/app.kivoria.desktop\","
       "\"dismissed_announcements\":[\"a\",\"b\"],\"dismissed_lightweight_close_prompt\":true}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeState(c.state), c.text);
    auto back = DecodeState(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.state) << c.text;
  }
}

// An unknown key and a null source are accepted. The refused texts are an empty input, values that
// are not objects, members of the wrong type, text after the object and a key given twice; they
// share one error text.
TEST(DesktopState, DecodingIsLenientAboutKeysButNotShapes) {
  auto extra = DecodeState(R"({"complete":true,"future_key":{"x":1},"source":null})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->Complete);
  EXPECT_EQ(extra->Source, "");
  for (const char* bad :
       {"", "[]", "\"x\"", "{\"complete\":\"yes\"}", "{\"source\":1}", "{\"dismissed_announcements\":\"a\"}",
        "{\"dismissed_announcements\":[1]}", "{\"complete\":true} trailing", "{\"a\":1,\"a\":2}"}) {
    auto r = DecodeState(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid desktop setup state") << bad;
  }
}

TEST(DesktopState, FailedWriteLeavesTheFileAndReportsTheStep) {
  TestDir dir;
  WriteFile(dir / "desktop-setup.json", "{\"complete\":true}\n");
  // Every write through this Fs fails with ENOSPC, so the update gets past the lock, the read and
  // the change, and stops before the new file can take the record's place.
  struct FullDisk : fsutil::Fs {
    int Write(int, const void*, size_t) override { return ENOSPC; }
  } full;
  auto r = UpdateDesktopState(
      dir.path(),
      [](State& s, bool) {
        s.DismissedLightweightClosePrompt = true;
        return true;
      },
      full);
  ASSERT_FALSE(r);
  EXPECT_EQ(SetupFile(dir.path()), "{\"complete\":true}\n");
  // The lock file rightly stays behind. Its name, "desktop-setup.lock", has no leading dot, so the
  // check does not catch it.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".desktop-setup")) << "temporary file left behind";
  }
}

// The older database holds just a few words of text, which is enough because only its kind and
// size are looked at.
TEST(Open, FreshProfilesAndOlderDatabases) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string error;  // of Open and CheckAdmission alike
    std::string file;
    bool required = false;
    // The text of CheckAdmission's refusal after a successful Open; empty when the service may
    // start.
    std::string admission;
  } cases[] = {
      {"fresh", [](const std::string&) {}, "", "{}\n", true,
       "profile setup is required; run kivo-desktop or kivo init to initialize"},
      {"older database", [](const std::string& d) { WriteFile(d + "/kivo.db", "SQLite format 3"); }, "",
       "{\"complete\":true}\n", false, ""},
      {"empty database", [](const std::string& d) { WriteFile(d + "/kivo.db", ""); }, "invalid existing v2 database"},
      {"database directory", [](const std::string& d) { fs::create_directory(d + "/kivo.db"); },
       "invalid existing v2 database"},
  };
  for (const auto& c : cases) {
    TestDir dir;
    c.prepare(dir.path());
    // Open goes first, so CheckAdmission judges the profile with the record Open has just written:
    // "{}" refuses the fresh one, "complete" admits the older database.
    auto f = Flow::Open(dir.path());
    auto adm = CheckAdmission(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().Text(), c.error) << c.name;
      ASSERT_FALSE(adm) << c.name;
      EXPECT_EQ(adm.error().Text(), c.error) << c.name;
      // A record left behind here would make the next Open return early and pass over the bad
      // database.
      EXPECT_FALSE(fs::exists(dir / "desktop-setup.json")) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    EXPECT_EQ(SetupFile(dir.path()), c.file) << c.name;
    EXPECT_EQ((*f)->Required(), c.required) << c.name;
    EXPECT_FALSE((*f)->MigrationPending()) << c.name;
    EXPECT_FALSE(fs::exists(dir / "cli-migration.json")) << c.name << ": adoption writes only the desktop record";
    if (c.admission.empty()) {
      EXPECT_TRUE(adm) << c.name << ": " << adm.error().Text();
    } else {
      ASSERT_FALSE(adm) << c.name;
      EXPECT_EQ(adm.error().Text(), c.admission) << c.name;
      EXPECT_TRUE(adm.error().Is(kErrSetupRequired));
    }
  }
}

TEST(Open, MalformedRecordsFail) {
  TestDir dir;
  WriteFile(dir / "desktop-setup.json", "{\"complete\":1}");
  auto f = Flow::Open(dir.path());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "invalid desktop setup state");

  // A second directory, because Open reads the desktop record first and its error would hide this
  // one.
  TestDir other;
  WriteFile(other / "cli-migration.json", "{\"status\":\"maybe\"}");
  auto g = Flow::Open(other.path());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "invalid CLI initialization state; run `kivo init` or `kivo migrate`");
}

// The third row is the one where an import is pending and setup is still not asked for: the
// profile is initialized and nothing is to be resumed in the desktop.
TEST(Open, RequiredAndMigrationPendingFollowTheProfileRecord) {
  struct Case {
    climigration::State rec;
    bool required, pending;
  } cases[] = {
      {Record("complete"), false, false},
      {Record("complete", false, true), true, false},
      {Record("pending", true, false), false, true},
      {Record("pending", false, false), true, true},
      {Record("pending", true, true), true, true},
  };
  for (const auto& c : cases) {
    TestDir dir;
    WriteFile(dir / "desktop-setup.json", "{}\n");
    WriteRecord(dir.path(), c.rec);
    auto f = MustOpen(dir.path());
    ASSERT_TRUE(f);
    const std::string what = climigration::EncodeState(c.rec);
    EXPECT_EQ(f->Required(), c.required) << what;
    EXPECT_EQ(f->MigrationPending(), c.pending) << what;
  }
  // No record at all (the reader refuses one without a status, so the
  // table's status-less rows cannot come from disk): setup is required.
  TestDir dir;
  // With "{}" in place Open stops after reading the records and writes nothing, so the missing
  // profile record alone decides the answer.
  WriteFile(dir / "desktop-setup.json", "{}\n");
  auto f = MustOpen(dir.path());
  EXPECT_TRUE(f->Required());
  EXPECT_FALSE(f->MigrationPending());
}

// The answer is read again exactly when one of the three files changed
// since the last read; in between, asking costs a stat of each.
TEST(RequiredWatch, ReadsAgainOnlyWhenAFileItComesFromChanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // empty: nothing changes
  } cases[] = {
      {"nothing changed", nullptr},
      {"setup record rewritten, same size", [](const std::string& d) { WriteFile(d + "/desktop-setup.json", "{}\n"); }},
      {"profile record replaced", [](const std::string& d) { WriteRecord(d, Record("complete")); }},
      {"profile record removed", [](const std::string& d) { fs::remove(d + "/cli-migration.json"); }},
      {"database created", [](const std::string& d) { WriteFile(d + "/kivo.db", "SQLite format 3"); }},
  };
  for (const Case& c : cases) {
    TestDir dir;
    WriteFile(dir / "desktop-setup.json", "{}\n");
    WriteRecord(dir.path(), Record("pending"));
    int reads = 0;
    // Standing in for Flow::Open, this only counts and touches no file, so the stamps change
    // through the row's own change and nothing else.
    RequiredWatch watch(dir.path(), [&](const std::string& d) {
      ++reads;
      EXPECT_EQ(d, dir.path());
      return true;
    });
    EXPECT_TRUE(watch.Required()) << c.name;
    EXPECT_TRUE(watch.Required()) << c.name;
    EXPECT_EQ(reads, 1) << c.name << ": asked twice, nothing changed";
    if (!c.change) continue;
    // File times move in clock ticks of a few milliseconds; the records
    // are written by rename (a new inode) in the product, this in place.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(dir.path());
    (void)watch.Required();
    (void)watch.Required();
    // One read from before the change and one after it; the second call after the change is
    // answered from the kept result.
    EXPECT_EQ(reads, 2) << c.name;
  }
  // Through the real records: the answer follows them.
  TestDir dir;
  RequiredWatch watch(dir.path());
  EXPECT_TRUE(watch.Required()) << "a fresh profile";
  EXPECT_TRUE(watch.Required()) << "a fresh profile, its \"{}\" written by the first look";
  WriteRecord(dir.path(), Record("complete"));
  EXPECT_FALSE(watch.Required());
  // Needs no pause before it: the record is replaced by a rename, so the inode number differs even
  // if the clock has not ticked.
  WriteRecord(dir.path(), Record("complete", false, true));
  EXPECT_TRUE(watch.Required()) << "an import to resume";

  // An unreadable record: Open's own error, until the record is mended.
  auto open_error = [&] {
    auto f = Flow::Open(dir.path());
    return f ? std::string() : f.error().Text();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteFile(dir / "cli-migration.json", "{");
  // Taken from Open itself and not spelled out, since the point is that the watch passes on the
  // very same error.
  const std::string want = open_error();
  ASSERT_FALSE(want.empty());
  // The first look reads and fails; the second finds the stamps unchanged and gives the kept
  // error.
  for (int i = 0; i < 2; ++i) {
    const Result<bool> r = watch.Read();
    ASSERT_FALSE(r) << "look " << i;
    EXPECT_EQ(r.error().Text(), want);
    EXPECT_TRUE(watch.Required()) << "an unreadable state asks for setup";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteRecord(dir.path(), Record("complete"));
  // The new record changes the stamps, so the kept error gives way to a fresh answer.
  const Result<bool> mended = watch.Read();
  ASSERT_TRUE(mended);
  EXPECT_FALSE(*mended);
}

TEST(Open, PendingImportSourceStandsInForTheRecordsOwn) {
  TestDir dir;
  WriteFile(dir / "desktop-setup.json", "{\"source\":\"/old\"}\n");
  climigration::State rec = Record("pending", true);
  rec.source = "/pending/source";
  WriteRecord(dir.path(), rec);
  auto f = MustOpen(dir.path());
  EXPECT_EQ(f->State().Source, "/pending/source");
  ASSERT_TRUE(f->DismissLightweightClosePrompt());
  EXPECT_EQ(f->State().Source, "/pending/source");
  EXPECT_EQ(SetupFile(dir.path()), "{\"source\":\"/old\",\"dismissed_lightweight_close_prompt\":true}\n")
      << "the stand-in stays in memory";
}

// CheckAdmission runs here with no Flow opened before it, so the only records are those a row
// writes. The rows "pending on a usable profile" and "pending fresh" differ in initialized alone,
// which decides between admission and refusal; "pending resume" shows that resume_desktop refuses
// a usable profile as well.
TEST(CheckAdmission, Table) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string error;
  } cases[] = {
      {"missing directory", [](const std::string& d) { fs::remove(d); },
       "profile setup is required; run kivo-desktop or kivo init to initialize"},
      {"regular file",
       [](const std::string& d) {
         fs::remove(d);
         WriteFile(d, "x");
       },
       "invalid profile directory"},
      {"pending resume", [](const std::string& d) { WriteRecord(d, Record("pending", true, true)); },
       "v1 migration is pending; run kivo-desktop or kivo migrate to finish migration"},
      {"pending on a usable profile", [](const std::string& d) { WriteRecord(d, Record("pending", true)); }, ""},
      {"pending fresh", [](const std::string& d) { WriteRecord(d, Record("pending")); },
       "v1 migration is pending; run kivo-desktop or kivo migrate to finish migration"},
      {"complete", [](const std::string& d) { WriteRecord(d, Record("complete")); }, ""},
      {"complete but resuming", [](const std::string& d) { WriteRecord(d, Record("complete", false, true)); },
       "v1 migration is pending; run kivo-desktop or kivo migrate to finish migration"},
      {"desktop record only", [](const std::string& d) { WriteFile(d + "/desktop-setup.json", "{}\n"); },
       "profile setup is required; run kivo-desktop or kivo init to initialize"},
      {"desktop record complete",
       [](const std::string& d) { WriteFile(d + "/desktop-setup.json", "{\"complete\":true}\n"); }, ""},
  };
  for (const auto& c : cases) {
    TestDir root;
    // One level below the temporary directory, so that a row can remove the profile or put a file
    // in its place.
    const std::string dir = root / "profile";
    fs::create_directory(dir);
    c.prepare(dir);
    auto st = CheckAdmission(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

// Open leaves "{}" and no profile record, so Complete finds nothing ready on disk and writes one.
// The desktop record's own "complete" key is set by adoption alone and stays out. The last two
// checks go back to the disk, to show that the result does not live only in this Flow.
TEST(Complete, FreshSetupWritesCompleteFresh) {
  TestDir dir;
  auto f = MustOpen(dir.path());
  ASSERT_TRUE(f->Required());
  ASSERT_TRUE(f->Complete(Context::Background(), false));
  EXPECT_FALSE(f->Required());
  EXPECT_EQ(ReadFile(dir / "cli-migration.json"), "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n");
  EXPECT_EQ(SetupFile(dir.path()), "{}\n") << "desktop-setup.json is not touched";
  EXPECT_TRUE(CheckAdmission(dir.path()));
  EXPECT_FALSE(MustOpen(dir.path())->Required());
}

TEST(Complete, APendingImportIsSkippedOnlyWhenThisFlowSawIt) {
  {
    TestDir dir;
    WriteRecord(dir.path(), Record("pending", true, true));
    auto f = MustOpen(dir.path());
    auto st = f->Complete(Context::Background(), false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrMigrationPending));
    EXPECT_EQ(climigration::Read(dir.path())->status, "pending") << "nothing written";
    // The same Flow tries again. The refusal left its copy at "pending", so with the skip both
    // halves of the condition hold, and the record is replaced because it was to be resumed.
    ASSERT_TRUE(f->Complete(Context::Background(), true));
    EXPECT_EQ(ReadFile(dir / "cli-migration.json"), "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n");
    EXPECT_FALSE(f->Required());
    EXPECT_FALSE(f->MigrationPending());
  }
  {
    // Opened before the import was begun elsewhere: skipping is refused.
    TestDir dir;
    auto f = MustOpen(dir.path());
    // Written past the Flow, whose own copy still has an empty status while the disk says
    // "pending".
    WriteRecord(dir.path(), Record("pending", true, true));
    auto st = f->Complete(Context::Background(), true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrMigrationPending));
  }
}

TEST(BeginMigration, MarksTheImportPendingForTheDesktop) {
  TestDir dir;
  WriteRecord(dir.path(), Record("complete"));
  WriteFile(dir / "desktop-setup.json", "{\"source\":\"/v1\"}\n");
  auto f = MustOpen(dir.path());
  ASSERT_FALSE(f->Required());
  // The record on disk is complete, so a new pending one is built: outcome comes from the old
  // record, initialized from its being ready, and source from the desktop record.
  ASSERT_TRUE(f->BeginMigration(Context::Background()));
  EXPECT_TRUE(f->Required());
  EXPECT_TRUE(f->MigrationPending());
  EXPECT_EQ(ReadFile(dir / "cli-migration.json"),
            "{\"status\":\"pending\",\"outcome\":\"fresh\",\"initialized\":true,\"resume_desktop\":true,"
            "\"source\":\"/v1\"}\n");
  auto adm = CheckAdmission(dir.path());
  ASSERT_FALSE(adm);
  EXPECT_TRUE(adm.error().Is(kErrMigrationPending));
  // A pending record is kept as it is, with resume_desktop added.
  climigration::State pending = Record("pending", true);
  pending.source = "/other";
  pending.keyslot_sha256 = "ab";
  WriteRecord(dir.path(), pending);
  // The Flow's own source is "/v1", but the record on disk was already pending with "/other", and
  // that source has to survive together with the keyslot checksum.
  ASSERT_TRUE(f->BeginMigration(Context::Background()));
  pending.resume_desktop = true;
  EXPECT_EQ(*climigration::Read(dir.path()), pending);
}

// The lock stays held and the context is cancelled before the calls, so neither can get the lock:
// both have to come back with the cancellation and not wait on.
TEST(TransitionLock, WritesWaitForItAndGiveUpWithTheContext) {
  TestDir dir;
  auto f = MustOpen(dir.path());
  auto held = servicelaunch::Lock(dir.path());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The list is built first, so both calls have been made before the first check runs.
  for (auto st : {f->Complete(ctx, false), f->BeginMigration(ctx)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(runtime::kCanceled)) << st.error().Text();
  }
  EXPECT_FALSE(fs::exists(dir / "cli-migration.json"));
  // The failed calls must leave the Flow's own copy as it was, too.
  EXPECT_TRUE(f->Required());
}

TEST(Dismissals, TrimmedDeduplicatedAndBounded) {
  TestDir dir;
  auto f = MustOpen(dir.path());
  // Nothing is left after trimming, so the call succeeds without touching the file.
  ASSERT_TRUE(f->DismissAnnouncement("   \t"));
  EXPECT_EQ(SetupFile(dir.path()), "{}\n");
  ASSERT_TRUE(f->DismissAnnouncement(" a1 "));
  // Equal to the first id once that is trimmed, so nothing is added.
  ASSERT_TRUE(f->DismissAnnouncement("a1"));
  EXPECT_EQ(f->State().DismissedAnnouncements, std::vector<std::string>{"a1"});
  // a1 and a2 to a201 make 201 ids, one over the limit of 200. Adding the last drops a1, so the
  // list runs from a2 to a201.
  for (int i = 2; i <= 201; ++i) ASSERT_TRUE(f->DismissAnnouncement(fmt::format("a{}", i)));
  auto ids = f->State().DismissedAnnouncements;
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "a2");
  EXPECT_EQ(ids.back(), "a201");
  EXPECT_EQ(MustOpen(dir.path())->State().DismissedAnnouncements, ids);

  ASSERT_TRUE(f->DismissLightweightClosePrompt());
  // Finds the flag already set; the repeat has to succeed although it writes nothing.
  ASSERT_TRUE(f->DismissLightweightClosePrompt());
  EXPECT_TRUE(MustOpen(dir.path())->State().DismissedLightweightClosePrompt);
}

// Each writer re-reads the record under the lock, so dismissals made at
// the same time through different Flows all stay.
TEST(Dismissals, ConcurrentFlowsLoseNothing) {
  TestDir dir;
  // Puts the record in place before any writer starts.
  ASSERT_TRUE(MustOpen(dir.path()));
  constexpr int kThreads = 4, kEach = 20, kProcs = 3;
  std::vector<pid_t> kids;
  // The processes are forked before the threads start, because a fork copies only the calling
  // thread, and a mutex held by another would stay locked in the child for good.
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed check in the child would not reach the parent's test result, so the child reports
      // through its exit code. It leaves with _exit, which runs no destructors, so its copy of dir
      // is not torn down under the others.
      auto flow = Flow::Open(dir.path());
      bool ok = flow.has_value();
      for (int i = 0; ok && i < kEach; ++i) ok = (*flow)->DismissAnnouncement(fmt::format("p{}-{}", p, i)).has_value();
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a Flow of its own, so no Flow mutex keeps them apart. The flock does: each
      // update opens the lock file anew, and separate opens exclude each other even within one
      // process.
      auto flow = MustOpen(dir.path());
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(flow->DismissAnnouncement(fmt::format("t{}-{}", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto ids = MustOpen(dir.path())->State().DismissedAnnouncements;
  std::set<std::string> got(ids.begin(), ids.end());
  // Equal sizes mean that no id was stored twice.
  EXPECT_EQ(ids.size(), got.size());
  // (4 + 3) * 20 is 140 ids. That stays below the limit of 200, so a missing id would be a lost
  // update and not one dropped for age.
  EXPECT_EQ(got.size(), size_t{(kThreads + kProcs) * kEach});
}

// Writes a v1 data directory with two entries of one short text each; the count of 2 in the import
// test comes from them. spec is kept because the tests take the passphrase from it.
struct V1Profile {
  v1migration::testing::ProfileSpec spec;
  std::string root;
  explicit V1Profile(const std::string& dir) : root(dir) {
    spec.Write(root);
    v1migration::testing::OldDatabase db(spec, root);
    db.Entry("a", 1'700'000'000'000);
    db.Inline("a", "r1", "text/plain", v1migration::testing::B("alpha"));
    db.Entry("b", 1'700'000'001'000);
    db.Inline("b", "r1", "text/plain", v1migration::testing::B("beta"));
  }
};

TEST(Detect, Table) {
  TestDir dir;
  V1Profile v1(dir / "v1");
  fs::create_directories(dir / "novault");
  // The right name but the wrong kind: keyslot.json is a directory here, so a check for mere
  // existence would accept it.
  fs::create_directories(dir / "dirslot/vault/keyslot.json");
  WriteFile(dir / "file", "x");
  struct Case {
    std::string path;
    // Looked at only when unsupported is false.
    bool found;
    bool unsupported;
  } cases[] = {
      {dir / "v1", true, false},      {dir / "missing", false, false}, {dir / "novault", false, true},
      {dir / "dirslot", false, true}, {dir / "file", false, true},
  };
  for (const auto& c : cases) {
    auto r = Detect(c.path);
    if (c.unsupported) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Text(), "v1 migration: unsupported or damaged source format");
      continue;
    }
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.found) << c.path;
  }
}

TEST(SelectSource, StoresAnAbsoluteV1DirectoryOnly) {
  TestDir dir;
  V1Profile v1(dir / "v1");
  fs::create_directories(dir / "empty");
  const std::string profile = dir / "profile";
  // The profile directory does not exist yet; Open creates it when it writes the first record.
  auto f = MustOpen(profile);
  // The two take different ways to one error: for the missing path Detect says false and
  // SelectSource turns that into a refusal, for the empty directory Detect fails by itself.
  for (const std::string& bad : {dir / "missing", dir / "empty"}) {
    auto st = f->SelectSource(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "v1 migration: unsupported or damaged source format");
  }
  EXPECT_EQ(f->State().Source, "");
  std::error_code ec;
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // Relative and with a trailing slash, so both have to be resolved before the path is stored. The
  // current directory belongs to the whole process and is put back before a failed check can end
  // the test.
  auto st = f->SelectSource("./v1/");
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(f->State().Source, dir / "v1");
  // A new Flow reads the source from disk, so it was stored and not just remembered.
  EXPECT_EQ(MustOpen(profile)->State().Source, dir / "v1");
}

TEST(Run, ImportsTheSelectedSource) {
  TestDir dir;
  V1Profile v1(dir / "v1");
  const std::string profile = dir / "profile";
  auto f = MustOpen(profile);
  ASSERT_TRUE(f->SelectSource(v1.root));
  std::vector<std::string> stages;
  // The passphrase is given, so an empty keyring reader will do.
  auto r = f->Run(Context::Background(), v1migration::Bytes(v1.spec.passphrase), {},
                  [&](const v1migration::Progress& p) { stages.push_back(p.stage); });
  ASSERT_TRUE(r.error) << r.error.error().Text();
  EXPECT_EQ(r.report.status, "complete");
  EXPECT_EQ(r.report.imported, 2);
  EXPECT_FALSE(stages.empty());
  // Read from disk, because Run does not update the copies that f holds.
  auto rec = climigration::Read(profile);
  EXPECT_EQ(rec->status, "complete");
  EXPECT_EQ(rec->outcome, "imported");
  EXPECT_FALSE(MustOpen(profile)->Required());
  EXPECT_TRUE(CheckAdmission(profile));
}

TEST(Run, WrongPassphraseIsTheCredentialsError) {
  TestDir dir;
  V1Profile v1(dir / "v1");
  auto f = MustOpen(dir / "profile");
  ASSERT_TRUE(f->SelectSource(v1.root));
  auto r = f->Run(Context::Background(), v1migration::Bytes("wrong"), {}, {});
  // error is a Status, so false here means that the run failed.
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.error.error().Is(v1migration::kErrCredentialsUnavailable)) << r.error.error().Text();
  EXPECT_EQ(r.report.status, "failed");
}

TEST(Run, CancelledBeforehandTouchesNothing) {
  TestDir dir;
  V1Profile v1(dir / "v1");
  const std::string profile = dir / "profile";
  auto f = MustOpen(profile);
  ASSERT_TRUE(f->SelectSource(v1.root));
  // SelectSource has already written the record, so the comparison is with its text and not with
  // "{}".
  auto before = SetupFile(profile);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The passphrase is right and the source is valid, which leaves the cancelled context as the
  // only reason to fail.
  auto r = f->Run(ctx, v1migration::Bytes(v1.spec.passphrase), {}, {});
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.error.error().Is(runtime::kCanceled));
  EXPECT_EQ(r.report.status, "cancelled");
  EXPECT_EQ(SetupFile(profile), before);
  EXPECT_FALSE(fs::exists(profile + "/cli-migration.json"));
  EXPECT_FALSE(fs::exists(profile + "/kivo.db"));
}

// The directory held by someone else stops the import before the old data
// is unlocked: with a database, a running service's engine; without one
// yet, a bare hold of the directory's lock (an import or a service just
// starting).
TEST(Run, AHeldDataDirectoryMakesTheTargetInUseBeforeAnyUnlock) {
  for (const bool database : {true, false}) {
    SCOPED_TRACE(database ? "an engine holds the profile" : "kivo.lock held, no database yet");
    TestDir dir;
    V1Profile v1(dir / "v1");
    const std::string profile = dir / "profile";
    auto f = MustOpen(profile);
    ASSERT_TRUE(f->SelectSource(v1.root));
    // Both holders are declared outside the branches, so whichever one is taken is still held
    // while Run is at work.
    std::unique_ptr<engine::Engine> held;
    engine::DirLock lock;
    if (database) {
      // Opening the engine also creates kivo.db, which sends Run into the branch that probes with
      // an engine. The bare lock below creates no database, so there Run tries the directory's
      // lock.
      engine::Options o;
      o.data_dir = profile;
      o.migration_mode = true;
      auto e = engine::Engine::New(Context::Background(), std::move(o));
      ASSERT_TRUE(e) << e.error().Text();
      held = std::move(*e);
    } else {
      auto l = engine::DirLock::Acquire(profile + "/kivo.lock");
      ASSERT_TRUE(l) << l.error().Text();
      lock = std::move(*l);
    }
    int asked = 0;
    // Run is given no passphrase, so unlocking the source would have to come here. The reader
    // counts its calls and refuses, so a count of zero shows that Run stopped before the unlock.
    v1migration::SecretReader keyring = [&](std::string_view, std::string_view) -> Result<v1migration::SecretBytes> {
      ++asked;
      return Fail(v1migration::kErrCredentialsUnavailable);
    };
    auto r = f->Run(Context::Background(), {}, keyring, {});
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().Text(), "migration target is in use");
    EXPECT_TRUE(r.error.error().Is(kErrMigrationTargetInUse));
    EXPECT_EQ(r.report.status, "failed");
    EXPECT_EQ(asked, 0) << "the keyring was asked";
    // Refused before the import, the run must not leave the profile marked as pending.
    EXPECT_FALSE(fs::exists(profile + "/cli-migration.json"));
    // The database is there only where the holding engine made it; Run must not create one.
    EXPECT_EQ(fs::exists(profile + "/kivo.db"), database);
    if (held) {
      ASSERT_TRUE(held->Close(Context::Background()));
    }
  }
}

}  // namespace
}  // namespace kivo::setupflow

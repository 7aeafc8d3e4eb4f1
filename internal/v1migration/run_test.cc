#include "internal/v1migration/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "internal/fsutil/test_dir.h"
#include "internal/store/store_testutil_test.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::v1migration {
namespace {

using fsutil::testing::TestDir;
using namespace testing;

runtime::Context Bg() { return runtime::Context::Background(); }

// A legacy profile with tagged text, a blob, a file and one unreadable entry.
struct Fixture {
  TestDir old_dir, new_dir;
  ProfileSpec spec;
  std::string target;
  Fixture() {
    target = new_dir / "profile";
    spec.Write(old_dir.path());
    OldDatabase db(spec, old_dir.path());
    db.Tag("t1", "work");
    db.Entry("a", 1'700'000'000'000, 1'700'000'100'000);
    db.Inline("a", "r1", "text/plain", B("alpha"));
    db.Inline("a", "r2", "text/html", B("<i>alpha</i>"));
    db.Assign("a", {"t1"});
    db.Entry("b", 1'700'000'001'000);
    db.BlobRep("b", "r1", "text/plain", db.Blob("blob-b", B(std::string(70'000, 'b')), 1), 70'000);
    WriteFile(old_dir / "copied/f.txt", "file content");
    db.Entry("c", 1'700'000'002'000, 0, "file");
    db.File("c", 0, {.original = old_dir / "copied/f.txt", .size = 12,
                     .hash = "blake3v1:" + LowerHex(Blake3Digest(B("file content")))});
  }
  std::unique_ptr<Source> Open() {
    auto s = Source::Open(Bg(), old_dir.path(), kDefaultKeyringService, Bytes(spec.passphrase), {});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::move(*s);
  }
};

TEST(Run, ImportsVerifiesAndASecondRunImportsNothingTwice) {
  Fixture f;
  std::vector<Progress> seen;
  auto src = f.Open();
  auto r = v1migration::Run(*src, Bg(), f.target, false, [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(r.error.has_value()) << r.error.error().Text();
  EXPECT_EQ(r.report.status, "complete") << r.report.ToJson().dump();
  EXPECT_EQ(r.report.total, 3);
  EXPECT_EQ(r.report.imported, 3);
  EXPECT_EQ(r.report.verified, 3);
  EXPECT_EQ(r.report.tags, 1);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].ToJson().dump(), R"({"stage":"import","processed":1,"total":3})");
  EXPECT_EQ(seen[3].ToJson().dump(), R"({"stage":"verify","processed":1,"total":3})");

  auto again = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.report.status, "complete");
  EXPECT_EQ(again.report.imported, 0);
  EXPECT_EQ(again.report.skipped, 3);
  EXPECT_EQ(again.report.verified, 3);
  src->Close();

  // What was stored, seen by a fresh engine.
  engine::Options o;
  o.data_dir = f.target;
  o.migration_mode = true;
  engine::NewSeams seams;
  seams.slots.content = engine::components::NewRealContentSlot(runtime::SystemClock());
  auto eng = engine::Engine::New(Bg(), o, std::move(seams));
  ASSERT_TRUE(eng.has_value()) << eng.error().Text();
  auto page = (*eng)->ListHistory(Bg(), {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->items.size(), 3u);
  (void)(*eng)->Close(Bg());
}

// The run's full-text indexing goes on beside the import; by the time the
// run returns, the imported texts are found, in the index proper.
TEST(Run, ImportedTextsAreFoundBySearchRightAfterTheRun) {
  Fixture f;
  auto src = f.Open();
  auto r = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(r.error.has_value()) << r.error.error().Text();
  src->Close();
  engine::Options o;
  o.data_dir = f.target;
  o.migration_mode = true;
  engine::NewSeams seams;
  engine::components::FillRealSlots(seams, runtime::SystemClock());
  auto eng = engine::Engine::New(Bg(), o, std::move(seams));
  ASSERT_TRUE(eng.has_value()) << eng.error().Text();
  const struct {
    std::string term;
    size_t hits;
  } cases[] = {{"alpha", 1}, {"bbbbbbbb", 1}, {"f.txt", 1}, {"not imported", 0}};
  for (const auto& c : cases) {
    engine::HistorySearchRequest req;
    req.Query.text_terms = {c.term};
    auto page = (*eng)->SearchHistory(Bg(), req);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    EXPECT_EQ(page->Hits.size(), c.hits) << c.term;
    EXPECT_FALSE(page->IndexIncomplete) << c.term;
  }
  (void)(*eng)->Close(Bg());
  // Nothing was left queued outside the index.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((f.target + "/kivo.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM history_search_docs WHERE id > "
                               "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks)",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The run's memory stays bounded by its own buffers: the target's database
// is read through small page caches, never memory-mapped, in both passes
// (mapped pages count as resident, on every connection that reads them).
TEST(Run, TheTargetDatabaseIsNeverMappedDuringTheRun) {
  Fixture f;
  auto src = f.Open();
  int most = 0;
  std::map<std::string, int> calls;
  auto r = v1migration::Run(*src, Bg(), f.target, false, [&](const Progress& p) {
    ++calls[p.stage];
    most = std::max(most, store::testing::MappingsOf(f.target + "/kivo.db"));
  });
  ASSERT_TRUE(r.error.has_value()) << r.error.error().Text();
  EXPECT_EQ(r.report.verified, 3);
  EXPECT_EQ(calls["import"], 3);
  EXPECT_EQ(calls["verify"], 3);
  EXPECT_EQ(most, 0);
}

TEST(Run, DryRunReadsEverythingAndTouchesNothing) {
  Fixture f;
  auto src = f.Open();
  auto r = v1migration::Run(*src, Bg(), f.target, true, {});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.report.status, "ready");
  EXPECT_EQ(r.report.recoverable, 3);
  EXPECT_EQ(r.report.imported, 0);
  EXPECT_FALSE(std::filesystem::exists(f.target));

  // A part file changed since the earlier version stored it: failed, not
  // recoverable, and the run is partial.
  WriteFile(f.old_dir / "copied/f.txt", "file CONTENT");  // same size, other bytes
  auto changed = v1migration::Run(*src, Bg(), f.target, true, {});
  ASSERT_TRUE(changed.error.has_value());
  EXPECT_EQ(changed.report.status, "partial");
  EXPECT_EQ(changed.report.failed, 1);
  EXPECT_EQ(changed.report.recoverable, 2);
  EXPECT_FALSE(std::filesystem::exists(f.target));
}

TEST(Run, UnreadableEntriesMakeAPartialRunAndTagsAreRepairedOnRerun) {
  Fixture f;
  auto src = f.Open();
  auto first = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(first.error.has_value());
  ASSERT_EQ(first.report.status, "complete");
  src->Close();

  // The earlier profile gains an entry with no usable content, and "b"
  // gains a tag after its import.
  {
    OldDatabase db(f.spec, f.old_dir.path(), true, true, /*create_tables=*/false);
    db.Entry("d", 1'700'000'003'000);
    db.Inline("d", "r1", "application/x-unknown", B("?"));
    db.Assign("b", {"t1"});
  }
  auto src2 = f.Open();
  auto second = v1migration::Run(*src2, Bg(), f.target, false, {});
  ASSERT_TRUE(second.error.has_value());
  EXPECT_EQ(second.report.status, "partial") << second.report.ToJson().dump();
  EXPECT_EQ(second.report.failed, 1);
  EXPECT_EQ(second.report.skipped, 3);
  EXPECT_EQ(second.report.imported, 0);
  EXPECT_EQ(second.report.tags_repaired, 1);
  EXPECT_EQ(second.report.verified, 3);
  EXPECT_EQ(second.report.tag_mismatches, 0);
}

TEST(Run, RefusesATargetInsideTheSourceAndARunningService) {
  Fixture f;
  auto src = f.Open();
  auto inside = v1migration::Run(*src, Bg(), f.old_dir / "sub/profile", false, {});
  ASSERT_FALSE(inside.error.has_value());
  EXPECT_EQ(inside.error.error().Text(), "v1 migration: source and target must be separate directories");
  EXPECT_EQ(inside.report.status, "failed");

  // An engine already open on the target holds its lock.
  engine::Options o;
  o.data_dir = f.target;
  o.migration_mode = true;
  auto holder = engine::Engine::New(Bg(), o);
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  auto busy = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_FALSE(busy.error.has_value());
  const Error* coded = busy.error.error().FindCoded();
  ASSERT_NE(coded, nullptr) << busy.error.error().Text();
  EXPECT_EQ(coded->code(), "in_use");
  (void)(*holder)->Close(Bg());
}

// Documents of the target written but not moved into its full-text index.
int64_t QueuedDocs(const std::string& target) {
  sqlite3* db = nullptr;
  if (sqlite3_open((target + "/kivo.db").c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM history_search_docs WHERE id > "
                         "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks)",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// The import pass leaves its index to the verify pass; a run that stops
// before verifying still leaves the index whole.
TEST(Run, CancellingStopsTheImportAndALaterRunContinues) {
  Fixture f;
  auto src = f.Open();
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  auto r = v1migration::Run(*src, ctx, f.target, false, [&, c = cancel](const Progress& p) {
    if (p.stage == "import" && p.processed == 2) c();
  });
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.report.status, "cancelled");
  EXPECT_EQ(r.report.imported, 1);
  EXPECT_EQ(QueuedDocs(f.target), 0);
  auto rest = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(rest.error.has_value()) << rest.error.error().Text();
  EXPECT_EQ(rest.report.imported, 2);
  EXPECT_EQ(rest.report.skipped, 1);
  EXPECT_EQ(rest.report.status, "complete");
  EXPECT_EQ(QueuedDocs(f.target), 0);
}

// Records are stored in batches; a run cancelled in the middle of one
// still stores what it had read, counts exactly what it stored, and a later
// run imports the rest and nothing twice.
TEST(Run, ACancelledRunInTheMiddleOfABatchCountsWhatItStored) {
  Fixture f;
  {
    OldDatabase db(f.spec, f.old_dir.path(), true, true, false);
    db.Exec("BEGIN");
    for (int i = 0; i < 150; ++i) {
      const std::string id = fmt::format("m{}", 1000 + i);
      db.Entry(id, 1'700'000'010'000 + i);
      db.Inline(id, "r1", "text/plain", B("text " + id));
    }
    db.Exec("COMMIT");
  }
  auto src = f.Open();
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  int64_t reported = 0;
  auto r = v1migration::Run(*src, ctx, f.target, false, [&, c = cancel](const Progress& p) {
    if (p.stage == "import") reported = p.processed;
    if (p.stage == "import" && p.processed == 100) c();
  });
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.report.status, "cancelled");
  EXPECT_EQ(reported, 100);
  EXPECT_EQ(r.report.imported, 99);
  auto rest = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(rest.error.has_value()) << rest.error.error().Text();
  EXPECT_EQ(rest.report.skipped, 99);
  EXPECT_EQ(rest.report.imported, 153 - 99);
  EXPECT_EQ(rest.report.verified, 153);
  EXPECT_EQ(rest.report.status, "complete") << rest.report.ToJson().dump();
}

// The source is read ahead of the import and of the verification: every
// entry is still handled once, in the source's order, in both stages, and
// a second run over the same source imports nothing twice.
TEST(Run, EntriesReadAheadAreHandledOnceInOrderInBothStages) {
  Fixture f;
  {
    OldDatabase db(f.spec, f.old_dir.path(), true, true, false);
    db.Exec("BEGIN");
    for (int i = 0; i < 300; ++i) {
      const std::string id = fmt::format("m{}", 1000 + i);
      db.Entry(id, 1'700'000'010'000 + i);
      if (i % 50 == 7) {
        db.BlobRep(id, "r1", "text/plain", db.Blob("blob-" + id, B(std::string(300'000, 'a' + i % 26)), 1), 300'000);
      } else {
        db.Inline(id, "r1", "text/plain", B("text " + id));
      }
    }
    db.Exec("COMMIT");
  }
  auto src = f.Open();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::map<std::string, std::vector<int64_t>> counts;
    auto r = v1migration::Run(*src, Bg(), f.target, false,
                              [&](const Progress& p) { counts[p.stage].push_back(p.processed); });
    ASSERT_TRUE(r.error.has_value()) << r.error.error().Text();
    EXPECT_EQ(r.report.status, "complete") << r.report.ToJson().dump();
    EXPECT_EQ(r.report.imported, run == 0 ? 303 : 0);
    EXPECT_EQ(r.report.skipped, run == 0 ? 0 : 303);
    EXPECT_EQ(r.report.verified, 303);
    for (const char* stage : {"import", "verify"}) {
      ASSERT_EQ(counts[stage].size(), 303u) << stage;
      for (size_t i = 0; i < counts[stage].size(); ++i) ASSERT_EQ(counts[stage][i], int64_t(i + 1)) << stage;
    }
  }
}

// An import long enough that the store moves its full-text queue in the
// background several times, while the run stages more records rather than
// wait for it: every record is imported once and verified, and every text
// is found in the index afterwards.
TEST(Run, AnImportWhoseIndexMovesBesideItImportsAndFindsEveryRecord) {
  constexpr int kEntries = 9000;
  Fixture f;
  {
    OldDatabase db(f.spec, f.old_dir.path(), true, true, false);
    db.Exec("BEGIN");
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = fmt::format("n{}", 10000 + i);
      db.Entry(id, 1'700'000'020'000 + i);
      db.Inline(id, "r1", "text/plain", B(fmt::format("word{} shared", 10000 + i)));
    }
    db.Exec("COMMIT");
  }
  auto src = f.Open();
  auto r = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(r.error.has_value()) << r.error.error().Text();
  src->Close();
  EXPECT_EQ(r.report.status, "complete") << r.report.ToJson().dump();
  EXPECT_EQ(r.report.imported, kEntries + 3);
  EXPECT_EQ(r.report.verified, kEntries + 3);
  engine::Options o;
  o.data_dir = f.target;
  o.migration_mode = true;
  engine::NewSeams seams;
  engine::components::FillRealSlots(seams, runtime::SystemClock());
  auto eng = engine::Engine::New(Bg(), o, std::move(seams));
  ASSERT_TRUE(eng.has_value()) << eng.error().Text();
  for (int i : {0, 4095, 4096, 4097, kEntries / 2, kEntries - 1}) {
    engine::HistorySearchRequest req;
    req.Query.text_terms = {fmt::format("word{}", 10000 + i)};
    auto page = (*eng)->SearchHistory(Bg(), req);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    EXPECT_EQ(page->Hits.size(), 1u) << i;
    EXPECT_FALSE(page->IndexIncomplete) << i;
  }
  (void)(*eng)->Close(Bg());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((f.target + "/kivo.db").c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(store::registerGramTokenizer(db));  // the index's tokenizers
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT count(*) FROM history_search_docs WHERE id > "
                               "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks)), "
                               "(SELECT count(*) FROM history_search_fts WHERE history_search_fts "
                               "MATCH '\"har\" AND \"red\"')",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 0);
  EXPECT_EQ(sqlite3_column_int64(st, 1), kEntries);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Verification runs on several workers: every stored blob damaged after
// the import is counted once as a failed verification, every other entry
// as verified.
TEST(Run, DamagedStoredContentIsCountedExactlyByTheVerification) {
  Fixture f;
  {
    OldDatabase db(f.spec, f.old_dir.path(), true, true, false);
    db.Exec("BEGIN");
    for (int i = 0; i < 120; ++i) {
      const std::string id = fmt::format("m{}", 1000 + i);
      db.Entry(id, 1'700'000'010'000 + i);
      if (i % 10 == 3) {
        db.BlobRep(id, "r1", "text/plain", db.Blob("blob-" + id, B(std::string(300'000, 'a' + i % 26)), 1), 300'000);
      } else {
        db.Inline(id, "r1", "text/plain", B("text " + id));
      }
    }
    db.Exec("COMMIT");
  }
  auto src = f.Open();
  auto first = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(first.error.has_value()) << first.error.error().Text();
  ASSERT_EQ(first.report.verified, 123);
  // One byte of every stored blob file changes, its size stays.
  int damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(f.target) / "history")) {
    if (!e.is_regular_file()) continue;
    std::FILE* fp = std::fopen(e.path().c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    int c = std::fgetc(fp);
    std::fseek(fp, 0, SEEK_SET);
    std::fputc(c ^ 0x20, fp);
    std::fclose(fp);
    ++damaged;
  }
  ASSERT_EQ(damaged, 12 + 1);  // the loop's blobs and the copied file ("b" fits in its row)
  auto again = v1migration::Run(*src, Bg(), f.target, false, {});
  ASSERT_TRUE(again.error.has_value()) << again.error.error().Text();
  EXPECT_EQ(again.report.skipped, 123);
  EXPECT_EQ(again.report.verification_failed, damaged);
  EXPECT_EQ(again.report.verified, 123 - damaged);
  EXPECT_EQ(again.report.status, "partial");
}

TEST(ValidateDirectories, RefusesNestingAlsoThroughLinks) {
  TestDir d;
  std::filesystem::create_directories(d / "a/b");
  std::filesystem::create_directory_symlink(d / "a", d / "link");
  EXPECT_TRUE(ValidateDirectories(d / "a", d / "c/not/yet").has_value());
  EXPECT_FALSE(ValidateDirectories(d / "a", d / "a").has_value());
  EXPECT_FALSE(ValidateDirectories(d / "a", d / "link/b/new").has_value());
  EXPECT_FALSE(ValidateDirectories(d / "a/b", d / "link").has_value());
  EXPECT_EQ(ValidateDirectories(d / "a", "").error().Text(), "v1 migration: target directory is required");
  EXPECT_TRUE(ValidateDirectories("", d / "a").error().Is(kErrUnsupportedSource));
}

}  // namespace
}  // namespace kivo::v1migration

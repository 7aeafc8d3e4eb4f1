/*
 * Exercises opening, reopening and closing a SQLite-backed store, and the rules its schema
 * enforces. Tests on the StoreTest fixture share a store that SetUp opens in a fresh directory,
 * while StoreOpen tests open their own because the path, file or cache profile is what varies.
 * Rows are checked through a separate raw connection, so expectations see what was committed and
 * not the store's own view. Repair tests follow a fixed order: write through the store, release
 * it, alter the file with raw SQL, reopen, then look at the result.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/runtime/context.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using fsutil::testing::ReadFile;

TEST_F(StoreTest, NewFileHasEveryTableAtCurrentVersion) {
  EXPECT_EQ(Count("PRAGMA user_version"), kSchemaVersion);
  for (const char* table :
       {"history_state", "clip_items", "clip_item_parts", "clip_tags", "clip_item_order", "clip_item_sync",
        "clip_item_sync_targets", "sync_dedup", "history_enrichments", "history_annotations",
        "history_annotation_assets", "devices", "device_bindings", "channels", "candidates", "candidate_ignored",
        "candidate_requests", "device_relay_routes", "device_relay_original_images",
        "device_relay_original_images_v2", "device_relay_tokens", "relay_official_mailboxes", "file_cache", "meta",
        "history_imports", "history_labels", "history_import_limits", "history_search_docs", "history_search_fts",
        "history_search_state", "history_search_totals", "history_enrichment_search_state",
        "history_enrichment_search_totals", "history_declared_totals"}) {
    // Virtual tables are listed in sqlite_master under their own name and their shadow tables
    // under longer ones, so an exact match gives 1 for them too.
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + table + "'"), 1) << table;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM pragma_table_info('device_relay_routes') WHERE name = 'multi_origin'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM pragma_table_info('sync_dedup') WHERE name = 'relay_signature'"), 1);
  // The pk column is a 1-based position within the primary key and 0 for other columns, so a count
  // of 2 means a two-column key.
  EXPECT_EQ(Count("SELECT count(*) FROM pragma_table_info('device_relay_tokens') WHERE pk > 0"), 2);
  // Count yields -1 when a query returns no row, so 0 also proves that the single state row
  // already exists in a new file.
  EXPECT_EQ(Count("SELECT revision FROM history_state"), 0);
}

TEST_F(StoreTest, HistoryStateRefusesASecondRow) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
  // The insert goes around the store's own code, so the refusal has to come from the schema
  // itself. Any error code is accepted.
  EXPECT_NE(sqlite3_exec(db, "INSERT INTO history_state (id, revision) VALUES (2, 0)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(StoreTest, DatabaseFilesArePrivate) {
  // A write has to come first: SQLite creates the -wal and -shm files on use, and the stat calls
  // below need them present.
  ASSERT_TRUE(store_->SetMeta("k", {1}));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((db_path_ + suffix).c_str(), &st), 0) << suffix;
    // The mask drops the file type bits that st_mode also carries and leaves just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(StoreOpen, TightensAnExistingLooseFile) {
  TestDir dir;
  std::string path = dir.path() + "/kivo.db";
  { std::ofstream(path).flush(); }
  // The mode is set explicitly so that the starting point does not depend on the umask. The empty
  // file is a valid, empty SQLite database, so Open can still build its schema in it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StoreOpen, PathWithUriCharactersIsTakenLiterally) {
  TestDir dir;
  // In an SQLite URI filename '?' starts the query, '#' starts the fragment and %20 decodes to a
  // space, so each would change the path if it were parsed.
  std::string sub = dir.path() + "/we?ird#dir%20x";
  std::filesystem::create_directories(sub);
  std::string path = sub + "/kivo.db";
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->SetMeta("k", {7}));
    auto hits = (*s)->search().SearchHistory(runtime::Context::Background(), SearchRead{.Limit = 5});
    ASSERT_TRUE(hits) << hits.error().Text();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  // Nothing was created at the truncated name a URI parser would use.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/we"));
  // The inner scope has released the first store by now. Reading the value back shows that a
  // second open resolves the same path to the same file.
  auto again = Store::Open(path);
  ASSERT_TRUE(again);
  auto v = (*again)->Meta("k");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, Bytes{7});
}

TEST(StoreOpen, NewerSchemaIsRefusedAndLeftUnchanged) {
  TestDir dir;
  std::string path = dir.path() + "/kivo.db";
  const int newer = kSchemaVersion + 1;
  RawExec(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1); PRAGMA user_version = " + std::to_string(newer) + ";");
  // RawExec has closed its connection, and a new database uses a rollback journal by default, so
  // the main file holds everything that was written.
  std::string before = ReadFile(path);
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store: database schema " + std::to_string(newer) +
                                  " is newer than this version supports (" + std::to_string(kSchemaVersion) + ")");
  // Comparing bytes also covers the header: merely switching the file to WAL mode would rewrite
  // its format version bytes, even with every table untouched.
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// Meta has two layers of result: the outer one says whether the read worked, the inner one whether
// the key exists. A missing key is therefore no error, and a stored empty value stays distinct
// from it.
TEST_F(StoreTest, MetaRoundTripAndMissingKey) {
  auto missing = store_->Meta("never");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(store_->SetMeta("a", {1, 2}));
  ASSERT_TRUE(store_->SetMeta("a", {3}));
  auto v = store_->Meta("a");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, Bytes{3});
  ASSERT_TRUE(store_->SetMeta("empty", {}));
  auto e = store_->Meta("empty");
  ASSERT_TRUE(e && e->has_value());
  EXPECT_TRUE((*e)->empty());
}

TEST_F(StoreTest, SendSequenceStartsAtOneAndIsDurable) {
  auto ctx = runtime::Context::Background();
  auto a = store_->NextSendSequence(ctx);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, 1u);
  auto stored = store_->Meta("sync.send_sequence");
  ASSERT_TRUE(stored && stored->has_value());
  // The counter is kept as eight bytes, most significant first, and holds the last number handed
  // out: 1 here, so the next call returns 2.
  EXPECT_EQ(**stored, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  auto b = store_->NextSendSequence(ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 2u);
  Reopen();
  auto c = store_->NextSendSequence(ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 3u);
}

TEST_F(StoreTest, SendSequenceRefusesBadStoredValues) {
  struct Case {
    Bytes stored;
    const char* error;
  };
  // Seven and nine bytes fail on length. Eight zero bytes decode to 0, which is never handed out
  // since numbering starts at 1, and eight 0xFF bytes are the largest value, which has no
  // successor.
  const Case cases[] = {
      {Bytes(7, 0), "invalid stored send sequence"},
      {Bytes(9, 0), "invalid stored send sequence"},
      {Bytes(8, 0), "invalid or exhausted send sequence"},
      {Bytes(8, 0xFF), "invalid or exhausted send sequence"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->SetMeta("sync.send_sequence", c.stored));
    auto r = store_->NextSendSequence(runtime::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // A refusal must leave the stored bytes as they were, not reset the counter, since restarting
    // could hand out numbers already used.
    auto after = store_->Meta("sync.send_sequence");
    ASSERT_TRUE(after && after->has_value());
    EXPECT_EQ(**after, c.stored);
  }
}

TEST_F(StoreTest, SendSequenceHonoursEndedContext) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto r = store_->NextSendSequence(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
  auto stored = store_->Meta("sync.send_sequence");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

TEST_F(StoreTest, ForeignKeysAreOnSoCascadesWork) {
  auto seq = Insert(TextItem("a", 10, "hello world"));
  // Records a backend and a target for the item, so the deletion below has sync rows to remove as
  // well.
  ASSERT_TRUE(store_->history().SetSyncState("a", "pending", {{"b1", BackendSync{"pending", "", ""}}},
                                   {TargetSync{"b1", "device", "d1", "queued", "", "", "", 1}}, 5));
  auto del = store_->history().DeleteHistory("a", 0);
  ASSERT_TRUE(del) << del.error().Text();
  for (const char* table : {"clip_item_parts", "clip_tags", "clip_item_order", "clip_item_sync",
                            "clip_item_sync_targets", "history_search_docs", "history_search_state"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE item_seq = " + std::to_string(seq)), 0)
        << table;
  }
}

// A file written with foreign keys off can hold order and search-state
// rows of deleted items, so that the row counts match although an item
// lacks its rows. Each item must still get its own rows at open.
TEST_F(StoreTest, OpenBackfillsDerivedRowsPerItem) {
  int64_t a = Insert(TextItem("a", 10, "alpha"));
  int64_t b = Insert(TextItem("b", 20, "beta"));
  store_.reset();
  // Each table loses one row and gains an orphan: order rows go from {a, b} to {a, 999}, still
  // two, and search state from {a, b} to {b, 998}. Foreign keys are off so that the orphans are
  // accepted.
  RawExec(db_path_,
          "PRAGMA foreign_keys = OFF;"
          "DELETE FROM clip_item_order WHERE item_seq = " + std::to_string(b) + ";"
          "INSERT INTO clip_item_order (item_seq, order_ms) VALUES (999, 5);"
          "DELETE FROM history_search_state WHERE item_seq = " + std::to_string(a) + ";"
          "INSERT INTO history_search_state (item_seq, ready, reserved) VALUES (998, 1, 0);");
  Reopen();
  auto page = store_->history().ListHistory(HistoryQuery{.Limit = 10});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 2u);
  // Item b was created at 20 and a at 10, so b leads the newest-first list once its order row is
  // back.
  EXPECT_EQ(page->Items[0].ID, "b");
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_state WHERE item_seq = " + std::to_string(a)), 1);
}

// Open asks only the items added since the last open, so its cost does not
// grow with the history; an item added since then is still repaired.
TEST_F(StoreTest, OpenChecksItemsAddedSinceTheLastOpen) {
  Insert(TextItem("a", 10, "alpha"));
  Reopen();
  // The value is stored as decimal digits, which the cast turns into text that Count can read as a
  // number. The first item of a new file has sequence 1.
  EXPECT_EQ(Count("SELECT CAST(v AS TEXT) FROM meta WHERE k = 'store.derived_rows_checked_seq'"), 1);
  int64_t b = Insert(TextItem("b", 20, "beta"));
  store_.reset();
  RawExec(db_path_, "PRAGMA foreign_keys = OFF; DELETE FROM clip_item_order WHERE item_seq = " + std::to_string(b) + ";");
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM clip_item_order WHERE item_seq = " + std::to_string(b)), 1);
  EXPECT_EQ(Count("SELECT CAST(v AS TEXT) FROM meta WHERE k = 'store.derived_rows_checked_seq'"), b);
}

// REPLACE INTO deletes and inserts without firing the delete trigger, so a
// foreign writer can leave the kept row count too high; open recounts it.
TEST_F(StoreTest, OpenRecountsDedupRows) {
  ASSERT_TRUE(store_->history().PutDedup(Dedup{DedupKey{"s", "t", "v"}, "", 100, 1000, 10}));
  store_.reset();
  // Each REPLACE removes the old row silently but still counts its insert, so the kept count goes
  // 1, 2, 3 while the table holds one row.
  RawExec(db_path_,
          "REPLACE INTO sync_dedup (source, transfer_id, view_hash, created_ms) VALUES ('s', 't', 'v', 100);"
          "REPLACE INTO sync_dedup (source, transfer_id, view_hash, created_ms) VALUES ('s', 't', 'v', 100);");
  ASSERT_EQ(Count("SELECT n FROM sync_dedup_count"), 3);
  Reopen();
  EXPECT_EQ(Count("SELECT n FROM sync_dedup_count"), 1);
}

TEST_F(StoreTest, OrderRowsNeverChange) {
  int64_t seq = Insert(TextItem("a", 10, "alpha"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
  std::string sql = "UPDATE clip_item_order SET order_ms = 99 WHERE item_seq = " + std::to_string(seq);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
  // The message must be read before the connection closes, as it belongs to that connection.
  EXPECT_STREQ(sqlite3_errmsg(db), "an item's list position never changes");
  sqlite3_close(db);
  EXPECT_EQ(Count("SELECT order_ms FROM clip_item_order WHERE item_seq = " + std::to_string(seq)), 10);
}

// Mapped pages of the file count as the process's memory, and a map is
// dropped and made again by every read after another connection's commit:
// a store opened with the ordinary or the lean profile maps the file on
// none of its connections, while a profile that asks for a map gets one
// (which keeps the check from passing vacuously).
TEST(StoreOpen, CacheProfileDecidesWhetherAnyConnectionMapsTheFile) {
  const struct {
    const char* name;
    CacheProfile cache;
    bool maps;
  } cases[] = {{"default", CacheProfile{}, false},
               {"mapped", CacheProfile{.mmap_bytes = int64_t{64} << 20}, true},
               {"lean", CacheProfile::Lean(), false}};
  for (const auto& c : cases) {
    TestDir dir;
    const std::string path = dir.path() + "/kivo.db";
    auto s = Store::Open(path, runtime::SystemClock(), c.cache);
    ASSERT_TRUE(s) << s.error().Text();
    HistoryItem it;
    it.ID = "i1";
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = it.UpdatedMs = 1000;
    it.TotalBytes = 5;
    it.Parts.push_back(HistoryPart{"rep", "text/plain", "", 5, Bytes{'h', 'e', 'l', 'l', 'o'}, "", "", ""});
    it.SearchDocs.push_back(SearchDocument{"hello", "hello", "", ""});
    it.SearchReady = true;
    ASSERT_TRUE((*s)->history().InsertHistory(it)) << c.name;
    // Reads on the reader connections and the search connection.
    ASSERT_TRUE((*s)->history().GetHistory("i1", 0, true)) << c.name;
    ASSERT_TRUE((*s)->search().SearchHistory(runtime::Context::Background(), SearchRead{.Limit = 1})) << c.name;
    ASSERT_TRUE((*s)->search().CountHistorySearches(runtime::Context::Background(), {SearchFilter{}}, 0)) << c.name;
    // Only mappings whose path is exactly the database file are counted, so the -shm file, which
    // WAL mode maps regardless of profile, does not disturb the result.
    EXPECT_EQ(MappingsOf(path) > 0, c.maps) << c.name << ": " << MappingsOf(path) << " mappings";
    ASSERT_TRUE((*s)->Close());
    // The store object is still alive here, so it is Close itself that must release the mapping.
    EXPECT_EQ(MappingsOf(path), 0) << c.name;
  }
}

TEST_F(StoreTest, ClosedStoreFailsEveryCall) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->Meta("x"));
  EXPECT_FALSE(store_->SetMeta("x", {1}));
  EXPECT_FALSE(store_->history().HistoryRevision());
  EXPECT_FALSE(store_->NextSendSequence(runtime::Context::Background()));
  EXPECT_FALSE(store_->search().SearchHistory(runtime::Context::Background(), SearchRead{.Limit = 1}));
  // Closing again succeeds, so an explicit Close followed by another is harmless to the caller.
  EXPECT_TRUE(store_->Close());
}

}  // namespace
}  // namespace kivo::store::testing

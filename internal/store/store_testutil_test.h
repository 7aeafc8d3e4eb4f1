// Shared test fixture: a fresh store in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/store/doc_window.h"
#include "internal/store/fold.h"
#include "internal/store/grams.h"
#include "internal/store/store.h"

namespace kivo::store::testing {

using fsutil::testing::TestDir;

// How many regions of this process map exactly the file at `path` (0 when
// it does not exist).
inline int MappingsOf(const std::string& path) {
  std::error_code ec;
  const std::string want = std::filesystem::canonical(path, ec).string();
  if (ec) return 0;
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.substr(slash) == want) ++n;
  }
  return n;
}

// Runs SQL on a separate raw connection (for building old schemas and
// inspecting rows behind the store's back). The connection computes
// documents' folded texts as the store's own do (doc_window.h) and has
// the index tokenizers (grams.h, trigrams.h).
inline void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(registerFold(db));
  ASSERT_TRUE(registerGramTokenizer(db));
  sqlite3_busy_timeout(db, 30000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

inline int64_t RawInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_TRUE(registerFold(db));
  EXPECT_TRUE(registerGramTokenizer(db));
  // Another process (a store being killed mid-write) may hold the write
  // lock for a moment: wait for it as the store's own connections do.
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// Turns a file back into the layout of version 18, which stored every
// document's folded text beside its body (empty for a large text), read
// that stored value in its two index delete triggers, and kept every inline
// part's bytes in the part: the computed column is dropped and the stored
// one takes its name, every row gets its copy, and the parts get their
// bytes back from the documents. For tests of files written before, with
// RawExec; the version is left to the caller.
inline constexpr char kAsVersion18[] = R"sql(
DROP TRIGGER history_search_ad; DROP TRIGGER history_search_short_ad; DROP TRIGGER clip_item_parts_text_kept;
DROP TABLE history_search_words;
UPDATE clip_item_parts SET inline = (SELECT CAST(body AS BLOB) FROM history_search_docs WHERE id = text_doc)
  WHERE text_doc <> 0;
ALTER TABLE clip_item_parts DROP COLUMN text_doc;
ALTER TABLE history_search_docs DROP COLUMN folded;
ALTER TABLE history_search_docs RENAME COLUMN stored_folded TO folded;
UPDATE history_search_docs SET folded = kivo_fold(body) WHERE typeof(folded) = 'blob';
CREATE TRIGGER history_search_ad AFTER DELETE ON history_search_docs
WHEN old.id <= (SELECT coalesce(max(doc_id), 0) FROM history_search_marks)
  AND NOT EXISTS (SELECT 1 FROM history_search_large WHERE doc_id = old.id) BEGIN
  INSERT INTO history_search_fts(history_search_fts, rowid, folded) VALUES ('delete', old.id, old.folded);
END;
CREATE TRIGGER history_search_short_ad AFTER DELETE ON history_search_docs
WHEN old.id <= (SELECT coalesce(max(doc_id), 0) FROM history_search_marks)
  AND NOT EXISTS (SELECT 1 FROM history_search_large WHERE doc_id = old.id) BEGIN
  INSERT INTO history_search_short(history_search_short, rowid, folded) VALUES ('delete', old.id, old.folded);
END;
)sql";

// The trigram index as version 20 made it: the built-in tokenizer, with
// positions, holding the documents up to the last mark that are not large,
// and no word index; for tests of files written before, with RawExec. The
// last move of the queue is undone first (its mark dropped), so the
// documents it moved are queued again.
inline constexpr char kAsVersion20Index[] = R"sql(
DELETE FROM history_search_marks WHERE doc_id = (SELECT max(doc_id) FROM history_search_marks);
DROP TRIGGER history_search_ad;
DROP TABLE history_search_fts;
DROP TABLE history_search_words;
CREATE VIRTUAL TABLE history_search_fts USING fts5(
  folded, content='history_search_docs', content_rowid='id', tokenize='trigram case_sensitive 1'
);
INSERT INTO history_search_fts (rowid, folded) SELECT id, folded FROM history_search_docs
  WHERE id <= (SELECT coalesce(max(doc_id), 0) FROM history_search_marks)
  AND id NOT IN (SELECT doc_id FROM history_search_large) ORDER BY id;
CREATE TRIGGER history_search_ad AFTER DELETE ON history_search_docs
WHEN old.id <= (SELECT coalesce(max(doc_id), 0) FROM history_search_marks)
  AND NOT EXISTS (SELECT 1 FROM history_search_large WHERE doc_id = old.id) BEGIN
  INSERT INTO history_search_fts(history_search_fts, rowid, folded) VALUES ('delete', old.id, old.folded);
END;
PRAGMA user_version = 20;
)sql";

// An older history at `db`: `items` + 1 texts ("old0" ... "meeting note N")
// in the version-20 layout, its search index holding every item but the
// last, so that the next open rebuilds it. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void WriteOlderHistory(const std::string& db, int items) {
  {
    auto s = Store::Open(db);
    ASSERT_TRUE(s) << s.error().Text();
    auto item = [](int i) {
      const std::string body = "meeting note " + std::to_string(i);
      HistoryItem it;
      it.ID = "old" + std::to_string(i);
      it.Kind = "text";
      it.OriginKind = "explicit";
      it.CreatedMs = it.UpdatedMs = 1700000000000 + i;
      it.Parts = {HistoryPart{"rep", "text/plain", "", static_cast<int64_t>(body.size()),
                              Bytes(body.begin(), body.end()), "", "", ""}};
      it.SearchDocs = {SearchDocument{body, FoldText(body), "", ""}};
      it.SearchReady = true;
      return it;
    };
    std::vector<HistoryItem> batch;
    for (int i = 0; i < items; ++i) {
      batch.push_back(item(i));
      if (batch.size() == 2000 || i + 1 == items) {
        ASSERT_TRUE((*s)->history().InsertHistoryBatch(batch));
        batch.clear();
      }
    }
    // One more move of the queue, which the older layout then undoes.
    ASSERT_TRUE((*s)->search().FlushSearchIndex());
    ASSERT_TRUE((*s)->history().InsertHistory(item(items)));
    ASSERT_TRUE((*s)->search().FlushSearchIndex());
  }
  RawExec(db, kAsVersion20Index);
  ASSERT_EQ(RawInt(db, "PRAGMA user_version"), 20);
}


class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() + "/kivo.db";
    auto s = Store::Open(db_path_, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  void Reopen() {
    store_.reset();
    auto s = Store::Open(db_path_, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }

  HistoryItem TextItem(const std::string& id, int64_t created, const std::string& text) {
    HistoryItem it;
    it.ID = id;
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = created;
    it.UpdatedMs = created;
    it.TotalBytes = static_cast<int64_t>(text.size());
    it.Parts.push_back(HistoryPart{"rep", "text/plain", "", static_cast<int64_t>(text.size()),
                                   Bytes(text.begin(), text.end()), "", "", ""});
    std::string folded = text;
    for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    it.SearchDocs.push_back(SearchDocument{text, folded, "", ""});
    it.SearchReady = true;
    return it;
  }

  int64_t Insert(const HistoryItem& it) {
    auto r = store_->history().InsertHistory(it);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Seq : 0;
  }

  int64_t Count(const std::string& sql) { return RawInt(db_path_, sql); }

  // The store's clock: tests move it by hand.
  runtime::FakeClock clock_{runtime::FromUnixMs(1'700'000'000'000)};
  void SetNowMs(int64_t ms) { clock_.Set(runtime::FromUnixMs(ms)); }
  int64_t NowMs() const { return clock_.NowMs(); }

  TestDir dir_;
  std::string db_path_;
  std::unique_ptr<Store> store_;
};

}  // namespace kivo::store::testing

// Databases of earlier schema versions, written here as the SQL of those
// versions, are migrated to the current one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/runtime/context.h"
#include "internal/store/doc_window.h"
#include "internal/store/fold.h"
#include "internal/store/grams.h"
#include "internal/store/schema.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

// The tables as an early text of the schema made them, at version 4: items
// without the source-application and sync columns, parts without reference
// columns, devices without kind and OS, bindings without endpoint, and one
// relay token per device.
constexpr char kV4Schema[] = R"sql(
CREATE TABLE history_state (id INTEGER PRIMARY KEY CHECK (id = 1), revision INTEGER NOT NULL);
INSERT INTO history_state VALUES (1, 7);
CREATE TABLE clip_items (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, revision INTEGER NOT NULL,
  kind TEXT NOT NULL, origin_kind TEXT NOT NULL, device_id TEXT NOT NULL DEFAULT '', plugin_id TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL DEFAULT 0,
  sync_state TEXT NOT NULL DEFAULT 'not_requested', total_bytes INTEGER NOT NULL);
CREATE TABLE clip_item_parts (item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  ord INTEGER NOT NULL, kind TEXT NOT NULL, mime TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL, inline BLOB, blob TEXT NOT NULL DEFAULT '', PRIMARY KEY (item_seq, ord));
CREATE TABLE clip_tags (item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE, tag TEXT NOT NULL,
  PRIMARY KEY (item_seq, tag)) WITHOUT ROWID;
CREATE TABLE clip_item_sync (item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  backend_id TEXT NOT NULL, state TEXT NOT NULL, PRIMARY KEY (item_seq, backend_id)) WITHOUT ROWID;
CREATE TABLE sync_dedup (source TEXT NOT NULL, transfer_id TEXT NOT NULL, view_hash TEXT NOT NULL,
  created_ms INTEGER NOT NULL, PRIMARY KEY (source, transfer_id, view_hash)) WITHOUT ROWID;
CREATE INDEX sync_dedup_created ON sync_dedup(created_ms);
CREATE TABLE history_enrichments (item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  plugin_id TEXT NOT NULL, plugin_version TEXT NOT NULL, status TEXT NOT NULL, updated_ms INTEGER NOT NULL,
  PRIMARY KEY (item_seq, plugin_id)) WITHOUT ROWID;
CREATE TABLE history_annotations (id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE, plugin_id TEXT NOT NULL,
  ann_type TEXT NOT NULL, plugin_version TEXT NOT NULL, payload_json BLOB NOT NULL, byte_size INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL, UNIQUE (item_seq, plugin_id, ann_type));
CREATE TABLE history_annotation_assets (annotation_id INTEGER NOT NULL REFERENCES history_annotations(id)
  ON DELETE CASCADE, asset_key TEXT NOT NULL, mime TEXT NOT NULL, blob TEXT NOT NULL, byte_size INTEGER NOT NULL,
  PRIMARY KEY (annotation_id, asset_key)) WITHOUT ROWID;
CREATE TABLE devices (id TEXT PRIMARY KEY, public_key BLOB NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '',
  reported_name TEXT NOT NULL DEFAULT '', trust TEXT NOT NULL, revision INTEGER NOT NULL,
  created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE device_bindings (id TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  instance_id TEXT NOT NULL, remote_context BLOB NOT NULL DEFAULT x'', state TEXT NOT NULL,
  sync_enabled INTEGER NOT NULL DEFAULT 1, policy_text TEXT NOT NULL DEFAULT 'bidirectional',
  policy_images TEXT NOT NULL DEFAULT 'bidirectional', policy_files TEXT NOT NULL DEFAULT 'bidirectional',
  auth_revision INTEGER NOT NULL DEFAULT 1, revision INTEGER NOT NULL, created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL, last_active_ms INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',
  UNIQUE (device_id, instance_id)) WITHOUT ROWID;
CREATE TABLE candidates (device_id TEXT NOT NULL, instance_id TEXT NOT NULL,
  introducer_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE, name TEXT NOT NULL DEFAULT '',
  address BLOB NOT NULL, seen_ms INTEGER NOT NULL, PRIMARY KEY (device_id, instance_id, introducer_id));
CREATE TABLE candidate_ignored (device_id TEXT PRIMARY KEY, ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE candidate_requests (device_id TEXT PRIMARY KEY, instance_id TEXT NOT NULL,
  requested_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE device_relay_routes (device_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  relay_origin TEXT NOT NULL, mailbox_id TEXT NOT NULL, delivery_token TEXT NOT NULL,
  max_bytes INTEGER NOT NULL DEFAULT 0, epoch INTEGER NOT NULL DEFAULT 1, updated_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE device_relay_original_images (device_id TEXT PRIMARY KEY REFERENCES device_relay_routes(device_id)
  ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE device_relay_tokens (device_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  relay_origin TEXT NOT NULL, delivery_token TEXT NOT NULL, token_hash TEXT NOT NULL,
  epoch INTEGER NOT NULL DEFAULT 1, created_ms INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO clip_items (id, revision, kind, origin_kind, created_ms, updated_ms, total_bytes)
  VALUES ('old-1', 2, 'text', 'explicit', 100, 100, 5), ('old-2', 1, 'text', 'remote_device', 300, 300, 3);
INSERT INTO clip_item_parts (item_seq, ord, kind, mime, size, inline) VALUES (1, 0, 'rep', 'text/plain', 5, x'68656c6c6f');
INSERT INTO clip_tags VALUES (1, 'work');
INSERT INTO clip_item_sync VALUES (1, 'peer', 'sent');
INSERT INTO sync_dedup VALUES ('dev', 't1', 'v1', 50);
INSERT INTO devices (id, public_key, name, trust, revision, created_ms, updated_ms)
  VALUES ('devaaaaaaaaaaaaaaaaaaaaaaa', x'01', 'Laptop', 'trusted', 3, 1, 1);
INSERT INTO device_bindings (id, device_id, instance_id, state, revision, created_ms, updated_ms)
  VALUES ('b1', 'devaaaaaaaaaaaaaaaaaaaaaaa', 'peer', 'authorized', 2, 1, 1);
INSERT INTO device_relay_tokens VALUES ('devaaaaaaaaaaaaaaaaaaaaaaa', 'https://r1', 'tok', 'hash', 4, 9);
)sql";

// Version 7 adds to version 4 what steps 5 to 7 make, but its items still
// lack sync_allowed (a text of the schema that step 8 completes).
constexpr char kV5To7[] = R"sql(
ALTER TABLE devices ADD COLUMN device_kind TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN device_os TEXT NOT NULL DEFAULT '';
ALTER TABLE sync_dedup ADD COLUMN history_committed INTEGER NOT NULL DEFAULT 0 CHECK (history_committed IN (0, 1));
CREATE TABLE clip_item_sync_targets (item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  backend_id TEXT NOT NULL, target_kind TEXT NOT NULL, target_id TEXT NOT NULL, state TEXT NOT NULL,
  receipt_stage TEXT NOT NULL DEFAULT '', transport_route TEXT NOT NULL DEFAULT '',
  error_code TEXT NOT NULL DEFAULT '', updated_ms INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (item_seq, backend_id, target_kind, target_id)) WITHOUT ROWID;
)sql";

// Version 11: everything but the relay-fleet change. The token table carries
// an extra trailing column left by an earlier text.
constexpr char kV8To11[] = R"sql(
ALTER TABLE clip_items ADD COLUMN source_application BLOB;
ALTER TABLE clip_items ADD COLUMN sync_allowed INTEGER NOT NULL DEFAULT 1;
ALTER TABLE clip_item_parts ADD COLUMN ref TEXT NOT NULL DEFAULT '';
ALTER TABLE clip_item_parts ADD COLUMN version TEXT NOT NULL DEFAULT '';
ALTER TABLE clip_item_sync ADD COLUMN disposition TEXT NOT NULL DEFAULT '';
ALTER TABLE clip_item_sync ADD COLUMN error_code TEXT NOT NULL DEFAULT '';
ALTER TABLE device_bindings ADD COLUMN endpoint BLOB NOT NULL DEFAULT x'';
ALTER TABLE device_bindings ADD COLUMN ticket INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_dedup ADD COLUMN relay_signature TEXT NOT NULL DEFAULT '';
ALTER TABLE device_relay_tokens ADD COLUMN legacy_note TEXT NOT NULL DEFAULT 'x';
CREATE TABLE device_relay_original_images_v2 (device_id TEXT PRIMARY KEY REFERENCES device_relay_routes(device_id)
  ON DELETE CASCADE) WITHOUT ROWID;
)sql";

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() + "/kivo.db"; }
  std::unique_ptr<Store> OpenOK() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  int64_t Q(const std::string& sql) { return RawInt(path_, sql); }
  // The ids of the items a search for `term` finds (up to 200), newest first.
  static std::vector<std::string> Ids(Store& s, const std::string& term) {
    SearchRead r;
    r.Filter.Terms = {term};
    r.Limit = 200;
    auto res = s.search().SearchHistory(runtime::Context::Background(), r);
    EXPECT_TRUE(res) << res.error().Text();
    std::vector<std::string> out;
    if (res) {
      for (const auto& h : res->Hits) out.push_back(h.Item.ID);
    }
    return out;
  }
  static int64_t CountTerm(Store& s, const std::string& term) {
    SearchFilter f;
    f.Terms = {term};
    auto n = s.search().CountHistorySearches(runtime::Context::Background(), {f}, 0);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? n->Counts[0] : -1;
  }

  // What every migrated file with the rows above must look like.
  void ExpectMigratedRows(Store& s) {
    EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
    // The saved cache of every item's fields, empty until a count saves it.
    EXPECT_EQ(Q("SELECT count(*) FROM history_search_item_fields"), 0);
    EXPECT_EQ(Q("SELECT sync_allowed FROM clip_items WHERE id = 'old-1'"), 1);
    EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('devices') WHERE name IN ('device_kind', 'device_os')"), 2);
    EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('device_bindings') WHERE name IN ('endpoint', 'ticket')"), 2);
    EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('device_relay_routes') WHERE name = 'multi_origin'"), 1);
    auto tok = s.relay().RelayToken("devaaaaaaaaaaaaaaaaaaaaaaa", "https://r1");
    ASSERT_TRUE(tok) << tok.error().Text();
    EXPECT_EQ(tok->DeliveryToken, "tok");
    EXPECT_EQ(tok->TokenHash, "hash");
    EXPECT_EQ(tok->Epoch, 4u);
    EXPECT_EQ(tok->CreatedMs, 9);
    // One token per peer and origin now.
    ASSERT_TRUE(s.relay().UpsertRelayToken(RelayToken{"devaaaaaaaaaaaaaaaaaaaaaaa", "https://r2", "tok2", "h2", 1, 10}));
    auto all = s.relay().RelayTokens();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);

    auto item = s.history().GetHistory("old-1", 0, true);
    ASSERT_TRUE(item) << item.error().Text();
    EXPECT_EQ(item->Revision, 2u);
    EXPECT_EQ(item->Tags, std::vector<std::string>{"work"});
    ASSERT_EQ(item->Parts.size(), 1u);
    EXPECT_EQ(item->Parts[0].Ref, "");
    EXPECT_EQ(item->BackendStates.at("peer").State, "sent");
    EXPECT_FALSE(item->SyncBlocked);
    EXPECT_EQ(item->OrderMs, 100);  // no order row: placed by its creation time

    auto page = s.history().ListHistory(HistoryQuery{.Limit = 10});
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->Items.size(), 2u);
    EXPECT_EQ(page->Items[0].ID, "old-2");
    EXPECT_EQ(page->Revision, 7u);

    // Items from before the search index are unready until repaired.
    auto unready = s.search().SearchUnready(0);
    ASSERT_TRUE(unready);
    EXPECT_EQ(unready->size(), 2u);
    auto dev = s.devices().Device("devaaaaaaaaaaaaaaaaaaaaaaa");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->Name, "Laptop");
    EXPECT_EQ(dev->DeviceKind, "");
    auto lookup = s.history().LookupDedup(DedupKey{"dev", "t1", "v1"}, 60, 100);
    ASSERT_TRUE(lookup);
    EXPECT_TRUE(lookup->Found);
    EXPECT_FALSE(lookup->Committed);
    // New inserts land above the migrated items and cascades work.
    HistoryItem it;
    it.ID = "new";
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = 200;
    auto ins = s.history().InsertHistory(it);
    ASSERT_TRUE(ins) << ins.error().Text();
    EXPECT_EQ(ins->Seq, 3);
    auto top = s.history().ListHistory(HistoryQuery{.Limit = 1});
    ASSERT_TRUE(top);
    EXPECT_EQ(top->Items[0].ID, "new");
    EXPECT_EQ(top->Items[0].OrderMs, 300);
    ASSERT_TRUE(s.history().DeleteHistory("old-1", 0));
    EXPECT_EQ(Q("SELECT count(*) FROM clip_tags"), 0);
  }

  TestDir dir_;
  std::string path_;
};

TEST_F(MigrateTest, FromVersion0) {
  auto s = OpenOK();
  ASSERT_TRUE(s);
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
}

TEST_F(MigrateTest, FromVersion4) {
  RawExec(path_, std::string(kV4Schema) + "PRAGMA user_version = 4;");
  auto s = OpenOK();
  ASSERT_TRUE(s);
  ExpectMigratedRows(*s);
}

TEST_F(MigrateTest, FromVersion7WithoutSyncAllowed) {
  RawExec(path_, std::string(kV4Schema) + kV5To7 + "PRAGMA user_version = 7;");
  EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('clip_items') WHERE name = 'sync_allowed'"), 0);
  auto s = OpenOK();
  ASSERT_TRUE(s);
  ExpectMigratedRows(*s);
}

TEST_F(MigrateTest, FromVersion11WithExtraTokenColumn) {
  RawExec(path_, std::string(kV4Schema) + kV5To7 + kV8To11 + "PRAGMA user_version = 11;");
  auto s = OpenOK();
  ASSERT_TRUE(s);
  ExpectMigratedRows(*s);
  EXPECT_EQ(Q("SELECT count(*) FROM sqlite_master WHERE name = 'device_relay_tokens_single_origin'"), 0);
}

TEST_F(MigrateTest, Version11WithMailboxTablePassesStep12Unchanged) {
  RawExec(path_, std::string(kV4Schema) + kV5To7 + kV8To11 +
                     "CREATE TABLE relay_official_mailboxes (origin TEXT PRIMARY KEY, stop_after_ms INTEGER NOT "
                     "NULL) WITHOUT ROWID; PRAGMA user_version = 11;");
  auto s = OpenOK();
  ASSERT_TRUE(s);
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
  // Step 12 was skipped: the token key and the route columns are as they were.
  EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('device_relay_tokens') WHERE pk > 0"), 1);
  EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('device_relay_routes') WHERE name = 'multi_origin'"), 0);
}

TEST_F(MigrateTest, FailedStepLeavesPreviousVersionAndIsRetried) {
  // Step 5 alters `devices`; a view by that name makes it fail.
  std::string v4 = kV4Schema;
  RawExec(path_, v4 + "ALTER TABLE devices RENAME TO devices_real; "
                      "CREATE VIEW devices AS SELECT * FROM devices_real; PRAGMA user_version = 4;");
  auto s = Store::Open(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(Q("PRAGMA user_version"), 4);
  EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('devices_real') WHERE name = 'device_kind'"), 0);
  RawExec(path_, "DROP VIEW devices; ALTER TABLE devices_real RENAME TO devices;");
  auto again = OpenOK();
  ASSERT_TRUE(again);
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Q("SELECT count(*) FROM pragma_table_info('devices') WHERE name = 'device_kind'"), 1);
}

TEST_F(MigrateTest, Version12BeginsNothingAndReopenKeepsTotals) {
  {
    auto s = OpenOK();
    HistoryItem it;
    it.ID = "a";
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = 1;
    it.SearchReady = true;
    it.SearchDocs = {SearchDocument{"abc", "abc", "", ""}};
    ASSERT_TRUE(s->history().InsertHistory(it));
  }
  int64_t reserved = Q("SELECT reserved FROM history_search_totals");
  auto s = OpenOK();
  ASSERT_TRUE(s);
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Q("SELECT reserved FROM history_search_totals"), reserved);
  EXPECT_EQ(Q("SELECT count(*) FROM sync_dedup_count"), 1);
}

// A file of version 14 had no kept totals of its items: the step counts
// them from the table, and from then on the triggers move them.
TEST_F(MigrateTest, FromVersion14CountsTheDeclaredTotals) {
  auto item = [](const std::string& id, int64_t ms, int64_t bytes) {
    HistoryItem it;
    it.ID = id;
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = it.UpdatedMs = ms;
    it.TotalBytes = bytes;
    return it;
  };
  {
    auto s = OpenOK();
    ASSERT_TRUE(s->history().InsertHistory(item("one", 1, 11)));
    ASSERT_TRUE(s->history().InsertHistory(item("two", 2, 22)));
  }
  RawExec(path_,
          "DROP TRIGGER history_declared_totals_ins; DROP TRIGGER history_declared_totals_del; "
          "DROP TRIGGER history_declared_totals_upd; DROP TABLE history_declared_totals; "
          "PRAGMA user_version = 14;");
  auto s = OpenOK();
  ASSERT_TRUE(s);
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Q("SELECT items FROM history_declared_totals"), 2);
  EXPECT_EQ(Q("SELECT total_bytes FROM history_declared_totals"), 33);
  ASSERT_TRUE(s->history().InsertHistory(item("three", 3, 100)));
  ASSERT_TRUE(s->history().DeleteHistory("one", 0));
  EXPECT_EQ(Q("SELECT items FROM history_declared_totals"), 2);
  EXPECT_EQ(Q("SELECT total_bytes FROM history_declared_totals"), 122);
}

// A file of version 13 kept its search charges at the old rate of 8 per byte
// and had no record of refusals. Opening it recounts the charges at the
// present rate (base and enricher documents, and both totals) and offers
// every unindexed item to the next repair.
TEST_F(MigrateTest, FromVersion13RecountsSearchCharges) {
  {
    auto s = OpenOK();
    auto item = [](const std::string& id, int64_t ms, std::vector<SearchDocument> docs, bool ready) {
      HistoryItem it;
      it.ID = id;
      it.Kind = "text";
      it.OriginKind = "explicit";
      it.CreatedMs = it.UpdatedMs = ms;
      it.SearchDocs = std::move(docs);
      it.SearchReady = ready;
      return it;
    };
    ASSERT_TRUE(s->history().InsertHistory(item("one", 1, {SearchDocument{"Abcd", "abcd", "", ""}}, true)));
    ASSERT_TRUE(s->history().InsertHistory(
        item("two", 2, {SearchDocument{"a.txt", "a.txt", "txt", ""}, SearchDocument{"hello", "hello", "", ""}}, true)));
    HistoryItem refused = item("refused", 3, {SearchDocument{"xyz", "xyz", "", ""}}, true);
    refused.SearchBudget = 1;
    ASSERT_TRUE(s->history().InsertHistory(refused));
    SaveEnrichmentInput in{.ItemID = "one", .PluginID = "p.x", .PluginVersion = "1", .Status = "ok"};
    in.SearchDocs = {SearchDocument{"derived", "derived", "", ""}};
    in.NowMs = 5;
    ASSERT_TRUE(s->enrichment().SaveEnrichment(in));
  }
  // As version 13 left it: the third item refused without a record of it,
  // the charges at 8 per byte of text and folded text plus 256 a document.
  // The file's triggers name the short-term tokenizer, so the raw
  // connection that rewrites it registers that tokenizer.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_TRUE(registerGramTokenizer(raw));
  ASSERT_TRUE(registerFold(raw));
  char* err = nullptr;
  const int rc = sqlite3_exec(raw,
          "ALTER TABLE history_search_state DROP COLUMN refused; "
          "UPDATE history_search_state SET reserved = "
          "(SELECT coalesce(sum(8 * (length(body) + length(folded)) + 256), 0) FROM history_search_docs d "
          "WHERE d.item_seq = history_search_state.item_seq AND d.source = 'base') "
          "WHERE ready = 1; "
          "UPDATE history_enrichment_search_state SET reserved = 8 * 14 + 256; "
          "UPDATE history_search_totals SET reserved = (SELECT sum(reserved) FROM history_search_state); "
          "UPDATE history_enrichment_search_totals SET reserved = 8 * 14 + 256; "
          "PRAGMA user_version = 13;",
          nullptr, nullptr, &err);
  const std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
  ASSERT_EQ(Q("SELECT reserved FROM history_search_state WHERE item_seq = 1"), 8 * 8 + 256);
  auto s = OpenOK();
  ASSERT_TRUE(s);
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Q("SELECT reserved FROM history_search_state WHERE item_seq = 1"), 2 * 8 + 384);
  EXPECT_EQ(Q("SELECT reserved FROM history_search_state WHERE item_seq = 2"), 2 * 10 + 384 + 2 * 10 + 384);
  EXPECT_EQ(Q("SELECT reserved FROM history_search_totals"), 2 * 8 + 384 + 2 * 20 + 768);
  EXPECT_EQ(Q("SELECT reserved FROM history_enrichment_search_state"), 2 * 14 + 384);
  EXPECT_EQ(Q("SELECT reserved FROM history_enrichment_search_totals"), 2 * 14 + 384);
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_state WHERE refused <> 0"), 0);
  auto unready = s->search().SearchUnready(0, 1);
  ASSERT_TRUE(unready) << unready.error().Text();
  ASSERT_EQ(unready->size(), 1u);
  EXPECT_EQ((*unready)[0].ID, "refused");
}

// A file of version 18 keeps a folded copy of every document. Opening it
// changes only the schema: its rows keep their copies and are found,
// counted and previewed as before; deleting them takes exactly their terms
// out of both indexes; documents written from then on keep no copy where
// their folded text is the body's folding, and a caller's own folding
// still is kept and matched.
TEST_F(MigrateTest, FromVersion18KeepsItsFoldedCopiesAndStoresNoNewOnes) {
  auto text = [](const std::string& id, int64_t ms, const std::string& body, const std::string& folded) {
    HistoryItem it;
    it.ID = id;
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = it.UpdatedMs = ms;
    it.Parts = {HistoryPart{"rep", "text/plain", "", static_cast<int64_t>(body.size()), Bytes(body.begin(), body.end()),
                            "", "", ""}};
    it.SearchDocs = {SearchDocument{body, folded, "", ""}};
    it.SearchReady = true;
    return it;
  };
  auto part = [&](Store& s, const std::string& id) {
    auto it = s.history().GetHistory(id, 0, true);
    EXPECT_TRUE(it) << it.error().Text();
    if (!it || it->Parts.size() != 1 || !it->Parts[0].Inline) return std::string("?");
    return std::string(it->Parts[0].Inline->begin(), it->Parts[0].Inline->end());
  };
  {
    auto s = OpenOK();
    for (int i = 0; i < 70; ++i) {  // past one move of the queue
      const std::string body = "Old Meeting note " + std::to_string(i);
      ASSERT_TRUE(s->history().InsertHistory(text("old" + std::to_string(i), i + 1, body, FoldText(body))));
    }
    ASSERT_TRUE(s->history().InsertHistory(text("own", 100, "Crème Brûlée", "creme brulee")));
  }
  RawExec(path_, std::string(kAsVersion18) + "PRAGMA user_version = 18;");
  ASSERT_EQ(Q("SELECT count(*) FROM history_search_docs WHERE typeof(folded) = 'text' AND length(folded) > 0"), 71);

  auto s = OpenOK();
  ASSERT_TRUE(s);
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_docs WHERE typeof(stored_folded) = 'text' AND "
              "stored_folded = folded AND length(folded) > 0"),
            71);
  auto ids = [&](const std::string& term) { return Ids(*s, term); };
  auto count = [&](const std::string& term) { return CountTerm(*s, term); };
  EXPECT_EQ(Q("SELECT count(*) FROM clip_item_parts WHERE text_doc = 0 AND length(inline) > 0"), 71);
  EXPECT_EQ(part(*s, "old5"), "Old Meeting note 5");
  EXPECT_EQ(ids("note 69"), std::vector<std::string>{"old69"});
  EXPECT_EQ(count("meeting"), 70);
  EXPECT_EQ(ids("creme"), std::vector<std::string>{"own"});
  EXPECT_TRUE(ids("crème").empty());

  for (int i = 0; i < 3; ++i) {
    const std::string body = "New Meeting note " + std::to_string(i);
    ASSERT_TRUE(s->history().InsertHistory(text("new" + std::to_string(i), 200 + i, body, FoldText(body))));
  }
  ASSERT_TRUE(s->history().InsertHistory(text("own2", 300, "Crème Anglaise", "creme anglaise")));
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_docs WHERE typeof(stored_folded) = 'blob' AND "
              "length(stored_folded) = 0"),
            3);
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_docs WHERE stored_folded = 'creme anglaise'"), 1);
  // The new parts' bytes are their documents' bodies, stored once.
  EXPECT_EQ(Q("SELECT count(*) FROM clip_item_parts WHERE text_doc <> 0 AND inline IS NULL"), 4);
  EXPECT_EQ(part(*s, "new1"), "New Meeting note 1");
  EXPECT_EQ(part(*s, "own2"), "Crème Anglaise");
  EXPECT_EQ(count("meeting"), 73);
  EXPECT_EQ(ids("new meeting"), (std::vector<std::string>{"new2", "new1", "new0"}));
  EXPECT_EQ(ids("creme"), (std::vector<std::string>{"own2", "own"}));
  {
    SearchRead r;
    r.Filter.Terms = {"note 1"};
    r.Limit = 1;
    auto res = s->search().SearchHistory(runtime::Context::Background(), r);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->Hits.size(), 1u);
    EXPECT_EQ(res->Hits[0].Preview, "New Meeting note 1");
  }

  // Old and new documents out of the index, then everything checked
  // against the texts the rows give.
  ASSERT_TRUE(s->search().FlushSearchIndex());
  for (const char* id : {"old3", "old69", "new1", "own"}) ASSERT_TRUE(s->history().DeleteHistory(id, 0));
  EXPECT_EQ(Q("SELECT count(*) FROM clip_item_parts WHERE text_doc <> 0"), 3);
  EXPECT_EQ(Q("SELECT count(*) FROM clip_item_parts"), 71);
  EXPECT_EQ(count("meeting"), 70);
  EXPECT_EQ(ids("note 69"), std::vector<std::string>{});
  EXPECT_EQ(ids("creme"), std::vector<std::string>{"own2"});
  RawExec(path_, "INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', 1)");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_TRUE(registerGramTokenizer(raw));
  ASSERT_TRUE(registerFold(raw));
  const int short_rc = sqlite3_exec(
      raw, "INSERT INTO history_search_short(history_search_short, rank) VALUES ('integrity-check', 1)", nullptr,
      nullptr, nullptr);
  EXPECT_EQ(short_rc, SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

class MigrateV20Test : public MigrateTest {
 protected:
  // Writes a file of version 20: 70 texts past one move of the queue (some
  // indexed, some queued) and one whose words are cut short at both ends.
  // Returns how many documents its index holds.
  int64_t MakeFile() {
    auto text = [](const std::string& id, int64_t ms, const std::string& body) {
      HistoryItem it;
      it.ID = id;
      it.Kind = "text";
      it.OriginKind = "explicit";
      it.CreatedMs = it.UpdatedMs = ms;
      it.Parts = {HistoryPart{"rep", "text/plain", "", static_cast<int64_t>(body.size()),
                              Bytes(body.begin(), body.end()), "", "", ""}};
      it.SearchDocs = {SearchDocument{body, FoldText(body), "", ""}};
      it.SearchReady = true;
      return it;
    };
    {
      auto s = OpenOK();
      if (!s) return -1;
      for (int i = 0; i < 70; ++i) {
        const std::string body = "Old meeting note " + std::to_string(i);
        EXPECT_TRUE(s->history().InsertHistory(text("old" + std::to_string(i), i + 1, body)));
      }
      EXPECT_TRUE(s->history().InsertHistory(text("apart", 100, "meetin eeting")));
    }
    RawExec(path_, kAsVersion20Index);
    const int64_t indexed = Q("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"old\"'");
    EXPECT_GT(indexed, 0);
    EXPECT_LT(indexed, 70);
    EXPECT_EQ(Q("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"note 7\"'"), 1);
    return indexed;
  }

  // The migrated file: both new indexes hold the `indexed` documents the
  // old one held, nothing is left of the rebuild, and the searches find
  // what they found before.
  void ExpectRebuilt(Store& s, int64_t indexed) {
    EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(Q("SELECT count(*) FROM sqlite_master WHERE name = 'history_search_fts' AND instr(sql, 'kivo_tri') > 0 "
                "AND instr(sql, 'detail=''none''') > 0"),
              1);
    EXPECT_EQ(Q("SELECT count(*) FROM sqlite_master WHERE name = 'history_search_rebuild'"), 0);
    EXPECT_EQ(Q("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"old\"'"), indexed);
    EXPECT_EQ(Q("SELECT count(*) FROM history_search_words WHERE history_search_words MATCH '\"old\"'"), indexed);
    EXPECT_EQ(CountTerm(s, "meeting"), 70);
    EXPECT_EQ(CountTerm(s, "eeting"), 71);
    EXPECT_EQ(Ids(s, "note 7"), std::vector<std::string>{"old7"});
    EXPECT_EQ(Ids(s, "note 69"), std::vector<std::string>{"old69"});
    EXPECT_EQ(Ids(s, "meetin eeting"), std::vector<std::string>{"apart"});
    ExpectIndexesIntact(false);
  }

  // Both indexes' structure is sound; with `against_docs`, they also hold
  // exactly the documents' texts (only once nothing is queued).
  void ExpectIndexesIntact(bool against_docs) {
    RawExec(path_, fmt::format("INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', {0}); "
                               "INSERT INTO history_search_words(history_search_words, rank) "
                               "VALUES ('integrity-check', {0});",
                               against_docs ? 1 : 0));
  }
};

TEST_F(MigrateV20Test, IndexesTheSameDocumentsWithoutPositions) {
  const int64_t indexed = MakeFile();
  ASSERT_GT(indexed, 0);
  auto s = OpenOK();
  ASSERT_TRUE(s);
  ExpectRebuilt(*s, indexed);

  // Documents go out of the new index as they went out of the old one.
  auto ids = [&](const std::string& term) { return Ids(*s, term); };
  auto count = [&](const std::string& term) { return CountTerm(*s, term); };
  ASSERT_TRUE(s->search().FlushSearchIndex());
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"old\"'"), 70);
  for (const char* id : {"old0", "old7", "old69", "apart"}) ASSERT_TRUE(s->history().DeleteHistory(id, 0));
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"old\"'"), 67);
  EXPECT_EQ(count("meeting"), 67);
  EXPECT_EQ(count("eeting"), 67);
  EXPECT_TRUE(ids("note 7").empty());
  EXPECT_EQ(ids("meeting note 6"), (std::vector<std::string>{"old68", "old67", "old66", "old65", "old64", "old63",
                                                              "old62", "old61", "old60", "old6"}));
  ExpectIndexesIntact(true);
}

// The rebuild commits batch by batch: a start killed halfway (here after
// two batches, with a third written but not committed) keeps the batches
// it committed and where the next one starts, and the next open goes on
// from there instead of from the first document.
TEST_F(MigrateV20Test, AStartKilledDuringTheRebuildIsFinishedByTheNextOpen) {
  const int64_t indexed = MakeFile();
  ASSERT_GT(indexed, 32);
  int ready[2] = {-1, -1};
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto c = Conn::Open(path_);
    if (!c || !registerFold((*c)->raw()) || !registerGramTokenizer((*c)->raw())) ::_exit(2);
    if (!migrate(**c, RebuildPace{.batch_docs = 16, .most_batches = 2})) ::_exit(3);
    if (!(*c)->ExecScript("BEGIN IMMEDIATE; INSERT INTO history_search_fts (rowid, folded) SELECT id, folded FROM "
                          "history_search_docs WHERE id BETWEEN 33 AND 48; "
                          "UPDATE history_search_rebuild SET next_doc = 49;")) {
      ::_exit(4);
    }
    if (::write(ready[1], "k", 1) != 1) ::_exit(5);
    // Stays in the middle of the batch until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool mid_batch = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(mid_batch) << "the child ended with status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));

  // What the kill left: the new layout, the two committed batches and no
  // more, and the third's start as the next.
  EXPECT_EQ(Q("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Q("SELECT next_doc FROM history_search_rebuild"), 33);
  EXPECT_EQ(Q("SELECT last_doc FROM history_search_rebuild"), Q("SELECT max(doc_id) FROM history_search_marks"));
  const int64_t committed = Q("SELECT count(*) FROM history_search_docs WHERE id <= 32 AND instr(folded, 'old') > 0");
  EXPECT_GT(committed, 0);
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"old\"'"), committed);
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_words WHERE history_search_words MATCH '\"old\"'"), committed);
  ExpectIndexesIntact(false);

  auto s = OpenOK();
  ASSERT_TRUE(s);
  ExpectRebuilt(*s, indexed);
  ASSERT_TRUE(s->search().FlushSearchIndex());
  EXPECT_EQ(Q("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"old\"'"), 70);
  EXPECT_EQ(CountTerm(*s, "meeting"), 70);
  ExpectIndexesIntact(true);
}

// What the rebuild tells its opener: where it starts, each committed batch
// and its end. A start stopped after two batches reported those two; the
// next open begins its reports where that one stopped, and an open after
// the rebuild reports nothing.
TEST_F(MigrateV20Test, TheRebuildReportsItsProgressFromWhereItStands) {
  const int64_t indexed = MakeFile();
  ASSERT_GT(indexed, 32);
  using Reports = std::vector<std::pair<int64_t, int64_t>>;
  auto recorder = [](Reports& into) {
    return [&into](int64_t done, int64_t total) { into.emplace_back(done, total); };
  };
  Reports stopped;
  {
    auto c = Conn::Open(path_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(registerFold((*c)->raw()));
    ASSERT_TRUE(registerGramTokenizer((*c)->raw()));
    ASSERT_TRUE(migrate(**c, RebuildPace{.batch_docs = 16, .most_batches = 2, .progress = recorder(stopped)}));
  }
  const int64_t total = Q("SELECT last_doc FROM history_search_rebuild");
  ASSERT_GT(total, 48);
  EXPECT_EQ(stopped, (Reports{{0, total}, {16, total}, {32, total}}));

  Reports resumed;
  {
    auto s = Store::Open(path_, runtime::SystemClock(), {},
                         SearchRebuild{.batch_docs = 16, .progress = recorder(resumed)});
    ASSERT_TRUE(s) << s.error().Text();
    ExpectRebuilt(**s, indexed);
  }
  ASSERT_EQ(static_cast<int64_t>(resumed.size()), 1 + (total - 32 + 15) / 16);
  EXPECT_EQ(resumed.front(), std::make_pair(int64_t{32}, total));
  EXPECT_EQ(resumed.back(), std::make_pair(total, total));
  for (size_t i = 1; i < resumed.size(); ++i) {
    EXPECT_EQ(resumed[i].second, total);
    EXPECT_EQ(resumed[i].first, std::min(total, resumed[i - 1].first + 16)) << "report " << i;
  }

  Reports again;
  auto s = Store::Open(path_, runtime::SystemClock(), {}, SearchRebuild{.progress = recorder(again)});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(again.empty());
}

}  // namespace
}  // namespace kivo::store::testing

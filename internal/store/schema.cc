#include "internal/store/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "internal/store/doc_window.h"
#include "internal/store/search_queue.h"
#include "internal/store/store.h"
#include "internal/store/term_counts.h"

namespace kivo::store {

// An item's order row is written once, at insertion (or by the back-fill
// at open), and never changed: the search index's marks record list
// positions and rely on them staying put (see search_index.h), so the
// schema refuses any update.
const char kEveryOpenSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS file_cache (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  completed_ms INTEGER NOT NULL,
  available INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS history_imports (
  source TEXT NOT NULL,
  record_id TEXT NOT NULL,
  history_id TEXT NOT NULL,
  PRIMARY KEY (source, record_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history_labels (
  name TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS clip_item_order (
  item_seq INTEGER PRIMARY KEY REFERENCES clip_items(seq) ON DELETE CASCADE,
  order_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS clip_item_order_time ON clip_item_order(order_ms, item_seq);
CREATE TRIGGER IF NOT EXISTS clip_item_order_fixed BEFORE UPDATE ON clip_item_order BEGIN
  SELECT RAISE(ABORT, 'an item''s list position never changes');
END;
CREATE TABLE IF NOT EXISTS history_import_limits (
  id INTEGER PRIMARY KEY CHECK (id=1),
  max_items INTEGER NOT NULL,
  max_bytes INTEGER NOT NULL,
  max_stored_bytes INTEGER NOT NULL
);
)sql";

namespace {

constexpr char kEnrichmentTables[] = R"sql(
CREATE TABLE IF NOT EXISTS history_enrichments (
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  plugin_id TEXT NOT NULL,
  plugin_version TEXT NOT NULL,
  status TEXT NOT NULL,
  updated_ms INTEGER NOT NULL,
  PRIMARY KEY (item_seq, plugin_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history_annotations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  plugin_id TEXT NOT NULL,
  ann_type TEXT NOT NULL,
  plugin_version TEXT NOT NULL,
  payload_json BLOB NOT NULL,
  byte_size INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  UNIQUE (item_seq, plugin_id, ann_type)
);
CREATE INDEX IF NOT EXISTS history_annotations_item ON history_annotations(item_seq);
CREATE TABLE IF NOT EXISTS history_annotation_assets (
  annotation_id INTEGER NOT NULL REFERENCES history_annotations(id) ON DELETE CASCADE,
  asset_key TEXT NOT NULL,
  mime TEXT NOT NULL,
  blob TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  PRIMARY KEY (annotation_id, asset_key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS history_annotation_assets_blob ON history_annotation_assets(blob) WHERE blob <> '';
)sql";

constexpr char kChannelsTable[] = R"sql(
CREATE TABLE IF NOT EXISTS channels (
  id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  remote_context BLOB NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  reported_name TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  auto_apply INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  last_active_ms INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  UNIQUE (instance_id, remote_context)
) WITHOUT ROWID;
)sql";

const std::string kBaseSchema = std::string(R"sql(
CREATE TABLE history_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  revision INTEGER NOT NULL
);
INSERT INTO history_state (id, revision) VALUES (1, 0);
CREATE TABLE clip_items (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  revision INTEGER NOT NULL,
  kind TEXT NOT NULL,
  origin_kind TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  plugin_id TEXT NOT NULL DEFAULT '',
  source_application BLOB,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL DEFAULT 0,
  sync_allowed INTEGER NOT NULL DEFAULT 1,
  sync_state TEXT NOT NULL DEFAULT 'not_requested',
  total_bytes INTEGER NOT NULL
);
CREATE INDEX clip_items_expires ON clip_items(expires_ms) WHERE expires_ms > 0;
CREATE INDEX clip_items_created ON clip_items(created_ms);
CREATE TABLE clip_item_parts (
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  ord INTEGER NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  inline BLOB,
  blob TEXT NOT NULL DEFAULT '',
  ref TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (item_seq, ord)
);
CREATE INDEX clip_item_parts_blob ON clip_item_parts(blob) WHERE blob <> '';
CREATE INDEX clip_item_parts_ref ON clip_item_parts(ref) WHERE ref <> '';
CREATE TABLE clip_tags (
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  PRIMARY KEY (item_seq, tag)
) WITHOUT ROWID;
CREATE INDEX clip_tags_tag ON clip_tags(tag);
CREATE TABLE clip_item_sync (
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  backend_id TEXT NOT NULL,
  state TEXT NOT NULL,
  disposition TEXT NOT NULL DEFAULT '',
  error_code TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (item_seq, backend_id)
) WITHOUT ROWID;
CREATE TABLE sync_dedup (
  source TEXT NOT NULL,
  transfer_id TEXT NOT NULL,
  view_hash TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY (source, transfer_id, view_hash)
) WITHOUT ROWID;
CREATE INDEX sync_dedup_created ON sync_dedup(created_ms);
)sql") + kEnrichmentTables + R"sql(
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  public_key BLOB NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  reported_name TEXT NOT NULL DEFAULT '',
  device_kind TEXT NOT NULL DEFAULT '',
  device_os TEXT NOT NULL DEFAULT '',
  trust TEXT NOT NULL,
  revision INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE device_bindings (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  instance_id TEXT NOT NULL,
  remote_context BLOB NOT NULL DEFAULT x'',
  state TEXT NOT NULL,
  sync_enabled INTEGER NOT NULL DEFAULT 1,
  policy_text TEXT NOT NULL DEFAULT 'bidirectional',
  policy_images TEXT NOT NULL DEFAULT 'bidirectional',
  policy_files TEXT NOT NULL DEFAULT 'bidirectional',
  auth_revision INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  last_active_ms INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  endpoint BLOB NOT NULL DEFAULT x'',
  ticket INTEGER NOT NULL DEFAULT 0,
  UNIQUE (device_id, instance_id)
) WITHOUT ROWID;
)sql" + kChannelsTable;

constexpr char kCandidatesSchema[] = R"sql(
CREATE TABLE candidates (
  device_id TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  introducer_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  address BLOB NOT NULL,
  seen_ms INTEGER NOT NULL,
  PRIMARY KEY (device_id, instance_id, introducer_id)
);
CREATE INDEX candidates_seen ON candidates(seen_ms);
CREATE TABLE candidate_ignored (
  device_id TEXT PRIMARY KEY,
  ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE candidate_requests (
  device_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  requested_ms INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

constexpr char kOriginalImagesTable[] = R"sql(
CREATE TABLE IF NOT EXISTS device_relay_original_images (
  device_id TEXT PRIMARY KEY REFERENCES device_relay_routes(device_id) ON DELETE CASCADE
) WITHOUT ROWID;
)sql";

const std::string kRelaySchema = std::string(R"sql(
CREATE TABLE IF NOT EXISTS device_relay_routes (
  device_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  relay_origin TEXT NOT NULL,
  mailbox_id TEXT NOT NULL,
  delivery_token TEXT NOT NULL,
  max_bytes INTEGER NOT NULL DEFAULT 0,
  epoch INTEGER NOT NULL DEFAULT 1,
  updated_ms INTEGER NOT NULL
) WITHOUT ROWID;
)sql") + kOriginalImagesTable + R"sql(
CREATE TABLE IF NOT EXISTS device_relay_tokens (
  device_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  relay_origin TEXT NOT NULL,
  delivery_token TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  epoch INTEGER NOT NULL DEFAULT 1,
  created_ms INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

constexpr char kSyncTargetsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS clip_item_sync_targets (
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  backend_id TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  state TEXT NOT NULL,
  receipt_stage TEXT NOT NULL DEFAULT '',
  transport_route TEXT NOT NULL DEFAULT '',
  error_code TEXT NOT NULL DEFAULT '',
  updated_ms INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (item_seq, backend_id, target_kind, target_id)
) WITHOUT ROWID;
)sql";

constexpr char kOriginalImagesV2Table[] = R"sql(
CREATE TABLE IF NOT EXISTS device_relay_original_images_v2 (
  device_id TEXT PRIMARY KEY REFERENCES device_relay_routes(device_id) ON DELETE CASCADE
) WITHOUT ROWID;
)sql";

// The one positional-looking copy names its columns, so a token table that
// an earlier text left with extra trailing columns still migrates.
constexpr char kRelayFleetScript[] = R"sql(
ALTER TABLE device_relay_tokens RENAME TO device_relay_tokens_single_origin;
CREATE TABLE device_relay_tokens (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  relay_origin TEXT NOT NULL,
  delivery_token TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  epoch INTEGER NOT NULL DEFAULT 1,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY (device_id, relay_origin)
) WITHOUT ROWID;
INSERT INTO device_relay_tokens (device_id, relay_origin, delivery_token, token_hash, epoch, created_ms)
  SELECT device_id, relay_origin, delivery_token, token_hash, epoch, created_ms
  FROM device_relay_tokens_single_origin;
DROP TABLE device_relay_tokens_single_origin;
CREATE TABLE relay_official_mailboxes (
  origin TEXT PRIMARY KEY,
  stop_after_ms INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

using Step = std::function<Status(Conn&)>;

Step execStep(std::string sql) {
  return [sql = std::move(sql)](Conn& c) { return c.ExecScript(sql); };
}

Status migrateEnricherAndBindingPolicy(Conn& c) {
  if (auto r = c.ExecScript(kEnrichmentTables); !r) return r;
  for (const char* col : {"policy_text", "policy_images", "policy_files"}) {
    if (auto r = ensureColumn(c, "device_bindings", col, "TEXT NOT NULL DEFAULT 'bidirectional'"); !r) return r;
  }
  if (auto r = ensureColumn(c, "device_bindings", "auth_revision", "INTEGER NOT NULL DEFAULT 1"); !r) return r;
  auto has = tableExists(c, "history_search_docs");
  if (!has) return Fail(has.error());
  if (*has) {
    if (auto r = ensureColumn(c, "history_search_docs", "source", "TEXT NOT NULL DEFAULT 'base'"); !r) return r;
    if (auto r = ensureColumn(c, "history_search_docs", "doc_kind", "TEXT NOT NULL DEFAULT 'text'"); !r) return r;
  }
  return Ok();
}

Status migrateDeviceInfo(Conn& c) {
  if (auto r = ensureColumn(c, "devices", "device_kind", "TEXT NOT NULL DEFAULT ''"); !r) return r;
  return ensureColumn(c, "devices", "device_os", "TEXT NOT NULL DEFAULT ''");
}

Status migrateDedupHistoryCommit(Conn& c) {
  return ensureColumn(c, "sync_dedup", "history_committed",
                      "INTEGER NOT NULL DEFAULT 0 CHECK (history_committed IN (0, 1))");
}

Status migrateEarlyV2Schema(Conn& c) {
  struct Col {
    const char* table;
    const char* column;
    const char* def;
  };
  static const Col kCols[] = {
      {"clip_items", "source_application", "BLOB"},
      {"clip_items", "sync_allowed", "INTEGER NOT NULL DEFAULT 1"},
      {"clip_item_parts", "ref", "TEXT NOT NULL DEFAULT ''"},
      {"clip_item_parts", "version", "TEXT NOT NULL DEFAULT ''"},
      {"clip_item_sync", "disposition", "TEXT NOT NULL DEFAULT ''"},
      {"clip_item_sync", "error_code", "TEXT NOT NULL DEFAULT ''"},
      {"device_bindings", "endpoint", "BLOB NOT NULL DEFAULT x''"},
      {"device_bindings", "ticket", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const Col& col : kCols) {
    if (auto r = ensureColumn(c, col.table, col.column, col.def); !r) return r;
  }
  if (auto r = c.ExecScript("CREATE INDEX IF NOT EXISTS clip_item_parts_ref ON clip_item_parts(ref) WHERE ref <> '';");
      !r) {
    return r;
  }
  return c.ExecScript(kChannelsTable);
}

Status migrateRelaySignature(Conn& c) {
  return ensureColumn(c, "sync_dedup", "relay_signature", "TEXT NOT NULL DEFAULT ''");
}

}  // namespace

// Summaries and the short-term index, kept up to date by triggers so that
// counts, facets and 1- or 2-character terms need not read the whole
// history (see grams.h). Made by the migration step that introduced them
// (which fills them from the rows already there) and again at every open.
const char kItemCountsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS history_item_counts (
  kind TEXT NOT NULL,
  origin_kind TEXT NOT NULL,
  device_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (kind, origin_kind, device_id)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS history_item_counts_ai AFTER INSERT ON clip_items BEGIN
  INSERT INTO history_item_counts (kind, origin_kind, device_id, n) VALUES (new.kind, new.origin_kind, new.device_id, 1)
    ON CONFLICT (kind, origin_kind, device_id) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS history_item_counts_ad AFTER DELETE ON clip_items BEGIN
  UPDATE history_item_counts SET n = n - 1
    WHERE kind = old.kind AND origin_kind = old.origin_kind AND device_id = old.device_id;
END;
CREATE TRIGGER IF NOT EXISTS history_item_counts_au AFTER UPDATE OF kind, origin_kind, device_id ON clip_items BEGIN
  UPDATE history_item_counts SET n = n - 1
    WHERE kind = old.kind AND origin_kind = old.origin_kind AND device_id = old.device_id;
  INSERT INTO history_item_counts (kind, origin_kind, device_id, n) VALUES (new.kind, new.origin_kind, new.device_id, 1)
    ON CONFLICT (kind, origin_kind, device_id) DO UPDATE SET n = n + 1;
END;
CREATE INDEX IF NOT EXISTS clip_items_expiring ON clip_items(expires_ms) WHERE expires_ms <> 0;
CREATE TABLE IF NOT EXISTS history_tag_counts (
  tag TEXT PRIMARY KEY,
  n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS history_tag_counts_ai AFTER INSERT ON clip_tags BEGIN
  INSERT INTO history_tag_counts (tag, n) VALUES (new.tag, 1) ON CONFLICT (tag) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS history_tag_counts_ad AFTER DELETE ON clip_tags BEGIN
  UPDATE history_tag_counts SET n = n - 1 WHERE tag = old.tag;
END;
CREATE TRIGGER IF NOT EXISTS history_tag_counts_au AFTER UPDATE OF tag ON clip_tags BEGIN
  UPDATE history_tag_counts SET n = n - 1 WHERE tag = old.tag;
  INSERT INTO history_tag_counts (tag, n) VALUES (new.tag, 1) ON CONFLICT (tag) DO UPDATE SET n = n + 1;
END;
)sql";

// A document's folded text as every statement reads it (doc_window.h):
// its body folded where the stored value is an empty blob, the stored value
// otherwise. The stored value is tested first, so a large text's body is
// never read for it.
const std::string kFoldedColumn = fmt::format(
    "folded TEXT GENERATED ALWAYS AS (CASE WHEN typeof({0}) = 'blob' THEN {1}(body) ELSE {0} END) VIRTUAL",
    kStoredFolded, kFoldFunction);

// The trigram index: which documents hold each trigram and each word of
// their folded texts, without positions (trigrams.h); and the word index:
// each word at its place, for phrases (words.h). Both hold the same
// documents and are written and deleted from together.
constexpr char kTrigramIndexSchema[] = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS history_search_fts USING fts5(
  folded, content='history_search_docs', content_rowid='id', tokenize='kivo_tri', detail='none', columnsize=0
);
CREATE VIRTUAL TABLE IF NOT EXISTS history_search_words USING fts5(
  folded, content='history_search_docs', content_rowid='id', tokenize='kivo_words', columnsize=0
);)sql";

// The windowed index of large documents (window_index.h). Made with the
// search tables, before the ordinary indexes' delete triggers that ask
// history_search_large whether a document was ever in them.
const char kWindowsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS history_search_large (
  doc_id INTEGER PRIMARY KEY,
  bytes INTEGER NOT NULL,
  tail INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  done_chars INTEGER NOT NULL DEFAULT 0,
  body_done INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS history_search_windows (
  id INTEGER PRIMARY KEY,
  doc_id INTEGER NOT NULL,
  off INTEGER NOT NULL,
  len INTEGER NOT NULL,
  first INTEGER NOT NULL,
  body_off INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS history_search_windows_doc ON history_search_windows(doc_id, first);
CREATE VIRTUAL TABLE IF NOT EXISTS history_search_win_fts USING fts5(
  folded, content='', tokenize='trigram case_sensitive 1'
);
CREATE VIRTUAL TABLE IF NOT EXISTS history_search_win_short USING fts5(
  folded, content='', tokenize='kivo_grams', detail='none', columnsize=0
);
INSERT INTO history_search_win_fts(history_search_win_fts, rank) SELECT 'automerge', 0
  WHERE NOT EXISTS (SELECT 1 FROM history_search_win_fts_config WHERE k = 'automerge');
INSERT INTO history_search_win_short(history_search_win_short, rank) SELECT 'automerge', 0
  WHERE NOT EXISTS (SELECT 1 FROM history_search_win_short_config WHERE k = 'automerge');
CREATE TRIGGER IF NOT EXISTS history_search_windows_ad AFTER DELETE ON history_search_docs
WHEN EXISTS (SELECT 1 FROM history_search_windows WHERE doc_id = old.id) BEGIN
  UPDATE history_search_windows SET doc_id = 0 WHERE doc_id = old.id;
END;
)sql";

const char kDocSummariesSchema[] = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS history_search_short USING fts5(
  folded, content='history_search_docs', content_rowid='id', tokenize='kivo_grams', detail='none', columnsize=0
);
CREATE TABLE IF NOT EXISTS history_search_ext_counts (
  extension TEXT PRIMARY KEY,
  n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS history_search_ext_ai AFTER INSERT ON history_search_docs WHEN new.extension <> '' BEGIN
  INSERT INTO history_search_ext_counts (extension, n) VALUES (new.extension, 1)
    ON CONFLICT (extension) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS history_search_ext_ad AFTER DELETE ON history_search_docs WHEN old.extension <> '' BEGIN
  UPDATE history_search_ext_counts SET n = n - 1 WHERE extension = old.extension;
END;
CREATE TRIGGER IF NOT EXISTS history_search_ext_au AFTER UPDATE OF extension ON history_search_docs BEGIN
  UPDATE history_search_ext_counts SET n = n - 1 WHERE extension = old.extension AND old.extension <> '';
  INSERT INTO history_search_ext_counts (extension, n) SELECT new.extension, 1 WHERE new.extension <> ''
    ON CONFLICT (extension) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS history_search_short_ad AFTER DELETE ON history_search_docs
WHEN old.id <= (SELECT coalesce(max(doc_id), 0) FROM history_search_marks)
  AND NOT EXISTS (SELECT 1 FROM history_search_large WHERE doc_id = old.id) BEGIN
  INSERT INTO history_search_short(history_search_short, rowid, folded) VALUES ('delete', old.id, old.folded);
END;
)sql";

namespace {

// The highest document id the full-text indexes hold: the last mark's, or
// every document's in a file from before the queue (no marks, or the
// insert trigger that indexed each document at once).
Result<int64_t> lastIndexedDoc(Conn& c, bool has_marks) {
  auto old_trigger = c.QueryOptionalInt("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'history_search_ai'");
  if (!old_trigger) return Fail(old_trigger.error());
  return c.QueryInt(has_marks && !old_trigger->has_value() ? "SELECT coalesce(max(doc_id), 0) FROM history_search_marks"
                                                           : "SELECT coalesce(max(id), 0) FROM history_search_docs");
}

// Fills the summaries and the short-term index from the rows already there.
// The short-term index takes exactly the documents the trigram index holds
// (those at or below the last mark; all of them in a file from before the
// queue), so the two agree on which documents are queued.
Status migrateSearchSummaries(Conn& c) {
  if (auto r = c.ExecScript(kItemCountsSchema); !r) return r;
  if (auto r = c.ExecScript(
          "DELETE FROM history_item_counts; INSERT INTO history_item_counts (kind, origin_kind, device_id, n) "
          "SELECT kind, origin_kind, device_id, count(*) FROM clip_items GROUP BY kind, origin_kind, device_id; "
          "DELETE FROM history_tag_counts; INSERT INTO history_tag_counts (tag, n) "
          "SELECT tag, count(*) FROM clip_tags GROUP BY tag;");
      !r) {
    return r;
  }
  auto docs = tableExists(c, "history_search_docs");
  if (!docs) return Fail(docs.error());
  if (!*docs) return Ok();  // made empty with the other search tables
  auto marks = tableExists(c, "history_search_marks");
  if (!marks) return Fail(marks.error());
  auto indexed = lastIndexedDoc(c, *marks);
  if (!indexed) return Fail(indexed.error());
  if (!*marks) {
    if (auto r = c.ExecScript("CREATE TABLE IF NOT EXISTS history_search_marks (doc_id INTEGER PRIMARY KEY, "
                              "top_ms INTEGER NOT NULL, top_seq INTEGER NOT NULL);");
        !r) {
      return r;
    }
  }
  if (auto r = c.ExecScript(kDocSummariesSchema); !r) return r;
  if (auto r = c.ExecScript("DELETE FROM history_search_ext_counts; INSERT INTO history_search_ext_counts (extension, n) "
                            "SELECT extension, count(*) FROM history_search_docs WHERE extension <> '' "
                            "GROUP BY extension;");
      !r) {
    return r;
  }
  if (auto r = c.Exec("INSERT INTO history_search_short(history_search_short) VALUES ('delete-all')"); !r) {
    return Fail(r.error());
  }
  if (auto r = c.Exec("INSERT INTO history_search_short (rowid, folded) SELECT id, folded FROM history_search_docs "
                      "WHERE id <= ? ORDER BY id",
                      {*indexed});
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

namespace {

Status migrateRelayFleet(Conn& c) {
  auto done = tableExists(c, "relay_official_mailboxes");
  if (!done) return Fail(done.error());
  if (*done) return Ok();
  if (auto r = ensureColumn(c, "device_relay_routes", "multi_origin", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
  return c.ExecScript(kRelayFleetScript);
}

// Every deleted search document, logged so that counts kept by term
// (term_counts.h) learn which of their documents went, and (as the negated
// seq) every item whose kind, origin, device or creation time changed. The log keeps its
// last kGoneLogKeep entries; its sequence never goes back. Made with the
// search tables at every open (a file from before it gets it then; its
// empty log loses nothing, as no count was kept before it).
const std::string kSearchGoneSchema = fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS history_search_gone (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS history_search_gone_ad AFTER DELETE ON history_search_docs BEGIN
  INSERT INTO history_search_gone (doc_id) VALUES (old.id);
  DELETE FROM history_search_gone WHERE seq <= (SELECT max(seq) FROM history_search_gone) - {0};
END;
CREATE TRIGGER IF NOT EXISTS history_search_gone_au
AFTER UPDATE OF kind, origin_kind, device_id, created_ms ON clip_items BEGIN
  INSERT INTO history_search_gone (doc_id) VALUES (-old.seq);
  DELETE FROM history_search_gone WHERE seq <= (SELECT max(seq) FROM history_search_gone) - {0};
END;
)sql", kGoneLogKeep);

// The search budgets first charged kOldSearchCostPerByte for every byte of
// a document's text and of its folded text, several times what the index
// takes, so a history of ordinary size filled them and later items were
// never indexed. The kept charges are recounted at the present rate: an
// item's charge, less the per-document part, is its document bytes times
// the old rate. The totals are summed afresh. The state rows gain the cost
// a refused item needed; rows written before have none, so the next repair
// offers every unindexed item once more under the new charge.
Status migrateSearchCharges(Conn& c) {
  auto has = tableExists(c, "history_search_state");
  if (!has) return Fail(has.error());
  if (!*has) return Ok();  // made at the new rate with the other search tables
  if (auto r = ensureColumn(c, "history_search_state", "refused", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
  const std::string recount = fmt::format(
      "reserved = (reserved - {1} * x.n) / {0} * {2} + {3} * x.n", kOldSearchCostPerByte, kOldSearchCostPerDoc,
      kSearchCostPerByte, kSearchCostPerDoc);
  if (auto r = c.ExecScript(fmt::format(
          "UPDATE history_search_state AS s SET {0} FROM (SELECT item_seq, count(*) AS n FROM history_search_docs "
          "WHERE source = 'base' GROUP BY item_seq) AS x WHERE x.item_seq = s.item_seq AND s.ready = 1; "
          "UPDATE history_search_totals SET reserved = "
          "(SELECT coalesce(sum(reserved), 0) FROM history_search_state) WHERE id = 1;",
          recount));
      !r) {
    return r;
  }
  auto enrich = tableExists(c, "history_enrichment_search_state");
  if (!enrich) return Fail(enrich.error());
  if (!*enrich) return Ok();
  return c.ExecScript(fmt::format(
      "UPDATE history_enrichment_search_state AS s SET {0} FROM (SELECT item_seq, source, count(*) AS n "
      "FROM history_search_docs WHERE source <> 'base' GROUP BY item_seq, source) AS x "
      "WHERE x.item_seq = s.item_seq AND x.source = 'enricher:' || s.plugin_id; "
      "UPDATE history_enrichment_search_totals SET reserved = "
      "(SELECT coalesce(sum(reserved), 0) FROM history_enrichment_search_state) WHERE id = 1;",
      recount));
}

// The item count and the sum of the items' declared sizes, kept by
// triggers: an import raises its limits from them after every item, and
// summing clip_items there made an import of n items cost n^2 row reads.
// The row is counted from the table once, when the step runs on a file
// written before it.
constexpr char kDeclaredTotalsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS history_declared_totals (
  id INTEGER PRIMARY KEY CHECK (id=1),
  items INTEGER NOT NULL,
  total_bytes INTEGER NOT NULL
);
INSERT OR IGNORE INTO history_declared_totals (id, items, total_bytes)
  SELECT 1, count(*), coalesce(sum(total_bytes), 0) FROM clip_items;
CREATE TRIGGER IF NOT EXISTS history_declared_totals_ins AFTER INSERT ON clip_items BEGIN
  UPDATE history_declared_totals SET items = items + 1, total_bytes = total_bytes + new.total_bytes WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_declared_totals_del AFTER DELETE ON clip_items BEGIN
  UPDATE history_declared_totals SET items = items - 1, total_bytes = total_bytes - old.total_bytes WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_declared_totals_upd AFTER UPDATE OF total_bytes ON clip_items BEGIN
  UPDATE history_declared_totals SET total_bytes = total_bytes - old.total_bytes + new.total_bytes WHERE id = 1;
END;
)sql";

// The listed devices (pending and trusted) without a pass over the rows
// that unpaired devices leave behind.
constexpr char kDevicesListedIndex[] =
    "CREATE INDEX IF NOT EXISTS devices_listed ON devices(created_ms, id) WHERE trust <> 'revoked';";

// Large documents are indexed in windows beside the ordinary indexes, so
// the ordinary indexes' delete triggers must leave them alone: they are
// replaced by the search schema at this open, after the windows' tables
// exist. Every document the file holds is in the ordinary indexes already
// (none is large), so nothing else changes.
Status migrateWindowedDocs(Conn& c) {
  auto docs = tableExists(c, "history_search_docs");
  if (!docs) return Fail(docs.error());
  if (!*docs) return Ok();  // made with the other search tables
  if (auto r = c.ExecScript(kWindowsSchema); !r) return r;
  return c.ExecScript("DROP TRIGGER IF EXISTS history_search_ad; DROP TRIGGER IF EXISTS history_search_short_ad;");
}

// A deleted document's windows are no longer taken out of the window
// indexes in the delete (which re-read and re-tokenized the whole text
// while holding the writer): they are marked dead and the window indexer
// drops them later (window_index.h). The old delete trigger goes here; the
// search schema makes the new one at this open. Nothing else changes.
Status migrateDeadWindows(Conn& c) { return c.ExecScript("DROP TRIGGER IF EXISTS history_search_windows_ad;"); }

// A large text's row may hold no folded copy from here on: its folded
// text is its body folded as it is read (search_queue.cc). A program from
// before would take such a row for an empty text and never find it, so the
// version moves and such a program refuses the file. Rows already written
// keep their folded copy and are read as before: nothing is rewritten.
Status migrateUnfoldedLargeDocs(Conn&) { return Ok(); }

// A document's folded text is stored only where it is not its body's
// folding (doc_window.h): the stored column becomes stored_folded, and
// `folded` is computed from it and the body, so every statement, trigger
// and full-text table that reads `folded` reads the same text as before.
// Only the schema changes (no row is read or written): rows already
// written keep their folded copy and are read through it. The two index
// delete triggers read `folded`, which the renaming would rewrite to the
// stored column: they are dropped first and made again by the search
// schema at this open. A file whose documents table is made by this code (or
// that does not have one yet) has nothing to change.
Status migrateComputedFolding(Conn& c) {
  auto docs = tableExists(c, "history_search_docs");
  if (!docs) return Fail(docs.error());
  if (!*docs) return Ok();
  auto st = c.Prepare("SELECT count(*) FROM pragma_table_info('history_search_docs') WHERE name = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, std::string(kStoredFolded));
  auto has = st->One([](const Row& r) { return r.Int(0) > 0; });
  if (!has) return Fail(has.error());
  if (*has) return Ok();
  return c.ExecScript(fmt::format(
      "DROP TRIGGER IF EXISTS history_search_ad; DROP TRIGGER IF EXISTS history_search_short_ad; "
      "ALTER TABLE history_search_docs RENAME COLUMN folded TO {}; "
      "ALTER TABLE history_search_docs ADD COLUMN {};",
      kStoredFolded, kFoldedColumn));
}

// An inline text part whose bytes are exactly its item's search document's
// body is stored once, in the document: the part's row names the document
// (text_doc) and holds no bytes (history.cc). A program from before would
// read such a part as empty, so the version moves. Rows already written
// keep their bytes and name no document: nothing is rewritten.
Status migratePartTextInDocuments(Conn& c) {
  return ensureColumn(c, "clip_item_parts", "text_doc", "INTEGER NOT NULL DEFAULT 0");
}

// The trigram index keeps no positions from here on (trigrams.h), which
// takes it from more than half of the file to about a sixth, and phrases
// are read from a word index beside it (words.h): both are made from the
// documents the old index held (those up to the last mark that are not
// large ones; every one that is not large in a file from before the
// marks). This step only swaps the empty tables in and records which
// documents they are to hold (history_search_rebuild); rebuildSearchIndexes
// fills them. Its delete trigger reads the tables and is made again by the
// search schema at this open. A program from before cannot read the new
// index (it asks for phrases), so the version moves.
Status migrateTrigramsWithoutPositions(Conn& c) {
  auto fts = tableExists(c, "history_search_fts");
  if (!fts) return Fail(fts.error());
  if (!*fts) return Ok();  // made with the other search tables
  auto marks = tableExists(c, "history_search_marks");
  if (!marks) return Fail(marks.error());
  auto indexed = lastIndexedDoc(c, *marks);
  if (!indexed) return Fail(indexed.error());
  if (auto r = c.ExecScript("DROP TRIGGER IF EXISTS history_search_ad; DROP TABLE history_search_fts; "
                            "DROP TABLE IF EXISTS history_search_words;");
      !r) {
    return r;
  }
  if (auto r = c.ExecScript(kTrigramIndexSchema); !r) return r;
  if (auto r = c.ExecScript("CREATE TABLE history_search_rebuild (id INTEGER PRIMARY KEY CHECK (id = 1), "
                            "next_doc INTEGER NOT NULL, last_doc INTEGER NOT NULL)");
      !r) {
    return r;
  }
  if (auto r = c.Exec("INSERT INTO history_search_rebuild (id, next_doc, last_doc) VALUES (1, 1, ?)", {*indexed}); !r) {
    return Fail(r.error());
  }
  return Ok();
}

// The rebuild of an older file's full-text indexes takes minutes over a
// large history (about two for a million items). Made in one transaction,
// a start stopped before its end (a launcher that waits half a minute for
// the service, a kill, a power cut) rolled all of it back, and the next
// start began it again from the first document: such a history never
// opened. Each batch commits with the point the next one starts from, so a
// start stopped halfway goes on from its last committed batch; the file
// opens for nothing else until the indexes hold every document again (the
// searches and the delete trigger rely on it), and the row goes with the
// last batch.
Status rebuildSearchIndexes(Conn& c, const RebuildPace& pace) {
  auto pending = tableExists(c, "history_search_rebuild");
  if (!pending) return Fail(pending.error());
  if (!*pending) return Ok();
  if (pace.progress) {
    auto next = c.QueryInt("SELECT next_doc FROM history_search_rebuild WHERE id = 1");
    if (!next) return Fail(next.error());
    auto last = c.QueryInt("SELECT last_doc FROM history_search_rebuild WHERE id = 1");
    if (!last) return Fail(last.error());
    pace.progress(std::min(*next - 1, *last), *last);
  }
  for (int64_t batch = 0; pace.most_batches < 0 || batch < pace.most_batches; ++batch) {
    auto txn = Txn::Begin(c, Txn::kWrite);
    if (!txn) return Fail(txn.error());
    auto next = c.QueryInt("SELECT next_doc FROM history_search_rebuild WHERE id = 1");
    if (!next) return Fail(next.error());
    auto last = c.QueryInt("SELECT last_doc FROM history_search_rebuild WHERE id = 1");
    if (!last) return Fail(last.error());
    const int64_t upto = std::min(*last, *next + pace.batch_docs - 1);
    for (const char* table : {"history_search_fts", "history_search_words"}) {
      if (auto r = c.Exec(fmt::format("INSERT INTO {} (rowid, folded) SELECT id, folded FROM history_search_docs "
                                      "WHERE id BETWEEN ? AND ? AND {} ORDER BY id",
                                      table, kNotLargeDoc),
                          {*next, upto});
          !r) {
        return Fail(r.error());
      }
    }
    const bool done = upto >= *last;
    if (done) {
      if (auto r = c.ExecScript("DROP TABLE history_search_rebuild"); !r) return r;
    } else if (auto r = c.Exec("UPDATE history_search_rebuild SET next_doc = ? WHERE id = 1", {upto + 1}); !r) {
      return Fail(r.error());
    }
    if (auto r = txn->Commit(); !r) return r;
    if (pace.progress) pace.progress(upto, *last);
    if (done) break;
  }
  return Ok();
}

const std::vector<Step>& migrations() {
  static const std::vector<Step> kSteps = {
      execStep(kBaseSchema),
      execStep(kCandidatesSchema),
      migrateEnricherAndBindingPolicy,
      execStep(kRelaySchema),
      migrateDeviceInfo,
      migrateDedupHistoryCommit,
      execStep(kSyncTargetsSchema),
      migrateEarlyV2Schema,
      migrateRelaySignature,
      execStep(kOriginalImagesV2Table),
      execStep(kOriginalImagesTable),
      migrateRelayFleet,
      migrateSearchSummaries,
      migrateSearchCharges,
      execStep(kDeclaredTotalsSchema),
      migrateWindowedDocs,
      migrateDeadWindows,
      migrateUnfoldedLargeDocs,
      migrateComputedFolding,
      migratePartTextInDocuments,
      migrateTrigramsWithoutPositions,
  };
  return kSteps;
}

}  // namespace

// Documents reach the full-text index in batches. Inserting one document
// into an FTS5 table costs a new index segment per commit, which caps single
// writes far below what clipboard traffic and sync bursts need, so a new
// document is written to history_search_docs only, and the documents not yet
// indexed are moved into the index together once there are enough of them
// (flushSearchQueue). Searches test those queued documents by containment,
// so a queued document is found exactly as an indexed one.
//
// history_search_marks records each move: the highest document id moved and
// the list position (order time, seq) of the newest item at that moment.
// Document ids are never reused, so the queue is exactly the documents above
// the last mark's id (deleting one of them needs no index change, see
// history_search_ad), and every indexed document at or below a mark's id
// belongs to an item no newer than that mark's position, which lets a
// search read the index newest document first and stop early.
//
// history_search_doc_item maps a document id to its item in a few bytes an
// entry, for reads that visit every match of a term where the runs of
// document ids do not answer (doc_runs.h, which are made from it): a
// document row holds its text, so finding the item from the row costs a
// page read or more per match. A file from before the index gets it at its
// next open (about a second at a million documents).
//
// clip_item_parts_html lists the items with an HTML part, the rich texts a
// "richtext" type selects: counts by term test their items against it
// instead of looking up the parts of every text item (a part row holds its
// content). It holds only those parts; a file from before it gets it at its
// next open (a few seconds at a million items, once).
//
// A text part whose bytes its item's document holds as its body
// (clip_item_parts.text_doc, history.cc) gets them back when that document
// goes while the item stays (a repair replacing the documents): the
// BEFORE DELETE trigger copies them into the part. When the item goes, its
// row is gone by the time its documents are, so nothing is copied.
const std::string kSearchSchema = fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS history_search_docs (
  id INTEGER PRIMARY KEY,
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  source TEXT NOT NULL DEFAULT 'base',
  doc_kind TEXT NOT NULL DEFAULT 'text',
  body TEXT NOT NULL,
  {} TEXT NOT NULL,
  extension TEXT NOT NULL DEFAULT '',
  {}
);
DROP INDEX IF EXISTS history_search_item;
)sql", kStoredFolded, kFoldedColumn) + std::string(kWindowsSchema) + R"sql(CREATE INDEX IF NOT EXISTS history_search_source ON history_search_docs(item_seq, source);
CREATE INDEX IF NOT EXISTS history_search_extension ON history_search_docs(extension, item_seq);
CREATE INDEX IF NOT EXISTS history_search_doc_item ON history_search_docs(id, item_seq);
CREATE INDEX IF NOT EXISTS clip_item_parts_html ON clip_item_parts(item_seq) WHERE mime = 'text/html';
CREATE TRIGGER IF NOT EXISTS clip_item_parts_text_kept BEFORE DELETE ON history_search_docs
WHEN EXISTS (SELECT 1 FROM clip_item_parts WHERE item_seq = old.item_seq AND text_doc = old.id)
  AND EXISTS (SELECT 1 FROM clip_items WHERE seq = old.item_seq) BEGIN
  UPDATE clip_item_parts SET inline = (SELECT CAST(body AS BLOB) FROM history_search_docs WHERE id = old.id),
    text_doc = 0 WHERE item_seq = old.item_seq AND text_doc = old.id;
END;
)sql" + std::string(kTrigramIndexSchema) + R"sql(
CREATE TABLE IF NOT EXISTS history_search_marks (
  doc_id INTEGER PRIMARY KEY,
  top_ms INTEGER NOT NULL,
  top_seq INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS history_search_ad AFTER DELETE ON history_search_docs
WHEN old.id <= (SELECT coalesce(max(doc_id), 0) FROM history_search_marks)
  AND NOT EXISTS (SELECT 1 FROM history_search_large WHERE doc_id = old.id) BEGIN
  INSERT INTO history_search_fts(history_search_fts, rowid, folded) VALUES ('delete', old.id, old.folded);
  INSERT INTO history_search_words(history_search_words, rowid, folded) VALUES ('delete', old.id, old.folded);
END;
CREATE TABLE IF NOT EXISTS history_search_state (
  item_seq INTEGER PRIMARY KEY REFERENCES clip_items(seq) ON DELETE CASCADE,
  ready INTEGER NOT NULL,
  reserved INTEGER NOT NULL,
  refused INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS history_search_totals (
  id INTEGER PRIMARY KEY CHECK (id=1),
  reserved INTEGER NOT NULL
);
INSERT OR IGNORE INTO history_search_totals (id, reserved) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS history_search_reserve AFTER INSERT ON history_search_state BEGIN
  UPDATE history_search_totals SET reserved = reserved + new.reserved WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_search_release AFTER DELETE ON history_search_state BEGIN
  UPDATE history_search_totals SET reserved = reserved - old.reserved WHERE id = 1;
END;
CREATE TABLE IF NOT EXISTS history_enrichment_search_state (
  item_seq INTEGER NOT NULL REFERENCES clip_items(seq) ON DELETE CASCADE,
  plugin_id TEXT NOT NULL,
  reserved INTEGER NOT NULL,
  PRIMARY KEY (item_seq, plugin_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history_enrichment_search_totals (
  id INTEGER PRIMARY KEY CHECK (id=1),
  reserved INTEGER NOT NULL
);
INSERT OR IGNORE INTO history_enrichment_search_totals (id, reserved) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS history_enrich_search_reserve AFTER INSERT ON history_enrichment_search_state BEGIN
  UPDATE history_enrichment_search_totals SET reserved = reserved + new.reserved WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_enrich_search_release AFTER DELETE ON history_enrichment_search_state BEGIN
  UPDATE history_enrichment_search_totals SET reserved = reserved - old.reserved WHERE id = 1;
END;
CREATE INDEX IF NOT EXISTS history_search_state_unready ON history_search_state(item_seq) WHERE ready = 0;
CREATE TABLE IF NOT EXISTS sync_dedup_count (
  id INTEGER PRIMARY KEY CHECK (id=1),
  n INTEGER NOT NULL
);
INSERT OR IGNORE INTO sync_dedup_count (id, n) SELECT 1, count(*) FROM sync_dedup;
CREATE TRIGGER IF NOT EXISTS sync_dedup_count_ins AFTER INSERT ON sync_dedup BEGIN
  UPDATE sync_dedup_count SET n = n + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS sync_dedup_count_del AFTER DELETE ON sync_dedup BEGIN
  UPDATE sync_dedup_count SET n = n - 1 WHERE id = 1;
END;
)sql" + std::string(kItemCountsSchema) + kDocSummariesSchema + kSearchGoneSchema + kTermSetsSchema;

// The stored history bytes and the item count, kept up to date by
// triggers so that reading them costs one row rather than a scan of every
// part (the storage budget reads them after every change of history).
// The row is computed from the tables once, when it is missing (a file
// written before it existed; the NOT EXISTS keeps the scans from running
// on every open, which OR IGNORE alone would not); from then on every insert, update and delete
// of the counted columns moves it. Parts count unless they are files kept
// by reference; annotations and their assets count whole.
const char kTotalsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS history_byte_totals (
  id INTEGER PRIMARY KEY CHECK (id=1),
  items INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
INSERT OR IGNORE INTO history_byte_totals (id, items, bytes) SELECT 1,
  (SELECT count(*) FROM clip_items),
  (SELECT coalesce(sum(size), 0) FROM clip_item_parts WHERE kind <> 'file' OR ref = '') +
  (SELECT coalesce(sum(length(source_application)), 0) FROM clip_items) +
  (SELECT coalesce(sum(byte_size), 0) FROM history_annotations) +
  (SELECT coalesce(sum(byte_size), 0) FROM history_annotation_assets)
  WHERE NOT EXISTS (SELECT 1 FROM history_byte_totals WHERE id = 1);
CREATE TRIGGER IF NOT EXISTS history_totals_item_ins AFTER INSERT ON clip_items BEGIN
  UPDATE history_byte_totals SET items = items + 1,
    bytes = bytes + coalesce(length(new.source_application), 0) WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_item_del AFTER DELETE ON clip_items BEGIN
  UPDATE history_byte_totals SET items = items - 1,
    bytes = bytes - coalesce(length(old.source_application), 0) WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_item_upd AFTER UPDATE OF source_application ON clip_items BEGIN
  UPDATE history_byte_totals SET bytes = bytes - coalesce(length(old.source_application), 0)
    + coalesce(length(new.source_application), 0) WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_part_ins AFTER INSERT ON clip_item_parts BEGIN
  UPDATE history_byte_totals SET bytes = bytes +
    CASE WHEN new.kind <> 'file' OR new.ref = '' THEN new.size ELSE 0 END WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_part_del AFTER DELETE ON clip_item_parts BEGIN
  UPDATE history_byte_totals SET bytes = bytes -
    CASE WHEN old.kind <> 'file' OR old.ref = '' THEN old.size ELSE 0 END WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_part_upd AFTER UPDATE OF kind, ref, size ON clip_item_parts BEGIN
  UPDATE history_byte_totals SET bytes = bytes
    - CASE WHEN old.kind <> 'file' OR old.ref = '' THEN old.size ELSE 0 END
    + CASE WHEN new.kind <> 'file' OR new.ref = '' THEN new.size ELSE 0 END WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_ann_ins AFTER INSERT ON history_annotations BEGIN
  UPDATE history_byte_totals SET bytes = bytes + new.byte_size WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_ann_del AFTER DELETE ON history_annotations BEGIN
  UPDATE history_byte_totals SET bytes = bytes - old.byte_size WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_ann_upd AFTER UPDATE OF byte_size ON history_annotations BEGIN
  UPDATE history_byte_totals SET bytes = bytes - old.byte_size + new.byte_size WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_asset_ins AFTER INSERT ON history_annotation_assets BEGIN
  UPDATE history_byte_totals SET bytes = bytes + new.byte_size WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_asset_del AFTER DELETE ON history_annotation_assets BEGIN
  UPDATE history_byte_totals SET bytes = bytes - old.byte_size WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS history_totals_asset_upd AFTER UPDATE OF byte_size ON history_annotation_assets BEGIN
  UPDATE history_byte_totals SET bytes = bytes - old.byte_size + new.byte_size WHERE id = 1;
END;
)sql";

// Items whose list time differs from their creation time: a clip made
// while the device clock was behind the newest item is lifted to the top
// (its order time is that item's), and a row edited behind this code's back
// may carry any creation time. A page bounded by creation time walks the
// order index only over the order times inside the bound, where creation
// and list time agree, and finds the few items that stand elsewhere here
// (query.h, timeBoundedPage). Kept by triggers, so every writer of order
// rows keeps it, older code included; an item's row goes with the item.
// Made at every open; the first open of a file from before it fills it in
// the same transaction (one pass over the order rows).
const char kDisplacedOrderSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS clip_item_displaced (
  item_seq INTEGER PRIMARY KEY REFERENCES clip_items(seq) ON DELETE CASCADE,
  order_ms INTEGER NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS clip_item_displaced_order ON clip_item_displaced(order_ms, item_seq, created_ms);
CREATE TRIGGER IF NOT EXISTS clip_item_displaced_ai AFTER INSERT ON clip_item_order BEGIN
  INSERT OR REPLACE INTO clip_item_displaced (item_seq, order_ms, created_ms)
    SELECT new.item_seq, new.order_ms, i.created_ms FROM clip_items i
    WHERE i.seq = new.item_seq AND i.created_ms <> new.order_ms;
END;
CREATE TRIGGER IF NOT EXISTS clip_item_displaced_ad AFTER DELETE ON clip_item_order BEGIN
  DELETE FROM clip_item_displaced WHERE item_seq = old.item_seq;
END;
CREATE TRIGGER IF NOT EXISTS clip_item_displaced_au AFTER UPDATE OF created_ms ON clip_items BEGIN
  DELETE FROM clip_item_displaced WHERE item_seq = new.seq;
  INSERT INTO clip_item_displaced (item_seq, order_ms, created_ms)
    SELECT new.seq, o.order_ms, new.created_ms FROM clip_item_order o
    WHERE o.item_seq = new.seq AND o.order_ms <> new.created_ms;
END;
)sql";

Status prepareDisplacedOrder(Conn& c) {
  auto has = tableExists(c, "clip_item_displaced");
  if (!has) return Fail(has.error());
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  if (auto r = c.ExecScript(kDisplacedOrderSchema); !r) return r;
  if (!*has) {
    if (auto r = c.Exec(
            "INSERT INTO clip_item_displaced (item_seq, order_ms, created_ms) SELECT o.item_seq, o.order_ms, "
            "i.created_ms FROM clip_item_order o JOIN clip_items i ON i.seq = o.item_seq "
            "WHERE i.created_ms <> o.order_ms");
        !r) {
      return Fail(r.error());
    }
  }
  return txn->Commit();
}

Error NewerSchemaError(int64_t version) {
  return Error::New(
      fmt::format("store: database schema {} is newer than this version supports ({})", version, kSchemaVersion));
}

Result<bool> tableExists(Conn& c, std::string_view table) {
  auto r = c.QueryOptionalInt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(table)});
  if (!r) return Fail(r.error());
  return r->has_value();
}

Status ensureColumn(Conn& c, std::string_view table, std::string_view column, std::string_view definition) {
  // Table and column names are this package's constants; PRAGMA table_info
  // takes no parameters.
  auto st = c.Prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return Fail(st.error());
  bool found = false;
  if (auto r = st->ForEach([&](const Row& row) { return !(found = row.TextView(1) == column); }); !r) return r;
  if (found) return Ok();
  return c.ExecScript(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

Status migrate(Conn& c, const RebuildPace& pace) {
  if (auto r = c.ExecScript("PRAGMA foreign_keys = ON"); !r) return r;
  auto v = c.QueryOptionalInt("PRAGMA user_version");
  if (!v) return Fail(v.error());
  int64_t version = v->value_or(0);
  const auto& steps = migrations();
  if (version > static_cast<int64_t>(steps.size())) return Fail(NewerSchemaError(version));
  while (version < static_cast<int64_t>(steps.size())) {
    auto txn = Txn::Begin(c, Txn::kWrite);
    if (!txn) return Fail(txn.error());
    if (auto r = steps[version](c); !r) return r;
    if (auto r = c.ExecScript(fmt::format("PRAGMA user_version = {}", version + 1)); !r) return r;
    if (auto r = txn->Commit(); !r) return r;
    ++version;
  }
  if (auto r = rebuildSearchIndexes(c, pace); !r) return r;
  // An index only, so it needs no schema version: an older program opens
  // the file as before and ignores it.
  return c.ExecScript(kDevicesListedIndex);
}

}  // namespace kivo::store

// Enrichment statuses, annotations with their assets, and enricher tags.
#include <algorithm>

#include "internal/store/sql.h"
#include "internal/store/enrichment.h"
#include "internal/store/search_queue.h"
#include "internal/store/window_index.h"

namespace kivo::store {

namespace {

// The cap used when a save gives MaxTags as zero or less. It counts every tag on the item, not
// only those the save adds.
constexpr int kDefaultMaxTags = 1000;

// Runs on the caller's connection, so inside a save it sees the state of the open transaction. The
// tags come in no set order.
Result<std::vector<std::string>> loadTags(Conn& c, int64_t seq) {
  auto st = c.Prepare("SELECT tag FROM clip_tags WHERE item_seq = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, seq);
  return st->Collect(FirstText);
}

// Appends the first column of each row to out, keeping what is already there. If the query fails,
// out is left untouched. Callers run it before they delete the rows it reads.
Status collectAssetBlobs(Conn& c, const char* sql, const Args& args, std::vector<std::string>& out) {
  auto st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindArgs(args);
  auto texts = st->Collect(FirstText);
  if (!texts) return Fail(texts.error());
  out.insert(out.end(), texts->begin(), texts->end());
  return Ok();
}

}  // namespace

// An empty optional covers both an unknown item and an item this plug-in has no status for. Expiry
// is not checked here, unlike in the other calls that take an item id.
Result<std::optional<EnrichmentRecord>> Enrichment::EnrichmentStatus(std::string_view item_id, std::string_view plugin_id) {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare(
      "SELECT e.plugin_id, e.plugin_version, e.status, e.updated_ms FROM history_enrichments e "
      "JOIN clip_items i ON i.seq = e.item_seq WHERE i.id = ? AND e.plugin_id = ?");
  if (!st) return Fail(st.error());
  st->BindAll(item_id, plugin_id);
  return st->Optional([](const Row& r) { return EnrichmentRecord{r.Text(0), r.Text(1), r.Text(2), r.Int(3)}; });
}

// Everything happens in one write transaction: the status row first, then, for status "ok" alone,
// the replacement of the plug-in's annotations and search documents and the adding of tags. An
// error at any step returns before the commit, so a save is stored whole or not at all.
Result<SaveEnrichmentResult> Enrichment::SaveEnrichment(const SaveEnrichmentInput& in) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  int64_t seq = 0;
  uint64_t revision = 0;
  {
    auto st = c.Prepare("SELECT seq, revision, expires_ms FROM clip_items WHERE id = ?");
    if (!st) return Fail(st.error());
    st->BindAll(in.ItemID);
    auto row = st->Optional([](const Row& r) { return std::tuple(r.Int(0), r.Int(1), r.Int(2)); });
    if (!row) return Fail(row.error());
    if (!*row) return Fail(kNoSuchHistoryItem);
    auto [s, rev, expires] = **row;
    // An expiry of 0 means the item does not expire. The limit itself counts as expired: with
    // expires_ms 100, a save at 99 goes through and one at 100 is refused as if the item were
    // missing.
    if (expires > 0 && in.NowMs >= expires) return Fail(kNoSuchHistoryItem);
    seq = s;
    revision = static_cast<uint64_t>(rev);
  }
  // One row per item and plug-in, overwritten by each later save. It is written before the status
  // is looked at, so results other than "ok" are recorded too.
  if (auto r = c.Exec("INSERT INTO history_enrichments (item_seq, plugin_id, plugin_version, status, updated_ms) "
                      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(item_seq, plugin_id) DO UPDATE SET "
                      "plugin_version = excluded.plugin_version, status = excluded.status, "
                      "updated_ms = excluded.updated_ms",
                      {seq, in.PluginID, in.PluginVersion, in.Status, in.NowMs});
      !r) {
    return Fail(r.error());
  }
  SaveEnrichmentResult out;
  out.ItemRevision = revision;
  // Any other status keeps the annotations, tags and search documents of an earlier save. Only the
  // status row is committed; Changed and HistoryRevision keep their defaults, and ItemRevision is
  // the one read above.
  if (in.Status != "ok") {
    if (auto r = txn->Commit(); !r) return Fail(r.error());
    return out;
  }
  // The names must be read before the DELETE below, because the join needs the old annotation
  // rows. They go back to the caller in OldBlobs; assets with an empty blob name are skipped.
  if (auto r = collectAssetBlobs(c,
                                 "SELECT s.blob FROM history_annotation_assets s JOIN history_annotations a "
                                 "ON a.id = s.annotation_id WHERE a.item_seq = ? AND a.plugin_id = ? AND s.blob <> '' "
                                 "ORDER BY a.id, s.asset_key",
                                 {seq, in.PluginID}, out.OldBlobs);
      !r) {
    return Fail(r.error());
  }
  auto del = c.Exec("DELETE FROM history_annotations WHERE item_seq = ? AND plugin_id = ?", {seq, in.PluginID});
  if (!del) return Fail(del.error());
  // Contents are not compared: saving the same annotations again deletes and reinserts them, and
  // so counts as a change.
  bool changed = *del > 0;
  for (const auto& a : in.Annotations) {
    // RETURNING hands back the new row's id, which ties the assets below to this annotation.
    auto id = c.QueryOptionalInt("INSERT INTO history_annotations (item_seq, plugin_id, ann_type, plugin_version, payload_json, "
                         "byte_size, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                         {seq, in.PluginID, a.Type, in.PluginVersion, Blob{a.PayloadJSON},
                          static_cast<int64_t>(a.PayloadJSON.size()), in.NowMs});
    if (!id) return Fail(id.error());
    for (const auto& asset : a.Assets) {
      if (auto r = c.Exec("INSERT INTO history_annotation_assets (annotation_id, asset_key, mime, blob, byte_size) "
                          "VALUES (?, ?, ?, ?, ?)",
                          {id->value_or(0), asset.Key, asset.MIME, asset.Blob, asset.ByteSize});
          !r) {
        return Fail(r.error());
      }
    }
    changed = true;
  }
  if (!in.AddTags.empty()) {
    auto tags = loadTags(c, seq);
    if (!tags) return Fail(tags.error());
    // With 1000 tags on the item and MaxTags 0, the cap is 1000: a tag already present is skipped
    // and the first new one ends the loop. With MaxTags 1001, one new tag still fits.
    const size_t cap = in.MaxTags > 0 ? static_cast<size_t>(in.MaxTags) : kDefaultMaxTags;
    for (const auto& t : in.AddTags) {
      if (std::find(tags->begin(), tags->end(), t) != tags->end()) continue;
      if (tags->size() >= cap) break;
      if (auto r = c.Exec("INSERT OR IGNORE INTO clip_tags (item_seq, tag) VALUES (?, ?)", {seq, t}); !r) {
        return Fail(r.error());
      }
      // Keeps the list in step with the table, so a tag given twice in AddTags is added once and
      // each addition counts towards the cap.
      tags->push_back(t);
      changed = true;
    }
  }
  // Called even when SearchDocs is empty, since that is how a save removes the plug-in's earlier
  // documents. The result says whether the search documents changed.
  auto search = replaceEnrichmentSearch(db_, c, seq, in.PluginID, in.SearchDocs, in.SearchBudget);
  if (!search) return Fail(search.error());
  changed = changed || *search;
  // The commit is still needed for the status row, but neither the item's nor the history's
  // revision moves.
  if (!changed) {
    if (auto r = txn->Commit(); !r) return Fail(r.error());
    return out;
  }
  // Adding one to the revision read earlier is sound because the lock and the write transaction
  // have been held since that read.
  if (auto r = c.Exec("UPDATE clip_items SET revision = ?, updated_ms = ? WHERE seq = ?",
                      {static_cast<int64_t>(revision + 1), in.NowMs, seq});
      !r) {
    return Fail(r.error());
  }
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  // Kept only after the commit has succeeded, so a revision whose transaction failed is not taken
  // over.
  db_.KeepRevision(*rev);
  out.HistoryRevision = *rev;
  out.ItemRevision = revision + 1;
  out.Changed = true;
  return out;
}

// Reads in two passes: first the annotations in id order, then the assets of each one. A missing
// item and an expired one give the same error, while an item without annotations gives an empty
// list.
Result<std::vector<Annotation>> Enrichment::ListAnnotations(std::string_view item_id, int64_t now_ms) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  int64_t seq = 0;
  {
    auto st = c.Prepare("SELECT seq, expires_ms FROM clip_items WHERE id = ?");
    if (!st) return Fail(st.error());
    st->BindAll(item_id);
    auto row = st->Optional([](const Row& r) { return std::pair(r.Int(0), r.Int(1)); });
    if (!row) return Fail(row.error());
    if (!*row || ((*row)->second > 0 && now_ms >= (*row)->second)) return Fail(kNoSuchHistoryItem);
    seq = (*row)->first;
  }
  std::vector<Annotation> out;
  // Runs parallel to out: ids[i] is the row id of out[i], which the second pass uses to attach
  // assets. Both must grow together.
  std::vector<int64_t> ids;
  {
    auto st = c.Prepare("SELECT id, plugin_id, ann_type, plugin_version, payload_json, updated_ms "
                        "FROM history_annotations WHERE item_seq = ? ORDER BY id");
    if (!st) return Fail(st.error());
    st->Bind(1, seq);
    if (auto r = st->ForEach([&](const Row& row) {
      ids.push_back(row.Int(0));
      Annotation a;
      a.PluginID = row.Text(1);
      a.Type = row.Text(2);
      a.PluginVersion = row.Text(3);
      a.PayloadJSON = row.Bytes(4);
      a.UpdatedMs = row.Int(5);
      out.push_back(std::move(a));
    });
        !r) {
      return Fail(r.error());
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto st = c.Prepare("SELECT asset_key, mime, blob, byte_size FROM history_annotation_assets "
                        "WHERE annotation_id = ? ORDER BY asset_key");
    if (!st) return Fail(st.error());
    st->Bind(1, ids[i]);
    if (auto r = st->ForEach([&](const Row& row) {
      out[i].Assets.push_back(AnnotationAsset{row.Text(0), row.Text(1), row.Text(2), row.Int(3)});
    });
        !r) {
      return Fail(r.error());
    }
  }
  return out;
}

// One join finds the item, annotation and asset together, so a missing link anywhere, or an
// expired item, ends in the same kNoSuchHistoryItem.
Result<AnnotationAsset> Enrichment::GetAnnotationAsset(std::string_view item_id, std::string_view plugin_id,
                                                  std::string_view ann_type, std::string_view asset_key,
                                                  int64_t now_ms) {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare(
      "SELECT i.expires_ms, s.asset_key, s.mime, s.blob, s.byte_size FROM clip_items i "
      "JOIN history_annotations a ON a.item_seq = i.seq AND a.plugin_id = ? AND a.ann_type = ? "
      "JOIN history_annotation_assets s ON s.annotation_id = a.id AND s.asset_key = ? WHERE i.id = ?");
  if (!st) return Fail(st.error());
  // The order follows the placeholders in the SQL, where the item id comes last, not the order of
  // the parameters.
  st->BindAll(plugin_id, ann_type, asset_key, item_id);
  auto row = st->Optional([](const Row& r) {
    return std::pair(r.Int(0), AnnotationAsset{r.Text(1), r.Text(2), r.Text(3), r.Int(4)});
  });
  if (!row) return Fail(row.error());
  if (!*row || ((*row)->first > 0 && now_ms >= (*row)->first)) return Fail(kNoSuchHistoryItem);
  return std::move((*row)->second);
}

// Removes the plug-in's annotations, statuses and search documents from all items in one
// transaction and returns the blob names its assets used. Tags it added stay, and the items' own
// revisions are not raised.
Result<std::vector<std::string>> Enrichment::DeletePluginEnrichments(std::string_view plugin_id) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  const std::string pid(plugin_id);
  std::vector<std::string> blobs;
  if (auto r = collectAssetBlobs(c,
                                 "SELECT s.blob FROM history_annotation_assets s JOIN history_annotations a "
                                 "ON a.id = s.annotation_id WHERE a.plugin_id = ? AND s.blob <> '' "
                                 "ORDER BY a.id, s.asset_key",
                                 {pid}, blobs);
      !r) {
    return Fail(r.error());
  }
  // Each statement takes the plug-in id as its single parameter. The blob names were collected
  // above because the annotation rows go here.
  for (const char* sql : {"DELETE FROM history_annotations WHERE plugin_id = ?",
                          "DELETE FROM history_enrichments WHERE plugin_id = ?",
                          "DELETE FROM history_enrichment_search_state WHERE plugin_id = ?"}) {
    if (auto r = c.Exec(sql, {pid}); !r) return Fail(r.error());
  }
  // Search documents carry their origin in source, so plug-in "p.links" owns the rows marked
  // "enricher:p.links".
  if (auto r = c.Exec("DELETE FROM history_search_docs WHERE source = ?", {"enricher:" + pid}); !r) {
    return Fail(r.error());
  }
  // Comes after the documents are deleted and before the commit, so a failure here leaves the
  // deletions uncommitted.
  if (auto r = noteDeletedWindows(db_, c); !r) return Fail(r.error());
  // The history revision is raised even if the plug-in had nothing stored.
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  db_.KeepRevision(*rev);
  return blobs;
}

}  // namespace kivo::store

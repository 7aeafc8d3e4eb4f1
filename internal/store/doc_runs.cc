#include "internal/store/doc_runs.h"

#include <fmt/format.h>

#include <string>

namespace kivo::store {
namespace {

// The run holding document `id` of the row `row` (new or old): its start.
std::string holding(const char* row) {
  return fmt::format("(SELECT max(first_doc) FROM history_search_doc_runs WHERE first_doc <= {}.id)", row);
}

// What an inserted or re-keyed document does to the runs, when its item is
// not the one its run gives it: the documents after it in that run keep
// their items (a run starts after it, unless one does already or none of
// them is left), and a run starts at it. No statement can meet a conflict,
// so the writer's own conflict clause (which SQLite applies to a trigger's
// statements too) changes nothing here.
std::string placed() {
  return fmt::format(
      "WHEN new.item_seq - new.id IS NOT (SELECT delta FROM history_search_doc_runs WHERE first_doc = {0}) BEGIN\n"
      "  INSERT INTO history_search_doc_runs (first_doc, delta)\n"
      "    SELECT new.id + 1, r.delta FROM history_search_doc_runs r WHERE r.first_doc = {0}\n"
      "    AND NOT EXISTS (SELECT 1 FROM history_search_doc_runs WHERE first_doc = new.id + 1)\n"
      "    AND EXISTS (SELECT 1 FROM history_search_docs d WHERE d.id > new.id AND d.id < coalesce(\n"
      "      (SELECT min(first_doc) FROM history_search_doc_runs WHERE first_doc > new.id), 9223372036854775807));\n"
      "  DELETE FROM history_search_doc_runs WHERE first_doc = new.id;\n"
      "  INSERT INTO history_search_doc_runs (first_doc, delta) VALUES (new.id, new.item_seq - new.id);\n"
      "END;\n",
      holding("new"));
}

const std::string& schema() {
  static const std::string kSchema = fmt::format(
      "CREATE TABLE IF NOT EXISTS history_search_doc_runs (\n"
      "  first_doc INTEGER PRIMARY KEY,\n"
      "  delta INTEGER NOT NULL\n"
      ");\n"
      "CREATE TRIGGER IF NOT EXISTS history_search_doc_runs_ai AFTER INSERT ON history_search_docs\n{0}"
      "CREATE TRIGGER IF NOT EXISTS history_search_doc_runs_au AFTER UPDATE OF id, item_seq ON history_search_docs\n{0}"
      // A run none of whose documents is left goes: the run before it then
      // covers ids no document has, and a document given one of them later
      // is placed as any new one.
      "CREATE TRIGGER IF NOT EXISTS history_search_doc_runs_ad AFTER DELETE ON history_search_docs BEGIN\n"
      "  DELETE FROM history_search_doc_runs WHERE first_doc = {1} AND NOT EXISTS (\n"
      "    SELECT 1 FROM history_search_docs d WHERE d.id >= {1} AND d.id < coalesce(\n"
      "      (SELECT min(first_doc) FROM history_search_doc_runs WHERE first_doc > old.id), 9223372036854775807));\n"
      "END;\n",
      placed(), holding("old"));
  return kSchema;
}

}  // namespace

Status prepareDocRuns(sqlite::Conn& c) {
  // The runs are trusted only where the three triggers kept them: a file
  // from before them, or whose documents table was made again (its
  // triggers go with it) by a program that does not know them, has its
  // runs made afresh.
  auto kept = c.QueryInt(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'history_search_doc_runs') + "
      "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'history_search_docs' AND name IN "
      "('history_search_doc_runs_ai', 'history_search_doc_runs_au', 'history_search_doc_runs_ad'))");
  if (!kept) return Fail(kept.error());
  if (auto r = c.ExecScript(schema()); !r) return r;
  if (*kept == 4) return Ok();
  // One run wherever a document's difference from its item is not the one
  // before it, read from the document-to-item index (a few bytes an entry).
  if (auto r = c.ExecScript(
          "DELETE FROM history_search_doc_runs; "
          "INSERT INTO history_search_doc_runs (first_doc, delta) SELECT id, delta FROM ("
          "SELECT id, item_seq - id AS delta, lag(item_seq - id) OVER (ORDER BY id) AS prior "
          "FROM history_search_docs INDEXED BY history_search_doc_item) WHERE prior IS NULL OR prior <> delta;");
      !r) {
    return r;
  }
  return Ok();
}

Result<std::optional<std::vector<DocRun>>> readDocRuns(sqlite::Conn& c, int64_t lo, int64_t hi, size_t limit) {
  auto st = c.Prepare(
      "SELECT first_doc, delta FROM history_search_doc_runs WHERE first_doc <= ?2 AND first_doc >= "
      "coalesce((SELECT max(first_doc) FROM history_search_doc_runs WHERE first_doc <= ?1), ?1) "
      "ORDER BY first_doc LIMIT ?3");
  if (!st) return Fail(st.error());
  st->BindAll(lo, hi, static_cast<int64_t>(limit) + 1);
  std::vector<DocRun> runs;
  if (auto r = st->ForEach([&](const sqlite::Row& row) { runs.push_back(DocRun{row.Int(0), row.Int(1)}); }); !r) {
    return Fail(r.error());
  }
  if (runs.size() > limit) return std::optional<std::vector<DocRun>>();
  return std::optional<std::vector<DocRun>>(std::move(runs));
}

bool itemsByRuns(const std::vector<int64_t>& ids, const std::vector<DocRun>& runs, std::vector<int64_t>& seqs) {
  if (ids.empty()) return true;
  if (runs.empty() || ids.front() < runs.front().first_doc) return false;
  size_t r = 0;
  for (int64_t id : ids) {
    while (r + 1 < runs.size() && runs[r + 1].first_doc <= id) ++r;
    seqs.push_back(id + runs[r].delta);
  }
  return true;
}

}  // namespace kivo::store

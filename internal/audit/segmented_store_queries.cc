// Queries across the catalog and every open segment: merged pages of trace
// summaries with a cursor that works across files, trace details with their
// parent and children looked up in every file, export pages, gap windows,
// and the trace of a history item. Each holds the read side of the store's
// lock for its whole run, so the file list never changes under it.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "internal/audit/segmented_store.h"
#include "internal/sqlite/txn.h"

namespace kivo::audit {

namespace {

constexpr int64_t kExportPage = 8;
constexpr size_t kMaxChildren = 64;

// Read-only snapshots: one read transaction per file, so a detail or an
// export sees each file in one state. Ended by the destructor.
class SnapshotSet {
 public:
  explicit SnapshotSet(ReaderList& r) : readers_(r) {}
  ~SnapshotSet() { end(); }
  SnapshotSet(const SnapshotSet&) = delete;
  SnapshotSet& operator=(const SnapshotSet&) = delete;

  Status begin() {
    for (auto& r : readers_) {
      auto c = r.Connection();
      if (!c) {
        end();
        return Fail(c.error());
      }
      auto tx = sqlite::Txn::Begin(**c, sqlite::Txn::kRead);
      if (!tx) {
        end();
        return Fail(tx.error());
      }
      begun_.push_back(std::move(*tx));
      r.tx = *c;
    }
    return Ok();
  }

  void end() {
    begun_.clear();  // each rolls back
    for (auto& r : readers_) r.tx = nullptr;
  }

 private:
  ReaderList& readers_;
  std::vector<sqlite::Txn> begun_;
};

}  // namespace

// Merges one page across files. Every file gives at most a page of keys
// (time, trace id) and says whether it has more; the merged keys are sorted,
// a trace found in two files is kept from the file where its key is greater,
// and only the summaries of the page that is returned are read in full.
Result<SegmentFile::Page> SegmentedStore::ListPage(ReaderList& readers, int64_t mode,
                                                    const ListQuery& q) {
  const int64_t limit = q.Limit < 1 ? 50 : std::min<int64_t>(q.Limit, 200);
  struct keyed {
    int64_t key;
    std::string id;
    size_t reader;
  };
  std::vector<keyed> all;
  bool more = false;
  for (size_t i = 0; i < readers.size(); ++i) {
    auto c = readers[i].Connection();
    if (!c) return Fail(c.error());
    auto page = readers[i].file->ListKeys(**c, mode, q);
    if (!page) return Fail(page.error());
    if (page->more) more = true;
    for (auto& [k, id] : page->keys) all.push_back(keyed{k, std::move(id), i});
  }
  std::sort(all.begin(), all.end(), [](const keyed& a, const keyed& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.id > b.id;
  });
  std::vector<keyed> uniq;
  std::set<std::string> seen;
  for (auto& k : all) {
    if (seen.insert(k.id).second) uniq.push_back(std::move(k));
  }
  SegmentFile::Page out;
  if (uniq.empty()) return out;
  if (more || static_cast<int64_t>(uniq.size()) > limit) {
    if (static_cast<int64_t>(uniq.size()) > limit) uniq.resize(static_cast<size_t>(limit));
    out.next_cursor = std::to_string(uniq.back().key) + ":" + uniq.back().id;
  }
  std::map<size_t, std::vector<std::string>> by_reader;
  for (const auto& k : uniq) by_reader[k.reader].push_back(k.id);
  std::map<std::string, TraceSummary> found;
  for (auto& [i, ids] : by_reader) {
    auto c = readers[i].Connection();
    if (!c) return Fail(c.error());
    auto sums = readers[i].file->ReadSummaries(**c, ids, mode == 0);
    if (!sums) return Fail(sums.error());
    for (auto& t : *sums) found.emplace(t.TraceID, std::move(t));
  }
  out.traces.reserve(uniq.size());
  for (const auto& k : uniq) {
    auto it = found.find(k.id);
    if (it != found.end()) out.traces.push_back(std::move(it->second));
  }
  return out;
}

Result<SegmentFile::Page> SegmentedStore::List(const ListQuery& q) {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  ReaderList readers = BuildReaders();
  return ListPage(readers, 0, q);
}

Result<std::optional<TraceDetail>> SegmentedStore::ReadDetail(ReaderList& readers,
                                                                     const std::string& trace_id) {
  std::optional<TraceDetail> d;
  for (auto& r : readers) {
    auto c = r.Connection();
    if (!c) return Fail(c.error());
    auto got = r.file->GetTrace(**c, trace_id);
    if (!got) return Fail(got.error());
    if (*got) {
      d = std::move(**got);
      break;
    }
  }
  if (!d) return d;
  std::vector<TraceKey> children;
  for (auto& r : readers) {
    auto c = r.Connection();
    if (!c) return Fail(c.error());
    if (!d->Trace.ParentTraceID.empty() && !d->ParentTraceAvailable) {
      auto held = (*c)->QueryInt("SELECT EXISTS (SELECT 1 FROM audit_traces WHERE trace_id = ?1)",
                                 {d->Trace.ParentTraceID});
      if (!held) return Fail(held.error());
      d->ParentTraceAvailable = *held != 0;
    }
    // Most traces have no children: a look in the parent index answers
    // that without the ordered query, whose sorter costs more than the look.
    auto any = (*c)->QueryInt(
        "SELECT EXISTS (SELECT 1 FROM audit_traces WHERE parent_trace_id = ?1 AND parent_trace_id <> '')",
        {trace_id});
    if (!any) return Fail(any.error());
    if (*any == 0) continue;
    auto st = (*c)->Prepare(
        "SELECT trace_id, created_ms FROM audit_traces WHERE parent_trace_id = ?1 AND "
        "parent_trace_id <> '' ORDER BY created_ms ASC, trace_id ASC LIMIT ?2");
    if (!st) return Fail(st.error());
    st->BindAll(trace_id, static_cast<int64_t>(kMaxChildren + 1));
    Status rows = st->ForEach([&](const sqlite::Row& row) {
      children.push_back(TraceKey{row.Text(0), row.Int(1)});
    });
    if (!rows) return Fail(rows.error());
  }
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return CompareTraceKeys(a, b) < 0; });
  std::set<std::string> seen;
  for (const auto& ch : children) {
    if (seen.count(ch.id)) continue;
    if (d->ChildTraceIDs.size() == kMaxChildren) {
      d->Trace.Incomplete = true;
      if (d->Trace.IncompleteReason.empty()) d->Trace.IncompleteReason = "detail_limit";
      break;
    }
    seen.insert(ch.id);
    d->ChildTraceIDs.push_back(ch.id);
  }
  return d;
}

Result<std::optional<TraceDetail>> SegmentedStore::Detail(const std::string& trace_id) {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  ReaderList readers = BuildReaders();
  SnapshotSet snaps(readers);
  if (auto st = snaps.begin(); !st) return Fail(st.error());
  return ReadDetail(readers, trace_id);
}

Result<std::pair<std::vector<TraceDetail>, std::string>> SegmentedStore::ExportPage(
    int64_t generation, const ListQuery& q) {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  if (generation != generation_) return Fail(kGenerationChanged);
  ReaderList readers = BuildReaders();
  SnapshotSet snaps(readers);
  if (auto st = snaps.begin(); !st) return Fail(st.error());
  ListQuery eq = q;
  eq.Limit = kExportPage;
  auto page = ListPage(readers, generation, eq);
  if (!page) return Fail(page.error());
  std::vector<TraceDetail> out;
  for (const auto& t : page->traces) {
    auto d = ReadDetail(readers, t.TraceID);
    if (!d) return Fail(d.error());
    if (*d) out.push_back(std::move(**d));
  }
  return std::make_pair(std::move(out), page->next_cursor);
}

Result<std::vector<GapWindow>> SegmentedStore::Gaps(int64_t limit) {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  if (limit < 1) limit = 20;
  std::vector<GapWindow> all;
  ReaderList readers = BuildReaders();
  for (auto& r : readers) {
    auto g = r.file->ListGaps(limit);
    if (!g) return Fail(g.error());
    all.insert(all.end(), g->begin(), g->end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const GapWindow& a, const GapWindow& b) { return a.EndedMs > b.EndedMs; });
  if (static_cast<int64_t>(all.size()) > limit) all.resize(static_cast<size_t>(limit));
  return all;
}

std::optional<std::string> SegmentedStore::FindHistory(const std::string& history_id) {
  base::ReaderLock l(mu_);
  if (!CheckOpen()) return std::nullopt;
  ReaderList readers = BuildReaders();
  auto h = FindHistorySegment(readers, generation_, history_id);
  if (!h || h->id.empty()) return std::nullopt;
  return h->id;
}

}  // namespace kivo::audit

// The idle compaction of the full-text indexes (search_index.h).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/store/search_index.h"
#include "internal/store/sql.h"

namespace kivo::store {

namespace {

// The indexes whose segments are merged. The large texts' window indexes
// are left out: they merge a bounded share with each window already
// (window_index.cc).
constexpr const char* kCompactedIndexes[] = {"history_search_fts", "history_search_words", "history_search_short"};

// One merge step of `table`; true when it changed the index. FTS5 tells a
// step that found nothing to merge by fewer than two rows changed. A
// negative `pages` puts every segment into one merge first.
Result<bool> mergeStep(Conn& c, const char* table, int64_t pages) {
  const int64_t before = sqlite3_total_changes64(c.raw());
  if (auto r = c.Exec(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('merge', {1})", table, pages)); !r) {
    return Fail(r.error());
  }
  return sqlite3_total_changes64(c.raw()) - before >= 2;
}

// Reads an SQLite varint at `i` of `b`; false past its end.
bool readVarint(std::string_view b, size_t& i, uint64_t& v) {
  v = 0;
  for (int k = 0; k < 9; ++k) {
    if (i >= b.size()) return false;
    const auto c = static_cast<unsigned char>(b[i++]);
    if (k == 8) {
      v = (v << 8) | c;
      return true;
    }
    v = (v << 7) | (c & 0x7f);
    if ((c & 0x80) == 0) return true;
  }
  return true;
}

// The leaf pages of each segment of `table`, from its structure record
// (FTS5's row 10 of the data table: a 4-byte cookie, the numbers of
// levels and segments and a write counter, then per level the segments in
// a merge and in the level, and per segment its id and its first and last
// leaf). Empty for a record of another shape.
Result<std::vector<int64_t>> segmentPages(Conn& c, const char* table) {
  auto st = c.Prepare(fmt::format("SELECT block FROM {}_data WHERE id = 10", table));
  if (!st) return Fail(st.error());
  auto block = st->Optional([](const Row& r) { return r.Bytes(0); });
  if (!block) return Fail(block.error());
  std::vector<int64_t> out;
  if (!block->has_value()) return out;
  const std::string_view b(reinterpret_cast<const char*>((*block)->data()), (*block)->size());
  size_t i = 4;
  uint64_t levels = 0, segments = 0, writes = 0;
  if (!readVarint(b, i, levels) || !readVarint(b, i, segments) || !readVarint(b, i, writes)) return out;
  // The other shape (a table whose rows are deleted without their text)
  // starts with a mark no count of levels can be.
  if (levels > 64 || segments > 65536) return out;
  for (uint64_t l = 0; l < levels; ++l) {
    uint64_t merging = 0, n = 0;
    if (!readVarint(b, i, merging) || !readVarint(b, i, n)) return {};
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t id = 0, first = 0, last = 0;
      if (!readVarint(b, i, id) || !readVarint(b, i, first) || !readVarint(b, i, last) || last + 1 < first) return {};
      out.push_back(static_cast<int64_t>(last + 1 - first));
    }
  }
  if (out.size() != segments) return {};
  return out;
}

// Whether `table`'s segments are worth merging into one: there are two or
// more, and the others hold at least 1/kWholeMergeShare of the largest's
// pages.
Result<bool> worthWholeMerge(Conn& c, const char* table) {
  auto pages = segmentPages(c, table);
  if (!pages) return Fail(pages.error());
  if (pages->size() < 2) return false;
  int64_t total = 0, largest = 0;
  for (int64_t p : *pages) {
    total += p;
    largest = std::max(largest, p);
  }
  return (total - largest) * kWholeMergeShare >= largest;
}

}  // namespace

Result<IndexCompaction> SearchIndex::CompactIndexes(const runtime::Context& ctx, int64_t max_steps) {
  IndexCompaction out;
  // Steps that did work; a look that finds nothing to do is not one.
  int64_t steps = 0;
  // The indexes already merged in this call, and whether the current one
  // has been asked for its merge into one segment.
  size_t merged = 0;
  bool whole_asked = false;
  bool vacuum_checked = false;
  while (!ctx.Done() && steps < max_steps) {
    base::MutexLock l(db_.mu);
    if (!db_.main || db_.main->closed()) return Fail(sqlite::kClosed);
    if (db_.defer_index) {
      out.done = true;
      return out;
    }
    Conn& c = *db_.main;
    if (merged < std::size(kCompactedIndexes)) {
      const char* table = kCompactedIndexes[merged];
      auto changed = mergeStep(c, table, kCompactionStepPages);
      if (!changed) return Fail(changed.error());
      if (*changed) {
        ++steps;
        ++out.merge_steps;
        continue;
      }
      // Each level holds one segment at most (a merge under way is done):
      // all merged into one once the smaller ones are worth it.
      if (!whole_asked) {
        whole_asked = true;
        auto worth = worthWholeMerge(c, table);
        if (!worth) return Fail(worth.error());
        if (*worth) {
          auto started = mergeStep(c, table, -kCompactionStepPages);
          if (!started) return Fail(started.error());
          if (*started) {
            ++steps;
            ++out.merge_steps;
          }
          continue;
        }
      }
      ++merged;
      whole_asked = false;
      continue;
    }
    if (!vacuum_checked) {
      // Only a file that keeps track of its pages' owners can give pages
      // back without being rewritten whole.
      auto mode = c.QueryInt("PRAGMA auto_vacuum");
      if (!mode) return Fail(mode.error());
      if (*mode != 2) {
        out.done = true;
        break;
      }
      vacuum_checked = true;
    }
    auto free_pages = c.QueryInt("PRAGMA freelist_count");
    if (!free_pages) return Fail(free_pages.error());
    if (*free_pages == 0) {
      // The file is cut to its pages once its log is copied back into it.
      if (out.pages_freed > 0) {
        (void)sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      out.done = true;
      break;
    }
    if (auto r = c.ExecScript(fmt::format("PRAGMA incremental_vacuum({})", kCompactionVacuumPages)); !r) {
      return Fail(r.error());
    }
    auto left = c.QueryInt("PRAGMA freelist_count");
    if (!left) return Fail(left.error());
    ++steps;
    out.pages_freed += *free_pages - *left;
  }
  return out;
}

}  // namespace kivo::store

// Lookups by blob name or file reference must be answered from their
// (partial) indexes: a full read of the part rows made the clean-up after a
// commit take minutes on a large history.
#include "internal/store/lookup_sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/store/store_testutil_test.h"

namespace kivo::store {
namespace {

using testing::StoreTest;

// The detail lines of the query plan of `sql`.
std::vector<std::string> Plan(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class LookupPlan : public StoreTest {};

TEST_F(LookupPlan, BlobAndReferenceLookupsUseTheirIndexes) {
  const struct {
    std::string sql;
    std::vector<std::string> tables;
  } cases[] = {
      {kBlobInUseSql, {"clip_item_parts", "history_annotation_assets"}},
      {kCachedFileReferencedSql, {"clip_item_parts"}},
      {std::string(kCachedFileProtectedSqlHead) + "?, ?) LIMIT 1", {"clip_item_parts", "clip_tags"}},
  };
  for (const auto& c : cases) {
    const auto plan = Plan(db_path_, c.sql);
    ASSERT_FALSE(plan.empty()) << c.sql;
    for (const auto& table : c.tables) {
      bool searched = false;
      for (const auto& line : plan) {
        EXPECT_EQ(line.rfind("SCAN " + table, 0), std::string::npos) << c.sql << "\n" << line;
        if (line.find(table) != std::string::npos && line.find("INDEX") != std::string::npos) searched = true;
      }
      EXPECT_TRUE(searched) << c.sql << " does not read " << table << " through an index";
    }
  }
}

}  // namespace
}  // namespace kivo::store

// A tokenizer of this package as FTS5 calls it, for the tokenizers' tests:
// which tokens a document and a query give, in which order.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/store/grams.h"

namespace kivo::store::testing {

// Runs a registered tokenizer directly, with no table or index between. SetUp opens an in-memory
// database for each test, looks the tokenizer up by name through the FTS5 API and creates the
// instance that Tokens then calls; TearDown deletes that instance before closing the database.
class TokenizerTest : public ::testing::Test {
 protected:
  explicit TokenizerTest(const char* name) : name_(name) {}
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_TRUE(registerGramTokenizer(db_));
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &st, nullptr), SQLITE_OK);
    // Stepping the statement makes fts5() store the API's address through this pointer; with
    // another type string `api` would stay null.
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->xFindTokenizer(api, name_, &user_, &tok_), SQLITE_OK);
    ASSERT_EQ(tok_.xCreate(user_, nullptr, 0, &t_), SQLITE_OK);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when there may be no instance.
    if (t_ != nullptr) tok_.xDelete(t_);
    sqlite3_close(db_);
  }

  std::vector<std::string> Tokens(const std::string& text, int flags) {
    std::vector<std::string> out;
    // Copies each token by length, since its bytes need not end in a null or outlive the call;
    // offsets are dropped.
    auto on = [](void* ctx, int, const char* p, int n, int, int) {
      static_cast<std::vector<std::string>*>(ctx)->emplace_back(p, static_cast<size_t>(n));
      return SQLITE_OK;
    };
    EXPECT_EQ(tok_.xTokenize(t_, &out, flags, text.data(), static_cast<int>(text.size()), on), SQLITE_OK);
    return out;
  }

  const char* name_;
  sqlite3* db_ = nullptr;
  void* user_ = nullptr;
  fts5_tokenizer tok_{};
  Fts5Tokenizer* t_ = nullptr;
};

}  // namespace kivo::store::testing

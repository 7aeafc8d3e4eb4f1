#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <limits>
#include <thread>

#include "internal/fsutil/test_dir.h"
#include "internal/runtime/context.h"
#include "internal/sqlite/cancel.h"
#include "internal/sqlite/conn.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/txn.h"

namespace kivo::sqlite {
namespace {

using fsutil::testing::TestDir;

std::unique_ptr<Conn> OpenMem() {
  auto c = Conn::Open(":memory:");
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

std::unique_ptr<Conn> TableOf(int rows) {
  auto c = OpenMem();
  EXPECT_TRUE(c->ExecScript("CREATE TABLE t (x INTEGER)"));
  for (int i = 1; i <= rows; ++i) EXPECT_TRUE(c->Exec("INSERT INTO t (x) VALUES (?)", {i}));
  return c;
}

TEST(OpenTest, PathsAreTakenLiterally) {
  TestDir dir;
  // Characters that mean something in a URI stay part of the file name.
  std::string odd = dir / "a?mode=ro#b%20.db";
  {
    auto c = Conn::Open(odd);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (x)"));
  }
  EXPECT_TRUE(std::filesystem::exists(odd));

  // A relative name starting "file:" is a file in the current directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto c = Conn::Open("file:x.db?mode=memory");
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (x)"));
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir / "file:x.db?mode=memory"));
}

TEST(OpenTest, ReadOnlyAndPragmas) {
  TestDir dir;
  std::string path = dir / "k.db";
  EXPECT_FALSE(Conn::Open(path, {.read_only = true}));  // a missing file is not created
  EXPECT_FALSE(Conn::Open(path, {.create = false}));
  auto w = Conn::Open(path, {.busy_timeout_ms = 100, .pragmas = {"journal_mode=WAL", "user_version=7"}});
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*(*w)->Pragma("journal_mode"), "wal");
  ASSERT_TRUE((*w)->ExecScript("CREATE TABLE t (x)"));

  auto r = Conn::Open(path, {.read_only = true});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*(*r)->QueryInt("PRAGMA user_version"), 7);
  auto wr = (*r)->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(wr);
  EXPECT_NE(wr.error().Text().find("readonly"), std::string::npos) << wr.error().Text();

  EXPECT_FALSE(Conn::Open(path, {.pragmas = {"no_such_pragma_syntax = = 1"}}));
}

TEST(BindTest, EveryKindBindsWhatItStandsFor) {
  auto c = OpenMem();
  std::string owned = "abc";
  std::vector<uint8_t> bytes = {1, 2, 0, 3};
  std::optional<int64_t> none;
  std::optional<std::string> some = std::string("opt");
  struct Case {
    const char* name;
    Arg arg;
    const char* type;
    std::string text;  // quote() of the value
  };
  std::vector<Case> cases = {
      {"int", Arg(42), "integer", "42"},
      {"negative", Arg(int64_t{-7}), "integer", "-7"},
      {"bool", Arg(true), "integer", "1"},
      {"uint64 in range", Arg(uint64_t{1} << 62), "integer", "4611686018427387904"},
      {"double", Arg(1.5), "real", "1.5"},
      {"text", Arg(owned), "text", "'abc'"},
      {"literal", Arg("lit"), "text", "'lit'"},
      {"owned temporary", Arg(std::string("tmp")), "text", "'tmp'"},
      {"default view", Arg(std::string_view()), "text", "''"},
      {"empty string", Arg(std::string()), "text", "''"},
      {"blob", Arg(bytes), "blob", "X'01020003'"},
      {"empty blob", Arg(std::vector<uint8_t>()), "blob", "X''"},
      {"empty blob view", Arg(Blob{}), "blob", "X''"},
      {"null", Arg(Null{}), "null", "NULL"},
      {"nullopt", Arg(std::nullopt), "null", "NULL"},
      {"empty optional", Arg(none), "null", "NULL"},
      {"optional text", Arg(some), "text", "'opt'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = c->Query("SELECT typeof(?1), quote(?1)", std::span<const Arg>(&tc.arg, 1));
    ASSERT_TRUE(st);
    auto row = st->One([](const Row& r) { return std::pair(r.Text(0), r.Text(1)); });
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->first, tc.type);
    EXPECT_EQ(row->second, tc.text);
  }
}

TEST(BindTest, EmptyViewMatchesEmptyTextRow) {
  // A lookup by an empty key must find the row stored with an empty key.
  auto c = OpenMem();
  ASSERT_TRUE(c->ExecScript("CREATE TABLE k (id TEXT NOT NULL, v INTEGER); INSERT INTO k VALUES ('', 9);"));
  EXPECT_EQ(*c->QueryInt("SELECT v FROM k WHERE id = ?", {std::string_view()}), 9);
}

// In-place binding reads the caller's text where it lies while the
// statement runs; what an argument owns (a temporary string) is still
// copied, so it survives the end of the bind call. Rebinding the cached
// statement afterwards must not see the earlier texts.
TEST(BindTest, InPlaceBindingReadsViewsAndCopiesTemporaries) {
  auto c = OpenMem();
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (a TEXT, b TEXT, c TEXT, d BLOB)"));
  const std::string kept = "kept text";
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const char* sql = "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)";
  {
    auto st = c->Prepare(sql);
    ASSERT_TRUE(st);
    st->BindAllInPlace(kept, std::string(40, 't') + " text", std::string_view(), bytes);
    ASSERT_TRUE(st->Run());
  }
  {
    auto st = c->Prepare(sql);
    ASSERT_TRUE(st);
    st->BindAllInPlace("second", "row", "", std::vector<uint8_t>{9});
    ASSERT_TRUE(st->Run());
  }
  auto st = c->Prepare("SELECT a, b, c, typeof(c), hex(d) FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  auto rows = st->Collect([](const Row& r) {
    return r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3) + "|" + r.Text(4);
  });
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<std::string>{"kept text|" + std::string(40, 't') + " text||text|010203", "second|row||text|09"}));
}

// A text bound as NUL-terminated reads back whole, as text, whatever it
// holds: one with a NUL inside is not cut at that NUL, an empty one is an
// empty text, not NULL.
TEST(BindTest, TerminatedBindingKeepsTheWholeText) {
  auto c = OpenMem();
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (a)"));
  const std::vector<std::string> texts = {"plain text", std::string("before\0after", 12), "", std::string(1, '\0'),
                                          std::string(100000, 'x')};
  for (const auto& text : texts) {
    auto st = c->Prepare("INSERT INTO t (a) VALUES (?)");
    ASSERT_TRUE(st);
    st->BindTerminatedInPlace(1, text);
    ASSERT_TRUE(st->Run());
  }
  auto st = c->Prepare("SELECT typeof(a), length(CAST(a AS BLOB)), hex(a) FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  auto rows = st->Collect([](const Row& r) { return r.Text(0) + "|" + std::to_string(r.Int(1)) + "|" + r.Text(2); });
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string hex;
    for (unsigned char ch : texts[i]) hex += fmt::format("{:02X}", ch);
    EXPECT_EQ((*rows)[i], "text|" + std::to_string(texts[i].size()) + "|" + hex) << i;
  }
}

TEST(BindTest, BindErrorsAreReportedAndNothingRuns) {
  auto c = OpenMem();
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (a, b)"));
  auto status = [](Result<int64_t> r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  struct Case {
    const char* name;
    std::function<Status()> run;
    const char* want;
  };
  std::vector<Case> cases = {
      {"index out of range",
       [&]() -> Status {
         auto st = c->Prepare("INSERT INTO t VALUES (?1, ?2)");
         st->Bind(1, 1).Bind(2, 2).Bind(3, 3);
         return st->Run();
       },
       "bind parameter 3"},
      {"too few values", [&]() -> Status { return status(c->Exec("INSERT INTO t VALUES (?, ?)", {1})); },
       "1 values bound for 2 parameters"},
      {"too many values",
       [&]() -> Status { return status(c->Exec("INSERT INTO t VALUES (?, ?)", {1, 2, 3})); },
       "bind parameter 3"},
      {"unsigned overflow",
       [&]() -> Status {
         return status(c->Exec("INSERT INTO t VALUES (?, ?)", {std::numeric_limits<uint64_t>::max(), 1}));
       },
       "integer out of range"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status s = tc.run();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(tc.want), std::string::npos) << s.error().Text();
  }
  EXPECT_EQ(*c->QueryInt("SELECT count(*) FROM t"), 0);
}

TEST(StatementCacheTest, ManyShapesWhileACursorStaysOpen) {
  auto c = TableOf(20);
  auto outer = c->Prepare("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(outer);
  std::vector<int64_t> seen;
  ASSERT_TRUE(*outer->Step());
  seen.push_back(outer->Int(0));
  // More distinct texts than the cache holds, each used while the outer
  // cursor is open: the cache must make room without touching it.
  for (int shape = 0; shape < 700; ++shape) {
    std::string sql = "SELECT count(*) FROM t WHERE x > " + std::to_string(shape % 25) + " AND " +
                      std::to_string(shape) + " = " + std::to_string(shape);
    auto n = c->QueryInt(sql);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, std::max(0, 20 - shape % 25));
    if (shape % 50 == 0) {
      ASSERT_TRUE(*outer->Step());
      seen.push_back(outer->Int(0));
    }
  }
  EXPECT_LE(c->CachedStatements(), 512u);
  ASSERT_TRUE(outer->ForEach([&](const Row& r) { seen.push_back(r.Int(0)); }));
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST(StatementCacheTest, NestedUseOfOneTextKeepsTheOuterCursor) {
  auto c = TableOf(5);
  const char* sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  auto outer = c->Query(sql, {1});
  ASSERT_TRUE(outer);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  ASSERT_TRUE(outer->ForEach([&](const Row& r) -> Status {
    int64_t x = r.Int(0);
    auto inner = c->Query(sql, {x});
    if (!inner) return Fail(inner.error());
    auto all = inner->Collect([](const Row& ir) { return ir.Int(0); });
    if (!all) return Fail(all.error());
    pairs.emplace_back(x, static_cast<int64_t>(all->size()));
    return Ok();
  }));
  ASSERT_EQ(pairs.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pairs[i].first, i + 1);
    EXPECT_EQ(pairs[i].second, 5 - i);
  }
}

// The cache remembers where each text was last seen, so a caller passing
// the same constant skips hashing it. A buffer reused for another text, or
// a text whose statement was evicted meanwhile, must still get the
// statement of the text it holds now.
TEST(StatementCacheTest, ATextAtAKnownAddressIsComparedNotTrusted) {
  auto c = Conn::Open(":memory:", {.max_cached = 2});
  ASSERT_TRUE(c);
  auto value = [&](std::string_view sql) {
    auto v = (*c)->QueryInt(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  };
  std::string buf = "SELECT 11";
  buf.reserve(64);
  const char* at = buf.data();
  EXPECT_EQ(value(buf), 11);
  EXPECT_EQ(value(buf), 11);
  buf = "SELECT 12";  // same storage, another text
  ASSERT_EQ(buf.data(), at);
  EXPECT_EQ(value(buf), 12);
  buf = "SELECT 11";
  EXPECT_EQ(value(buf), 11);
  // Two other texts evict both cached statements; the text at the known
  // address is compiled again (under ASan, a stale entry would be a use
  // after free).
  EXPECT_EQ(value("SELECT 21"), 21);
  EXPECT_EQ(value("SELECT 22"), 22);
  EXPECT_EQ(value(buf), 11);
  buf = "SELECT 13";
  EXPECT_EQ(value(buf), 13);
  EXPECT_EQ((*c)->CachedStatements(), 2u);
}

TEST(StatementCacheTest, ReleasedStatementsAreReusedAndOverCapUsesAreUncached) {
  auto c = TableOf(3);
  sqlite3_stmt* first = nullptr;
  {
    auto st = c->Prepare("SELECT x FROM t");
    first = st->raw();
    ASSERT_TRUE(*st->Step());  // left mid-way: released by reset
  }
  {
    auto st = c->Prepare("SELECT x FROM t");
    EXPECT_EQ(st->raw(), first);
    auto all = st->Collect([](const Row& r) { return r.Int(0); });
    EXPECT_EQ(all->size(), 3u);  // starts from the first row again
  }
  auto small = Conn::Open(":memory:", {.max_cached = 2});
  ASSERT_TRUE(small);
  auto a = (*small)->Prepare("SELECT 1");
  auto b = (*small)->Prepare("SELECT 2");
  auto d = (*small)->Prepare("SELECT 3");  // the cache is full of borrowed statements
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ((*small)->CachedStatements(), 2u);
  EXPECT_EQ(*d->One([](const Row& r) { return r.Int(0); }), 3);
  EXPECT_EQ((*small)->LiveStatements(), 3);
}

TEST(ConnTest, RowHelpersAndNoRows) {
  auto c = TableOf(4);
  EXPECT_TRUE(c->QueryInt("SELECT x FROM t WHERE x > 9").error().Is(kNoRows));
  EXPECT_EQ(*c->QueryOptionalInt("SELECT x FROM t WHERE x > 9"), std::nullopt);
  EXPECT_EQ(*c->QueryOptionalInt("SELECT x FROM t WHERE x = ?", {3}), 3);

  auto st = c->Query("SELECT x FROM t ORDER BY x");
  std::vector<int64_t> got;
  ASSERT_TRUE(st->ForEach([&](const Row& r) {
    got.push_back(r.Int(0));
    return got.size() < 2;  // stop after two
  }));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));

  st = c->Query("SELECT x FROM t ORDER BY x");
  auto failed = st->Collect([](const Row& r) -> Result<int64_t> {
    if (r.Int(0) == 3) return Fail(Error::New("three"));
    return r.Int(0);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "three");

  st = c->Query("SELECT NULL, 'x', X'00ff'");
  auto row = st->One([](const Row& r) {
    EXPECT_EQ(r.OptInt(0), std::nullopt);
    EXPECT_EQ(r.OptText(1), "x");
    EXPECT_EQ(r.Bytes(2), (std::vector<uint8_t>{0, 255}));
    return true;
  });
  EXPECT_TRUE(row);

  EXPECT_FALSE(c->Prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(c->Prepare("SELECT 1; -- trailing\n"));
  EXPECT_FALSE(c->Prepare("   "));
}

TEST(ConnTest, CloseWaitsForStatementsThenRefusesCalls) {
  auto c = TableOf(2);
  {
    auto st = c->Prepare("SELECT x FROM t");
    ASSERT_TRUE(*st->Step());
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(c->closed());
  }
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(c->Prepare("SELECT 1").error().Is(kClosed));
  EXPECT_TRUE(c->ExecScript("SELECT 1").error().Is(kClosed));
  c->Interrupt();  // harmless once closed
}

// A database that cannot grow (here its page limit; a full disk answers
// the same code) refuses the write with an error callers can tell apart,
// and what it holds can still be read.
TEST(ConnTest, AFullDatabaseSaysSoAndStillReads) {
  auto c = TableOf(3);
  // A limit below the current size is raised to it: no page more.
  ASSERT_TRUE(c->ExecScript("PRAGMA max_page_count = 1"));
  const std::string big(8192, 'x');
  auto full = c->Exec("INSERT INTO t (x) VALUES (?)", {big});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kFull)) << full.error().Text();
  EXPECT_EQ(full.error().Text(), "sqlite: database or disk is full (13)");
  EXPECT_EQ(*c->QueryInt("SELECT count(*) FROM t"), 3);
  auto other = c->Exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(kFull));
}

TEST(TxnTest, CommitKeepsRollbackDiscards) {
  auto c = TableOf(0);
  {
    auto t = Txn::Begin(*c, Txn::kWrite);
    ASSERT_TRUE(t);
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1)"));
  }  // rolled back
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(*c->QueryInt("SELECT count(*) FROM t"), 0);
  {
    auto t = Txn::Begin(*c, Txn::kWrite);
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(t->Commit());
    EXPECT_FALSE(t->Commit());
  }
  EXPECT_EQ(*c->QueryInt("SELECT count(*) FROM t"), 1);
}

TEST(TxnTest, ReadTransactionSeesOneSnapshot) {
  TestDir dir;
  std::string path = dir / "s.db";
  auto w = Conn::Open(path, {.pragmas = {"journal_mode=WAL"}});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->ExecScript("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  auto r = Conn::Open(path, {.read_only = true});
  ASSERT_TRUE(r);
  auto t = Txn::Begin(**r, Txn::kRead);
  ASSERT_TRUE(t);
  EXPECT_EQ(*(*r)->QueryInt("SELECT count(*) FROM t"), 1);
  ASSERT_TRUE((*w)->Exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(*(*r)->QueryInt("SELECT count(*) FROM t"), 1);
  ASSERT_TRUE(t->Commit());
  EXPECT_EQ(*(*r)->QueryInt("SELECT count(*) FROM t"), 2);
}

// A statement that runs until it is stopped, calling started() once first.
constexpr char kEndless[] =
    "WITH RECURSIVE n(i) AS (SELECT started() UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";

void RegisterStarted(Conn& c, std::latch* l) {
  ASSERT_EQ(sqlite3_create_function(
                c.raw(), "started", 0, SQLITE_UTF8, l,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  static_cast<std::latch*>(sqlite3_user_data(ctx))->count_down();
                  sqlite3_result_int(ctx, 0);
                },
                nullptr, nullptr),
            SQLITE_OK);
}

TEST(CancelTest, EndingTheContextStopsARunningStatement) {
  auto c = OpenMem();
  std::latch running(1);
  RegisterStarted(*c, &running);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    running.wait();
    cancel();
  });
  CancelScope scope(*c, ctx);
  auto n = c->QueryInt(kEndless);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kInterrupted)) << n.error().Text();
  EXPECT_TRUE(scope.Err(n.error()).Is(runtime::kCanceled));
  // The connection works again for the next statement.
  EXPECT_EQ(*c->QueryInt("SELECT 5"), 5);
}

TEST(CancelTest, InterruptFromAnotherThread) {
  auto c = OpenMem();
  std::latch running(1);
  RegisterStarted(*c, &running);
  std::jthread interrupter([&] {
    running.wait();
    c->Interrupt();
  });
  auto n = c->QueryInt(kEndless);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kInterrupted));
  // Without a scope, a context that is still running does not replace the error.
  auto ctx = runtime::Context::Background();
  CancelScope scope(*c, ctx);
  EXPECT_TRUE(scope.Err(n.error()).Is(kInterrupted));
}

TEST(PoolTest, LeasesAreBoundedAndInitRunsOnEveryConnection) {
  TestDir dir;
  Pool pool(dir / "p.db", {.busy_timeout_ms = 1000, .pragmas = {"journal_mode=WAL"}}, 2);
  ASSERT_TRUE(pool.Warm());
  ASSERT_TRUE(pool.AddInit("PRAGMA foreign_keys = ON"));
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(*(*a)->QueryInt("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*(*b)->QueryInt("PRAGMA foreign_keys"), 1);
  Conn* first = a->get();
  a->Release();
  auto again = pool.Acquire();  // the idle connection, not a third one
  EXPECT_EQ(again->get(), first);
  again->MarkBroken();
  again->Release();
  b->Release();
  ASSERT_TRUE(pool.Close());
  EXPECT_TRUE(pool.Acquire().error().Is(kClosed));
}


// The setup function runs on every connection the pool opens, before its
// init scripts; a connection whose setup fails is not handed out and does
// not count against the bound.
TEST(PoolTest, SetupRunsOnEveryNewConnectionAndItsFailureIsReturned) {
  TestDir dir;
  int setups = 0;
  bool fail_next = false;
  Pool pool(dir / "p.db", {.busy_timeout_ms = 1000, .pragmas = {"journal_mode=WAL"}}, 2, [&](Conn& c) -> Status {
    ++setups;
    if (fail_next) return Fail(Error::New("setup refused"));
    return c.ExecScript("PRAGMA query_only = 1");
  });
  ASSERT_TRUE(pool.AddInit("PRAGMA query_only = 0"));
  auto a = pool.Acquire();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*(*a)->QueryInt("PRAGMA query_only"), 0);  // init scripts run after the setup
  fail_next = true;
  auto b = pool.Acquire();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "setup refused");
  fail_next = false;
  auto c = pool.Acquire();  // the failed one left room for another
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(setups, 3);
  a->Release();
  c->Release();
  auto again = pool.Acquire();  // an idle connection: no new setup
  ASSERT_TRUE(again);
  EXPECT_EQ(setups, 3);
}

// Shrink closes the idle connections beyond the ones used last, leaves a
// leased one alone, frees the unused cache of those it keeps, and the pool
// opens connections again as leases need them.
TEST(PoolTest, ShrinkClosesIdleConnectionsBeyondTheKeptAndOpensAgainOnDemand) {
  TestDir dir;
  {
    auto w = Conn::Open(dir / "p.db", {.busy_timeout_ms = 1000, .pragmas = {"journal_mode=WAL"}});
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->ExecScript("CREATE TABLE t (v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                 "FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(300) FROM n;"));
  }
  auto cache_used = [](Conn& c) {
    int cur = 0, high = 0;
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0);
    return cur;
  };
  Pool pool(dir / "p.db", {.busy_timeout_ms = 1000}, 3);
  auto held = pool.Acquire();
  auto older = pool.Acquire();
  auto last = pool.Acquire();
  ASSERT_TRUE(held && older && last);
  ASSERT_TRUE((*last)->QueryInt("SELECT sum(length(v)) FROM t"));
  Conn* kept = last->get();
  const int filled = cache_used(*kept);
  older->Release();
  last->Release();
  ASSERT_EQ(pool.Opened(), 3);

  EXPECT_EQ(pool.Shrink(1), 1);
  EXPECT_EQ(pool.Opened(), 2);
  EXPECT_LT(cache_used(*kept), filled / 4) << "the kept connection's cache went from " << filled;
  ASSERT_TRUE((*held)->QueryInt("SELECT count(*) FROM t"));  // the leased one is untouched

  auto again = pool.Acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), kept);
  auto opened = pool.Acquire();  // a new one in the closed one's place
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*(*opened)->QueryInt("SELECT count(*) FROM t"), 2000);
  EXPECT_EQ(pool.Opened(), 3);
}

}  // namespace
}  // namespace kivo::sqlite

// The windowed index of large documents: whether a large text is still
// waiting for its windows, half indexed or done, and wherever a term falls
// against the window edges, searches, counts and previews answer as a
// plain scan of the texts does; a crash part way loses nothing.
#include "internal/store/window_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/context.h"
#include "internal/store/fold.h"
#include "internal/store/search_queue.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using Strings = std::vector<std::string>;
using base::testing::WaitUntil;
using namespace std::chrono_literals;

// Small windows put many edges into short texts: a text of 64 folded bytes
// or more is large, its cores are 48 bytes and each window reaches 12 bytes
// past its core, so terms of up to 13 bytes are found through the windows
// and longer ones by containment.
constexpr WindowPolicy kSmall{.large_bytes = 64, .window_bytes = 48, .tail_bytes = 12};

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// Characters [first, first + count) of `s`, counted from 1.
std::string charRange(std::string_view s, size_t first, size_t count) {
  std::string out;
  size_t seen = 0;
  for (unsigned char b : s) {
    if ((b & 0xC0) != 0x80) ++seen;
    if (seen >= first + count) break;
    if (seen >= first) out.push_back(static_cast<char>(b));
  }
  return out;
}

class WindowIndexTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_->search().SetWindowPolicy(kSmall);
  }

  HistoryItem Text(const std::string& id, int64_t created, const std::string& text) {
    HistoryItem it = TextItem(id, created, text);
    it.SearchDocs = {SearchDocument{text, FoldText(text), "", ""}};
    return it;
  }

  Result<SearchResult> Find(const Strings& terms, int limit = 1000) {
    SearchRead r;
    r.Filter.Terms = terms;
    r.Limit = limit;
    return store_->search().SearchHistory(runtime::Context::Background(), r);
  }

  Strings Ids(const Strings& terms) {
    auto res = Find(terms);
    EXPECT_TRUE(res) << res.error().Text();
    Strings ids;
    if (res) {
      for (const auto& h : res->Hits) ids.push_back(h.Item.ID);
    }
    return ids;
  }

  bool Indexed() {
    auto n = store_->search().PendingWindowBytes();
    EXPECT_TRUE(n) << n.error().Text();
    return n && *n == 0;
  }

  void WaitIndexed() { ASSERT_TRUE(WaitUntil([&] { return Indexed(); }, 60s)); }

  std::string RawText(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    EXPECT_TRUE(registerFold(db));
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  // The file and the trigram indexes are whole. The ordinary index is
  // checked on its own (rank 0): compared with its content table it would
  // miss the large documents, which it never holds.
  void ExpectIntact() {
    EXPECT_EQ(RawText("PRAGMA integrity_check"), "ok");
    RawExec(db_path_, "INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', 0)");
    RawExec(db_path_, "INSERT INTO history_search_win_fts(history_search_win_fts) VALUES ('integrity-check')");
  }
};

// Pieces of text whose folding changes case, accents and width at random
// places, so that window edges fall inside and between them.
const Strings kPieces = {"Alpha", "beta", " ", "GAMMA", "É", "é", "Über", "straße", "漢字", "検索", "の", "Ωmega",
                         "x", "QQ", "ñ", "İ", "ǅ", "  ", "z9", "\"q\""};

TEST_F(WindowIndexTest, SearchesCountsAndPreviewsMatchAPlainScanAcrossWindowEdges) {
  std::mt19937_64 rng(63);
  struct Kept {
    std::string id, text, folded;
  };
  std::vector<Kept> items;  // oldest first
  for (int i = 0; i < 60; ++i) {
    std::string text;
    const int pieces = static_cast<int>(rng() % 90);
    for (int k = 0; k < pieces; ++k) text += kPieces[rng() % kPieces.size()];
    Kept it{fmt::format("t{}", i), text, FoldText(text)};
    Insert(Text(it.id, 1000 + i, it.text));
    items.push_back(it);
  }
  // Terms cut from the folded texts around their window edges (multiples of
  // the core size, give or take a few bytes), of 1 to 20 bytes, so some are
  // longer than a window's tail.
  Strings terms = {"zz-absent", "é", "ß", "字検", "alphabeta"};
  while (terms.size() < 160) {
    const Kept& k = items[rng() % items.size()];
    if (k.folded.size() < 2) continue;
    size_t at = (rng() % (k.folded.size() / 48 + 1)) * 48;
    at = at + (rng() % 9) - std::min<size_t>(at, 4);
    const size_t len = 1 + rng() % 20;
    if (at >= k.folded.size()) continue;
    while (at > 0 && (static_cast<unsigned char>(k.folded[at]) & 0xC0) == 0x80) --at;
    size_t end = std::min(k.folded.size(), at + len);
    while (end < k.folded.size() && (static_cast<unsigned char>(k.folded[end]) & 0xC0) == 0x80) ++end;
    terms.push_back(k.folded.substr(at, end - at));
  }
  auto expected = [&](const Strings& q) {
    Strings out;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      bool ok = true;
      for (const auto& t : q) ok = ok && it->folded.find(t) != std::string::npos;
      if (ok) out.push_back(it->id);
    }
    return out;
  };
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    std::vector<SearchFilter> counts;
    for (size_t i = 0; i < terms.size(); ++i) {
      const Strings one{terms[i]};
      auto res = Find(one);
      ASSERT_TRUE(res) << res.error().Text();
      Strings got;
      for (const auto& h : res->Hits) got.push_back(h.Item.ID);
      ASSERT_EQ(got, expected(one)) << "term '" << terms[i] << "'";
      // The preview starts 24 characters before the term's first place.
      for (const auto& h : res->Hits) {
        const Kept& k = *std::find_if(items.begin(), items.end(), [&](const Kept& x) { return x.id == h.Item.ID; });
        const size_t pos = chars(std::string_view(k.folded).substr(0, k.folded.find(terms[i]))) + 1;
        EXPECT_EQ(h.Preview, charRange(k.text, pos > 24 ? pos - 24 : 1, 512)) << terms[i] << " in " << k.id;
      }
      const Strings two{terms[i], terms[(i * 7 + 3) % terms.size()]};
      EXPECT_EQ(Ids(two), expected(two)) << "terms '" << two[0] << "' '" << two[1] << "'";
      SearchFilter f;
      f.Terms = one;
      counts.push_back(f);
      if (counts.size() == 32 || i + 1 == terms.size()) {
        auto n = store_->search().CountHistorySearches(runtime::Context::Background(), counts, 0);
        ASSERT_TRUE(n) << n.error().Text();
        for (size_t c = 0; c < counts.size(); ++c) {
          EXPECT_EQ(n->Counts[c], static_cast<int64_t>(expected(counts[c].Terms).size())) << counts[c].Terms[0];
        }
        counts.clear();
      }
    }
  };
  // Pending, part way or done, whichever the indexer has reached: the
  // answers do not depend on it.
  check("just committed");
  WaitIndexed();
  EXPECT_GT(Count("SELECT count(*) FROM history_search_windows"), 60);
  check("indexed");
  // Deleting large texts leaves their windows' entries in the window
  // indexes (a third of the bytes: not enough to reclaim them); the
  // answers stay exact beside them.
  for (int i = 0; i < 60; i += 3) {
    ASSERT_TRUE(store_->history().DeleteHistory(items[static_cast<size_t>(i)].id, 0));
  }
  for (int i = 57; i >= 0; i -= 3) items.erase(items.begin() + i);
  check("after deletes");
  ExpectIntact();
  EXPECT_GT(Count("SELECT count(*) FROM history_search_windows WHERE doc_id = 0"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_windows w WHERE doc_id <> 0 AND NOT EXISTS "
                  "(SELECT 1 FROM history_search_docs d WHERE d.id = w.doc_id)"),
            0);
  Reopen();
  store_->search().SetWindowPolicy(kSmall);
  check("reopened");
}

// While an import defers the index, a large text waits with no window
// written and is found all the same; once the deferral ends it is indexed.
TEST_F(WindowIndexTest, ALargeTextWaitingForItsWindowsIsFoundByContainment) {
  store_->history().DeferSearchIndex(true);
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("Word{} ", i);
  Insert(Text("big", 10, text));
  Insert(Text("small", 11, "word3 only"));
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_windows"), 0);
  auto pending = store_->search().PendingWindowBytes();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, static_cast<int64_t>(text.size()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Ids({"word39 "}), Strings{"big"});
    EXPECT_EQ(Ids({"word3"}), (Strings{"small", "big"}));
    EXPECT_EQ(Ids({"d1"}), Strings{"big"});
    auto res = Find({"word39"});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->Hits.size(), 1u);
    const size_t pos = chars(text.substr(0, text.find("Word39"))) + 1;
    EXPECT_EQ(res->Hits[0].Preview, charRange(text, pos - 24, 512));
    store_->history().DeferSearchIndex(false);
    WaitIndexed();
  }
  EXPECT_GT(Count("SELECT count(*) FROM history_search_windows"), 4);
  EXPECT_EQ(Count("SELECT max(off + len) FROM history_search_windows"), static_cast<int64_t>(text.size()));
}

// A process killed while it indexes a large text's windows leaves the file
// whole; the next open finishes the index from the last committed window.
TEST_F(WindowIndexTest, AKillDuringTheWindowsIsFinishedByTheNextOpen) {
  store_.reset();
  std::string text;
  for (int i = 0; text.size() < (8u << 20); ++i) text += fmt::format("Line {:07} of a Long LOG ", i);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = Store::Open(db_path_, clock_);
    if (!s) ::_exit(2);
    (*s)->search().SetWindowPolicy(WindowPolicy{.large_bytes = 1 << 16, .window_bytes = 8 << 10, .tail_bytes = 64});
    if (!(*s)->history().InsertHistory(Text("log", 5, text))) ::_exit(3);
    // Stays up, indexing, until it is killed.
    for (;;) ::pause();
  }
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT count(*) FROM history_search_windows") >= 3; }, 60s));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const int64_t windows_at_kill = Count("SELECT count(*) FROM history_search_windows");
  EXPECT_LT(Count("SELECT max(off + len) FROM history_search_windows"), static_cast<int64_t>(text.size()));
  Reopen();
  WaitIndexed();
  EXPECT_GT(Count("SELECT count(*) FROM history_search_windows"), windows_at_kill);
  EXPECT_EQ(Count("SELECT max(off + len) FROM history_search_windows"), static_cast<int64_t>(text.size()));
  // Consecutive windows leave no gap: each starts before the last ended.
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_windows a JOIN history_search_windows b ON b.id = "
                  "(SELECT min(id) FROM history_search_windows WHERE id > a.id) WHERE b.off > a.off + a.len"),
            0);
  ExpectIntact();
  for (const std::string line : {"line 0000000 ", "line 0049999 of", "log line 0109"}) {
    EXPECT_EQ(Ids({line}), Strings{"log"}) << line;
  }
  EXPECT_EQ(Ids({"line 9999999"}), Strings{});
}

// While other writes come in, the indexer writes small windows, so each of
// those writes waits behind a short one; once the writes have stopped for
// the policy's interval the windows are full-sized again, and the text is
// found wherever the window sizes changed.
TEST_F(WindowIndexTest, WindowsShrinkWhileOtherWritesComeInAndGrowBackOnceTheyStop) {
  // While the writer runs, a write counts as recent for a minute, so a
  // writer the scheduler leaves waiting between two writes still keeps the
  // indexer's windows small; once it has stopped, the interval is a fifth
  // of a second, after which the windows grow back.
  WindowPolicy policy{.large_bytes = 1 << 14,
                      .window_bytes = 16 << 10,
                      .busy_window_bytes = 2 << 10,
                      .busy_for_ms = 60'000,
                      .tail_bytes = 64};
  store_->search().SetWindowPolicy(policy);
  // A window is its core and the tail after it (a few bytes more where a
  // character's start moves an edge).
  const int64_t small = policy.busy_window_bytes + policy.tail_bytes + 8;
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i) text += fmt::format("Entry {:07} of a Long LOG ", i);
  store_->history().DeferSearchIndex(true);
  Insert(Text("log", 5, text));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0}, failed{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto r = store_->history().InsertHistory(Text(fmt::format("note{}", i), 100 + i, fmt::format("note {}", i)));
      (r ? written : failed)++;
      std::this_thread::sleep_for(1ms);
    }
  });
  store_->history().DeferSearchIndex(false);
  // The indexer can only shrink its windows once it has seen a write come
  // in between two of them; how many full windows go before that depends on
  // when the writer thread is first scheduled, so the wait is for the small
  // windows themselves.
  const std::string small_windows = fmt::format("SELECT count(*) FROM history_search_windows WHERE len <= {}", small);
  const bool enough = WaitUntil([&] { return Count(small_windows) >= 24; }, 60s);
  stop = true;
  writer.join();
  // Counted while a write is still recent (the minute above): every window
  // up to here was written while the writes came in.
  const int64_t busy_windows = Count("SELECT count(*) FROM history_search_windows");
  policy.busy_for_ms = 200;
  store_->search().SetWindowPolicy(policy);
  ASSERT_TRUE(enough);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(written.load(), 0);
  WaitIndexed();
  // From the first small window on, none of the busy ones is full-sized
  // again while the writes go on.
  const int64_t before_small = Count(fmt::format(
      "SELECT count(*) FROM history_search_windows WHERE id < (SELECT min(id) FROM history_search_windows WHERE len <= "
      "{})",
      small));
  ASSERT_LT(before_small, busy_windows);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM (SELECT len FROM history_search_windows ORDER BY id "
                              "LIMIT {} OFFSET {}) WHERE len > {}",
                              busy_windows - before_small, before_small, small)),
            0);
  EXPECT_GT(Count(fmt::format("SELECT count(*) FROM history_search_windows WHERE id > (SELECT min(id) + {} FROM "
                              "history_search_windows) AND len >= {}",
                              busy_windows - 1, policy.window_bytes)),
            0);
  EXPECT_EQ(Count("SELECT max(off + len) FROM history_search_windows"), static_cast<int64_t>(text.size()));
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_windows a JOIN history_search_windows b ON b.id = "
                  "(SELECT min(id) FROM history_search_windows WHERE id > a.id) WHERE b.off > a.off + a.len"),
            0);
  ExpectIntact();
  for (const std::string line : {"entry 0000000 ", "entry 0000100 of", "entry 0040000 of a", "log entry 0149"}) {
    EXPECT_EQ(Ids({line}), Strings{"log"}) << line;
  }
}

// How many windows of the trigram window index hold `term` (read raw, so
// the dead ones count too).
std::string WinMatch(const std::string& term) {
  return fmt::format("SELECT count(*) FROM history_search_win_fts WHERE history_search_win_fts MATCH '\"{}\"'", term);
}

// A process killed while the indexer reclaims dead windows leaves the file
// whole, wherever the kill falls: as the delete that outweighs the live
// windows lands (before, inside or after the reclaim's own transaction) or
// while the live text is indexed again. The next open answers exactly at
// once and finishes the reclaim.
TEST_F(WindowIndexTest, AKillDuringTheReclaimIsFinishedByTheNextOpen) {
  const WindowPolicy policy{.large_bytes = 1 << 14, .window_bytes = 4 << 10, .tail_bytes = 64};
  auto words = [](const std::string& w, size_t bytes) {
    std::string t;
    for (int i = 0; t.size() < bytes; ++i) t += fmt::format("{}{} ", w, i % 10);
    return t;
  };
  const std::string keep = words("Keepword", 1 << 19), gone = words("Goneword", 3 << 18);
  const std::string dead = "SELECT count(*) FROM history_search_windows WHERE doc_id = 0";
  const std::string reached = "SELECT coalesce(max(off + len), 0) FROM history_search_windows WHERE doc_id <> 0";
  auto expectAnswers = [&] {
    EXPECT_EQ(Ids({"keepword7 "}), Strings{"keep"});
    EXPECT_EQ(Ids({"keepword9 keepword0"}), Strings{"keep"});
    EXPECT_EQ(Ids({"goneword3"}), Strings{});
    EXPECT_EQ(Ids({"word5 "}), Strings{"keep"});
  };
  enum class At { kDeleteLanded, kIndexingAgain };
  for (const At at : {At::kDeleteLanded, At::kIndexingAgain}) {
    SCOPED_TRACE(at == At::kDeleteLanded ? "as the delete lands" : "while the live text is indexed again");
    store_.reset();
    std::filesystem::remove(db_path_);
    std::filesystem::remove(db_path_ + "-wal");
    std::filesystem::remove(db_path_ + "-shm");
    int deleted[2];
    ASSERT_EQ(::pipe(deleted), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(deleted[0]);
      auto s = Store::Open(db_path_, clock_);
      if (!s) ::_exit(2);
      (*s)->search().SetWindowPolicy(policy);
      if (!(*s)->history().InsertHistory(Text("keep", 1, keep))) ::_exit(3);
      if (!(*s)->history().InsertHistory(Text("gone", 2, gone))) ::_exit(3);
      for (;;) {
        auto n = (*s)->search().PendingWindowBytes();
        if (!n) ::_exit(4);
        if (*n == 0) break;
        std::this_thread::sleep_for(5ms);
      }
      // The dead windows now outweigh the live ones: the indexer reclaims.
      if (!(*s)->history().DeleteHistory("gone", 0)) ::_exit(5);
      if (::write(deleted[1], "d", 1) != 1) ::_exit(6);
      // Stays up, reclaiming and indexing, until it is killed.
      for (;;) ::pause();
    }
    ::close(deleted[1]);
    char mark = 0;
    const bool landed = ::read(deleted[0], &mark, 1) == 1;
    ::close(deleted[0]);
    bool caught = landed;
    if (landed && at == At::kIndexingAgain) {
      caught = WaitUntil(
          [&] {
            const int64_t r = Count(reached);
            return Count(dead) == 0 && r > 0 && r < static_cast<int64_t>(keep.size()) / 2;
          },
          60s);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(landed) << "the child ended with " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(caught) << "the indexing again was not seen part way";
    ExpectIntact();
    Reopen();
    store_->search().SetWindowPolicy(policy);
    expectAnswers();
    ASSERT_TRUE(WaitUntil([&] { return Count(dead) == 0; }, 60s));
    WaitIndexed();
    EXPECT_EQ(Count("SELECT min(off) FROM history_search_windows"), 0);
    EXPECT_EQ(Count(reached), static_cast<int64_t>(keep.size()));
    EXPECT_EQ(Count(WinMatch("goneword")), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM history_search_large"), 1);
    // Consecutive windows leave no gap: each starts before the last ended.
    EXPECT_EQ(Count("SELECT count(*) FROM history_search_windows a JOIN history_search_windows b ON b.id = "
                    "(SELECT min(id) FROM history_search_windows WHERE id > a.id) WHERE b.off > a.off + a.len"),
              0);
    expectAnswers();
    ExpectIntact();
  }
}

// A delete only marks the text's windows dead, so it never tokenizes the
// text again inside the writer's lock; searches skip the dead entries. Once
// the dead windows outweigh the live ones the indexer empties the window
// indexes and indexes the live texts again, found meanwhile by containment.
// Dead windows a run leaves behind are reclaimed after the next open.
TEST_F(WindowIndexTest, DeletedTextsLeaveTheirWindowsToTheIndexerWhichReclaimsThemOnceTheyOutweighTheLive) {
  auto words = [](const std::string& w, int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += fmt::format("{}{} ", w, i % 10);
    return t;
  };
  const std::string keep = words("Keepword", 200), gone1 = words("Goneone", 50), gone2 = words("Gonetwo", 300);
  Insert(Text("keep", 1, keep));
  Insert(Text("gone1", 2, gone1));
  Insert(Text("gone2", 3, gone2));
  WaitIndexed();
  const std::string dead = "SELECT count(*) FROM history_search_windows WHERE doc_id = 0";
  auto expectAnswers = [&](const char* stage, bool gone2_live) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(Ids({"keepword7 "}), Strings{"keep"});
    EXPECT_EQ(Ids({"goneone3"}), Strings{});
    EXPECT_EQ(Ids({"gonetwo3 "}), gone2_live ? Strings{"gone2"} : Strings{});
    EXPECT_EQ(Ids({"o"}), gone2_live ? (Strings{"gone2", "keep"}) : Strings{"keep"});
    EXPECT_EQ(Ids({"ne"}), gone2_live ? Strings{"gone2"} : Strings{});
    auto res = Find({"keepword9 keepword0"});
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->Hits.size(), 1u);
    EXPECT_EQ(res->Hits[0].Preview, charRange(keep, chars(keep.substr(0, keep.find("Keepword9 K"))) + 1 - 24, 512));
  };
  ASSERT_GT(Count(WinMatch("goneone")), 0);

  // Fewer dead bytes than live ones: the entries stay, the answers skip them.
  ASSERT_TRUE(store_->history().DeleteHistory("gone1", 0));
  EXPECT_GT(Count(WinMatch("goneone")), 0);
  EXPECT_GT(Count(dead), 0);
  expectAnswers("one deleted", true);
  EXPECT_NEVER(Count(dead) == 0, 300ms);

  // Now the dead outweigh the live, but the index waits (as under an
  // import) and the store closes: the next open reclaims them.
  store_->history().DeferSearchIndex(true);
  ASSERT_TRUE(store_->history().DeleteHistory("gone2", 0));
  EXPECT_GT(Count(WinMatch("gonetwo")), 0);
  expectAnswers("both deleted, waiting", false);
  EXPECT_NEVER(Count(dead) == 0, 300ms);
  Reopen();
  store_->search().SetWindowPolicy(kSmall);
  expectAnswers("reopened", false);
  ASSERT_TRUE(WaitUntil([&] { return Count(dead) == 0; }, 60s));
  WaitIndexed();
  EXPECT_EQ(Count(WinMatch("goneone")), 0);
  EXPECT_EQ(Count(WinMatch("gonetwo")), 0);
  EXPECT_GT(Count(WinMatch("keepword")), 0);
  EXPECT_EQ(Count("SELECT min(off) FROM history_search_windows"), 0);
  EXPECT_EQ(Count("SELECT max(off + len) FROM history_search_windows"), static_cast<int64_t>(keep.size()));
  expectAnswers("reclaimed", false);
  ExpectIntact();
}

// A file of the last version gets the delete that leaves the windows to the
// indexer; its windows and their entries stay as they were.
TEST_F(WindowIndexTest, AFileWhoseDeleteTookTheWindowsOutIsUpgradedInPlace) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("Entry{} ", i);
  Insert(Text("big", 1, text));
  Insert(Text("other", 2, text + "Other"));
  WaitIndexed();
  store_.reset();
  RawExec(db_path_,
          "DROP TRIGGER history_search_windows_ad; "
          "CREATE TRIGGER history_search_windows_ad AFTER DELETE ON history_search_docs "
          "WHEN EXISTS (SELECT 1 FROM history_search_windows WHERE doc_id = old.id) BEGIN "
          "INSERT INTO history_search_win_fts(history_search_win_fts, rowid, folded) "
          "SELECT 'delete', id, substr(CAST(old.folded AS BLOB), off + 1, len) FROM history_search_windows "
          "WHERE doc_id = old.id; "
          "INSERT INTO history_search_win_short(history_search_win_short, rowid, folded) "
          "SELECT 'delete', id, substr(CAST(old.folded AS BLOB), off + 1, len) FROM history_search_windows "
          "WHERE doc_id = old.id; "
          "DELETE FROM history_search_windows WHERE doc_id = old.id; END; "
          "PRAGMA user_version = 16;");
  const int64_t windows = Count("SELECT count(*) FROM history_search_windows");
  Reopen();
  store_->search().SetWindowPolicy(kSmall);
  EXPECT_EQ(Count("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'history_search_windows_ad' AND "
                  "instr(sql, '''delete''') = 0"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_windows"), windows);
  EXPECT_EQ(Ids({"entry39 "}), (Strings{"other", "big"}));
  const int64_t entries = Count(WinMatch("entry39"));
  ASSERT_GT(entries, 1);
  ASSERT_TRUE(store_->history().DeleteHistory("big", 0));
  EXPECT_EQ(Count(WinMatch("entry39")), entries);
  EXPECT_EQ(Ids({"entry39 "}), Strings{"other"});
  ExpectIntact();
}

// A caller may leave a text's folding to the store (as the engine does for
// large texts, so as not to hold a folded copy): a small text is folded
// into its row, a large one stored without the copy; each is found and
// previewed as the same text folded by its caller.
// A body read `piece` bytes at a time, cut anywhere (inside a character
// too), as a file is read.
std::function<Status(const SearchDocument::BodyPiece&)> Pieces(std::string text, size_t piece) {
  return [text = std::move(text), piece](const SearchDocument::BodyPiece& each) -> Status {
    for (size_t at = 0; at < text.size(); at += piece) {
      if (auto r = each(std::string_view(text).substr(at, piece)); !r) return r;
    }
    return Ok();
  };
}

TEST_F(WindowIndexTest, ATextWhoseFoldingIsLeftToTheStoreAnswersAsOneFoldedByItsCaller) {
  const std::string small = "ÉCOLE Été İ", large = "Große STRASSE \u212a " + std::string(80, 'x') + " ÜBER Ende";
  for (const bool streamed : {false, true}) {
    for (const std::string& text : {small, large}) {
      SCOPED_TRACE(streamed ? "read from a stream" : "held");
      HistoryItem given = Text("given", 1, text);
      HistoryItem left = Text("left", 2, text);
      left.SearchDocs[0].Folded.clear();
      if (streamed) {
        // The small text is read whole (it is one row), the large one goes
        // into its row a piece at a time.
        left.SearchDocs[0].Text.clear();
        left.SearchDocs[0].ReadBody = Pieces(text, 5);
        left.SearchDocs[0].StreamedSize = static_cast<int64_t>(text.size());
      }
      Insert(given);
      Insert(left);
      EXPECT_EQ(RawText("SELECT body FROM history_search_docs ORDER BY id DESC LIMIT 1"), text);
      // Charged as though its folding were as long as it.
      EXPECT_EQ(Count("SELECT reserved FROM history_search_state ORDER BY item_seq DESC LIMIT 1"),
                kSearchCostPerByte * 2 * static_cast<int64_t>(text.size()) + kSearchCostPerDoc);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(text + (round == 0 ? ", just committed" : ", indexed"));
        for (const std::string term : {"école", "été", "i", "große", "strasse k", "über ende", "xxx"}) {
          const Strings want = FoldText(text).find(term) == std::string::npos ? Strings{} : Strings{"left", "given"};
          EXPECT_EQ(Ids({term}), want) << term;
        }
        auto res = Find({"ende"});
        ASSERT_TRUE(res) << res.error().Text();
        if (text == large) {
          ASSERT_EQ(res->Hits.size(), 2u);
          EXPECT_EQ(res->Hits[0].Preview, res->Hits[1].Preview);
        }
        WaitIndexed();
      }
      ASSERT_TRUE(store_->history().DeleteHistory("given", 0));
      ASSERT_TRUE(store_->history().DeleteHistory("left", 0));
    }
  }
  ExpectIntact();
}

// A deleted large text's row of progress stays until the window indexer
// next runs. The newest document deleted, the next one committed before
// that run must neither collide with the row left behind (its commit
// failed) nor be taken for the deleted text (a short text then counted as
// large, and once the deleted one had all its windows, never found). The
// indexer is held off (as an import holds it) so the commit always comes
// first; each way of deleting, before and after the windows were written.
TEST_F(WindowIndexTest, ATextCommittedRightAfterALargeOneWasDeletedIsStoredAndFound) {
  const std::string large = "Große STRASSE " + std::string(80, 'x') + " Ende";
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> remove;
  };
  const std::vector<Case> removals = {
      {"deleted", [&](const std::string& id) { ASSERT_TRUE(store_->history().DeleteHistory(id, 0)); }},
      {"deleted in a batch",
       [&](const std::string& id) {
         const std::vector<History::DeleteRequest> reqs = {{id, 0}};
         auto del = store_->history().DeleteHistories(reqs);
         ASSERT_TRUE(del) << del.error().Text();
         ASSERT_TRUE(del->Outcomes[0]) << del->Outcomes[0].error().Text();
       }},
      {"expired",
       [&](const std::string& id) {
         auto gone = store_->history().ExpiredHistory(NowMs() + 1);
         ASSERT_TRUE(gone) << gone.error().Text();
         EXPECT_EQ(gone->IDs, Strings{id});
       }},
  };
  int n = 0;
  for (const Case& removal : removals) {
    for (const bool windowed : {false, true}) {
      for (const bool next_large : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, then a {} text", removal.name, windowed ? "indexed" : "waiting",
                                 next_large ? "large" : "short"));
        const std::string gone = fmt::format("gone-{}", n), next = fmt::format("next-{}", n++);
        HistoryItem old = Text(gone, 10 * n, large);
        old.ExpiresMs = NowMs();
        Insert(old);
        if (windowed) WaitIndexed();
        store_->history().DeferSearchIndex(true);
        removal.remove(gone);
        const std::string text = next_large ? "Neue " + std::string(80, 'y') + " Zeile" : "neue zeile";
        auto put = store_->history().InsertHistory(Text(next, 10 * n + 1, text));
        ASSERT_TRUE(put) << put.error().Text();
        // The row left behind names no live document; only a large one has
        // a row of its own.
        EXPECT_EQ(Count("SELECT count(*) FROM history_search_large l JOIN history_search_docs d ON d.id = l.doc_id"),
                  next_large ? 1 : 0);
        EXPECT_EQ(Ids({"zeile"}), Strings{next});
        EXPECT_EQ(Ids({"ende"}), Strings{});
        store_->history().DeferSearchIndex(false);
        WaitIndexed();
        EXPECT_EQ(Ids({"zeile"}), Strings{next});
        EXPECT_EQ(Ids({"ende"}), Strings{});
        ASSERT_TRUE(store_->history().DeleteHistory(next, 0));
      }
    }
  }
  ExpectIntact();
}

// A plug-in's result replaces its documents of the item in one
// transaction: when its large document was the newest, the new one is
// written beside the row the old one left, with no run of the indexer
// between them. Each result, large or short, commits and is what searches
// find.
TEST_F(WindowIndexTest, APlugInsLargeDocumentReplacedByItsNextResultIsStoredAndFound) {
  Insert(Text("a", 1, "plain"));
  const std::vector<std::pair<std::string, std::string>> results = {
      {"erste", "Erste " + std::string(80, 'p') + " Seite"},
      {"zweite", "Zweite " + std::string(80, 'q') + " Seite"},
      {"dritte", "dritte seite"},
      {"vierte", "Vierte " + std::string(80, 'r') + " Seite"},
  };
  for (const auto& [word, text] : results) {
    SCOPED_TRACE(word);
    SaveEnrichmentInput in;
    in.ItemID = "a";
    in.PluginID = "p.ocr";
    in.PluginVersion = "1.0";
    in.Status = "ok";
    in.NowMs = 100;
    in.SearchDocs = {SearchDocument{text, FoldText(text), "", ""}};
    auto saved = store_->enrichment().SaveEnrichment(in);
    ASSERT_TRUE(saved) << saved.error().Text();
    for (const auto& [other, unused] : results) {
      EXPECT_EQ(Ids({other}), other == word ? Strings{"a"} : Strings{}) << other;
    }
    WaitIndexed();
    EXPECT_EQ(Ids({word}), Strings{"a"});
  }
  ExpectIntact();
}

// A streamed body that fails part way, or gives more or fewer bytes than
// its size, fails its commit: no item, no document, nothing waiting for
// the windows.
TEST_F(WindowIndexTest, AStreamedBodyThatFailsOrIsNotItsSizeCommitsNothing) {
  const std::string text = "Große STRASSE " + std::string(100, 'y') + " Ende";
  struct Case {
    const char* name;
    int64_t size;
    bool fail;
  };
  for (const Case& c :
       {Case{"fails", static_cast<int64_t>(text.size()), true},
        Case{"longer", static_cast<int64_t>(text.size()) - 1, false},
        Case{"shorter", static_cast<int64_t>(text.size()) + 1, false}, Case{"shorter, in one row", 31, false}}) {
    SCOPED_TRACE(c.name);
    HistoryItem it = Text("broken", 1, text);
    it.SearchDocs[0] = SearchDocument{};
    it.SearchDocs[0].StreamedSize = c.size;
    auto pieces = Pieces(c.size == 31 ? text.substr(0, 30) : text, 16);
    it.SearchDocs[0].ReadBody = [pieces, fail = c.fail](const SearchDocument::BodyPiece& each) -> Status {
      int n = 0;
      return pieces([&](std::string_view piece) -> Status {
        if (fail && ++n == 3) return Fail(Error::New("the file went away"));
        return each(piece);
      });
    };
    EXPECT_FALSE(store_->history().InsertHistory(it));
    EXPECT_EQ(Count("SELECT count(*) FROM clip_items"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM history_search_large"), 0);
  }
  EXPECT_TRUE(Indexed());
  ExpectIntact();
}

// A file of the last version holds its large texts with their folded
// copies (and their bodies as texts): it is upgraded in place without a
// row rewritten, those texts are found and previewed as before, half
// indexed or waiting, and a new large text is stored without the copy.
TEST_F(WindowIndexTest, AFileWhoseLargeTextsKeepTheirFoldedCopiesIsUpgradedInPlace) {
  std::string indexed, waiting;
  for (int i = 0; i < 40; ++i) indexed += fmt::format("Done{} ", i);
  for (int i = 0; i < 40; ++i) waiting += fmt::format("Wait{} ", i);
  Insert(Text("indexed", 1, indexed));
  WaitIndexed();
  store_->history().DeferSearchIndex(true);
  Insert(Text("waiting", 2, waiting));
  store_.reset();
  // As the last version wrote them (ASCII texts: lower() is their folding).
  RawExec(db_path_,
          std::string(kAsVersion18) +
              "UPDATE history_search_docs SET body = CAST(body AS TEXT), folded = lower(CAST(body AS TEXT)) "
              "WHERE id IN (SELECT doc_id FROM history_search_large); PRAGMA user_version = 17;");
  ASSERT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE length(folded) > 0 AND typeof(body) = 'text'"), 2);
  Reopen();
  store_->search().SetWindowPolicy(kSmall);
  EXPECT_EQ(Count("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE length(folded) > 0 AND typeof(body) = 'text'"), 2);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "at the open" : "indexed");
    EXPECT_EQ(Ids({"done39 "}), Strings{"indexed"});
    EXPECT_EQ(Ids({"wait7 wait8"}), Strings{"waiting"});
    auto res = Find({"wait39"});
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->Hits.size(), 1u);
    EXPECT_EQ(res->Hits[0].Preview, charRange(waiting, chars(waiting.substr(0, waiting.find("Wait39"))) + 1 - 24, 512));
    WaitIndexed();
  }
  EXPECT_EQ(Count("SELECT max(off + len) FROM history_search_windows w JOIN history_search_docs d ON d.id = w.doc_id "
                  "WHERE d.id = (SELECT max(doc_id) FROM history_search_large)"),
            static_cast<int64_t>(waiting.size()));
  Insert(Text("new", 3, "Fresh " + waiting));
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE length(folded) = 0 AND typeof(body) = 'blob'"), 1);
  EXPECT_EQ(Ids({"fresh wait0"}), Strings{"new"});
  WaitIndexed();
  EXPECT_EQ(Ids({"wait39 "}), (Strings{"new", "waiting"}));
  ExpectIntact();
}

// A file of the schema before windows is upgraded in place: its documents
// stay where they were, and deleting them keeps the ordinary index whole.
TEST_F(WindowIndexTest, AFileFromBeforeWindowsIsUpgradedInPlace) {
  Insert(Text("old1", 1, "an Old small text"));
  Insert(Text("old2", 2, "another old one"));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  store_.reset();
  // As the previous version left it: no window tables, its triggers.
  RawExec(db_path_,
          "DROP TRIGGER history_search_windows_ad; DROP TABLE history_search_windows; "
          "DROP TABLE history_search_win_fts; DROP TABLE history_search_large; "
          "DROP TRIGGER history_search_ad; "
          "CREATE TRIGGER history_search_ad AFTER DELETE ON history_search_docs WHEN old.id <= "
          "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks) BEGIN INSERT INTO "
          "history_search_fts(history_search_fts, rowid, folded) VALUES ('delete', old.id, old.folded); END; "
          "PRAGMA user_version = 15;");
  Reopen();
  store_->search().SetWindowPolicy(kSmall);
  EXPECT_EQ(Count("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'history_search_ad' AND "
                  "instr(sql, 'history_search_large') > 0"),
            1);
  EXPECT_EQ(Ids({"old"}), (Strings{"old2", "old1"}));
  Insert(Text("new", 3, std::string(100, 'o') + "ld"));
  WaitIndexed();
  EXPECT_EQ(Ids({"old"}), (Strings{"new", "old2", "old1"}));
  ASSERT_TRUE(store_->history().DeleteHistory("old1", 0));
  ASSERT_TRUE(store_->history().DeleteHistory("new", 0));
  EXPECT_EQ(Ids({"old"}), Strings{"old2"});
  ExpectIntact();
}

}  // namespace
}  // namespace kivo::store::testing

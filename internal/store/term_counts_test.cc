// Counts kept by term must equal, after every kind of change, what reading
// the rows gives.
#include "internal/store/term_counts.h"
#include "internal/store/window_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/runtime/context.h"
#include "internal/store/grams.h"
#include "internal/base/base_testutil_test.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {
using ::kivo::base::testing::WaitUntil;


class TermCountsTest : public StoreTest {
 protected:
  void Add(const std::string& id, const std::string& text, int64_t expires_ms = 0) {
    texts_[id] = text;
    expires_[id] = expires_ms;
    HistoryItem it = TextItem(id, 1000 + static_cast<int64_t>(++added_), text);
    it.ExpiresMs = expires_ms;
    Insert(it);
  }
  void Delete(const std::string& id) {
    texts_.erase(id);
    ASSERT_TRUE(store_->history().DeleteHistory(id, 0));
  }
  // What containment over the texts gives, among unexpired items.
  int64_t Expected(const std::vector<std::string>& terms) {
    int64_t n = 0;
    for (const auto& [id, text] : texts_) {
      const int64_t exp = expires_[id];
      if (exp != 0 && exp <= NowMs()) continue;
      bool all = true;
      for (const auto& t : terms) all = all && text.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }
  // The kept count (terms alone) and the count read from the rows (the
  // same terms with a filter every item passes), in one request.
  std::pair<int64_t, int64_t> Both(const std::vector<std::string>& terms) {
    SearchFilter kept;
    kept.Terms = terms;
    SearchFilter read = kept;
    read.Types = {"text"};
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {kept, read}, NowMs());
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {-1, -1};
    return {r->Counts[0], r->Counts[1]};
  }
  void Check(const std::vector<std::string>& terms, const std::string& stage) {
    const int64_t want = Expected(terms);
    EXPECT_EQ(Both(terms), std::make_pair(want, want)) << stage << " terms[0]=" << terms[0];
  }
  void CheckAll(const std::string& stage) {
    for (const auto& terms : std::vector<std::vector<std::string>>{
             {"meeting"}, {"room"}, {"meeting", "room"}, {"ab"}, {"é"}, {"absent"}}) {
      Check(terms, stage);
    }
  }

  // A read-only connection with the functions the store's readers have.
  std::unique_ptr<sqlite::Conn> ReadOnly() {
    sqlite::OpenOptions ro;
    ro.read_only = true;
    auto conn = sqlite::Conn::Open(db_path_, ro);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn || !registerGramTokenizer((*conn)->raw()) || !registerDocContains((*conn)->raw()) ||
        !registerFold((*conn)->raw())) {
      return nullptr;
    }
    return std::move(*conn);
  }

  std::map<std::string, std::string> texts_;
  std::map<std::string, int64_t> expires_;
  int added_ = 0;
};

TEST_F(TermCountsTest, KeptCountsFollowInsertsDeletesFlushesAndExpiry) {
  for (int i = 0; i < 150; ++i) {
    std::string text = "note " + std::to_string(i);
    if (i % 3 == 0) text += " meeting";
    if (i % 5 == 0) text += " room ab";
    if (i % 7 == 0) text += " café";
    Add(fmt::format("i{}", i), text);
  }
  CheckAll("first count");  // indexed documents and a queue
  for (int i = 150; i < 170; ++i) Add("i" + std::to_string(i), i % 2 ? "meeting room" : "other");
  CheckAll("after inserts");
  for (int i = 0; i < 170; i += 4) Delete("i" + std::to_string(i));
  CheckAll("after deletes");
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  CheckAll("after the queue moved");
  Add("soon", "meeting that expires", NowMs() + 1000);
  CheckAll("before expiry");
  SetNowMs(NowMs() + 2000);
  CheckAll("after expiry");
  // A document replaced in place by the repair.
  auto row = store_->history().GetHistory("i3", 0, true);
  ASSERT_TRUE(row);
  ASSERT_TRUE(store_->search().RepairSearch(row->Seq, {SearchDocument{"renamed", "renamed", "", ""}}, true,
                                            int64_t{1} << 30));
  texts_["i3"] = "renamed";
  CheckAll("after a repair");
}

// Item conditions are answered from what the kept items carry.
TEST_F(TermCountsTest, ItemConditionsAreAnsweredFromTheKeptItems) {
  for (int i = 0; i < 60; ++i) {
    HistoryItem it = TextItem("i" + std::to_string(i), 1000 + i, i % 2 ? "meeting room" : "meeting");
    if (i % 3 == 0) {
      it.OriginKind = "remote_device";
      it.DeviceID = i % 2 ? "dev1" : "dev2";
    }
    if (i % 4 == 0) it.Kind = "files";
    Insert(it);
  }
  HistoryItem late = TextItem("late", 2000, "meeting later");
  late.ExpiresMs = NowMs() + 1000;
  Insert(late);
  SetNowMs(NowMs() + 2000);  // "late" has expired
  auto count = [&](SearchFilter f) {
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {f}, NowMs());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Counts[0] : -1;
  };
  // The same filter with a tag condition every item lacks... is not kept;
  // so each case is checked against a plain reading of the rows instead.
  auto truth = [&](const SearchFilter& f) {
    std::string sql = "SELECT count(*) FROM clip_items i WHERE (i.expires_ms = 0 OR i.expires_ms > " +
                      std::to_string(NowMs()) + ")";
    for (const auto& t : f.Terms)
      sql += " AND EXISTS(SELECT 1 FROM history_search_docs d WHERE d.item_seq = i.seq AND instr(d.folded, '" + t +
             "') > 0)";
    if (f.FromMs > 0) sql += " AND i.created_ms >= " + std::to_string(f.FromMs);
    if (f.BeforeMs > 0) sql += " AND i.created_ms < " + std::to_string(f.BeforeMs);
    if (!f.Types.empty()) sql += " AND i.kind = '" + f.Types[0] + "'";
    if (!f.Sources.empty()) {
      const auto& src = f.Sources[0];
      if (src.Kind == "local") sql += " AND i.origin_kind IN ('local_system','explicit','action')";
      if (src.Kind == "device") sql += " AND i.origin_kind = 'remote_device' AND i.device_id = '" + src.DeviceID + "'";
    }
    if (!f.DeviceID.empty()) sql += " AND i.origin_kind = 'remote_device' AND i.device_id = '" + f.DeviceID + "'";
    return Count(sql);
  };
  std::vector<SearchFilter> cases;
  auto add = [&](std::vector<std::string> terms, auto&& set) {
    SearchFilter f;
    f.Terms = std::move(terms);
    set(f);
    cases.push_back(f);
  };
  add({"meeting"}, [](SearchFilter& f) { f.FromMs = 1031; });
  add({"meeting"}, [](SearchFilter& f) { f.BeforeMs = 1031; });
  add({"meeting", "room"}, [](SearchFilter& f) { f.FromMs = 1010; });
  add({"meeting"}, [](SearchFilter& f) { f.Types = {"files"}; });
  add({"room"}, [](SearchFilter& f) { f.Types = {"text"}; });
  add({"meeting"}, [](SearchFilter& f) { f.Sources = {{"local", ""}}; });
  add({"meeting"}, [](SearchFilter& f) { f.Sources = {{"device", "dev1"}}; });
  add({"meeting"}, [](SearchFilter& f) { f.Sources = {{"device", "nobody"}}; });
  add({"room"}, [](SearchFilter& f) { f.DeviceID = "dev1"; });
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(count(cases[k]), truth(cases[k]));
  }
  // A change of a kept field behind the store's back starts the term afresh.
  RawExec(db_path_, "UPDATE clip_items SET kind = 'files' WHERE id = 'i1'");
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(count(cases[k]), truth(cases[k]));
  }
  Delete("i3");
  EXPECT_EQ(count(cases[4]), truth(cases[4]));
}

// A count by terms alone reads the document index only; the item rows
// are read when a later count tests their fields, and then an item whose
// documents outlived it (a writer with the foreign key off) is dropped.
TEST_F(TermCountsTest, ItemFieldsAreReadOnceACountTestsThem) {
  for (int i = 0; i < 40; ++i) {
    HistoryItem it = TextItem("i" + std::to_string(i), 1000 + i, i % 2 ? "meeting room" : "meeting");
    if (i % 4 == 0) it.Kind = "files";
    Insert(it);
  }
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  auto count = [&](SearchFilter f) {
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {f}, NowMs());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Counts[0] : -1;
  };
  SearchFilter plain;
  plain.Terms = {"meeting"};
  SearchFilter files = plain;
  files.Types = {"files"};
  SearchFilter early = plain;
  early.BeforeMs = 1020;
  EXPECT_EQ(count(plain), 40);
  // Gone behind the store's back, its documents left: i0 (files, early).
  RawExec(db_path_, "PRAGMA foreign_keys = OFF; DELETE FROM clip_items WHERE id = 'i0'");
  EXPECT_EQ(count(files), 9);
  EXPECT_EQ(count(early), 19);
  EXPECT_EQ(count(plain), 39);
  // Items added since are read with their fields as before.
  for (int i = 40; i < 44; ++i) Insert(TextItem("i" + std::to_string(i), 1000 + i, "meeting"));
  EXPECT_EQ(count(early), 19);
  EXPECT_EQ(count(plain), 43);
}

// A term of few matches spread over the history takes its matches' items
// from the document runs (few here: items of one document, some of two,
// two whose documents were replaced), a chunk at a time, with the items'
// fields when a count wants them: each count equals a plain reading of the
// rows, and an item gone behind the store's back (its documents left) is
// not counted once its fields are read.
TEST_F(TermCountsTest, ASparseReadingTakesItsItemsFromTheDocumentRuns) {
  for (int i = 0; i < 200; ++i) {
    HistoryItem it = TextItem("i" + std::to_string(i), 1000 + i, i % 8 == 3 ? "zebra note" : "note");
    if (i % 5 == 0) it.Kind = "files";
    if (i % 25 == 0) it.SearchDocs.push_back(SearchDocument{"f.zebra", "f.zebra", "", ""});
    Insert(it);
  }
  for (const char* id : {"i11", "i43"}) {
    const int64_t seq = Count(std::string("SELECT seq FROM clip_items WHERE id = '") + id + "'");
    ASSERT_TRUE(store_->search().RepairSearch(seq, {SearchDocument{"zebra again", "zebra again", "", ""}}, true,
                                              int64_t{1} << 20));
  }
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  ASSERT_LE(Count("SELECT count(*) FROM history_search_doc_runs"), 12);
  auto conn = ReadOnly();
  ASSERT_TRUE(conn);
  auto truth = [&](const SearchFilter& f) {
    std::string sql =
        "SELECT count(*) FROM clip_items i WHERE EXISTS(SELECT 1 FROM history_search_docs d WHERE "
        "d.item_seq = i.seq AND instr(d.folded, 'zebra') > 0)";
    if (!f.Types.empty()) sql += " AND i.kind = '" + f.Types[0] + "'";
    if (f.BeforeMs > 0) sql += " AND i.created_ms < " + std::to_string(f.BeforeMs);
    return Count(sql);
  };
  std::vector<SearchFilter> cases(4);
  for (SearchFilter& f : cases) f.Terms = {"zebra"};
  cases[1].Types = {"files"};
  cases[2].Types = {"text"};
  cases[3].BeforeMs = 1100;
  auto check = [&](const std::string& stage, bool fields) {
    // Chunks of four matches: each spans far more documents than four.
    TermCounts counts(/*chunk=*/4);
    for (size_t k = 0; k < cases.size(); ++k) {
      auto n = counts.Count(*conn, runtime::Context::Background(), cases[k], NowMs(), fields);
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_TRUE(*n);
      EXPECT_EQ(**n, truth(cases[k])) << stage << " fields " << fields << " case " << k;
    }
  };
  for (bool fields : {false, true}) check("first", fields);
  RawExec(db_path_, "PRAGMA foreign_keys = OFF; DELETE FROM clip_items WHERE id = 'i19'");
  std::swap(cases[0], cases[2]);  // a count that reads the fields first
  for (bool fields : {false, true}) check("an item gone", fields);
}

// Counts with terms and any other condition (tags all or any, extensions,
// rich text, beside the kept fields) equal a plain scan of what was
// stored, counted one at a time and all in one request as the main
// window's filter popover asks for them.
class AnyConditionTest : public TermCountsTest {
 protected:
  struct Model {
    std::string text, kind, origin, device, ext;
    std::vector<std::string> tags;
    bool html = false, gone = false;
    int64_t created = 0, expires = 0;
  };
  void SetUp() override {
    TermCountsTest::SetUp();
    for (int i = 0; i < 400; ++i) {
      Model m;
      m.text = "note " + std::to_string(i);
      if (i % 2) m.text += " meeting";
      if (i % 3 == 0) m.text += " room";
      if (i % 50 == 7) m.text += " zebra";
      if (i % 9 == 0) m.text += " sparse";
      m.kind = i % 5 == 0 ? "files" : "text";
      m.html = m.kind == "text" && i % 7 == 0;
      if (m.kind == "files") m.ext = i % 2 ? "pdf" : "txt";
      m.origin = i % 3 == 0 ? "remote_device" : i % 3 == 1 ? "explicit" : "external";
      if (m.origin == "remote_device") m.device = i % 2 ? "dev1" : "dev2";
      if (i % 4 == 0) m.tags.push_back("work");
      if (i % 6 == 0) m.tags.push_back("favorite");
      if (i % 40 == 0) m.tags.push_back("rare");
      m.tags.push_back("bulk");
      m.created = 1000 + i;
      if (i == 11 || i == 12) m.expires = NowMs() + 1000;
      HistoryItem it = TextItem("i" + std::to_string(i), m.created, m.text);
      it.Kind = m.kind;
      it.OriginKind = m.origin;
      it.DeviceID = m.device;
      it.Tags = m.tags;
      it.ExpiresMs = m.expires;
      if (m.html) it.Parts.push_back(HistoryPart{"rep", "text/html", "", 4, Bytes{'<', 'b', '>', 'x'}, "", "", ""});
      if (!m.ext.empty()) it.SearchDocs.push_back(SearchDocument{"f." + m.ext, "f." + m.ext, m.ext, ""});
      Insert(it);
      models_.push_back(m);
      // The last items stay queued, found by containment.
      if (i == 359) {
        ASSERT_TRUE(store_->search().FlushSearchIndex());
      }
    }
    SetNowMs(NowMs() + 2000);  // two items have expired
  }
  int64_t Truth(const SearchFilter& f) const {
    int64_t n = 0;
    auto has = [](const std::vector<std::string>& v, const std::string& x) {
      return std::find(v.begin(), v.end(), x) != v.end();
    };
    for (const Model& m : models_) {
      if (m.gone || (m.expires != 0 && m.expires <= NowMs())) continue;
      bool ok = true;
      for (const auto& t : f.Terms) {
        const bool in_name = !m.ext.empty() && ("f." + m.ext).find(t) != std::string::npos;
        ok = ok && (m.text.find(t) != std::string::npos || in_name);
      }
      if (!f.Types.empty()) {
        bool any = false;
        for (const auto& t : f.Types) any = any || (t == "richtext" ? m.html : m.kind == t);
        ok = ok && any;
      }
      if (!f.Sources.empty()) {
        bool any = false;
        for (const auto& s : f.Sources) {
          if (s.Kind == "local") any = any || m.origin == "explicit";
          if (s.Kind == "device") any = any || (m.origin == "remote_device" && m.device == s.DeviceID);
          if (s.Kind == "external") any = any || m.origin == "external";
        }
        ok = ok && any;
      }
      if (f.FromMs > 0) ok = ok && m.created >= f.FromMs;
      if (f.BeforeMs > 0) ok = ok && m.created < f.BeforeMs;
      if (!f.Tags.empty()) {
        bool all = true, any = false;
        for (const auto& t : f.Tags) {
          all = all && has(m.tags, t);
          any = any || has(m.tags, t);
        }
        ok = ok && (f.TagAny ? any : all);
      }
      if (!f.Extensions.empty()) ok = ok && has(f.Extensions, m.ext);
      n += ok;
    }
    return n;
  }
  std::vector<Model> models_;
};

TEST_F(AnyConditionTest, CountsWithTermsEqualAPlainScan) {
  std::vector<SearchFilter> cases;
  auto add = [&](std::vector<std::string> terms, auto&& set) {
    SearchFilter f;
    f.Terms = std::move(terms);
    set(f);
    cases.push_back(f);
  };
  add({"meeting"}, [](SearchFilter&) {});
  add({"meeting"}, [](SearchFilter& f) { f.Tags = {"work"}; });
  add({"meeting"}, [](SearchFilter& f) { f.Tags = {"work", "favorite"}; });
  add({"meeting"}, [](SearchFilter& f) {
    f.Tags = {"work", "favorite"};
    f.TagAny = true;
  });
  add({"meeting"}, [](SearchFilter& f) { f.Tags = {"nosuch"}; });
  add({"meeting", "room"}, [](SearchFilter& f) { f.Tags = {"favorite"}; });
  // A tag of few items beside a common term: its items are the candidates.
  add({"note"}, [](SearchFilter& f) { f.Tags = {"rare"}; });
  add({"note"}, [](SearchFilter& f) {
    f.Tags = {"rare", "work"};
    f.Types = {"files", "richtext"};
  });
  add({"note"}, [](SearchFilter& f) {
    f.Tags = {"rare", "nosuch"};
    f.TagAny = true;
  });
  // Few candidates beside a large tag: each candidate is looked up.
  add({"zebra"}, [](SearchFilter& f) { f.Tags = {"bulk"}; });
  add({"zebra"}, [](SearchFilter& f) { f.Tags = {"bulk", "work"}; });
  add({"note"}, [](SearchFilter& f) { f.Extensions = {"pdf"}; });
  add({"meeting"}, [](SearchFilter& f) {
    f.Extensions = {"pdf", "txt"};
    f.Tags = {"work"};
  });
  add({"meeting"}, [](SearchFilter& f) { f.Types = {"richtext"}; });
  add({"note"}, [](SearchFilter& f) { f.Types = {"richtext", "files"}; });
  add({"room"}, [](SearchFilter& f) {
    f.Types = {"richtext"};
    f.Sources = {{"local", ""}};
    f.FromMs = 1100;
  });
  add({"meeting"}, [](SearchFilter& f) {
    f.Tags = {"work"};
    f.Sources = {{"device", "dev1"}, {"external", ""}};
    f.BeforeMs = 1300;
  });
  add({"zebra"}, [](SearchFilter& f) { f.Types = {"richtext"}; });
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {cases[k]}, NowMs());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Counts[0], Truth(cases[k]));
  }
  // All at once, on a reopened store (every term read afresh in the call).
  Reopen();
  RawExec(db_path_, "DELETE FROM history_search_term_sets");
  auto all = store_->search().CountHistorySearches(runtime::Context::Background(), cases, NowMs());
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->Counts.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(all->Counts[k], Truth(cases[k])) << k;
}

// The counts of a term with item conditions that keep most, few and none
// of its matches, each condition alone and all together, and creation
// bounds at the first and last items, equal a plain scan whichever way the
// items' fields are found: read with the matches, from the cache of every
// item's fields made by one walk, built a step at a time (a term whose
// items lie sparse), and loaded from the saved blocks by a new process.
TEST_F(AnyConditionTest, ConditionCountsEqualAPlainScanWhereverTheFieldsComeFrom) {
  std::vector<SearchFilter> shapes;
  auto add = [&](auto&& set) {
    SearchFilter f;
    set(f);
    shapes.push_back(f);
  };
  add([](SearchFilter& f) { f.Types = {"text"}; });   // most
  add([](SearchFilter& f) { f.Types = {"files"}; });  // few
  add([](SearchFilter& f) { f.Types = {"image"}; });  // none
  add([](SearchFilter& f) { f.Sources = {{"local", ""}}; });
  add([](SearchFilter& f) { f.Sources = {{"device", "dev2"}}; });
  add([](SearchFilter& f) { f.Sources = {{"device", "nosuch"}}; });
  add([](SearchFilter& f) { f.FromMs = 1000; });  // the first item's creation
  add([](SearchFilter& f) { f.FromMs = 1399; });  // the last item's
  add([](SearchFilter& f) { f.FromMs = 1400; });
  add([](SearchFilter& f) { f.BeforeMs = 1001; });
  add([](SearchFilter& f) { f.BeforeMs = 1399; });
  add([](SearchFilter& f) {
    f.FromMs = 1200;
    f.BeforeMs = 1200;
  });
  add([](SearchFilter& f) {
    f.Types = {"text"};
    f.Sources = {{"local", ""}};
    f.FromMs = 1000;
    f.BeforeMs = 1360;
  });
  add([](SearchFilter& f) {
    f.Types = {"files"};
    f.Sources = {{"device", "dev1"}, {"external", ""}};
    f.FromMs = 1001;
    f.BeforeMs = 1399;
  });
  add([](SearchFilter& f) {
    f.Types = {"image"};
    f.Sources = {{"local", ""}};
    f.FromMs = 1000;
  });
  auto rw = sqlite::Conn::Open(db_path_, {});
  ASSERT_TRUE(rw) << rw.error().Text();
  auto conn = ReadOnly();
  ASSERT_TRUE(conn);
  struct Source {
    std::string what;
    size_t field_cache_from, field_block;
    bool saves;
  };
  for (const Source& src : std::vector<Source>{
           {"read with the matches", 1 << 20, kFieldBlockItems, false},
           {"one walk", 8, kFieldBlockItems, true},
           {"loaded", 8, kFieldBlockItems, true},
           {"steps", 8, 4, true},
           {"loaded steps", 8, 4, true},
       }) {
    // "loaded ..." follows a source that saved its blocks; the others
    // start without any.
    if (src.what.rfind("loaded", 0) != 0) RawExec(db_path_, "DELETE FROM history_search_item_fields");
    TermCounts counts(/*chunk=*/16, /*save_after=*/1, src.field_cache_from, src.field_block);
    counts.set_fields_saver([&](const FieldBlocks& b) -> Result<bool> {
      if (auto s = SaveFieldBlocks(**rw, b); !s) return Fail(s.error());
      return true;
    });
    const auto items = static_cast<size_t>(Count("SELECT count(*) FROM clip_items"));
    for (const std::string term : {"sparse", "meeting", "note"}) {
      for (size_t k = 0; k < shapes.size(); ++k) {
        SearchFilter f = shapes[k];
        f.Terms = {term};
        auto n = counts.Count(*conn, runtime::Context::Background(), f, NowMs());
        ASSERT_TRUE(n) << src.what << ": " << n.error().Text();
        ASSERT_TRUE(*n) << src.what;
        EXPECT_EQ(**n, Truth(f)) << src.what << " " << term << " " << k;
      }
      if (src.what == "steps" && term == "sparse") {
        // A term of few items among many has read a step of the cache at
        // a time, the rest of its items by row.
        EXPECT_GT(counts.CachedFields(), 0u);
        EXPECT_LT(counts.CachedFields(), items);
      }
    }
    if (src.what.rfind("loaded", 0) == 0) {
      EXPECT_GT(counts.field_loads(), 0) << src.what;
    } else {
      EXPECT_EQ(counts.field_loads(), 0) << src.what;
    }
    if (src.saves) {
      EXPECT_GT(counts.field_saves() + counts.field_loads(), 0) << src.what;
    } else {
      EXPECT_EQ(counts.CachedFields(), 0u) << src.what << ": no cache was made";
    }
  }
}

// The saved blocks of every item's fields follow what changed since they
// were saved (items changed behind the store's back, removed, added); a
// block that does not decode, or blocks whose log entries were dropped, are
// read from the rows again and saved again.
TEST_F(AnyConditionTest, SavedFieldBlocksFollowChangesAndAreReadAgainWhenUntrusted) {
  auto rw = sqlite::Conn::Open(db_path_, {});
  ASSERT_TRUE(rw) << rw.error().Text();
  auto conn = ReadOnly();
  ASSERT_TRUE(conn);
  bool busy = false;
  auto fresh = [&] {
    // Blocks of 16 items: the 400 items take 25 of them.
    auto counts = std::make_unique<TermCounts>(/*chunk=*/16, /*save_after=*/1, /*field_cache_from=*/8,
                                               /*field_block=*/16);
    counts->set_fields_saver([&](const FieldBlocks& b) -> Result<bool> {
      if (busy) return false;
      if (auto s = SaveFieldBlocks(**rw, b); !s) return Fail(s.error());
      return true;
    });
    return counts;
  };
  auto check = [&](TermCounts& counts, const std::string& stage) {
    for (const std::string term : {"meeting", "note"}) {
      for (auto set : std::vector<std::function<void(SearchFilter&)>>{
               [](SearchFilter& f) { f.Types = {"files"}; },
               [](SearchFilter& f) { f.Sources = {{"local", ""}, {"device", "dev1"}}; },
               [](SearchFilter& f) {
                 f.FromMs = 1100;
                 f.BeforeMs = 1300;
               },
           }) {
        SearchFilter f;
        f.Terms = {term};
        set(f);
        auto n = counts.Count(*conn, runtime::Context::Background(), f, NowMs());
        ASSERT_TRUE(n) << stage << ": " << n.error().Text();
        ASSERT_TRUE(*n) << stage;
        EXPECT_EQ(**n, Truth(f)) << stage << " " << term;
      }
    }
  };
  auto blocks = [&] { return Count("SELECT count(*) FROM history_search_item_fields WHERE after_seq >= 0"); };
  const auto items = Count("SELECT count(*) FROM clip_items");
  {
    auto first = fresh();
    busy = true;
    check(*first, "writer busy");
    EXPECT_EQ(first->field_saves(), 0);
    busy = false;
    check(*first, "made");
    EXPECT_EQ(first->field_saves(), 1);
  }
  EXPECT_EQ(blocks(), 25);
  {
    auto second = fresh();
    check(*second, "loaded");
    EXPECT_EQ(second->field_loads(), items);
  }
  // Between the two opens: i3 becomes a file and i9 an older external item
  // behind the store's back, i5 goes, a new item comes.
  RawExec(db_path_, "UPDATE clip_items SET kind = 'files' WHERE id = 'i3'");
  models_[3].kind = "files";
  RawExec(db_path_, "UPDATE clip_items SET created_ms = 1105, origin_kind = 'external' WHERE id = 'i9'");
  models_[9].created = 1105;
  models_[9].origin = "external";
  ASSERT_TRUE(store_->history().DeleteHistory("i5", 0));
  models_[5].gone = true;
  HistoryItem it = TextItem("late", 1250, "late meeting note");
  it.OriginKind = "remote_device";
  it.DeviceID = "dev1";
  Insert(it);
  Model late;
  late.text = "late meeting note";
  late.kind = "text";
  late.origin = "remote_device";
  late.device = "dev1";
  late.created = 1250;
  models_.push_back(late);
  {
    auto third = fresh();
    check(*third, "changed since saved");
    EXPECT_EQ(third->field_loads(), items);
    EXPECT_EQ(third->field_saves(), 1);  // the changed block and the last
  }
  {
    // What that save wrote holds without the log: loaded as it is now.
    auto fourth = fresh();
    check(*fourth, "saved again");
    EXPECT_EQ(fourth->field_loads(), items + 1);
    EXPECT_EQ(fourth->field_saves(), 0);
  }
  struct Case {
    std::string what, sql;
    int64_t loaded;
  };
  for (const Case& c : std::vector<Case>{
           {"a damaged block",
            "UPDATE history_search_item_fields SET body = substr(body, 1, length(body) - 1) WHERE after_seq = "
            "(SELECT after_seq FROM history_search_item_fields WHERE after_seq >= 0 ORDER BY after_seq LIMIT 1 "
            "OFFSET 3)",
            48},
           {"a block missing",
            "DELETE FROM history_search_item_fields WHERE after_seq = (SELECT after_seq FROM "
            "history_search_item_fields WHERE after_seq >= 0 ORDER BY after_seq LIMIT 1 OFFSET 10)",
            160},
           {"marks of another version", "UPDATE history_search_item_fields SET body = x'7f' WHERE after_seq = -1",
            0},
           {"a log that lost entries", "", 0},
       }) {
    if (c.sql.empty()) {
      const int64_t before = Count("SELECT coalesce(max(seq), 0) FROM history_search_gone");
      ASSERT_TRUE(store_->history().DeleteHistory("i7", 0));
      models_[7].gone = true;
      ASSERT_TRUE(store_->history().DeleteHistory("i8", 0));
      models_[8].gone = true;
      RawExec(db_path_, "DELETE FROM history_search_gone WHERE seq <= " + std::to_string(before + 1));
    } else {
      RawExec(db_path_, c.sql);
    }
    {
      auto damaged = fresh();
      check(*damaged, c.what);
      EXPECT_EQ(damaged->field_loads(), c.loaded) << c.what;
      EXPECT_EQ(damaged->field_saves(), 1) << c.what;
    }
    auto after = fresh();
    check(*after, c.what + ", saved again");
    EXPECT_GT(after->field_loads(), 0) << c.what;
    EXPECT_EQ(after->field_saves(), 0) << c.what;
  }
}

// A new term's items take the fields other kept terms read, unless an
// item changed since those were brought up to date.
TEST_F(AnyConditionTest, FieldsAreBorrowedOnlyFromTermsThatSawEveryChange) {
  auto count = [&](const std::string& term) {
    SearchFilter f;
    f.Terms = {term};
    f.Types = {"files"};
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {f}, NowMs());
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r ? r->Counts[0] : -1, Truth(f)) << term;
  };
  count("meeting");
  count("room");  // borrows from "meeting"
  // i3 (a text with both terms) becomes a file behind the store's back.
  RawExec(db_path_, "UPDATE clip_items SET kind = 'files' WHERE id = 'i3'");
  models_[3].kind = "files";
  count("note");  // "meeting" and "room" have not seen the change
  count("room");
}

// The counts of one call that test only kept fields are answered from the
// term's items grouped by those fields; the grouping must follow every
// change between calls (items gone, added, changed behind the store's back,
// expired since) and never be taken for another term.
TEST_F(AnyConditionTest, FieldCountsFollowEveryChangeBetweenCalls) {
  std::map<std::string, std::vector<SearchFilter>> batches;
  for (const std::string term : {"meeting", "room"}) {
    auto add = [&](auto&& set) {
      SearchFilter f;
      f.Terms = {term};
      set(f);
      batches[term].push_back(f);
    };
    add([](SearchFilter& f) { f.Types = {"text"}; });
    add([](SearchFilter& f) { f.Types = {"files", "text"}; });
    add([](SearchFilter& f) { f.Sources = {{"local", ""}}; });
    add([](SearchFilter& f) { f.Sources = {{"device", "dev1"}}; });
    add([](SearchFilter& f) { f.Sources = {{"device", "nosuch"}}; });
    add([](SearchFilter& f) { f.Sources = {{"device", "dev2"}, {"external", ""}}; });
    add([](SearchFilter& f) { f.FromMs = 1100; });
    add([](SearchFilter& f) {
      f.FromMs = 1101;
      f.BeforeMs = 1250;
    });
    add([](SearchFilter& f) { f.BeforeMs = 1000; });  // before every item
    add([](SearchFilter& f) {
      f.Types = {"files"};
      f.Sources = {{"device", "dev2"}};
      f.BeforeMs = 1301;
    });
  }
  auto check = [&](const std::string& stage, const std::string& term = "meeting") {
    const std::vector<SearchFilter>& batch = batches[term];
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), batch, NowMs());
    ASSERT_TRUE(r) << stage << ": " << r.error().Text();
    ASSERT_EQ(r->Counts.size(), batch.size());
    for (size_t k = 0; k < batch.size(); ++k) EXPECT_EQ(r->Counts[k], Truth(batch[k])) << stage << " " << k;
  };
  check("first");
  check("again");
  ASSERT_TRUE(store_->history().DeleteHistory("i1", 0));  // meeting, local
  models_[1].gone = true;
  check("deleted");
  HistoryItem it = TextItem("late", 1250, "late meeting room");
  it.OriginKind = "remote_device";
  it.DeviceID = "dev1";
  it.ExpiresMs = NowMs() + 1000;
  Insert(it);
  Model late;
  late.text = "late meeting room";
  late.kind = "text";
  late.origin = "remote_device";
  late.device = "dev1";
  late.created = 1250;
  late.expires = it.ExpiresMs;
  models_.push_back(late);
  check("added");
  SetNowMs(NowMs() + 2000);  // the new item has expired
  check("expired");
  RawExec(db_path_, "UPDATE clip_items SET created_ms = 1105, origin_kind = 'external' WHERE id = 'i9'");
  models_[9].created = 1105;
  models_[9].origin = "external";
  check("changed");
  check("other term", "room");
  check("back");
}

// A file written before the index of rich texts gets it at its next open.
TEST_F(AnyConditionTest, AFileWithoutTheRichTextIndexGetsItAtOpen) {
  store_.reset();
  RawExec(db_path_, "DROP INDEX clip_item_parts_html");
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'clip_item_parts_html'"), 1);
  SearchFilter rich;
  rich.Terms = {"note"};
  rich.Types = {"richtext"};
  auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {rich}, NowMs());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Counts[0], Truth(rich));
  EXPECT_GT(r->Counts[0], 0);
}

// A sparse term's first reading is one reading of the index joined to the
// items, taken a chunk at a time: cut short and continued, with the items'
// fields read on the way when a count wants them, it counts what the rows
// do; an item gone behind the store's back takes its documents with it.
TEST_F(AnyConditionTest, ASparseFirstReadingIsJoinedToTheItems) {
  sqlite::OpenOptions ro;
  ro.read_only = true;
  auto conn = sqlite::Conn::Open(db_path_, ro);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(registerGramTokenizer((*conn)->raw()));
  ASSERT_TRUE(registerDocContains((*conn)->raw()));
  ASSERT_TRUE(registerFold((*conn)->raw()));
  for (bool fields : {false, true}) {
    SCOPED_TRACE(fields);
    TermCounts counts(/*chunk=*/2);
    int chunks = 0;
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    counts.set_after_chunk([&, cancel = cancel] {
      if (++chunks == 3) cancel();
    });
    SearchFilter f;
    f.Terms = {"zebra"};
    ASSERT_FALSE(counts.Count(**conn, ctx, f, NowMs(), fields));
    EXPECT_EQ(counts.KeptDocs(), 6u);  // three chunks of two
    SearchFilter local = f;
    local.Sources = {{"local", ""}};
    SearchFilter rich = f;
    rich.Types = {"richtext"};
    for (const SearchFilter& g : {f, local, rich}) {
      auto n = counts.Count(**conn, runtime::Context::Background(), g, NowMs(), fields);
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_TRUE(*n);
      EXPECT_EQ(**n, Truth(g));
    }
  }
  // i107 (zebra, read by the joined reading) goes with its documents left.
  RawExec(db_path_, "PRAGMA foreign_keys = OFF; DELETE FROM clip_items WHERE id = 'i107'");
  models_[107].gone = true;
  TermCounts counts(/*chunk=*/2);
  SearchFilter local;
  local.Terms = {"zebra"};
  local.Sources = {{"local", ""}};
  auto n = counts.Count(**conn, runtime::Context::Background(), local, NowMs());
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE(*n);
  EXPECT_EQ(**n, Truth(local));
}

// Once a count has needed many items' fields, every item's fields are kept
// for all terms: a new term takes them from there, and they follow what
// changes between calls (items added, changed behind the store's back,
// removed, a log that lost entries).
TEST_F(AnyConditionTest, KeptItemFieldsServeEveryTermAndFollowChanges) {
  sqlite::OpenOptions ro;
  ro.read_only = true;
  auto conn = sqlite::Conn::Open(db_path_, ro);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(registerGramTokenizer((*conn)->raw()));
  ASSERT_TRUE(registerDocContains((*conn)->raw()));
  ASSERT_TRUE(registerFold((*conn)->raw()));
  TermCounts counts(/*chunk=*/16, kSaveAfterChanges, /*field_cache_from=*/8);
  std::vector<SearchFilter> shapes;
  auto add = [&](auto&& set) {
    SearchFilter f;
    set(f);
    shapes.push_back(f);
  };
  add([](SearchFilter& f) { f.Types = {"files"}; });
  add([](SearchFilter& f) { f.Sources = {{"device", "dev1"}}; });
  add([](SearchFilter& f) { f.Sources = {{"local", ""}, {"external", ""}}; });
  add([](SearchFilter& f) {
    f.FromMs = 1100;
    f.BeforeMs = 1300;
  });
  add([](SearchFilter& f) {
    f.Types = {"text"};
    f.Tags = {"work"};
  });
  auto check = [&](const std::string& stage) {
    for (const std::string term : {"meeting", "room", "note", "zebra"}) {
      for (size_t k = 0; k < shapes.size(); ++k) {
        SearchFilter f = shapes[k];
        f.Terms = {term};
        auto n = counts.Count(**conn, runtime::Context::Background(), f, NowMs());
        ASSERT_TRUE(n) << stage << ": " << n.error().Text();
        ASSERT_TRUE(*n) << stage;
        EXPECT_EQ(**n, Truth(f)) << stage << " " << term << " " << k;
      }
    }
  };
  check("first");
  const int64_t items = Count("SELECT count(*) FROM clip_items");
  EXPECT_EQ(counts.CachedFields(), static_cast<size_t>(items));
  // Changed behind the store's back (logged by the trigger): i3 becomes a
  // file, i9 an older external item.
  RawExec(db_path_, "UPDATE clip_items SET kind = 'files' WHERE id = 'i3'");
  models_[3].kind = "files";
  RawExec(db_path_, "UPDATE clip_items SET created_ms = 1105, origin_kind = 'external' WHERE id = 'i9'");
  models_[9].created = 1105;
  models_[9].origin = "external";
  check("changed");
  ASSERT_TRUE(store_->history().DeleteHistory("i5", 0));
  models_[5].gone = true;
  HistoryItem it = TextItem("late", 1250, "late meeting room note");
  it.OriginKind = "remote_device";
  it.DeviceID = "dev1";
  Insert(it);
  Model late;
  late.text = "late meeting room note";
  late.kind = "text";
  late.origin = "remote_device";
  late.device = "dev1";
  late.created = 1250;
  models_.push_back(late);
  check("removed and added");
  // A change the log no longer holds: the kept fields are read again.
  const int64_t before = Count("SELECT coalesce(max(seq), 0) FROM history_search_gone");
  RawExec(db_path_, "UPDATE clip_items SET kind = 'files' WHERE id = 'i13'");
  models_[13].kind = "files";
  ASSERT_TRUE(store_->history().DeleteHistory("i15", 0));
  models_[15].gone = true;
  RawExec(db_path_, "DELETE FROM history_search_gone WHERE seq <= " + std::to_string(before + 1));
  check("log lost entries");
  // Made afresh: it holds the documents there are, none of those gone.
  EXPECT_EQ(counts.MappedDocs(), static_cast<size_t>(Count("SELECT count(*) FROM history_search_docs")));
}

// A first reading of a term that matches most of the index finds its
// matches' items in the map of every document's item, made once; the map
// follows documents removed, added, given a removed id again, and a log
// that lost entries.
TEST_F(TermCountsTest, TheDocumentMapFollowsEveryChange) {
  for (int i = 0; i < 40; ++i) Add(fmt::format("i{}", i), fmt::format("meeting {}", i));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  sqlite::OpenOptions ro;
  ro.read_only = true;
  auto conn = sqlite::Conn::Open(db_path_, ro);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(registerGramTokenizer((*conn)->raw()));
  ASSERT_TRUE(registerDocContains((*conn)->raw()));
  ASSERT_TRUE(registerFold((*conn)->raw()));
  TermCounts counts(/*chunk=*/4, kSaveAfterChanges, /*field_cache_from=*/8);
  // Each stage counts terms not counted before, so each is a first reading.
  std::vector<std::string> terms = {"meeting", "eeting", "eting", "ting", "meet", "eetin", "etin", "mee", "eti",
                                    "tin",     "me",     "ee",    "et",   "ti",   "in",    "ng",   "ing", "eeti"};
  size_t next = 0;
  auto check = [&](const std::string& stage) {
    for (int k = 0; k < 3; ++k) {
      ASSERT_LT(next, terms.size());
      SearchFilter f;
      f.Terms = {terms[next++]};
      auto n = counts.Count(**conn, runtime::Context::Background(), f, NowMs());
      ASSERT_TRUE(n) << stage << ": " << n.error().Text();
      ASSERT_TRUE(*n) << stage;
      EXPECT_EQ(**n, Expected(f.Terms)) << stage << " " << f.Terms[0];
    }
  };
  check("first");
  EXPECT_EQ(counts.MappedDocs(), 40u);
  Delete("i3");
  Delete("i20");
  for (int i = 40; i < 44; ++i) Add(fmt::format("i{}", i), fmt::format("meeting {}", i));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  check("removed and added");
  // A queued document the map holds goes, and the next one takes its id.
  Add("queued", "meeting queued");
  check("queued");
  const int64_t top = Count("SELECT max(id) FROM history_search_docs");
  Delete("queued");
  Add("again", "meeting again");
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  EXPECT_EQ(Count("SELECT max(id) FROM history_search_docs"), top);
  check("an id given again");
  const int64_t before = Count("SELECT coalesce(max(seq), 0) FROM history_search_gone");
  Delete("i7");
  Delete("i8");
  RawExec(db_path_, "DELETE FROM history_search_gone WHERE seq <= " + std::to_string(before + 1));
  check("log lost entries");
  // Made afresh: it holds the documents there are, none of those gone.
  EXPECT_EQ(counts.MappedDocs(), static_cast<size_t>(Count("SELECT count(*) FROM history_search_docs")));
}

// A first reading ended by its call's deadline is continued, not restarted.
TEST_F(TermCountsTest, ACutShortFirstReadingIsContinued) {
  for (int i = 0; i < 40; ++i) Add("i" + std::to_string(i), i % 4 ? "meeting" : "other");
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  Add("queued", "queued meeting");
  sqlite::OpenOptions ro;
  ro.read_only = true;
  auto conn = sqlite::Conn::Open(db_path_, ro);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(registerGramTokenizer((*conn)->raw()));
  ASSERT_TRUE(registerDocContains((*conn)->raw()));
  ASSERT_TRUE(registerFold((*conn)->raw()));
  TermCounts counts(/*chunk=*/4);
  int chunks = 0;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  counts.set_after_chunk([&, cancel = cancel] {
    if (++chunks == 3) cancel();
  });
  SearchFilter f;
  f.Terms = {"meeting"};
  auto first = counts.Count(**conn, ctx, f, NowMs());
  ASSERT_FALSE(first);
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(counts.KeptDocs(), 12u);  // three chunks kept
  // Meanwhile one counted item goes and one comes.
  Delete("i1");
  Add("new", "new meeting");
  auto second = counts.Count(**conn, runtime::Context::Background(), f, NowMs());
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, Expected({"meeting"}));
  // The second call read only the 18 indexed matches after the first 12:
  // four full chunks and one ending at the last indexed document.
  EXPECT_EQ(chunks, 3 + 5);
}

// A file written before the document-to-item index gets it at its next
// open, and the first reading that goes through it counts what the rows do.
TEST_F(TermCountsTest, AFileWithoutTheDocumentItemIndexGetsItAtOpen) {
  for (int i = 0; i < 90; ++i) Add(fmt::format("i{}", i), i % 3 ? fmt::format("meeting {}", i) : "other");
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  store_.reset();
  RawExec(db_path_, "DROP INDEX history_search_doc_item");
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'history_search_doc_item'"), 1);
  CheckAll("first count after the index was made");
}

// The id of a deleted queued document is given again to the next one.
TEST_F(TermCountsTest, AReusedDocumentIdIsLookedAtAfresh) {
  for (int i = 0; i < 80; ++i) Add(fmt::format("i{}", i), i % 2 ? "meeting" : "other");
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  Add("q1", "queued meeting");
  Check({"meeting"}, "queued");
  Delete("q1");
  Add("q2", "no match here");  // takes q1's document id
  Check({"meeting"}, "reused without the term");
  Delete("q2");
  Add("q3", "meeting again");  // and again, now with the term
  Check({"meeting"}, "reused with the term");
}

// An item's documents replaced (a repair) while its term is kept: the old
// documents go and the new ones, above every other, bring the item back,
// whether or not it is the last item kept.
TEST_F(TermCountsTest, AnItemWhoseDocumentsAreReplacedIsCountedOnce) {
  for (int i = 0; i < 12; ++i) Add(fmt::format("i{}", i), fmt::format("meeting {}", i));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  Check({"meeting"}, "first");
  for (const char* id : {"i11", "i4"}) {
    const int64_t seq = Count(std::string("SELECT seq FROM clip_items WHERE id = '") + id + "'");
    const std::string text = std::string("meeting again ") + id;
    ASSERT_TRUE(store_->search().RepairSearch(seq, {SearchDocument{text, text, "", ""}}, true, int64_t{1} << 20));
    texts_[id] = text;
    Check({"meeting"}, std::string("repaired ") + id);
    Check({"again"}, std::string("repaired ") + id);
  }
}

// Entries dropped from the deletion log start the term afresh.
TEST_F(TermCountsTest, ALogThatLostEntriesRebuilds) {
  for (int i = 0; i < 40; ++i) Add(fmt::format("i{}", i), fmt::format("meeting {}", i));
  Check({"meeting"}, "first");
  const int64_t before = Count("SELECT coalesce(max(seq), 0) FROM history_search_gone");
  for (int i = 0; i < 3; ++i) Delete("i" + std::to_string(i));
  RawExec(db_path_, "DELETE FROM history_search_gone WHERE seq <= " + std::to_string(before + 2));
  Check({"meeting"}, "after the log lost two entries");
  RawExec(db_path_, "DELETE FROM history_search_gone");
  Delete("i10");
  Check({"meeting"}, "after the log was emptied");
}

TEST_F(TermCountsTest, TheDeletionLogKeepsItsTail) {
  Add("a", "x");
  RawExec(db_path_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(kGoneLogKeep) + ") INSERT INTO history_search_gone (seq, doc_id) SELECT i, 0 FROM n");
  Delete("a");
  EXPECT_EQ(Count("SELECT min(seq) FROM history_search_gone"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_gone"), kGoneLogKeep);
}

// Kept sets saved by one count are loaded by the first count after an
// open and brought up to date from what changed meanwhile; a saved set
// that cannot be trusted is read afresh. Every answer equals the rows'.
class SavedTermSetsTest : public TermCountsTest {
 protected:
  void SetUp() override {
    TermCountsTest::SetUp();
    for (int i = 0; i < 60; ++i) {
      std::string text = "note " + std::to_string(i);
      if (i % 3 == 0) text += " meeting";
      if (i % 4 == 0) text += " room";
      Add(fmt::format("i{}", i), text);
    }
    ASSERT_TRUE(store_->search().FlushSearchIndex());
    Add("q1", "queued meeting room");
    auto rw = sqlite::Conn::Open(db_path_, {});
    ASSERT_TRUE(rw) << rw.error().Text();
    rw_ = std::move(*rw);
  }

  // A fresh set of kept counts over its own read connection, as a newly
  // opened store has, saving after every change.
  struct Fresh {
    std::unique_ptr<sqlite::Conn> conn;
    std::unique_ptr<TermCounts> counts;
    int chunks = 0;
  };
  std::unique_ptr<Fresh> Open() {
    auto f = std::make_unique<Fresh>();
    sqlite::OpenOptions ro;
    ro.read_only = true;
    auto conn = sqlite::Conn::Open(db_path_, ro);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return f;
    f->conn = std::move(*conn);
    EXPECT_TRUE(registerGramTokenizer(f->conn->raw()));
    EXPECT_TRUE(registerDocContains(f->conn->raw()));
    EXPECT_TRUE(registerFold(f->conn->raw()));
    f->counts = std::make_unique<TermCounts>(/*chunk=*/4, /*save_after=*/1);
    f->counts->set_saver(
        [this](const std::string& term, const std::string& body) -> Result<bool> {
          if (busy_) return false;
          if (auto s = SaveTermSet(*rw_, term, body); !s) return Fail(s.error());
          return true;
        });
    f->counts->set_after_chunk([p = f.get()] { ++p->chunks; });
    return f;
  }

  int64_t Kept(Fresh& f, const std::vector<std::string>& terms, std::vector<std::string> types = {}) {
    SearchFilter flt;
    flt.Terms = terms;
    flt.Types = std::move(types);
    auto r = f.counts->Count(*f.conn, runtime::Context::Background(), flt, NowMs());
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r ? **r : -1;
  }

  std::unique_ptr<sqlite::Conn> rw_;
  bool busy_ = false;  // the saver finds the writer busy
};

TEST_F(SavedTermSetsTest, FirstCountAfterOpenContinuesFromTheSavedSet) {
  auto first = Open();
  EXPECT_EQ(Kept(*first, {"meeting"}), Expected({"meeting"}));
  EXPECT_EQ(Kept(*first, {"meeting", "room"}), Expected({"meeting", "room"}));
  EXPECT_EQ(first->counts->saves(), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets"), 2);
  const int read_afresh = first->chunks;
  ASSERT_GT(read_afresh, 4);

  // Between the two opens: indexed documents go, new ones come (some moved
  // into the index). (A queued document that goes is looked at afresh, as
  // in AReusedDocumentIdIsLookedAtAfresh.)
  Add("n0", "plain meeting");
  Delete("i3");
  Add("n1", "new meeting");
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  Add("n2", "another meeting room");
  Delete("i30");

  auto second = Open();
  EXPECT_EQ(Kept(*second, {"meeting"}), Expected({"meeting"}));
  EXPECT_EQ(Kept(*second, {"meeting", "room"}), Expected({"meeting", "room"}));
  EXPECT_EQ(Kept(*second, {"meeting"}, {"text"}), Expected({"meeting"}));
  EXPECT_EQ(second->counts->loads(), 2);
  // Only the newly indexed documents were read from the index, per term.
  EXPECT_LE(second->chunks, 2) << "read afresh: " << read_afresh;

  // A kept field of a counted item changes: that term starts afresh.
  RawExec(db_path_, "UPDATE clip_items SET kind = 'image' WHERE id = 'i6'");
  auto third = Open();
  EXPECT_EQ(Kept(*third, {"meeting"}, {"text"}), Expected({"meeting"}) - 1);
  EXPECT_EQ(Kept(*third, {"meeting"}), Expected({"meeting"}));
  EXPECT_GT(third->chunks, 4);
}

TEST_F(SavedTermSetsTest, SavedSetsThatCannotBeTrustedAreReadAfresh) {
  {
    auto f = Open();
    EXPECT_EQ(Kept(*f, {"meeting"}), Expected({"meeting"}));
    EXPECT_EQ(Kept(*f, {"room"}), Expected({"room"}));
    ASSERT_EQ(f->counts->saves(), 2);
  }
  const int64_t gone = Count("SELECT coalesce(max(seq), 0) FROM history_search_gone");
  for (int i = 0; i < 12; i += 3) Delete("i" + std::to_string(i));  // four meetings, one room
  // The log loses the first of those deletions; "room"'s set is damaged.
  RawExec(db_path_, "DELETE FROM history_search_gone WHERE seq <= " + std::to_string(gone + 1));
  struct Case {
    std::string what;
    std::string body_sql;
  };
  for (const Case& c : std::vector<Case>{
           {"truncated", "substr(body, 1, length(body) - 1)"},
           {"longer", "body || x'00'"},
           {"another version", "x'7f' || substr(body, 2)"},
           {"empty", "x''"},
       }) {
    RawExec(db_path_, "UPDATE history_search_term_sets SET body = " + c.body_sql + " WHERE term = 'room'");
    auto f = Open();
    EXPECT_EQ(Kept(*f, {"meeting"}), Expected({"meeting"})) << c.what;
    EXPECT_EQ(Kept(*f, {"room"}), Expected({"room"})) << c.what;
    EXPECT_EQ(f->counts->loads(), 1) << c.what << ": only meeting's set decodes";
    // Both were read afresh (the log lost an entry) and saved again.
  }
}

// A saved set is its own term's only: one stored under another term's key
// (a writer's mix-up), or one in the earlier form that did not name its
// term, is not loaded. That term is read afresh, with the right count, and
// saved again, and the next open loads what was saved.
TEST_F(SavedTermSetsTest, ASetIsLoadedOnlyForItsOwnTerm) {
  ASSERT_NE(Expected({"meeting"}), Expected({"room"}));
  struct Case {
    std::string what;
    std::string body_sql;
  };
  for (const Case& c : std::vector<Case>{
           {"another term's set", "(SELECT body FROM history_search_term_sets WHERE term = 'meeting')"},
           // Version 2: the version, then the marks at once.
           {"the form without its term", "x'02' || substr(body, 3 + length(term))"},
       }) {
    {
      auto f = Open();
      EXPECT_EQ(Kept(*f, {"meeting"}), Expected({"meeting"})) << c.what;
      EXPECT_EQ(Kept(*f, {"room"}), Expected({"room"})) << c.what;
    }
    ASSERT_EQ(Count("SELECT count(*) FROM history_search_term_sets"), 2);
    RawExec(db_path_, "UPDATE history_search_term_sets SET body = " + c.body_sql + " WHERE term = 'room'");
    auto f = Open();
    EXPECT_EQ(Kept(*f, {"room"}), Expected({"room"})) << c.what;
    EXPECT_EQ(Kept(*f, {"meeting", "room"}), Expected({"meeting", "room"})) << c.what;
    EXPECT_EQ(f->counts->loads(), 1) << c.what << ": only meeting's set is loaded";
    auto again = Open();
    EXPECT_EQ(Kept(*again, {"room"}), Expected({"room"})) << c.what;
    EXPECT_EQ(again->counts->loads(), 1) << c.what << ": the set saved again is loaded";
  }
}

// A set the writer was too busy to take is saved by a later count.
TEST_F(SavedTermSetsTest, ASetNotSavedWhileTheWriterIsBusyIsSavedLater) {
  auto f = Open();
  busy_ = true;
  EXPECT_EQ(Kept(*f, {"meeting"}), Expected({"meeting"}));
  EXPECT_EQ(f->counts->saves(), 0);
  busy_ = false;
  EXPECT_EQ(Kept(*f, {"meeting"}), Expected({"meeting"}));
  EXPECT_EQ(f->counts->saves(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets WHERE term = 'meeting'"), 1);
}

TEST_F(SavedTermSetsTest, TheTableKeepsTheSetsSavedLast) {
  auto f = Open();
  for (int i = 0; i < static_cast<int>(kMaxTermEntries) + 3; ++i) {
    Add("t" + std::to_string(i), "word" + std::to_string(i));
    EXPECT_EQ(Kept(*f, {"word" + std::to_string(i)}), 1);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets"), static_cast<int64_t>(kMaxTermEntries));
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets WHERE term IN ('word0', 'word1', 'word2')"), 0);
}

// The store saves the sets of its own counts (one read afresh is saved
// once the count has answered, when it holds enough documents) and loads
// them after it is opened again.
TEST_F(SavedTermSetsTest, TheStoreSavesAndLoadsItsSets) {
  for (int i = 0; i < static_cast<int>(kSaveMinDocs); ++i) {
    Add(fmt::format("m{}", i), fmt::format("bulk meeting {}", i));
  }
  Check({"room"}, "a term with too few documents to save");
  Check({"meeting"}, "store's first count");
  // Both counts above wrote what they save (one set) by now.
  ASSERT_TRUE(WaitUntil([&] { return store_->search().TermSetsWritten() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets WHERE term = 'meeting'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets WHERE term = 'room'"), 0);
  Reopen();
  Delete("m7");
  Add("late", "late meeting");
  Check({"meeting"}, "after reopening");
}

// The store writes a set after the count that read it has answered. A
// close right after that count still writes it, whole: the next open's
// first count continues from it instead of reading the term again, with
// the right answer, and the set decodes.
TEST_F(SavedTermSetsTest, ASetCountedJustBeforeACloseIsSavedWhole) {
  for (int i = 0; i < static_cast<int>(kSaveMinDocs); ++i) {
    Add(fmt::format("m{}", i), fmt::format("bulk meeting {}", i));
  }
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  Check({"bulk"}, "first count");
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets WHERE term = 'bulk'"), 1);
  // A fresh set of kept counts on the file as the store left it.
  auto f = Open();
  EXPECT_EQ(Kept(*f, {"bulk"}), Expected({"bulk"}));
  EXPECT_EQ(f->counts->loads(), 1) << "the set the close wrote decodes";
  EXPECT_LE(f->chunks, 1) << "continued from the saved set, not read afresh";
  // The reopened store's own count of the term loads the set too.
  Delete("m3");
  Check({"bulk"}, "after the reopen");
}

}  // namespace
}  // namespace kivo::store::testing

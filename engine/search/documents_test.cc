/*
 * Builds history items by hand, runs PrepareSearch or RepairSearch on them and checks the
 * documents and the ready state that result. The fixture joins a store with a history directory,
 * so a part can carry its bytes inline or name a blob that WriteBlob put there first. The
 * PrepareSearch tests look only at the item in memory. The repair tests insert items marked
 * unready and then read the outcome back through a search or the state table.
 */
#include "engine/search/documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "engine/search/html_text.h"
#include "internal/fsutil/test_dir.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::engine::search {
namespace {

using store::HistoryItem;
using store::HistoryPart;

// The declared size comes from the data itself, so an inline part made here never disagrees with
// its bytes.
HistoryPart Inline(const std::string& mime, const std::string& data) {
  return HistoryPart{"rep", mime, "", static_cast<int64_t>(data.size()), store::Bytes(data.begin(), data.end()),
                     "", "", ""};
}

// The size is whatever the caller declares and is not compared with the file, which lets a test
// claim more or fewer bytes than the blob holds.
HistoryPart BlobPart(const std::string& mime, const std::string& blob, int64_t size) {
  return HistoryPart{"rep", mime, "", size, std::nullopt, blob, "", ""};
}

class Documents : public store::testing::StoreTest {
 protected:
  std::string hist() { return dir_.path(); }
  // A blob is a directory with its content in a file named "data". The directory must be new:
  // mkdir fails on a name already used, and the assertion then leaves this helper before anything
  // is written.
  void WriteBlob(const std::string& name, const std::string& data) {
    ASSERT_EQ(::mkdir((hist() + "/" + name).c_str(), 0700), 0);
    std::ofstream(hist() + "/" + name + "/data", std::ios::binary) << data;
  }
};

TEST_F(Documents, OneDocumentPerPart) {
  HistoryItem it;
  it.Parts = {HistoryPart{"file", "", "dir/Report.Final.PDF", 10, std::nullopt, "", "", ""},
              HistoryPart{"file", "", "dir.d/README", 10, std::nullopt, "", "", ""},
              Inline("image/jpeg", "jpegbytes"), Inline("text/plain", "Hello Wörld"),
              Inline("application/octet-stream", "zz")};
  // Five parts go in and four documents come out: the octet-stream part yields none and still does
  // not hold back SearchReady.
  PrepareSearch(it, hist(), 1000);
  EXPECT_TRUE(it.SearchReady);
  EXPECT_EQ(it.SearchBudget, 1000);
  ASSERT_EQ(it.SearchDocs.size(), 4u);
  EXPECT_EQ(it.SearchDocs[0].Text, "dir/Report.Final.PDF");
  // Text keeps the case of the name while Folded is its lower-case form; the extension is
  // lower-cased too.
  EXPECT_EQ(it.SearchDocs[0].Folded, "dir/report.final.pdf");
  EXPECT_EQ(it.SearchDocs[0].Extension, "pdf");
  EXPECT_EQ(it.SearchDocs[1].Extension, "");  // the dot is in the folder, not the name
  // The image's extension follows from its MIME type, since the part has no name, and its document
  // has no text.
  EXPECT_EQ(it.SearchDocs[2].Extension, "jpg");
  EXPECT_EQ(it.SearchDocs[2].Text, "");
  EXPECT_EQ(it.SearchDocs[3].Text, "Hello Wörld");
  EXPECT_EQ(it.SearchDocs[3].Folded, "hello wörld");
}

TEST_F(Documents, PlainTextWinsOverHtml) {
  HistoryItem it;
  // The HTML part stands first on purpose, so the result shows that the kind of text decides and
  // not the order of the parts.
  it.Parts = {Inline("text/html", "<p>markup words</p>"), Inline("text/plain", "plain words")};
  PrepareSearch(it, hist(), 0);
  EXPECT_TRUE(it.SearchReady);
  ASSERT_EQ(it.SearchDocs.size(), 1u);
  EXPECT_EQ(it.SearchDocs[0].Text, "plain words");
}

TEST_F(Documents, HtmlOnlyItem) {
  HistoryItem it;
  it.Parts = {Inline("text/html", "<head><title>T</title></head><p>Visible</p><script>hidden</script>")};
  PrepareSearch(it, hist(), 0);
  // What is expected depends on the build: without a parser the item's only text cannot be
  // extracted, so it stays unready and has no document.
  if (!HtmlParserAvailable()) {
    EXPECT_FALSE(it.SearchReady);
    EXPECT_TRUE(it.SearchDocs.empty());
    return;
  }
  EXPECT_TRUE(it.SearchReady);
  ASSERT_EQ(it.SearchDocs.size(), 1u);
  EXPECT_EQ(it.SearchDocs[0].Text, "Visible");
}

TEST_F(Documents, BlobText) {
  WriteBlob("b1", "from the blob");
  WriteBlob("b2", "short");
  WriteBlob("b3", "\xff\xfe");
  struct Case {
    const char* name;
    HistoryPart part;
    bool ready;
  };
  // "from the blob" is 13 bytes long, so 13 is the one declared size that matches; 14 and 12 miss
  // it by one on either side. The two limit cases declare one byte over the largest size allowed.
  const std::vector<Case> cases = {
      {"exact size", BlobPart("text/plain", "b1", 13), true},
      {"one byte short", BlobPart("text/plain", "b1", 14), false},
      {"one byte long", BlobPart("text/plain", "b1", 12), false},
      {"missing blob", BlobPart("text/plain", "nope", 5), false},
      {"escaping blob name", BlobPart("text/plain", "../b2", 5), false},
      {"not UTF-8", BlobPart("text/plain", "b3", 2), false},
      {"over 64 MiB", BlobPart("text/plain", "b1", kMaxPlainTextBytes + 1), false},
      {"html over 4 MiB", BlobPart("text/html", "b1", kMaxHtmlBytes + 1), false},
  };
  for (const auto& c : cases) {
    HistoryItem it;
    // The file part after the text part yields a document in every case. The count is therefore 2
    // when the text is readable and 1 when it is not, which shows that a failed part does not end
    // the loop over the others.
    it.Parts = {c.part, HistoryPart{"file", "", "a.txt", 1, std::nullopt, "", "", ""}};
    PrepareSearch(it, hist(), 0);
    EXPECT_EQ(it.SearchReady, c.ready) << c.name;
    // The other parts still yield their documents.
    ASSERT_EQ(it.SearchDocs.size(), c.ready ? 2u : 1u) << c.name;
    if (c.ready) {
      EXPECT_EQ(it.SearchDocs[0].Text, "from the blob");
    }
  }
}

TEST_F(Documents, RepairIndexesUnreadyItems) {
  WriteBlob("late", "arrived later");
  // TextItem fills in documents of its own, so they are cleared and the ready flag is dropped
  // before the insert; otherwise the repair would have nothing to do.
  HistoryItem it = TextItem("a", 1000, "ignored");
  it.Parts = {BlobPart("text/plain", "late", 13)};
  it.SearchDocs.clear();
  it.SearchReady = false;
  Insert(it);
  Insert(TextItem("b", 2000, "other"));

  ASSERT_TRUE(RepairSearch(*store_, hist(), 0));
  // An empty list means that no item is waiting for repair any more.
  auto left = store_->search().SearchUnready(0);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  store::SearchRead r;
  // The word occurs only in the blob, so a hit proves that the repair read the file and not the
  // "ignored" text.
  r.Filter.Terms = {"later"};
  r.Limit = 10;
  auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->Hits.size(), 1u);
  EXPECT_EQ(res->Hits[0].Item.ID, "a");
}

// An item the budget refused is not read again by the next repair while the
// budget still has no room for it. The blob is removed after the first
// repair: had the second read it, the item would have been recorded as
// unreadable instead of refused.
TEST_F(Documents, RepairPassesOverItemsTheBudgetRefused) {
  WriteBlob("big", "some words here");
  HistoryItem a = TextItem("a", 1000, "ignored");
  a.Parts = {BlobPart("text/plain", "big", 15)};
  a.SearchDocs.clear();
  a.SearchReady = false;
  Insert(a);
  Insert(TextItem("b", 2000, "other"));
  // "other" costs 2 * 10 + 384; "some words here" 2 * 30 + 384: one short.
  const int64_t budget = 404 + 444 - 1;
  // The budget is 847. The ready item already holds 404 of it, which leaves 443 for a document
  // that costs 444, so the item is refused and its cost is recorded.
  ASSERT_TRUE(RepairSearch(*store_, hist(), budget));
  EXPECT_EQ(Count("SELECT refused FROM history_search_state WHERE item_seq = 1"), 444);
  // Only the data file goes; its directory stays. From here on, any attempt to read the blob must
  // fail.
  ASSERT_EQ(std::remove((hist() + "/big/data").c_str()), 0);
  ASSERT_TRUE(RepairSearch(*store_, hist(), budget));
  EXPECT_EQ(Count("SELECT refused FROM history_search_state WHERE item_seq = 1"), 444);
  // With room, it is read again (and now found unreadable).
  ASSERT_TRUE(RepairSearch(*store_, hist(), budget + 1));
  EXPECT_EQ(Count("SELECT refused FROM history_search_state WHERE item_seq = 1"), 0);
  EXPECT_EQ(Count("SELECT ready FROM history_search_state WHERE item_seq = 1"), 0);
}

}  // namespace
}  // namespace kivo::engine::search

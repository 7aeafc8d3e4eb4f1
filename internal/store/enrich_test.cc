/*
 * Runs enrichment saves, reads and deletions on a real store and checks the returned results as
 * well as the rows left in the tables. Most saves start from one fixture builder, a successful
 * result of a single plug-in for item "a", and change just the fields under test. Revisions carry
 * the argument in several places: the insert makes revision 1, a save that changes something adds
 * one, and a save that changes nothing or fails adds none. Steps within a test therefore build on
 * each other and cannot be reordered.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

class EnrichTest : public StoreTest {
 protected:
  // As built, the save has no tags or search documents, so with no annotations given it clears
  // what the plug-in stored before. The time of 100 matters to the expiry test.
  SaveEnrichmentInput Ok(std::vector<Annotation> anns = {}) {
    SaveEnrichmentInput in;
    in.ItemID = "a";
    in.PluginID = "p.links";
    in.PluginVersion = "1.0";
    in.Status = "ok";
    in.Annotations = std::move(anns);
    in.NowMs = 100;
    return in;
  }
  // The payload is two bytes long, which the byte total in the first test relies on.
  static Annotation Ann(std::string type, std::vector<AnnotationAsset> assets = {}) {
    Annotation a;
    a.Type = std::move(type);
    a.PayloadJSON = Bytes{'{', '}'};
    a.Assets = std::move(assets);
    return a;
  }
};

TEST_F(EnrichTest, OkSaveThenSkippedKeepsResults) {
  Insert(TextItem("a", 1, "x"));
  // The assets are given as "z" then "a" so that the checks below can tell sorting by key from
  // insertion order.
  SaveEnrichmentInput in = Ok({Ann("preview", {{"z", "image/png", "blobz", 10}, {"a", "image/png", "bloba", 5}})});
  in.AddTags = {"web"};
  in.SearchDocs = {SearchDocument{"Title", "title", "", ""}};
  auto r = store_->enrichment().SaveEnrichment(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->ItemRevision, 2u);
  EXPECT_EQ(r->HistoryRevision, 2u);
  auto list = store_->enrichment().ListAnnotations("a", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  ASSERT_EQ((*list)[0].Assets.size(), 2u);
  EXPECT_EQ((*list)[0].Assets[0].Key, "a");
  // One byte of text "x", two of payload and 10 + 5 for the assets; the search document adds
  // nothing.
  EXPECT_EQ(store_->history().HistoryTotals()->Bytes, 1 + 2 + 15);
  auto asset = store_->enrichment().GetAnnotationAsset("a", "p.links", "preview", "z", 0);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->Blob, "blobz");
  // An unknown asset key on an existing annotation gives the same error as a missing item.
  EXPECT_TRUE(store_->enrichment().GetAnnotationAsset("a", "p.links", "preview", "q", 0).error().Is(kNoSuchHistoryItem));

  SaveEnrichmentInput skipped = Ok();
  skipped.Status = "skipped";
  auto s = store_->enrichment().SaveEnrichment(skipped);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Changed);
  // Zero because a save without changes does not fill in the history revision; the stored one is
  // still 2.
  EXPECT_EQ(s->HistoryRevision, 0u);
  EXPECT_EQ(store_->enrichment().ListAnnotations("a", 0)->size(), 1u);
  auto st = store_->enrichment().EnrichmentStatus("a", "p.links");
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->Status, "skipped");
  EXPECT_FALSE(store_->enrichment().EnrichmentStatus("a", "other")->has_value());

  // An empty ok save removes the plug-in's annotations and search documents.
  auto empty = store_->enrichment().SaveEnrichment(Ok());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Changed);
  // Ordered by asset key, though "blobz" was inserted first.
  EXPECT_EQ(empty->OldBlobs, (std::vector<std::string>{"bloba", "blobz"}));
  EXPECT_EQ(empty->HistoryRevision, 3u);
  EXPECT_TRUE(store_->enrichment().ListAnnotations("a", 0)->empty());
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE source = 'enricher:p.links'"), 0);
  EXPECT_EQ(Count("SELECT reserved FROM history_enrichment_search_totals"), 0);
  // And again: nothing left to change.
  auto noop = store_->enrichment().SaveEnrichment(Ok());
  ASSERT_TRUE(noop);
  EXPECT_FALSE(noop->Changed);
  // Insert, first save and emptying save made 1, 2 and 3; the skipped save and this one left it
  // alone.
  EXPECT_EQ(noop->ItemRevision, 3u);
  EXPECT_EQ(*store_->history().HistoryRevision(), 3u);
}

// The item starts exactly at the default cap of 1000. "t5" is already there and "new" does not
// fit, so the first save changes nothing; a cap of 1001 leaves room for "new".
TEST_F(EnrichTest, TagCapAndExistingTags) {
  HistoryItem it = TextItem("a", 1, "x");
  for (int i = 0; i < 1000; ++i) it.Tags.push_back(fmt::format("t{}", i));
  Insert(it);
  SaveEnrichmentInput in = Ok();
  in.AddTags = {"t5", "new"};
  auto r = store_->enrichment().SaveEnrichment(in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(Count("SELECT count(*) FROM clip_tags"), 1000);
  in.MaxTags = 1001;
  r = store_->enrichment().SaveEnrichment(in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(Count("SELECT count(*) FROM clip_tags"), 1001);
}

TEST_F(EnrichTest, FailuresChangeNothing) {
  HistoryItem it = TextItem("a", 1, "x");
  it.ExpiresMs = 100;
  Insert(it);
  // The save's time equals the expiry of 100, which already counts as expired.
  auto expired = store_->enrichment().SaveEnrichment(Ok());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(kNoSuchHistoryItem));
  EXPECT_TRUE(store_->enrichment().ListAnnotations("a", 100).error().Is(kNoSuchHistoryItem));
  SaveEnrichmentInput dup = Ok({Ann("t"), Ann("t")});
  // Before the expiry, so the failure below comes from the two annotations of the same type.
  dup.NowMs = 50;
  EXPECT_FALSE(store_->enrichment().SaveEnrichment(dup));
  // The status row is written before the annotations, so its absence shows that the whole
  // transaction was undone.
  EXPECT_FALSE(store_->enrichment().EnrichmentStatus("a", "p.links")->has_value());
  EXPECT_EQ(*store_->history().HistoryRevision(), 1u);
}

TEST_F(EnrichTest, EnricherBudgetAndDeletePlugin) {
  Insert(TextItem("a", 1, "x"));
  SaveEnrichmentInput in = Ok({Ann("t", {{"k", "m", "b1", 1}})});
  in.SearchDocs = {SearchDocument{"abc", "abc", "", ""}};
  ASSERT_TRUE(store_->enrichment().SaveEnrichment(in));
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE doc_kind = 'derived'"), 1);
  // Over budget: the old documents go and nothing new is stored.
  SaveEnrichmentInput big = Ok();
  big.SearchDocs = {SearchDocument{"abcd", "abcd", "", ""}};
  big.SearchBudget = 10;
  auto r = store_->enrichment().SaveEnrichment(big);
  // Search documents that do not fit the budget do not make the save fail.
  ASSERT_TRUE(r);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE source = 'enricher:p.links'"), 0);
  // Stores the annotation and document again, since the save above removed both and the deletion
  // needs something to remove.
  ASSERT_TRUE(store_->enrichment().SaveEnrichment(in));
  auto blobs = store_->enrichment().DeletePluginEnrichments("p.links");
  ASSERT_TRUE(blobs);
  EXPECT_EQ(*blobs, std::vector<std::string>{"b1"});
  // The one left is the item's own document, which does not belong to the plug-in.
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM history_enrichments"), 0);
  EXPECT_EQ(Count("SELECT reserved FROM history_enrichment_search_totals"), 0);
}

}  // namespace
}  // namespace kivo::store::testing

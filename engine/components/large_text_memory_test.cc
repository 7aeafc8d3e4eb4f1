// What the engine's components allocate for one large text on its way to
// the history: the road's view of a content object shares the store's
// bytes, the processed clip keeps only what a cue reads of the text, and
// the search document refers to a text held in memory (or reads a streamed
// one once): its folded copy is all it adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/components/content_bridge.h"
#include "engine/components/road_ports.h"
#include "engine/components/search_ports.h"
#include "engine/content/content.h"
#include "engine/registry/cue.h"
#include "engine/registry/pipeline.h"
#include "internal/base/heap_count_testutil_test.h"
#include "internal/runtime/clock.h"
#include "internal/store/fold.h"

namespace kivo::engine::components {
namespace {

using base::testing::heap_count;

constexpr size_t kText = size_t{8} << 20;

// Words of mixed case, so folding changes the text.
const std::string& LargeText() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kText);
    const char* words[] = {"Alpha ", "beta ", "Gamma ", "delta ", "Epsilon "};
    for (size_t i = 0; t.size() < kText; ++i) t += words[(i * 7 + i / 3) % 5];
    t.resize(kText);
    return t;
  }();
  return text;
}

class StringReader final : public PartByteReader {
 public:
  explicit StringReader(const std::string& s) : s_(s) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), s_.size() - at_);
    std::memcpy(out.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

TEST(LargeTextMemory, RoadViewSharesTheContentBytes) {
  auto real = std::make_shared<content::ContentObj>();
  real->id = "c1";
  real->total = static_cast<int64_t>(kText);
  content::PartRec p;
  p.desc = content::PartDescriptor{"p1", "representation", "text/plain", "", static_cast<int64_t>(kText), false};
  p.data = std::make_shared<const std::string>(LargeText());
  real->parts.push_back(std::move(p));
  auto bridge = std::make_shared<ContentBridge>();

  heap_count.Start();
  road::ContentPtr view = bridge->Wrap(real);
  heap_count.Stop();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->parts.size(), 1u);
  ASSERT_NE(view->parts[0].data, nullptr);
  EXPECT_EQ(*view->parts[0].data, LargeText());
  // A few small records, not a second copy of the text.
  EXPECT_LT(heap_count.peak, size_t{64} << 10);
}

// A content object holding the large text as its one part.
std::shared_ptr<const road::ContentObj> LargeTextContent() {
  road::ContentObj obj;
  obj.id = "c1";
  obj.total = static_cast<int64_t>(kText);
  road::PartRec part;
  part.desc = PartDescriptor{"representation", "text/plain", "", static_cast<int64_t>(kText)};
  part.data = std::make_shared<const std::string>(LargeText());
  obj.parts.push_back(std::move(part));
  return std::make_shared<const road::ContentObj>(std::move(obj));
}

TEST(LargeTextMemory, ProcessedClipKeepsOnlyTheCueWindow) {
  auto c = LargeTextContent();
  auto bridge = std::make_shared<ContentBridge>();
  runtime::FakeClock clock;
  RoadPipeline pipeline(bridge, std::make_shared<RoadContent>(bridge, [] { return nullptr; }),
                        [] { return nullptr; }, clock);

  auto p = pipeline.ProcessContent(runtime::Context::Background(), "clipboard.captured", c,
                                   road::ClipSource{"local_system", "", ""});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_NE(p->detail, nullptr);
  const auto& kept = *static_cast<const registry::ProcessedContent*>(p->detail.get());
  // The cue's view of the text and its size, not a copy of the whole text
  // held until the commit is done.
  EXPECT_TRUE(kept.item.text == registry::CueTextWindow(LargeText()));
  EXPECT_LE(kept.item.text.str().capacity(), registry::kCueTextWindow + 64);
  EXPECT_EQ(kept.size_bytes, static_cast<int64_t>(kText));
}

// The pipeline's view of the clip and its item share the content's bytes:
// processing a large text allocates the cue's window of it, not copies
// (one for the view and one for the item before, and one more per copy of
// the item a processor was given).
TEST(LargeTextMemory, ThePipelineHoldsNoCopyOfTheText) {
  auto c = LargeTextContent();
  auto bridge = std::make_shared<ContentBridge>();
  runtime::FakeClock clock;
  RoadPipeline pipeline(bridge, std::make_shared<RoadContent>(bridge, [] { return nullptr; }),
                        [] { return nullptr; }, clock);

  heap_count.Start();
  auto p = pipeline.ProcessContent(runtime::Context::Background(), "clipboard.captured", c,
                                   road::ClipSource{"local_system", "", ""});
  heap_count.Stop();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_LT(heap_count.peak, registry::kCueTextWindow + (size_t{256} << 10));
}

// The streamed document's body, read whole (for the test only).
std::string Streamed(const store::SearchDocument& d) {
  std::string out;
  auto r = d.ReadBody([&](std::string_view piece) {
    out.append(piece);
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

TEST(LargeTextMemory, SearchDocumentHoldsTheTextOnce) {
  const std::string& text = LargeText();
  // A text in memory is referred to, a streamed one is streamed on to the
  // store (checked a piece at a time, plus a read buffer): never a staging
  // copy of the part's bytes, nor a folded copy (the store folds a large
  // text as it reads it).
  struct Case {
    const char* name;
    bool in_memory;
    size_t most;
  };
  for (const Case& c :
       {Case{"bytes in memory", true, size_t{1} << 20}, Case{"streamed part", false, size_t{256} << 10}}) {
    SCOPED_TRACE(c.name);
    CommitPart part;
    part.kind = "representation";
    part.mime = "text/plain;charset=utf-8";
    part.size = static_cast<int64_t>(text.size());
    if (c.in_memory) {
      part.bytes = std::make_shared<const std::string>(text);
    } else {
      part.open = [&text](const runtime::Context&) -> Result<std::unique_ptr<PartByteReader>> {
        return std::unique_ptr<PartByteReader>(std::make_unique<StringReader>(text));
      };
    }
    std::vector<CommitPart> parts;
    parts.push_back(std::move(part));
    SearchDocs docs;

    heap_count.Start();
    history::PreparedSearch prepared = docs.PrepareSearch(parts, int64_t{1} << 30);
    heap_count.Stop();
    EXPECT_TRUE(prepared.ready);
    ASSERT_EQ(prepared.docs.size(), 1u);
    EXPECT_TRUE(prepared.docs[0].Folded.empty());
    EXPECT_EQ(prepared.docs[0].BodySize(), static_cast<int64_t>(text.size()));
    if (c.in_memory) {
      EXPECT_EQ(prepared.docs[0].SharedText, parts[0].bytes);
      EXPECT_TRUE(prepared.docs[0].Body() == text);
    } else {
      EXPECT_TRUE(prepared.docs[0].Body().empty());
      ASSERT_TRUE(prepared.docs[0].ReadBody);
      // Read again each time it is asked for, the same bytes.
      EXPECT_TRUE(Streamed(prepared.docs[0]) == text);
      EXPECT_TRUE(Streamed(prepared.docs[0]) == text);
    }
    EXPECT_LE(heap_count.peak, c.most);
  }
}

// A streamed text is checked as it is read: one that is not UTF-8 (at a
// piece's edge or inside one), or shorter or longer than its part says,
// leaves the item unready, as a text read whole does; a valid one whose
// characters straddle the pieces is ready. A smaller text is read whole.
TEST(LargeTextMemory, AStreamedTextIsCheckedAPieceAtATime) {
  const size_t piece = 64 << 10;
  std::string valid(size_t{2} << 20, 'a');
  // Four-byte characters across the first pieces' edges.
  for (size_t at : {piece - 1, 2 * piece - 2, 3 * piece - 3}) valid.replace(at, 4, "\xF0\x9F\x98\x80");
  std::string cut_at_edge = valid;
  cut_at_edge.replace(piece, 3, "aaa");  // the character at the first edge keeps only its first byte
  std::string bad_inside = valid;
  bad_inside[5 * piece + 17] = '\xC0';
  std::string bad_at_end = valid;
  bad_at_end.back() = '\xE2';
  struct Case {
    const char* name;
    std::string text;
    int64_t declared;
    bool ready;
    bool streamed;
  };
  const int64_t n = static_cast<int64_t>(valid.size());
  for (const Case& c :
       {Case{"valid", valid, n, true, true}, Case{"cut at an edge", cut_at_edge, n, false, true},
        Case{"bad inside a piece", bad_inside, n, false, true}, Case{"cut at its end", bad_at_end, n, false, true},
        Case{"shorter than declared", valid.substr(0, valid.size() - 1), n, false, true},
        Case{"longer than declared", valid + "a", n, false, true}, Case{"small", "Ünïcode text", 14, true, false}}) {
    SCOPED_TRACE(c.name);
    CommitPart part;
    part.kind = "representation";
    part.mime = "text/plain";
    part.size = c.declared;
    part.open = [&c](const runtime::Context&) -> Result<std::unique_ptr<PartByteReader>> {
      return std::unique_ptr<PartByteReader>(std::make_unique<StringReader>(c.text));
    };
    std::vector<CommitPart> parts;
    parts.push_back(std::move(part));
    SearchDocs docs;
    history::PreparedSearch prepared = docs.PrepareSearch(parts, int64_t{1} << 30);
    EXPECT_EQ(prepared.ready, c.ready);
    ASSERT_EQ(prepared.docs.size(), c.ready ? 1u : 0u);
    if (!c.ready) continue;
    EXPECT_EQ(static_cast<bool>(prepared.docs[0].ReadBody), c.streamed);
    EXPECT_TRUE((c.streamed ? Streamed(prepared.docs[0]) : std::string(prepared.docs[0].Body())) == c.text);
  }
}

}  // namespace
}  // namespace kivo::engine::components

/*
 * Checks which history items are asked for previews, how payloads are parsed and confirmed against
 * the entry's own content, which palette a card takes, and how link cards get their texts and
 * pictures. The pure functions run directly over tables of named cases. The reads go through an
 * api::Client whose transport is replaced by a fake service, so a test first sets annotations,
 * assets or refusals, then refreshes or loads, then looks at the entry and at the requests
 * counted. Items share the id "h1" and revision 7, so a previewRevision of 7 marks a finished
 * refresh and 0 one that did not finish.
 */
#include "app/desktop/internal/desktopui/mirror/live_previews.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;
using testing::FakeService;

// The id must stay the one the link card helpers use for their assets and request paths, and the
// tests compare previewRevision with this revision. The default of 10 bytes is far below the image
// limit, so size decides only where a case passes its own.
api::HistoryItem item(std::string kind, int64_t bytes = 10, std::vector<std::string> tags = {}) {
  api::HistoryItem it;
  it.id = "h1";
  it.revision = 7;
  it.kind = std::move(kind);
  it.total_bytes = bytes;
  it.tags = std::move(tags);
  return it;
}

// Leaves the entry's kind empty: the kind that decides about previews is the item's, given
// separately.
entry textEntry(std::string text) {
  entry e;
  e.text = std::move(text);
  return e;
}

// Both limits are tried at the last size allowed and one byte past it. An image is measured by
// total_bytes (8 << 20 is 8,388,608), a text by the entry's own text: "{" and 32,767 spaces make
// 32,768 bytes and pass, one more space fails, though total_bytes is 10 both times. The link tag
// is enough by itself, so the 40,000-byte text passes.
TEST(RichPreviews, WhichItemsCanHaveThem) {
  entry withPicture;
  // An empty picture will do, since only its presence is asked about.
  withPicture.picture = std::make_shared<historyImage>();
  entry withCode = textEntry("code 123456");
  // Byte offsets, the end exclusive: "code " takes 0 to 4, the six digits 5 to 10.
  withCode.verificationCandidate = std::pair<size_t, size_t>{5, 11};
  // The same JSON as plain text would qualify; the rich form alone rules it out.
  entry rich = textEntry("{\"a\":1}");
  rich.rich = "<b>{\"a\":1}</b>";
  struct Case {
    const char* name;
    entry e;
    api::HistoryItem it;
    bool want;
  } cases[] = {
      {"an image of 8 MiB with its picture", withPicture, item("image", 8 << 20), true},
      {"an image a byte larger", withPicture, item("image", (8 << 20) + 1), false},
      {"an image without a picture", entry{}, item("image", 10), false},
      {"JSON text of 32,768 bytes", textEntry("{" + std::string(32767, ' ')), item("text"), true},
      {"JSON text a byte longer", textEntry("{" + std::string(32768, ' ')), item("text"), false},
      {"a long text with the link tag", textEntry(std::string(40000, 'x')), item("text", 10, {"builtin:link"}), true},
      {"a text with a code candidate", withCode, item("text"), true},
      {"an upper-case RGB( after spaces", textEntry("  RGB(1, 2, 3)"), item("text"), true},
      {"rgb alone", textEntry("rgb"), item("text"), false},
      {"a hash colour", textEntry("#abc"), item("text"), true},
      {"an array", textEntry(" [1]"), item("text"), true},
      {"plain words", textEntry("hello"), item("text"), false},
      {"blank", textEntry("   "), item("text"), false},
      {"rich text that looks like JSON", rich, item("text"), false},
      {"files", entry{}, item("files"), true},
      {"another kind", textEntry("{}"), item("url"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(canLoadPreviews(c.e, c.it), c.want) << c.name;
}

// Each payload of the table goes to both parsers with one expected outcome, because the demand for
// a non-blank format is common to them.
TEST(RichPreviews, ArchiveAndTablePayloads) {
  struct Case {
    const char* name;
    std::string payload;
    bool want;
  } cases[] = {
      {"empty", "", false},
      {"null", "null", false},
      {"an empty object", "{}", false},
      {"a blank format", R"({"format":"   "})", false},
      {"a count as a string", R"({"format":"zip","file_count":"3"})", false},
      {"not JSON", "{", false},
      {"an array", "[]", false},
      {"only a format", R"({"format":"zip"})", true},
      {"the key in another case", R"({"FORMAT":"zip"})", true},
      {"unknown keys", R"({"format":"zip","shiny":true})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseArchivePreview(c.payload).has_value(), c.want) << "archive: " << c.name;
    EXPECT_EQ(ParseTablePreview(c.payload).has_value(), c.want) << "table: " << c.name;
  }
  // Mixes letter cases at the top level and inside an entry, so the lenient key match has to reach
  // nested records too. The format is trimmed only to see whether it is blank; the stored text
  // keeps its spaces.
  auto a = ParseArchivePreview(
      R"({"Format":" zip ","total_files":2,"entries":[{"name":"a","is_dir":true,"child_count":3},{"NAME":"b","size":9}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->format, " zip ") << "kept as written";
  ASSERT_EQ(a->entries.size(), 2u);
  EXPECT_TRUE(a->entries[0].is_dir);
  EXPECT_EQ(a->entries[1].name, "b");
  // One entry with a size of the wrong type refuses the whole payload; the entry is not just
  // dropped.
  EXPECT_FALSE(ParseArchivePreview(R"({"format":"zip","entries":[{"size":"9"}]})"));
  auto t = ParseTablePreview(R"({"format":"csv","headers":["a","b"],"rows":[["1","2"]],"total_rows":1})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rows, (std::vector<std::vector<std::string>>{{"1", "2"}}));
  // A table cell must be a text: the number 1 refuses the table and is not converted.
  EXPECT_FALSE(ParseTablePreview(R"({"format":"csv","rows":[[1]]})"));
}

// Every list of the payloads goes through one reader: a null item is an
// empty record, anything but a list (or an item of the wrong shape) fails.
TEST(RichPreviews, ListsInThePayloads) {
  // A null keeps its place as an empty value, so later items do not shift: the headers become "a"
  // and "", the rows an empty one and then "x" with "". A null in place of a whole list gives an
  // empty list.
  auto t = ParseTablePreview(R"({"format":"csv","headers":["a",null],"sheets":null,"rows":[null,["x",null]]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->headers, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(t->sheets.empty());
  EXPECT_EQ(t->rows, (std::vector<std::vector<std::string>>{{}, {"x", ""}}));
  auto a = ParseArchivePreview(R"({"format":"zip","entries":[null,{"name":"b"}]})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->entries.size(), 2u);
  EXPECT_EQ(a->entries[0].name, "");
  EXPECT_EQ(a->entries[1].name, "b");
  // Each payload has a good format, so a refusal can come only from its list: an object for the
  // rows, a text for one row, a text for the headers, a number for a sheet.
  for (const char* refused : {R"({"format":"csv","rows":{}})", R"({"format":"csv","rows":["a"]})",
                              R"({"format":"csv","headers":"a"})", R"({"format":"csv","sheets":[1]})"}) {
    EXPECT_FALSE(ParseTablePreview(refused)) << refused;
  }
  for (const char* refused : {R"({"format":"zip","entries":{}})", R"({"format":"zip","entries":["a"]})",
                              R"({"format":"zip","entries":[{"is_dir":"yes"}]})"}) {
    EXPECT_FALSE(ParseArchivePreview(refused)) << refused;
  }
}

// Pane and drawer differ in their surfaces but share the border, and the interactive flag is
// passed through unchanged.
TEST(RichPreviews, PaletteOfThePaneAndTheDrawer) {
  for (bool dark : {false, true}) {
    desktopkit::Kit kit{dark, nullptr};
    const previewPalette pane = detailPreviewPalette(kit, false, true);
    EXPECT_EQ(pane.cardBg, kit.SubtleCardSurface());
    EXPECT_EQ(pane.sectionBg, kit.workspaceCanvas());
    EXPECT_EQ(pane.insetBg, kit.workspaceCanvas());
    EXPECT_EQ(pane.border, kit.Color("separator-border"));
    EXPECT_TRUE(pane.interactive);
    const previewPalette drawer = detailPreviewPalette(kit, true, false);
    EXPECT_EQ(drawer.cardBg, kit.DrawerInnerSurface());
    EXPECT_EQ(drawer.sectionBg, kit.CardSurface());
    EXPECT_EQ(drawer.insetBg, kit.CardSurface());
    EXPECT_EQ(drawer.border, pane.border);
    EXPECT_FALSE(drawer.interactive);
  }
  // The loop above takes its expected colours from the same kit, so it would also pass if both
  // schemes gave equal colours; this comparison rules that out for the border.
  EXPECT_NE(detailPreviewPalette({false, nullptr}, false, true).border,
            detailPreviewPalette({true, nullptr}, false, true).border)
      << "the scheme decides the colours";
}

// The annotations of one item on the stand-in, read through a real client.
struct Annotated : ::testing::Test {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  // Nothing needs to listen at this path: SetUp replaces the transport before a test sends its
  // first request.
  api::Client client{"/nonexistent.sock"};
  // The transport offered is ignored and the fake returned in its place. The lambda holds its own
  // shared pointer, so the fake lives as long as the client may call it.
  void SetUp() override {
    client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
  }
  // Gives the service the item's annotations, then runs the full refresh, including the
  // eligibility check and the request. The entry is taken by value, so a test can pass the same
  // one again, or one that still holds old previews, and compare the results.
  entry refresh(entry e, const api::HistoryItem& it, json annotations) {
    service->Annotate(it.id, std::move(annotations));
    refreshPreviews(runtime::Context::Background(), client, 256, it, e);
    return e;
  }
  // The assets default to an empty list, which matters: apart from link cards, an annotation that
  // carries assets is skipped. There is no update time here; link cards add their own.
  static json note(std::string type, json payload, json assets = json::array()) {
    return json{{"plugin_id", "builtin.preview"}, {"type", std::move(type)}, {"payload", std::move(payload)},
                {"assets", std::move(assets)}};
  }
};

// Wrong annotations are mostly near misses, off by one in a channel, a count or an offset, so a
// loose comparison would let them through.
TEST_F(Annotated, OnlyAnnotationsThatAgreeWithTheContentAreShown) {
  // A colour: the payload must be the colour the text spells.
  EXPECT_EQ(refresh(textEntry("#abc"), item("text"), json::array({note("color_preview.v1", {170, 187, 205})})).colorPreview,
            std::nullopt);
  // Each digit of "#abc" is doubled, to aa, bb and cc, which is 170, 187, 204. The first
  // annotation is off by one in blue and refused; the walk goes on to the second.
  auto c = refresh(textEntry("#abc"), item("text"), json::array({note("color_preview.v1", {170, 187, 205}),
                                                                  note("color_preview.v1", {170, 187, 204})}));
  ASSERT_TRUE(c.colorPreview);
  EXPECT_EQ(*c.colorPreview, (builtinpreview::RGBColor{170, 187, 204})) << "a refused one does not block a later one";
  EXPECT_EQ(c.previewRevision, 7u);

  // JSON: kind and count recomputed from the text.
  const std::string obj = R"({"a":1,"b":2,"c":3,"d":4})";
  // The object has four keys, so a count of 3 contradicts the text and is refused, although the
  // kind is right.
  EXPECT_FALSE(refresh(textEntry(obj), item("text"),
                       json::array({note("json_preview.v1", {{"kind", "object"}, {"count", 3}})}))
                   .jsonPreview);
  auto j = refresh(textEntry(obj), item("text"), json::array({note("json_preview.v1", {{"Kind", "object"}, {"COUNT", 4}})}));
  ASSERT_TRUE(j.jsonPreview);
  EXPECT_EQ(j.jsonPreview->count, 4);

  // A one-time code: the range must be the candidate's, to the byte.
  entry code = textEntry("your code 123456 ok");
  // "your code " is 10 bytes long, so the digits span 10 to 16. The first range tried ends at 17,
  // takes in the space after them and is refused.
  code.verificationCandidate = std::pair<size_t, size_t>{10, 16};
  EXPECT_EQ(refresh(code, item("text"), json::array({note("otp_preview.v1", {{"start", 10}, {"end", 17}})})).verificationCode,
            "");
  EXPECT_EQ(refresh(code, item("text"), json::array({note("otp_preview.v1", {{"start", 10}, {"end", 16}})})).verificationCode,
            "123456");
  // The range fits the text exactly, but the entry has no candidate to compare it with.
  EXPECT_EQ(refresh(textEntry("#abc"), item("text"), json::array({note("otp_preview.v1", {{"start", 0}, {"end", 4}})}))
                .verificationCode,
            "")
      << "no candidate, no code";

  // QR texts: the first valid one; an annotation with assets is skipped.
  entry picture;
  // Without a picture the image would not qualify, and its annotations would not be asked for.
  picture.picture = std::make_shared<historyImage>();
  // The first annotation falls to its asset and the second to its control byte; the third is
  // taken, and the fourth cannot replace a field already filled.
  auto q = refresh(picture, item("image"),
                   json::array({note("qr_preview.v1", "with assets", json::array({{{"key", "k"}}})),
                                note("qr_preview.v1", std::string("bad\x01", 4)), note("qr_preview.v1", "https://x.test"),
                                note("qr_preview.v1", "later")}));
  EXPECT_EQ(q.qrPreview, "https://x.test");

  // Files: video, archive and table, each checked.
  auto f = refresh(entry{}, item("files"),
                   json::array({note("video_preview.v1", {{"container", "mp4"}, {"width", "wide"}}),
                                note("archive_preview.v1", {{"format", ""}}),
                                note("archive_preview.v1", {{"format", "zip"}, {"total_files", 2}}),
                                note("table_preview.v1", {{"format", "csv"}}), note("color_preview.v1", {1, 2, 3})}));
  // A width given as a text spoils the video payload, while the archive with the blank format only
  // passes the turn to the next one.
  EXPECT_FALSE(f.videoPreview);
  ASSERT_TRUE(f.archivePreview);
  EXPECT_EQ(f.archivePreview->total_files, 2);
  EXPECT_TRUE(f.tablePreview);
  EXPECT_FALSE(f.colorPreview) << "a colour belongs to text items";
}

// Three ways to end without previews, told apart by the revision: an ineligible item and a missing
// client count as done, a failed read does not.
TEST_F(Annotated, AnIneligibleItemOrAFailedReadLeavesThePreviewsCleared) {
  // Starts with old previews in place, to show that clearing comes before the eligibility check;
  // otherwise an item that stopped qualifying would keep them.
  entry stale = textEntry("hello");
  stale.colorPreview = builtinpreview::RGBColor{1, 2, 3};
  stale.qrPreview = "old";
  auto got = refresh(stale, item("text"), json::array({note("color_preview.v1", {1, 2, 3})}));
  EXPECT_FALSE(got.colorPreview);
  EXPECT_EQ(got.qrPreview, "");
  // The revision is taken over although nothing was read, so this revision counts as dealt with.
  EXPECT_EQ(got.previewRevision, 7u);
  EXPECT_EQ(service->Count("GET /v1/history/h1/annotations"), 0u) << "plain words cannot have a preview";

  service->Refuse("GET /v1/history/h1/annotations", 503, "unavailable");
  // This text does qualify, so the request is really sent and refused.
  entry e = textEntry("#abc");
  refreshPreviews(runtime::Context::Background(), client, 256, item("text"), e);
  EXPECT_FALSE(e.colorPreview);
  EXPECT_EQ(e.previewRevision, 0u) << "a failed read is not loaded: it is asked again";
  EXPECT_GT(e.previewRetryAt, runtime::TimePoint{}) << "but not before the retry pause";
  entry none = textEntry("#abc");
  // Uses the pointer overload, the one that accepts a missing client.
  refreshPreviews(runtime::Context::Background(), nullptr, 256, item("text"), none);
  EXPECT_EQ(none.previewRevision, 7u);
}

// The link card of a link clip: its texts from the first annotation with a
// title or a description, its pictures from that annotation's assets.
struct LinkCards : Annotated {
  // The update time is part of a card's identity, so tests that compare cards pass it themselves.
  static json link(json payload, int64_t updated = 5) {
    json a = note("link_preview.v1", std::move(payload));
    a["updated_at_ms"] = updated;
    return a;
  }
  // The tag is what qualifies this item: an address is neither JSON nor a colour.
  static api::HistoryItem linkItem() { return item("text", 30, {"builtin:link"}); }
  // The plug-in and type must match those that note and link write, since a card's pictures are
  // looked up under its own annotation.
  void asset(const std::string& key, std::string bytes, std::string mime = "image/png") {
    testing::FakePart p;
    p.mime = std::move(mime);
    p.bytes = std::move(bytes);
    service->AnnotationAsset("h1", "builtin.preview", "link_preview.v1", key, std::move(p));
  }
  // The request line of one asset, used both to count reads and to refuse them.
  std::string assetPath(const std::string& key) {
    return "GET /v1/history/h1/annotations/builtin.preview/link_preview.v1/assets/" + key;
  }
  // Calls loadLinkPreview directly, past the eligibility check and the annotation request, so the
  // service sees nothing but asset reads.
  std::shared_ptr<const linkPreviewInfo> load(json annotations, int edge = 64,
                                              const runtime::Context& ctx = runtime::Context::Background()) {
    std::vector<json> list(annotations.begin(), annotations.end());
    return loadLinkPreview(ctx, client, "h1", edge, list);
  }
  // A PNG padded after its end to exactly `size` bytes (decoders stop at
  // the end chunk).
  static std::string paddedPng(size_t size) {
    std::string png = imagepreview::testing::Png(16, 16);
    // `size` must not be below the picture's own length, or resize would cut the PNG instead of
    // padding it.
    png.resize(size, '\0');
    return png;
  }
};

// In the table an empty title means a card without one, such as a description alone, and a null
// pointer means no card. An annotation that cannot make a card is passed over, so a title of 3
// gives way to "Next".
TEST_F(LinkCards, WhichAnnotationMakesTheCard) {
  struct Case {
    const char* name;
    json annotations;
    const char* title;  // nullptr: no card
  } cases[] = {
      {"the first with a title, after a blank one",
       json::array({link({{"title", "  "}, {"description", "\t"}}), link({{"title", "Second"}})}), "Second"},
      {"a description alone", json::array({link({{"description", "About"}})}), ""},
      {"only the address and the site", json::array({link({{"canonical_url", "https://k.test/"}, {"site_name", "K"}})}),
       nullptr},
      {"a title that is not a text", json::array({link({{"title", 3}}), link({{"title", "Next"}})}), "Next"},
      {"keys in another case", json::array({link({{"TITLE", "Upper"}})}), "Upper"},
      {"a payload that is no object", json::array({link("Title"), link(json::array({1}))}), nullptr},
      {"another type", json::array({note("summary.v1", {{"title", "S"}})}), nullptr},
  };
  for (const auto& c : cases) {
    auto card = load(c.annotations);
    if (c.title == nullptr) {
      EXPECT_EQ(card, nullptr) << c.name;
      // Leaves before the checks below, which read through the card.
      continue;
    }
    ASSERT_NE(card, nullptr) << c.name;
    EXPECT_EQ(card->title, c.title) << c.name;
  }
  auto card = load(json::array({link(
      {{"canonical_url", " https://k.test/a "}, {"site_name", " K "}, {"title", " T "}, {"description", " D "}}, 42)}));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->canonical, " https://k.test/a ") << "texts are kept untrimmed";
  EXPECT_EQ(card->siteName, " K ");
  EXPECT_EQ(card->title, " T ");
  EXPECT_EQ(card->description, " D ");
  EXPECT_EQ(card->pluginID, "builtin.preview");
  EXPECT_EQ(card->updatedAtMs, 42);
  EXPECT_EQ(service->Count("GET /v1/history/h1/annotations/"), 0u) << "no asset named, none asked";
}

// A favicon has two separate limits, its bytes and the pixels its header declares, and each is
// tried at the limit and just past it. 1024 x 1024 is 1,048,576 pixels, exactly kFaviconPixels;
// one column more makes 1,049,600 and is left out.
TEST_F(LinkCards, FaviconsUpTo64KiBThatDecodeAndThumbnailsFittedToTheEdge) {
  const json withPictures =
      json::array({link({{"title", "T"}, {"favicon_asset", "favicon"}, {"image_asset", "thumbnail"}})});
  asset("thumbnail", imagepreview::testing::Png(200, 100), "image/png");
  // A picture of one colour in one bit a pixel: a few KiB that declare
  // as many pixels as asked.
  auto plain = [](int w, int h) {
    // One bit a pixel in a single colour compresses to very little, so even 4096 x 4096 stays
    // under the byte limit and only the pixel count can refuse it.
    imagepreview::testing::PngLayout grey;
    grey.color_type = PNG_COLOR_TYPE_GRAY;
    grey.depth = 1;
    return imagepreview::testing::PngOf(w, h, grey, [](int, int, int) { return uint16_t{0}; });
  };
  struct Case {
    const char* name;
    std::string favicon;
    std::string mime;
    int bitmap;  // the favicon's width; 0: none
    bool svg;
  } cases[] = {
      {"a PNG of exactly 64 KiB", paddedPng(65536), "image/png", 16, false},
      {"a byte more", paddedPng(65537), "image/png", 0, false},
      {"empty", "", "image/png", 0, false},
      {"bytes that are no picture", "not an image", "image/png", 0, false},
      {"an SVG", R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="8" height="8"/></svg>)",
       "image/svg+xml", 0, true},
      {"an SVG of no size", R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"/>)", "image/svg+xml", 0,
       false},
      {"1024 x 1024 pixels, fitted to the favicon's edge", plain(1024, 1024), "image/png", kFaviconEdge, false},
      {"a pixel more", plain(1025, 1024), "image/png", 0, false},
      {"4096 x 4096 pixels in a few KiB", plain(4096, 4096), "image/png", 0, false},
  };
  for (const auto& c : cases) {
    // Shows that the large pictures are small files, so their refusal is not due to size; the
    // extra byte is for the padded case of 65,537.
    ASSERT_LE(c.favicon.size(), size_t{kFaviconBytes + 1}) << c.name;
    // Every round puts a new picture under the same key, so it must come before the load.
    asset("favicon", c.favicon, c.mime);
    auto card = load(withPictures, 64);
    ASSERT_NE(card, nullptr) << c.name;
    EXPECT_EQ(card->favicon ? card->favicon->width() : 0, c.bitmap) << c.name;
    EXPECT_EQ(card->faviconSVG != nullptr, c.svg) << c.name;
    ASSERT_NE(card->thumbnail, nullptr) << c.name << ": a favicon never costs the thumbnail";
    // The width reported is the source's, while the bitmap is the fitted one: 200 x 100 scaled by
    // 64/200 gives 64 x 32.
    EXPECT_EQ(card->thumbnail->width, 200);
    EXPECT_EQ(card->thumbnail->edge, 64);
    EXPECT_EQ(card->thumbnail->bitmap->width(), 64);
    EXPECT_EQ(card->thumbnail->bitmap->height(), 32);
  }
  // Pictures that are refused are counted too: a favicon that is too large or broken is not asked
  // for a second time.
  EXPECT_EQ(service->Count(assetPath("favicon")), std::size(cases)) << "one read a card";

  // A thumbnail that is gone or broken only leaves the picture out.
  service->Refuse(assetPath("thumbnail"), 404, "not_found");
  auto gone = load(withPictures);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->thumbnail, nullptr);
  EXPECT_EQ(gone->title, "T");
  // The refusal has to go first, or the broken picture below would never be delivered and decoding
  // would not be tried.
  service->ClearRefusals();
  asset("thumbnail", "broken", "image/jpeg");
  auto broken = load(withPictures);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->thumbnail, nullptr);

  // An ended context reads no picture; the texts are still the card.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  // A good thumbnail again, so its absence below comes from the ended context and not from the
  // broken bytes before.
  asset("thumbnail", imagepreview::testing::Png(20, 20));
  auto ended = load(withPictures, 64, ctx);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->favicon, nullptr);
  EXPECT_EQ(ended->thumbnail, nullptr);
}

// A card's identity is its plug-in, its update time and which pictures are present, not the
// decoded pixels, so reading it again does not look like a change.
TEST_F(LinkCards, OnlyLinkClipsGetACardAndTheSameAnnotationIsTheSameCard) {
  const json notes = json::array({link({{"title", "T"}, {"favicon_asset", "favicon"}}, 7)});
  asset("favicon", imagepreview::testing::Png(16, 16));
  auto plain = refresh(textEntry("https://k.test/"), item("text"), notes);
  EXPECT_EQ(plain.linkPreview, nullptr) << "a text without the link tag";
  // The missing tag stops the refresh before it asks the service, since the address alone does not
  // qualify.
  EXPECT_EQ(service->Count("GET /v1/history/h1/annotations"), 0u);
  auto first = refresh(textEntry("https://k.test/"), linkItem(), notes);
  ASSERT_NE(first.linkPreview, nullptr);
  EXPECT_NE(first.linkPreview->favicon, nullptr);
  auto again = refresh(textEntry("https://k.test/"), linkItem(), notes);
  EXPECT_TRUE(samePreviews(first, again)) << "read again, decoded anew, the same card";
  // The texts and the favicon are the same as before; only the time moves from 7 to 8.
  auto rewritten =
      refresh(textEntry("https://k.test/"), linkItem(), json::array({link({{"title", "T"}, {"favicon_asset", "favicon"}}, 8)}));
  EXPECT_FALSE(samePreviews(first, rewritten)) << "the plug-in wrote it again";
  // The time is 7 again, but no favicon is named, so the presence of pictures alone tells the two
  // apart.
  auto noIcon = refresh(textEntry("https://k.test/"), linkItem(), json::array({link({{"title", "T"}}, 7)}));
  EXPECT_FALSE(samePreviews(first, noIcon));
  // The stale card goes with a read whose annotations fail.
  service->Refuse("GET /v1/history/h1/annotations", 503, "unavailable");
  // `first` goes in with its card, which is cleared before the read, so the failure leaves none
  // behind.
  EXPECT_EQ(refresh(first, linkItem(), notes).linkPreview, nullptr);
}

}  // namespace
}  // namespace kivo::desktopui

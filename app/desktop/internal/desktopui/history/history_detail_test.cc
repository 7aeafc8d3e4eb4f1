// The history detail pane drawn headless over a view and mirror set by
// hand: which entry it shows, its frame style and loading placeholder,
// file rows and fact cards.
#include "app/desktop/internal/desktopui/history/history_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include "app/desktop/internal/desktopui/history/history_dock.h"
#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// Builds a local entry whose title is its id. The date is stored in Chinese and the pane
// translates it: the first test expects " · Today 10:00" for it. `preview` is empty unless passed,
// which matters to the test of the loading text.
entry Entry(std::string id, std::string kind, std::string text, std::string preview = "") {
  entry e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.title = e.id;
  e.generatedTitle = false;
  e.text = std::move(text);
  e.preview = std::move(preview);
  e.date = "今天 10:00";
  e.source = "local";
  return e;
}

// Each Frame() derives the view afresh from `v` with historyViewOf and draws the pane once. A test
// therefore changes `v` or `live` directly, calls Frame(), and looks its elements up after that
// frame.
struct Pane : testing::HandView {
  Pane() : HandView(900, 1000) {}
  void Frame() {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { historyDetailPane(ui, kit, historyViewOf(v)); }, 1); });
  }
  // Every text under the element keyed `key`, in tree order, joined by "|".
  std::string Texts(std::string_view key) { return testing::textsUnder(win.ui(), Find(key)); }
};

TEST(HistoryDetailPane, ShowsTheSelectedOrRetainedEntryAndPlaceholdersOtherwise) {
  Pane p;
  p.v.entries = {Entry("a", "text", "alpha text"), Entry("b", "text", "beta text")};
  p.v.selected = "b";
  p.Frame();
  EXPECT_NE(p.Find("b"), nullptr) << "the scroll view is keyed by the shown entry";
  EXPECT_NE(p.Texts("preview").find("beta text"), std::string::npos) << p.Texts("preview");

  // `v.selected` is still "b" here: two rows selected in the list outrank it, and the pane draws
  // the count in place of an entry.
  p.v.list.Select({"a", "b"});
  p.Frame();
  EXPECT_NE(p.Texts("detail-multiple").find("2 selected"), std::string::npos) << p.Texts("detail-multiple");
  EXPECT_EQ(p.Find("facts"), nullptr) << "nothing else is drawn";

  // The list goes back to one row first, otherwise the count would still cover the pane. The id
  // "gone" matches neither an entry nor a retained one, which leaves the placeholder.
  p.v.list.Select({"b"});
  p.v.selected = "gone";
  p.Frame();
  EXPECT_NE(p.Texts("detail-none").find("No entry selected"), std::string::npos) << p.Texts("detail-none");

  // The retained entry carries the same id as `v.selected`; it stands in for an entry that
  // `v.entries` no longer holds.
  p.live.history.retained = Entry("gone", "text", "kept after it left the page");
  p.Frame();
  EXPECT_EQ(p.Find("detail-none"), nullptr);
  EXPECT_NE(p.Texts("preview").find("kept after it left the page"), std::string::npos);
  EXPECT_EQ(p.Find("source-icon"), nullptr) << "a local entry has no plug-in icon";
  EXPECT_NE(p.Texts("device-time").find(" · Today 10:00"), std::string::npos) << p.Texts("device-time");

  // The image hook answers for "b1" and gives null for other ids, so the icon appears only if the
  // pane asks with the entry's own backend id.
  p.live.history.retained->sourceBackendID = "b1";
  p.v.history.syncPluginImage = [](const std::string& id) {
    return id == "b1" ? ui::Bitmap::FromRGBA(2, 2, std::vector<uint8_t>(16, 255)) : nullptr;
  };
  p.Frame();
  EXPECT_NE(p.Find("source-icon"), nullptr) << "the plug-in's icon before the source text";
}

// ArrowDown to the next entry: the frame that shows it shapes each text it
// did not show before once (the element layer measures a text, then places
// it with half a pixel of slack; both must find the one layout), and the
// frame after shapes nothing.
TEST(HistoryDetailPane, TheNextEntryShapesEachOfItsNewTextsOnce) {
  Pane p;
  std::string a, b;
  for (int i = 0; i < 40; ++i) {
    a += "alpha line " + std::to_string(i) + " of the first clip, long enough to wrap in the pane\n";
    b += "beta 第" + std::to_string(i) + "行 of the second clip with other words that wrap as well\n";
  }
  p.v.entries = {Entry("a", "text", a), Entry("b", "text", b)};
  p.v.selected = "a";
  // Collects the distinct texts on screen, a text's own string joined with its spans. A set is
  // used because a label drawn twice needs shaping once.
  auto shown = [&] {
    std::set<std::string> out;
    for (const ui::Element& e : p.win.ui().elements()) {
      if (e.kind != ui::Kind::Text) continue;
      std::string t = e.text;
      for (const ui::Span& sp : e.spans) t += sp.text;
      out.insert(t);
    }
    return out;
  };
  // Two frames let the first entry settle before the misses are counted, so that the later
  // difference belongs to the change of entry alone.
  p.Frame();
  p.Frame();
  const std::set<std::string> before = shown();
  const size_t settled = p.win.ui().text().misses();
  p.v.selected = "b";
  p.Frame();
  std::set<std::string> after = shown();
  // Guards the count below: the second clip must be on screen as one whole text. Without this, a
  // pane that drew nothing new would pass with zero misses.
  ASSERT_TRUE(after.contains(b));
  // Counts the texts that the first entry did not show. With 12 texts after the change, 9 of them
  // there before, `fresh` is 3 and at most 3 misses are allowed; shaping a text once to measure
  // and again to place it would exceed that.
  size_t fresh = 0;
  for (const std::string& t : after) fresh += before.contains(t) ? 0 : 1;
  EXPECT_LE(p.win.ui().text().misses() - settled, fresh);
  const size_t once = p.win.ui().text().misses();
  // Draws the same entry again after an invalidation. An unchanged miss count shows that each
  // layout was found again rather than shaped anew.
  p.win.Invalidate();
  p.Frame();
  EXPECT_EQ(p.win.ui().text().misses(), once);
}

// A long text is built as the pieces near the window only. Wheeled from
// its start to its end, the pieces shown are never more than a few, every
// piece is shown once on the way, they join up to the text exactly, and
// once the wheel stops the pane asks for no more frames.
TEST(HistoryDetailPane, ALongTextShowsThePiecesNearTheWindowAndAllOfThemOnTheWayDown) {
  Pane p;
  std::string text;
  for (int i = 0; text.size() < 100'000; ++i) {
    text += "line " + std::to_string(i) + (i % 7 == 0 ? " 第" + std::to_string(i) + "行 and a longer tail that wraps in the pane" : "") + "\n";
  }
  p.v.entries = {Entry("a", "text", text)};
  p.v.selected = "a";
  std::map<int, std::string> seen;  // piece index -> its text
  size_t most = 0;
  auto look = [&] {
    size_t now = 0;
    for (const ui::Element& e : p.win.ui().elements()) {
      // Piece keys are "p" and an index, such as "p0" or "p12". The digit test keeps out other
      // keys with the same first letter, such as "preview" and "pin", on which std::stoi would
      // throw.
      if (e.key.size() < 2 || e.key[0] != 'p' || !std::isdigit(static_cast<unsigned char>(e.key[1]))) continue;
      ++now;
      // A piece seen in several frames overwrites its earlier text, so `seen` holds one text for
      // each index however long the piece stays near the window.
      seen[std::stoi(e.key.substr(1))] = p.Texts(e.key);
    }
    most = std::max(most, now);
    return now;
  };
  p.Frame();
  p.Frame();
  ASSERT_GT(look(), 0u);
  const ui::Element* frame = p.Find("preview");
  ASSERT_NE(frame, nullptr);
  // The centre is copied into plain numbers before the loop draws further frames, so the wheel
  // keeps pointing at the same spot without reading `frame` again.
  const float x = frame->rect.x + frame->rect.w / 2, y = frame->rect.y + frame->rect.h / 2;
  ASSERT_NE(p.Find("below"), nullptr) << "the pieces past the window stand as one box";
  // Down until the last piece is built (nothing stands below it).
  for (int step = 0; step < 400 && p.Find("below") != nullptr; ++step) {
    p.win.Wheel(x, y, 600);
    p.Frame();
    look();
  }
  EXPECT_LE(most, 16u) << "pieces built at once";
  std::string joined;
  int expect = 0;
  // The map yields its indexes in rising order, so they must run 0, 1, 2 without a gap. If piece 2
  // was never shown, index 3 meets an expected 2 and the check fails there.
  for (const auto& [index, piece] : seen) {
    EXPECT_EQ(index, expect++) << "a piece was skipped";
    joined += piece;
  }
  // The sizes are compared on their own, and the contents through EXPECT_TRUE, so a failure prints
  // two numbers rather than two texts of 100,000 bytes.
  EXPECT_EQ(joined.size(), text.size());
  EXPECT_TRUE(joined == text) << "the pieces join up to the text";
  // Three seconds pass on the fake clock so that anything still moving after the last wheel step
  // can come to rest before the pane is asked about its next frame.
  for (int i = 0; i < 3; ++i) {
    p.clock.Advance(1s);
    p.Frame();
  }
  EXPECT_FALSE(p.win.ui().NextFrameAt().has_value()) << "a settled long text asks for no frames";
}

TEST(HistoryDetailPane, FrameStyleFollowsTheKindAndTheExpectedPicture) {
  Pane p;
  struct Case {
    std::string kind;
    bool image, busy;
    int style;
  } cases[] = {
      {"text", false, false, 0}, {"code", false, false, 1}, {"files", false, false, 3},
      {"folder", false, false, 3}, {"image", false, true, 2}, {"image", true, false, 2},
      {"image", false, false, 0},  // loaded without a picture: its text, plainly
  };
  // No frame is drawn: the style function is called directly on an entry outside `v.entries`.
  // `busy` is set in each round because the pane is shared by all cases and would otherwise keep
  // the value of the case before.
  for (const Case& c : cases) {
    entry e = Entry("x", c.kind, "");
    // Two by two pixels of four bytes each make the 16 bytes.
    if (c.image) e.image = ui::Bitmap::FromRGBA(2, 2, std::vector<uint8_t>(16, 255));
    p.live.details.busy = c.busy;
    EXPECT_EQ(detailFrameStyle(historyViewOf(p.v), e), c.style) << c.kind << " image=" << c.image << " busy=" << c.busy;
  }
}

TEST(HistoryDetailPane, LoadingTextShowsItsListPreviewUnlessTheItemHasHTML) {
  Pane p;
  // The length decides where the placeholder appears: these 90 characters are found under
  // "loading-preview", while "short" further down is found under "txt".
  const std::string longPreview(90, 'w');
  p.v.entries = {Entry("t", "text", "", longPreview)};
  p.v.selected = "t";
  p.live.details.busy = true;
  EXPECT_TRUE(detailLoadPlaceholder(historyViewOf(p.v), p.v.entries[0])) << "no item record: no HTML part";

  // Dates the load one second back, so the frame shows a load that has been running for a while
  // rather than one that has just begun.
  p.live.details.loadingSince = p.live.now() - 1s;
  p.Frame();
  EXPECT_NE(p.Texts("loading-preview").find(longPreview), std::string::npos);

  p.v.entries[0].preview = "short";
  p.Frame();
  EXPECT_NE(p.Texts("txt").find("short"), std::string::npos);

  // The record is filed under the entry's id and has an available text/html part. That alone turns
  // the placeholder off; the entry itself is unchanged and still loading.
  api::HistoryItem item;
  item.parts.push_back({.available = true, .kind = "text", .mime = "text/html"});
  p.live.history.items["t"] = item;
  EXPECT_FALSE(detailLoadPlaceholder(historyViewOf(p.v), p.v.entries[0])) << "an HTML item waits for its rich text";
  p.Frame();
  EXPECT_EQ(p.Find("loading-preview"), nullptr);

  // From here each step undoes the previous obstacle before it adds the next: the record goes, an
  // error comes; the error goes, the kind changes; the kind returns, the load ends. Each refusal
  // thus has a single cause.
  p.live.history.items.clear();
  p.v.entries[0].contentError = "读取失败";
  EXPECT_FALSE(detailLoadPlaceholder(historyViewOf(p.v), p.v.entries[0]));
  p.v.entries[0].contentError.clear();
  p.v.entries[0].kind = "image";
  EXPECT_FALSE(detailLoadPlaceholder(historyViewOf(p.v), p.v.entries[0])) << "only text and code";
  p.live.details.busy = false;
  p.v.entries[0].kind = "text";
  EXPECT_FALSE(detailLoadPlaceholder(historyViewOf(p.v), p.v.entries[0])) << "only while loading";
}

TEST(HistoryDetailPane, ErrorsFileRowsAndFactCards) {
  Pane p;
  // Rows are keyed by their index, so "0" is the first line of the text. A source other than
  // "local" is what puts "Received" on the row.
  p.v.entries = {Entry("f", "files", "")};
  p.v.entries[0].source = "dev-2";
  p.v.selected = "f";
  p.Frame();
  EXPECT_EQ(p.Texts("0"), "Received") << "an empty text gives one row with an empty title";
  EXPECT_EQ(p.Find("1"), nullptr);
  p.v.entries[0].source = "local";
  p.Frame();
  ASSERT_NE(p.Find("0"), nullptr);
  EXPECT_EQ(p.Texts("0"), "") << "a file copied here was not received";
  EXPECT_EQ(p.Texts("spec"), "Size & format|0");
  EXPECT_EQ(p.Texts("kind"), "Content type|Files");

  // Two paths of 10 characters and the newline between them give the 21 expected from the "spec"
  // card.
  p.v.entries[0].text = "/a/one.txt\n/a/two.txt";
  p.Frame();
  EXPECT_NE(p.Texts("0").find("/a/one.txt"), std::string::npos);
  EXPECT_NE(p.Texts("1").find("/a/two.txt"), std::string::npos);
  EXPECT_EQ(p.Texts("spec"), "Size & format|21") << "characters of the text while no size is known";

  // In UTF-8 this word takes 6 bytes, as the accented letter needs two, but it has 5 code points.
  // A count of bytes would show 6.
  p.v.entries[0] = Entry("f", "text", "héllo");
  p.v.entries[0].previewError = "读取失败";
  p.Frame();
  EXPECT_NE(p.Find("error"), nullptr) << "the error replaces the content once loaded";
  EXPECT_EQ(p.Texts("spec"), "Size & format|5") << "code points, not bytes";
  p.live.details.busy = true;
  p.Frame();
  EXPECT_EQ(p.Find("error"), nullptr) << "while loading the loading display shows instead";
}

TEST(HistoryDetailPane, ImageFactsAndQuickLookFollowThePicture) {
  Pane p;
  p.v.entries = {Entry("i", "image", "")};
  p.v.selected = "i";
  // An image entry that is still loading keeps its image facts, with a dash for each value not
  // known yet. Once the load ends without a picture, the whole section goes.
  p.live.details.busy = true;
  p.Frame();
  EXPECT_EQ(p.Texts("image-facts").find("Dimensions|—") != std::string::npos, true) << p.Texts("image-facts");
  EXPECT_EQ(p.Find("quick-look"), nullptr) << "no picture yet";

  EXPECT_NE(p.Texts("image-facts").find("Size|—"), std::string::npos) << "no size known yet " << p.Texts("image-facts");

  p.live.details.busy = false;
  p.Frame();
  EXPECT_EQ(p.Find("image-facts"), nullptr) << "loaded without a picture: no image facts";

  // The 48 bytes are 4 × 3 pixels of four bytes. The error is set along with the picture to show
  // that the two can stand together, unlike the text entry whose error replaces its content.
  p.v.entries[0].image = ui::Bitmap::FromRGBA(4, 3, std::vector<uint8_t>(48, 255));
  p.v.entries[0].contentError = "读取失败";
  p.Frame();
  EXPECT_NE(p.Texts("image-facts").find("4 × 3"), std::string::npos) << p.Texts("image-facts");
  api::HistoryItem item;
  item.id = "i";
  item.kind = "image";
  // 2048 bytes are shown as 2.0 KB, and in both places: the image facts and the "spec" card, which
  // would otherwise show the character count of the empty text, 0.
  item.total_bytes = 2048;
  p.live.history.items["i"] = item;
  p.Frame();
  EXPECT_NE(p.Texts("image-facts").find("Size|2.0 KB"), std::string::npos) << p.Texts("image-facts");
  EXPECT_EQ(p.Texts("spec"), "Size & format|2.0 KB") << "the size stands before a character count";
  EXPECT_NE(p.Find("error"), nullptr) << "the error shows inside the picture frame";
  ASSERT_NE(p.Find("quick-look"), nullptr);
  const ui::Element* b = p.Find("quick-look");
  // The pane writes `quickLook` while it draws, so a frame follows the click before the flag is
  // read.
  p.win.Click(b->rect.x + b->rect.w / 2, b->rect.y + b->rect.h / 2);
  p.Frame();
  EXPECT_TRUE(p.v.quickLook);
}

// The action dock sits under the body for the shown entry: its copy shows
// the short confirmation while it lasts, its pin toggles that entry, and
// its targets name how each device would be reached.
TEST(HistoryDetailPane, TheDockUnderTheBodyActsOnTheShownEntry) {
  Pane p;
  p.v.entries = {Entry("a", "text", "alpha text"), Entry("b", "text", "beta text")};
  p.v.selected = "b";
  std::vector<std::vector<std::string>> toggled;
  // With this hook set, the dock hands the ids to it instead of calling the free function
  // toggleFavorites, so the test can record what the pin acts on.
  p.v.history.toggleFavorites = [&](const std::vector<std::string>& ids) { toggled.push_back(ids); };
  p.Frame();
  // The dock floats over the foot of the pane, where the body leaves room.
  const ui::Element* dock = p.Find("action-dock");
  const ui::Element* stage = p.Find("detail-s1-stage");
  ASSERT_NE(p.Find("detail-dock"), nullptr);
  ASSERT_NE(dock, nullptr);
  ASSERT_NE(stage, nullptr);
  EXPECT_GT(dock->rect.h, 0);
  EXPECT_GT(dock->rect.y, stage->rect.y + stage->rect.h / 2) << "at the foot of the pane";
  // The half pixel allows for rounding when the dock is placed against the stage's lower edge.
  EXPECT_LE(dock->rect.y + dock->rect.h, stage->rect.y + stage->rect.h + 0.5f);
  EXPECT_EQ(p.Texts("copy").find("Copied"), std::string::npos) << p.Texts("copy");
  for (int i = 0; i < 3; ++i) {
    p.clock.Advance(1s);
    p.Frame();
  }
  EXPECT_FALSE(p.win.ui().NextFrameAt().has_value()) << "a pane at rest with its dock asks for no frame";

  p.v.dockCopiedID = "b";
  // The confirmation needs both a matching id and a time still ahead. The steps below break one at
  // a time: first the id of another entry, then the right id with an end that passed a millisecond
  // ago.
  p.v.dockCopiedUntil = p.live.now() + 1h;
  p.Frame();
  EXPECT_NE(p.Texts("copy").find("Copied"), std::string::npos) << p.Texts("copy");
  p.v.dockCopiedID = "a";
  p.Frame();
  EXPECT_EQ(p.Texts("copy").find("Copied"), std::string::npos) << "another entry's copy " << p.Texts("copy");
  p.v.dockCopiedID = "b";
  p.v.dockCopiedUntil = p.live.now() - 1ms;
  p.Frame();
  EXPECT_EQ(p.Texts("copy").find("Copied"), std::string::npos) << "the confirmation is over " << p.Texts("copy");

  const ui::Element* pin = p.Find("pin");
  ASSERT_NE(pin, nullptr);
  p.win.Click(pin->rect.x + pin->rect.w / 2, pin->rect.y + pin->rect.h / 2);
  p.Frame();
  ASSERT_EQ(toggled.size(), 1u);
  EXPECT_EQ(toggled[0], std::vector<std::string>{"b"});

  // Makes a device with one binding, whose connection path decides the link tag while the device
  // is online.
  auto dev = [](std::string id, bool online, std::string path) {
    device d;
    d.id = id;
    d.name = id;
    d.online = online;
    deviceBinding b;
    b.connectionPath = std::move(path);
    d.bindings.push_back(b);
    return d;
  };
  // "local" is skipped, which leaves three. "near" is online and direct, hence P2P; "far" is
  // online without a direct path, hence Online. "off" has a direct path too, but being offline is
  // decided first, hence Relay.
  p.v.devices = {dev("local", true, ""), dev("near", true, "direct"), dev("far", true, "relay"),
                 dev("off", false, "direct")};
  const std::vector<desktopkit::ActionDockTarget> targets = dockTargets(historyViewOf(p.v));
  ASSERT_EQ(targets.size(), 3u) << "this device is no target";
  EXPECT_EQ(targets[0].LinkTag, "P2P");
  EXPECT_EQ(targets[1].LinkTag, "Online");
  EXPECT_EQ(targets[2].LinkTag, "Relay");
  EXPECT_FALSE(targets[2].Online);

  // A device picked in the dock is the one it offers next.
  auto press = [&](std::string_view key) {
    p.clock.Advance(300ms);
    p.Frame();
    const ui::Element* at = p.Find(key);
    ASSERT_NE(at, nullptr) << key;
    p.win.Click(at->rect.x + at->rect.w / 2, at->rect.y + at->rect.h / 2);
    p.Frame();
  };
  press("send-picker");
  press("dev-near");
  // A single device is remembered as the last target, and the quick-send button then offers it by
  // name.
  EXPECT_EQ(p.v.history.lastSendTarget, "near");
  p.clock.Advance(300ms);
  p.Frame();
  ASSERT_NE(p.Find("quick-send"), nullptr);
  EXPECT_EQ(p.Find("quick-send")->label, "Send to near");
}

TEST(HistoryDetailPane, AFilesEntryListsAtMost200Rows) {
  Pane p;
  std::string text;
  // The newline goes before each path but the first, so the text has exactly 5000 lines and no
  // empty one at either end.
  for (int i = 0; i < 5000; ++i) text += (i ? "\n/f/" : "/f/") + std::to_string(i);
  p.v.entries = {Entry("f", "files", text)};
  p.v.selected = "f";
  p.Frame();
  EXPECT_NE(p.Find("199"), nullptr);
  EXPECT_EQ(p.Find("200"), nullptr);
  EXPECT_EQ(p.Texts("files-more"), "Showing the first 200 items");

  p.v.entries[0].text = text.substr(0, text.find("/f/200") - 1);  // exactly 200 lines
  p.Frame();
  EXPECT_NE(p.Find("199"), nullptr);
  EXPECT_EQ(p.Find("files-more"), nullptr);
}

TEST(HistoryDetailPane, TheFirstConfirmedPreviewStandsForTheContent) {
  auto link = std::make_shared<linkPreviewInfo>();
  link->title = "A page";
  auto video = std::make_shared<builtinpreview::VideoPreview>();
  video->container = "MP4";
  struct row {
    const char* name;
    std::string kind, text;
    bool code, colour, link, video;
    std::string want;
  } rows[] = {
      {"a code and a colour", "text", "#ff0000", true, true, false, false, "verification-code"},
      {"a colour", "text", "#ff0000", false, true, true, false, "color-preview"},
      {"a link", "text", "https://example.com", false, false, true, true, "link-preview"},
      {"a video", "files", "/v/a.mp4", false, false, false, true, "video-preview"},
      {"a folder", "folder", "", false, false, false, false, "folder"},
      {"nothing", "text", "plain", false, false, false, false, ""},
  };
  for (const row& r : rows) {
    // A new pane for each row, so that no element or state of the previous entry can satisfy the
    // lookups.
    Pane p;
    entry e = Entry("e", r.kind, r.text);
    if (r.code) e.verificationCode = "1234";
    if (r.colour) e.colorPreview = builtinpreview::RGBColor{255, 0, 0};
    if (r.link) e.linkPreview = link;
    if (r.video) e.videoPreview = video;
    p.v.entries = {e};
    p.v.selected = std::string("e");
    p.Frame();
    for (std::string_view k : {"verification-code", "color-preview", "link-preview", "video-preview", "folder"})
      EXPECT_EQ(p.Find(k) != nullptr, k == r.want) << r.name << ": " << k;
    // A folder's listing is framed content; a card stands outside the frame.
    EXPECT_EQ(p.Find("preview") != nullptr, r.want.empty() || r.want == "folder") << r.name;
  }
}

TEST(HistoryDetailPane, TagsAndDeliveryFollowTheFacts) {
  Pane p;
  p.v.entries = {Entry("t", "text", "hello")};
  p.v.entries[0].tags = {"work"};
  p.v.tags = {historyTag{.id = "work", .name = "work", .color = "blue"}};
  p.v.selected = "t";
  p.Frame();
  const ui::Element* body = p.Find("detail-body");
  ASSERT_NE(body, nullptr);
  std::vector<std::string> order;
  // An element lists its children as indexes into elements(), so the keys come out in the order in
  // which the body holds its sections.
  for (int c : body->children) order.push_back(p.win.ui().elements()[static_cast<size_t>(c)].key);
  const auto at = [&](std::string_view k) { return std::find(order.begin(), order.end(), k) - order.begin(); };
  // `at` gives the size of the list for a key that is missing. Delivery is shown to be present
  // first; the facts and the tags, which must come before it, are then proved present by the same
  // comparisons.
  ASSERT_LT(at("detail-delivery"), static_cast<long>(order.size()));
  EXPECT_LT(at("facts"), at("detail-tags"));
  EXPECT_LT(at("detail-tags"), at("detail-delivery"));
  EXPECT_NE(p.Texts("detail-tags").find("#"), std::string::npos) << p.Texts("detail-tags");
}

// A picture read from the service after its entry was selected: the stage
// spans the frame's width whatever the picture measures, the image element
// fills the stage, and the picture is painted whole and centred in it.
TEST(HistoryDetailPane, ASelectedPictureFillsTheStageOnceItIsRead) {
  // Unlike the other tests, this one reads its entry through a service. `w` supplies the view and
  // does the loading, while the separate headless window `win` draws the pane and is the one whose
  // pixels are checked.
  testing::Window w;
  w.view.language = "en";
  testing::FakeItem it;
  it.kind = "image";
  it.parts.push_back(testing::FakePart{"image", "image/png", "", imagepreview::testing::Png(400, 200, 0xd02020ff)});
  const std::string id = w.service->AddItem(it);
  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 900, 1000};
  const desktopkit::Kit kit = desktopkit::For(false);
  const auto frame = [&] {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { historyDetailPane(ui, kit, historyViewOf(w.view)); }, 1); });
  };
  // Runs frames of `w` until the added item is the selected entry and its picture has arrived;
  // drawing the pane earlier would show the loading stage.
  ASSERT_TRUE(w.FramesUntil([&] {
    const entry* e = selectedHistoryEntry(w.view);
    return e && e->id == id && e->image;
  }));
  frame();
  clock.Advance(std::chrono::milliseconds(400));  // past the fade-in
  frame();
  const ui::Element* stage = win.ui().Find("img-stage");
  const ui::Element* img = win.ui().Find("img");
  ASSERT_NE(stage, nullptr);
  ASSERT_NE(img, nullptr);
  ASSERT_GE(stage->parent, 0);
  const ui::Element& body = win.ui().elements()[static_cast<size_t>(stage->parent)];
  EXPECT_FLOAT_EQ(stage->rect.w, body.rect.w) << "the stage spans the frame";
  // More than 500 rules out a stage that merely took the picture's width, be it 400 as stored or
  // 440 as fitted.
  EXPECT_GT(stage->rect.w, 500.f);
  EXPECT_FLOAT_EQ(img->rect.w, stage->rect.w);
  EXPECT_FLOAT_EQ(img->rect.h, stage->rect.h);
  EXPECT_FLOAT_EQ(img->rect.h, 220.f);
  // 400 x 200 fitted into the stage's height: 440 x 220, centred.
  const float cx = stage->rect.x + stage->rect.w / 2, cy = stage->rect.y + stage->rect.h / 2;
  EXPECT_EQ(win.Pixel(cx, cy), ui::Color::Rgba(0xd0, 0x20, 0x20)) << "the picture at the stage's centre";
  // The fitted picture reaches 220 to each side of the centre, so 200 to the left is still inside
  // it.
  EXPECT_EQ(win.Pixel(cx - 200, cy), ui::Color::Rgba(0xd0, 0x20, 0x20));
  // A stage wider than 500 leaves more than 30 on each side of a picture 440 wide, so 10 from the
  // edge lies beside the picture. If it were stretched to the stage, this pixel would be red.
  EXPECT_NE(win.Pixel(stage->rect.x + 10, cy), ui::Color::Rgba(0xd0, 0x20, 0x20)) << "fitted, not stretched";
}

}  // namespace
}  // namespace kivo::desktopui

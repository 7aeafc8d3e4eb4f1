// The video card drawn headless from records set by hand: its texts, the
// pills and silhouette a record earns, the file list's bound, the two
// layouts of the fact cells and the copy button.
#include "app/desktop/internal/desktopui/history/history_video_card.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using builtinpreview::VideoPreview;

// Draws the card with its copy callback wired to the view state, so a test reads what was copied
// from v.clipboardWrite. Each Draw makes a new frame, so elements are looked up again after it.
struct Card : testing::HandView {
  Card() : HandView(700, 700) {}
  void Draw(const entry& e, const VideoPreview& p, bool drawer = false, bool interactive = true) {
    win.Frame([&](ui::Ui& ui) {
      kit.ScaledUiRoot(
          ui,
          [&] {
            renderVideoPreview(
                ui, kit, v.context(),
                [&](const std::string& text, const std::string& message) { v.copyPreviewText(text, message); }, e, p,
                detailPreviewPalette(kit, drawer, interactive), drawer);
          },
          1);
    });
  }
  // Needed for keys that repeat, such as "v" in each fact cell or "fn" in each file row, where a
  // search of the whole window would not say which one is meant.
  const ui::Element* Under(const ui::Element* from, std::string_view key) {
    return testing::findUnder(win.ui(), from, key);
  }
  std::string Texts(const ui::Element* at) { return testing::textsUnder(win.ui(), at); }
  std::string Texts(std::string_view key) { return Texts(Find(key)); }
};

// The title is fixed and not generated, so "clip" in an expected text shows that the record had no
// file name and the title was used.
entry Entry(std::string text) {
  entry e;
  e.id = "v";
  e.kind = "files";
  e.title = "clip";
  e.generatedTitle = false;
  e.text = std::move(text);
  return e;
}

TEST(HistoryVideoCard, LinesSizeValueAndCopySummary) {
  // Covers a CRLF ending, a line of only a tab, an empty line and a tail of spaces without a line
  // feed.
  EXPECT_EQ(nonEmptyTrimmedLines(" a.mp4 \n\n\t\nb.mov\r\n  "), (std::vector<std::string>{"a.mp4", "b.mov"}));
  EXPECT_TRUE(nonEmptyTrimmedLines("").empty());
  EXPECT_EQ(nonEmptyTrimmedLines("one"), (std::vector<std::string>{"one"}));

  Card c;
  struct row {
    const char* name;
    // Fields not named in an initializer keep their defaults, so each row states only the facts
    // its case is about.
    VideoPreview p;
    std::string size, summary;
  } rows[] = {
      {"only a container", VideoPreview{.container = "MP4"}, "—", "clip (MP4)"},
      {"fps without a size", VideoPreview{.container = "MKV", .fps = 24}, "24 fps", "clip (MKV · 24fps)"},
      {"silent with an audio codec",
       VideoPreview{.filename = "a.mov", .container = "MOV", .duration_ms = 3725000, .width = 1920, .height = 1080,
                    .fps = 30, .video_codec = "H.264", .audio_codec = "AAC", .has_audio = false,
                    .bitrate_bps = 2500000},
       "1920 × 1080 · 30 fps", "a.mov (MOV · 1:02:05 · 1920x1080 · 30fps · H.264 · No audio · 2.5 Mbps)"},
      {"audio unknown, codec empty", VideoPreview{.container = "WebM", .width = 640, .height = 480}, "640 × 480",
       "clip (WebM · 640x480)"},
  };
  // The silent row checks several formats at once: 3725000 ms is 3600 + 125 seconds, so "1:02:05",
  // and 2500000 bits a second is "2.5 Mbps". Its "AAC" must not appear, because has_audio is
  // false.
  for (const row& r : rows) {
    EXPECT_EQ(videoSizeValue(r.p), r.size) << r.name;
    EXPECT_EQ(videoPreviewCopySummary(c.v.context(), Entry(""), r.p), r.summary) << r.name;
  }
}

// Each record is drawn in a fresh window and checked for the exact set and order of its pills, so
// a pill that appears without cause fails as well as a missing one.
TEST(HistoryVideoCard, PillsSilhouetteAndCellsFollowTheRecord) {
  struct row {
    const char* name;
    VideoPreview p;
    std::vector<std::string> pills;  // keys under "pills", in order
    float silhouetteWidth;
    // `ratio` falls back to the container's name when the record has no size, while `dim` and
    // `acodec` fall back to the dash.
    std::string ratio, dim, acodec;
  } rows[] = {
      {"no size", VideoPreview{.container = "MP4"}, {"cont"}, 40, "MP4", "—", "—"},
      {"portrait 1080p",
       VideoPreview{.container = "MP4", .width = 1080, .height = 1920, .fps = 30, .audio_codec = "AAC"},
       {"cont", "res", "portrait"},
       19,
       "9:16",
       "1080 × 1920 · 30 fps",
       "AAC"},
      {"silent, several files",
       VideoPreview{.container = "MOV", .width = 1920, .height = 1080, .audio_codec = "AAC", .has_audio = false,
                    .file_count = 3},
       {"cont", "res", "muted", "multi"},
       40,
       "16:9",
       "1920 × 1080",
       "No audio"},
      {"one file", VideoPreview{.container = "MOV", .file_count = 1}, {"cont"}, 40, "MOV", "—", "—"},
  };
  for (const row& r : rows) {
    Card c;
    c.Draw(Entry("x.mp4"), r.p);
    const ui::Element* pills = c.Find("pills");
    ASSERT_NE(pills, nullptr) << r.name;
    std::vector<std::string> keys;
    // Children are stored as indexes into the window's element list, in the order they were added.
    for (int i : pills->children) keys.push_back(c.win.ui().elements()[static_cast<size_t>(i)].key);
    EXPECT_EQ(keys, r.pills) << r.name;
    EXPECT_EQ(c.Find("silhouette")->style.width, r.silhouetteWidth) << r.name;
    EXPECT_EQ(c.Texts("ratio"), r.ratio) << r.name;
    EXPECT_EQ(c.Texts(c.Under(c.Find("dim"), "v")), r.dim) << r.name;
    EXPECT_EQ(c.Texts(c.Under(c.Find("acodec"), "v")), r.acodec) << r.name;
    EXPECT_EQ(c.Find("files"), nullptr) << "one file line: no list";
    // The duration box must be there exactly when the record has a duration; the rows above have
    // none, so they check its absence, and the 300 ms record below checks the text.
    EXPECT_EQ(c.Find("dur-box") != nullptr, r.p.duration_ms > 0) << r.name;
  }
  Card c;
  c.Draw(Entry(""), VideoPreview{.container = "MP4", .width = 1080, .height = 1920, .fps = 30});
  // The tier of a portrait clip follows its shorter side: 1080 x 1920 is "1080p".
  EXPECT_EQ(c.Texts("res"), "1080p · 30fps");
  EXPECT_EQ(c.Texts("portrait"), "Portrait");
  c.Draw(Entry(""), VideoPreview{.container = "MP4", .file_count = 4});
  EXPECT_EQ(c.Texts("multi"), "4 files");
  // A clip shorter than a second shows as one second, not as "00:00".
  c.Draw(Entry(""), VideoPreview{.container = "MP4", .duration_ms = 300});
  EXPECT_EQ(c.Texts("dur"), "00:01");
}

TEST(HistoryVideoCard, TheFileListShowsSixNamesWithTheirBadges) {
  Card c;
  // Ten lines, of which the second is blank, leave nine names. The six drawn end with "f", and the
  // cases worth checking sit in the first four.
  c.Draw(Entry("clip.MOV\n  \n notes.txt \n/a.b/c\nd.mkv\ne\nf\ng\nh\ni"), VideoPreview{.container = "MOV"});
  const ui::Element* files = c.Find("files");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->children.size(), 6u) << "9 lines, 6 rows";
  EXPECT_EQ(c.Texts(c.Under(c.Under(files, "0"), "ext")), "MOV");
  EXPECT_NE(c.Under(c.Under(files, "1"), "ico"), nullptr) << "a text file gets the file icon";
  EXPECT_EQ(c.Texts(c.Under(c.Under(files, "1"), "fn")), "notes.txt") << "trimmed, blank lines dropped";
  EXPECT_NE(c.Under(c.Under(files, "2"), "ico"), nullptr) << "the last dot before the last slash: no extension";
  EXPECT_EQ(c.Texts(c.Under(c.Under(files, "3"), "ext")), "MKV");
}

// One window is drawn repeatedly with the same record, so the differences come only from the
// `drawer` and `interactive` flags.
TEST(HistoryVideoCard, LayoutsAndTheCopyButton) {
  Card c;
  const entry e = Entry("");
  const VideoPreview p{.filename = "a.mp4", .container = "MP4", .width = 1280, .height = 720};
  c.Draw(e, p);
  const ui::Element* specs = c.Find("specs");
  ASSERT_NE(specs, nullptr);
  ASSERT_EQ(specs->children.size(), 4u) << "one row of four";
  EXPECT_EQ(c.Find("r0"), nullptr);
  // The widths are copied out as numbers here, before the next Draw replaces the tree. Measuring
  // against "vcodec", whose weight is 1, makes the ratios equal the weights; the tolerance leaves
  // room for rounding.
  const float dim = c.Find("dim")->rect.w, vcodec = c.Find("vcodec")->rect.w, bitrate = c.Find("bitrate")->rect.w;
  EXPECT_NEAR(dim / vcodec, 1.75, 0.05);
  EXPECT_NEAR(bitrate / vcodec, 1.15, 0.05);

  c.Draw(e, p, /*drawer=*/true);
  ASSERT_NE(c.Find("r0"), nullptr);
  EXPECT_NE(c.Under(c.Find("r0"), "dim"), nullptr);
  EXPECT_NE(c.Under(c.Find("r1"), "bitrate"), nullptr);
  // In the drawer the weights 1.75 and 1 must not apply.
  EXPECT_NEAR(c.Find("dim")->rect.w, c.Find("vcodec")->rect.w, 1.5) << "two equal cells a row";

  c.Draw(e, p, false, /*interactive=*/false);
  const ui::Element* copy = c.Find("copy-meta");
  ASSERT_NE(copy, nullptr);
  // A click is only queued input for the card: the button reports it while the next frame is
  // built, so the Draw after it has to come before the check.
  c.win.Click(copy->rect.x + copy->rect.w / 2, copy->rect.y + copy->rect.h / 2);
  c.Draw(e, p, false, false);
  EXPECT_FALSE(c.v.clipboardWrite.has_value()) << "a disabled button copies nothing";

  // The card must be drawn interactive before the click, and the button found again, since the
  // earlier pointer belongs to an older frame.
  c.Draw(e, p);
  copy = c.Find("copy-meta");
  c.win.Click(copy->rect.x + copy->rect.w / 2, copy->rect.y + copy->rect.h / 2);
  c.Draw(e, p);
  // The summary leaves out the missing duration, rate, codecs and bitrate, and uses the record's
  // file name instead of "clip".
  EXPECT_EQ(c.v.clipboardWrite.value_or("<none>"), "a.mp4 (MP4 · 1280x720)");
}

}  // namespace
}  // namespace kivo::desktopui

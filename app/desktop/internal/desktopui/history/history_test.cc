/*
 * Checks the history's text, list and filter functions by calling them directly on hand-built
 * records, without opening a window. A test makes a view in English and a few entries, attaches a
 * liveState where the mirror matters, and compares the returned labels, rows or counts. Where
 * loading or counts are tested, the same state is changed step by step, so the order of the
 * statements matters. Most inputs are the Chinese source texts and most expectations their English
 * translations, which puts the catalogue under test as well.
 */
#include "app/desktop/internal/desktopui/history/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "app/desktop/internal/desktopui/history/history_empty.h"
#include "app/desktop/internal/desktopui/history/history_previews.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/image.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/trayicon/trayicon.h"

namespace kivo::desktopui {
namespace {

// Fixes the language, so the expected strings do not depend on the machine's locale.
viewState English() {
  viewState v;
  v.language = "en";
  return v;
}

// The defaults matter to the expectations: a title not marked as generated is shown untranslated,
// the source "local" reads "This device", and the date reads "Today 10:00".
entry Entry(std::string id, std::string kind, std::string title, std::string text, std::string date = "今天 10:00") {
  entry e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.title = std::move(title);
  e.generatedTitle = false;
  e.text = std::move(text);
  e.date = std::move(date);
  e.source = "local";
  return e;
}

// --- labels ---

TEST(HistoryLabels, DatesRelativeTimesAndTitlesInTheUILanguage) {
  viewState v = English();
  // displayDate translates the leading day word and leaves the rest alone, while
  // displayRelativeTime also handles "刚刚" and counted units. The count may have blanks around it,
  // but a unit without a number comes back as it was.
  struct Case {
    std::string in, date, relative;
  } cases[] = {
      {"今天 09:30", "Today 09:30", "Today 09:30"},
      {"昨天 23:59", "Yesterday 23:59", "Yesterday 23:59"},
      {"2026-01-02 08:00", "2026-01-02 08:00", "2026-01-02 08:00"},
      {"刚刚", "刚刚", "Just now"},
      {"  5 分钟前 ", "  5 分钟前 ", "5 min ago"},
      {"3 小时前", "3 小时前", "3 hr ago"},
      {"12 天前", "12 天前", "12 days ago"},
      {"分钟前", "分钟前", "分钟前"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayDate(v, c.in), c.date) << c.in;
    EXPECT_EQ(displayRelativeTime(v, c.in), c.relative) << c.in;
  }
  // The title is deliberately a text the catalogue knows, so the generatedTitle flag alone decides
  // between "今天" and "Today". A generated title the catalogue lacks comes back unchanged.
  entry e = Entry("a", "text", "今天", "");
  EXPECT_EQ(entryTitle(v, e), "今天") << "a title from the content is never looked up";
  e.generatedTitle = true;
  EXPECT_EQ(entryTitle(v, e), "Today");
  e.title = "目录快照-not-in-catalogue";
  EXPECT_EQ(entryTitle(v, e), "目录快照-not-in-catalogue");
}

TEST(HistoryLabels, FilterLabelsPerDimension) {
  viewState v = English();
  // The dimension picks the prefix. A tag with the value "favorite" is labelled like the favourite
  // filter, the local source ignores the label it is given, and an extension gets its dot only if
  // it has none, so an empty one becomes a lone dot.
  struct Case {
    std::string dim, value, label, want;
  } cases[] = {
      {"favorite", "x", "whatever", "★ Favorites"},
      {"tag", "favorite", "", "★ Favorites"},
      {"tag", "work", "", "#work"},
      {"source", "local", "Mine", "@This device"},
      {"source", "dev-1", "Laptop", "Laptop"},
      {"type", "图片", "", "/Images"},
      {"extension", ".png", "", ".png"},
      {"extension", "png", "", ".png"},
      {"extension", "", "", "."},
      {"other", "v", "Label", "Label"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterLabel(v, c.dim, c.value, c.label), c.want) << c.dim << " " << c.value;
}

// --- summaries ---

TEST(HistorySummaries, JSONAndQRTitles) {
  viewState v = English();
  // An array counts items and an object fields, and a count of zero is still written out.
  EXPECT_EQ(jsonPreviewTitle(v.context(), "array", 3), "JSON array · 3 items");
  EXPECT_EQ(jsonPreviewTitle(v.context(), "object", 0), "JSON object · 0 fields");
  EXPECT_EQ(qrPreviewTitle(v.context(), "https://example.com:8443/a"), "QR code link · example.com");
  // The host name, as the QR card's subtitle shows it: no port, no brackets.
  ASSERT_TRUE(qrLink("http://[2001:db8::1]:8080/"));
  EXPECT_EQ(qrPreviewTitle(v.context(), "http://[2001:db8::1]:8080/"), "QR code link · 2001:db8::1");
  // These fall back to plain text: a user name before the host, a scheme other than http or https,
  // a blank inside the host, and a text that is no address.
  for (const char* text : {"https://user@example.com/", "ftp://example.com/", "https://exa mple.com", "hello"}) {
    EXPECT_EQ(qrPreviewTitle(v.context(), text), "QR code text") << text;
  }
}

TEST(HistorySummaries, VideoArchiveAndTableLines) {
  viewState v = English();
  // With nothing but a container known, the excerpt shows it and the spec line is empty, not a row
  // of separators.
  builtinpreview::VideoPreview only;
  only.container = "MP4";
  EXPECT_EQ(videoPreviewExcerpt(v.context(), only), "MP4");
  EXPECT_EQ(videoPreviewSpecLine(v.context(), only), "");
  builtinpreview::VideoPreview silent = only;
  silent.fps = 30;
  silent.video_codec = "H.264";
  silent.audio_codec = "AAC";
  // The codec stays set here, so the test shows that a stated lack of audio wins over a codec
  // name.
  silent.has_audio = false;
  EXPECT_EQ(videoPreviewSpecLine(v.context(), silent), "30fps · H.264 · No audio");
  silent.has_audio.reset();
  EXPECT_EQ(videoPreviewSpecLine(v.context(), silent), "30fps · H.264 · AAC") << "an absent statement is not silence";

  builtinpreview::ArchivePreview a;
  a.format = "ZIP";
  EXPECT_EQ(archivePreviewExcerpt(v.context(), a), "ZIP");
  // Until these are set the line is just the format: counts of zero are left out, not shown as "0
  // files".
  a.total_files = 4;
  a.total_dirs = 2;
  EXPECT_EQ(archivePreviewExcerpt(v.context(), a), "ZIP · 4 files · 2 folders");

  builtinpreview::TablePreview t;
  t.format = "CSV";
  t.total_rows = 10;
  EXPECT_EQ(tablePreviewExcerpt(v.context(), t), "CSV · 10 rows");
  t.total_cols = 3;
  // An estimated row count gets a "~", and the columns come before the rows once they are known.
  t.estimated_rows = true;
  EXPECT_EQ(tablePreviewExcerpt(v.context(), t), "CSV · 3 cols · ~10 rows");
}

// --- pictures and sources ---

TEST(HistoryImages, ImageNames) {
  // Case and blanks around the name do not matter, and a path is judged by its last part.
  for (const char* yes : {"a.JPG", "  b.tiff  ", "c.heif", "/x/y.webp"}) EXPECT_TRUE(isImageFilename(yes)) << yes;
  // Only the last extension counts, a dot in a directory's name is not one, and neither a bare
  // trailing dot nor an empty name passes.
  for (const char* no : {"a.tar.gz", "noext", "dir.png/file", "", "a."}) EXPECT_FALSE(isImageFilename(no)) << no;
  // The system's MIME table names more picture types than the fixed list.
  const auto table = imageExtensionsOf(
      "# image/comment cmt\nimage/svg+xml\t\tsvg SVGZ\ntext/plain txt\n\nimage/x-icon ico\r\nimage/none\n"
      "application/x-image img # image/fake fake\n image/indented ind");
  // Extensions come out in lower case with their dot. Nothing is taken from comments, whether
  // whole lines or line ends, from types outside "image/", or from a type that lists no extension;
  // tabs, a carriage return and an indented line are coped with.
  EXPECT_EQ(table, (std::set<std::string, std::less<>>{".ico", ".ind", ".svg", ".svgz"}));
  // A missing file reads as an empty string, which leads to the skip below and not to a failure.
  const auto system = imageExtensionsOf([] {
    std::ifstream in("/etc/mime.types");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  if (!system.contains(".jxl")) GTEST_SKIP() << "this system's MIME table names no .jxl picture";
  EXPECT_TRUE(isImageFilename(" photo.JXL ")) << "a picture type of the system's table";
  EXPECT_FALSE(isImageFilename("notes.txt"));
}

// The program's own picture, as its windows carry it: decoded once however
// many threads ask at first, premultiplied as the toolkit draws it.
TEST(HistoryImages, TheAppIconIsTheProgramsPictureDecodedOnce) {
  std::vector<std::shared_ptr<ui::Bitmap>> got(8);
  {
    std::vector<std::thread> threads;
    // Each thread writes a slot of its own, and the joins come before the first read, so the test
    // itself adds no race to the one it looks for.
    for (auto& g : got) threads.emplace_back([&g] { g = appIcon(); });
    for (auto& t : threads) t.join();
  }
  ASSERT_NE(got[0], nullptr);
  // Compares pointers, not pixels: equal pictures decoded twice would fail here.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(appIcon(), got[0]);
  // Decodes the same picture a second time, with straight alpha, as the reference for the pixels.
  auto px = trayicon::DecodePng(trayicon::BuiltInPicture(trayicon::kProgramPicture));
  ASSERT_TRUE(px) << px.error().Text();
  ASSERT_EQ(got[0]->width(), px->width);
  ASSERT_EQ(got[0]->height(), px->height);
  auto* surface = static_cast<cairo_surface_t*>(got[0]->surface().get());
  // Cairo asks for a flush before the pixel memory is read directly, so that pending drawing has
  // reached it.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  int translucent = 0, wrong = 0;
  for (int y = 0; y < px->height; ++y) {
    for (int x = 0; x < px->width; ++x) {
      const uint8_t* want = &px->rgba[(static_cast<size_t>(y) * px->width + x) * 4];
      uint32_t p;
      // Copies the pixel as one native 32-bit word, so the shifts below find alpha, red, green and
      // blue whatever the byte order.
      std::memcpy(&p, data + y * stride + x * 4, 4);
      const unsigned a = want[3];
      if (a != 255) ++translucent;
      // Adding 127 rounds to the nearest value: 201 at alpha 128 gives 25855 / 255 = 101, where
      // plain division would give 100. The comparison is exact, so the icon's decoder has to round
      // the same way.
      const unsigned r = (want[0] * a + 127) / 255, g = (want[1] * a + 127) / 255, b = (want[2] * a + 127) / 255;
      // Mismatches are counted and reported once, since a check per pixel could print thousands of
      // lines.
      if ((p >> 24) != a || (p >> 16 & 0xff) != r || (p >> 8 & 0xff) != g || (p & 0xff) != b) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(translucent, 0) << "the picture has a transparent ground, where premultiplying shows";
}

TEST(HistoryImages, FileEntriesExpectAPictureByTheirOneFileAndItsSize) {
  liveState s;
  viewState v = English();
  v.live = &s;
  entry e = Entry("f", "files", "a.heic", "a.heic");
  EXPECT_TRUE(expectImagePreview(v.live, e)) << "judged by the name while the raw item is not held";
  api::HistoryItem item;
  // The part is exactly at the limit, which still counts as small enough; one byte more, set
  // below, does not.
  item.parts.push_back({true, "file", "image/heic", kImageFileLimit});
  s.history.items["f"] = item;
  EXPECT_TRUE(expectImagePreview(v.live, e));
  s.history.items["f"].parts[0].size = kImageFileLimit + 1;
  EXPECT_FALSE(expectImagePreview(v.live, e));
  // Puts the size well under the limit again, so that the second file is the sole reason for the
  // next refusal.
  s.history.items["f"].parts[0].size = 10;
  s.history.items["f"].parts.push_back({true, "file", "image/png", 10});
  EXPECT_FALSE(expectImagePreview(v.live, e)) << "two files";
  // Without the raw item the judgement goes back to the names in the text, where two lines mean
  // two files.
  s.history.items.clear();
  e.text = "a.png\nb.png";
  EXPECT_FALSE(expectImagePreview(v.live, e)) << "several names";
  // An image entry expects a picture without any name, and a text entry does not, even when its
  // text looks like a picture's file name.
  EXPECT_TRUE(expectImagePreview(v.live, Entry("i", "image", "", "")));
  EXPECT_FALSE(expectImagePreview(v.live, Entry("t", "text", "a.png", "a.png")));
}

TEST(HistoryImages, SourceNamesPreferTheDeliveringPlugin) {
  viewState v = English();
  entry e = Entry("x", "text", "t", "");
  e.source = "external";
  e.sourceBackendID = "nettrell-1";
  EXPECT_EQ(historySourceName(v, e), "External source") << "no plug-in name known";
  // The hook returns an empty name for an id it does not know, which callers have to treat as no
  // name.
  v.history.syncPluginName = [](const std::string& id) {
    return id == "nettrell-1" ? std::string("Nettrell sync") : std::string();
  };
  EXPECT_EQ(historySourceName(v, e), "Nettrell sync");
  EXPECT_EQ(historySourceLabel(v.context(), e), "Sync channels");
  // Both fields are reset, so the plug-in hook, which is still wired, has no id left to answer
  // for.
  e.source = "local";
  e.sourceBackendID.clear();
  EXPECT_EQ(historySourceName(v, e), "This device");
  EXPECT_EQ(historySourceLabel(v.context(), e), "Source device");
}

// --- list model ---

TEST(HistoryList, DayGroupsAreRunsWithTranslatedTitlesAndCounts) {
  viewState v = English();
  // The last row goes back to the day of the fourth, so grouping by day would give four groups and
  // grouping by runs gives five.
  std::vector<entry> rows = {
      Entry("1", "text", "a", "", "今天 10:00"),      Entry("2", "text", "b", "", "今天 09:00"),
      Entry("3", "text", "c", "", "昨天 22:00"),      Entry("4", "text", "d", "", "2026-01-02 08:00"),
      Entry("5", "text", "e", "", "2026-01-01 08:00"), Entry("6", "text", "f", "", "2026-01-02 07:00"),
  };
  auto g = historyDayGroups(historyViewOf(v), rows);
  ASSERT_EQ(g.size(), 5u);
  // The id keeps the source text while the title is translated, so a group's id does not change
  // with the language.
  EXPECT_EQ(g[0].ID, "今天");
  EXPECT_EQ(g[0].Title, "Today");
  EXPECT_EQ(g[0].Count, 2);
  EXPECT_EQ(g[0].Trailing, "2 items");
  EXPECT_EQ(g[1].Title, "Yesterday");
  EXPECT_EQ(g[2].Title, "2026-01-02");
  EXPECT_EQ(g[4].Title, "2026-01-02") << "a second run of a day is a group of its own";
  // The day word is cut because the group heading already says it; a full date is kept whole.
  EXPECT_EQ(historyTimeText("今天 10:00"), "10:00");
  EXPECT_EQ(historyTimeText("昨天 22:00"), "22:00");
  EXPECT_EQ(historyTimeText("2026-01-02 08:00"), "2026-01-02 08:00");
}

TEST(HistoryList, DatesAreMadeAgainAtTheDayChange) {
  // tm counts months from 0, so 5 is June, and an isdst of -1 lets mktime work out daylight
  // saving. The time is local, so 23:50 holds in whatever zone the test runs.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 10;
  tm.tm_hour = 23;
  tm.tm_min = 50;
  tm.tm_isdst = -1;
  const int64_t created = static_cast<int64_t>(std::mktime(&tm)) * 1000;
  std::vector<entry> rows = {Entry("1", "text", "a", "", formatDateAt(created, created))};
  rows[0].createdAtMs = created;
  ASSERT_EQ(rows[0].date, "今天 23:50");
  // Twenty minutes after 23:50 is 00:10 on the next day, so the smallest step over midnight
  // already changes the word.
  regroupHistoryDates(rows, created + 20 * 60 * 1000);
  EXPECT_EQ(rows[0].date, "昨天 23:50");
  // Thirty hours on it is 05:50 on 12 June, two days after the clip, where no day word applies and
  // the full date appears.
  regroupHistoryDates(rows, created + 30ll * 3600 * 1000);
  EXPECT_EQ(rows[0].date, "2026-06-10 23:50");
}

TEST(HistoryList, Excerpts) {
  // A text that starts with the title loses it, and runs of blanks, the wide and no-break ones
  // included, become one space. Code is treated by line: a first line equal to the title goes, the
  // others are trimmed and joined, and blanks inside a line stay. File names are joined with
  // commas, and an image has no excerpt.
  struct Case {
    std::string kind, title, text, want;
  } cases[] = {
      {"text", "hello", "hello", ""},
      {"text", "hello", "hello   big \n world", "big world"},
      {"text", "title", "  other   words ", "other words"},
      {"text", "t", "a\u3000\u3000b \u00a0 c\v\u00e9\u2029", "a b c \u00e9"},
      {"text", "x", "", ""},
      {"image", "pic", "something", ""},
      {"code", "int a;", "  int a;  \n\n   return  a; ", "int a; return  a;"},
      {"code", "int a;", "int a;\n", ""},
      {"files", "a.txt", "a.txt\nb.txt", "b.txt"},
      {"files", "3 files", "a\nb\nc", "a, b, c"},
      {"directory", "d", "d\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listRowExcerpt(c.title, Entry("x", c.kind, c.title, c.text)), c.want) << c.kind << " " << c.text;
  }
  // The entry has no text, so its preview is used in its place.
  entry preview = Entry("p", "text", "t", "");
  preview.preview = "from the preview";
  EXPECT_EQ(listRowExcerpt("t", preview), "from the preview");
  // A long body costs a bounded prefix, cut on a character boundary.
  std::string big(kExcerptPrefix - 1, 'a');
  // The "é" takes two bytes in UTF-8, and the limit falls between them; the whole letter is
  // dropped, leaving one byte less than the limit.
  big += "é and much more";
  std::string got = listRowExcerpt("t", Entry("b", "text", "t", big));
  EXPECT_EQ(got, std::string(kExcerptPrefix - 1, 'a'));
}

TEST(HistoryList, HighlightTermsFromRangesElseFromPlainQueryWords) {
  viewState v = English();
  entry e = Entry("h", "text", "t", "");
  e.preview = "Hello 世界 hello WORLD";
  // Positions do not count UTF-8 bytes: 6 to 8 is the two-character "世界". The end 99 is cut back
  // to the text's end and gives "WORLD", the range before the start gives nothing, and the second
  // "hello" is dropped as a repeat that differs only in case.
  e.highlights = {{0, 5}, {6, 8}, {9, 14}, {15, 99}, {-3, 0}};
  v.query = "ignored";
  EXPECT_EQ(historyHighlightTerms(v.query, e), (std::vector<std::string>{"Hello", "世界", "WORLD"}));
  e.highlights.clear();
  // Words that act as filters give no highlight: those starting with #, @ or /, and the
  // field:value form. Quotes are stripped, after which 'Plain' repeats plain.
  v.query = "#tag @dev /图片 type:text \"quoted\" plain 'Plain'";
  EXPECT_EQ(historyHighlightTerms(v.query, e), (std::vector<std::string>{"quoted", "plain"}));
  v.query = "   ";
  EXPECT_TRUE(historyHighlightTerms(v.query, e).empty());
  std::string many;
  // The words are all different, so the size checked below comes from the cap and not from dropped
  // repeats.
  for (int i = 0; i < 100; ++i) many += fmt::format("w{} ", i);
  v.query = many;
  EXPECT_EQ(historyHighlightTerms(v.query, e).size(), kMaxHighlightTerms);
}

TEST(HistoryList, CountLabelShowsTheKnownCountElseWhatIsHeld) {
  liveState s;
  viewState v = English();
  v.live = &s;
  v.entries = {Entry("1", "text", "a", ""), Entry("2", "text", "b", "")};
  EXPECT_EQ(historyCountLabel(v), "") << "before the first page";
  s.history.loaded = true;
  EXPECT_EQ(historyCountLabel(v), "2");
  // A cursor means more pages follow, so the two entries held are a lower bound and get a plus.
  s.history.cursor = "next";
  EXPECT_EQ(historyCountLabel(v), "2+");
  // The count is stored under a query, so this one has to equal the query the label builds,
  // tag_match included, or the lookup finds nothing.
  HistorySearchQuery all;
  all.tag_match = "all";
  s.catalogue.sidebarCountsForTesting()[all] = 1234567;
  EXPECT_EQ(historyCountLabel(v), "1234567");
}

TEST(HistoryList, RowFieldsPerPreview) {
  liveState s;
  viewState v = English();
  v.live = &s;
  entry e = Entry("r", "text", "#ff8800", "#ff8800");
  // With a colour preview the row shows the colour in capitals, in a monospace face and with a
  // swatch.
  e.colorPreview = builtinpreview::RGBColor{0xff, 0x88, 0x00};
  e.tags = {"work", "sys"};
  // Knows one built-in tag and nothing else, so the row meets both cases: "sys" gets no chip, and
  // "work", which the hook does not know, gets a grey one.
  v.history.tagLook = [](const std::string& id) -> std::optional<historyTagLook> {
    if (id == "sys") return historyTagLook{true, "blue"};
    return std::nullopt;
  };
  desktopkit::ItemListItem it = historyListItem(v, e);
  EXPECT_EQ(it.Title, "#FF8800");
  EXPECT_EQ(it.Excerpt, "");
  EXPECT_TRUE(it.Monospace);
  ASSERT_TRUE(it.ColorSwatch.has_value());
  EXPECT_EQ(it.Meta, "Color · This device");
  EXPECT_EQ(it.Subtitle, "This device · 10:00");
  EXPECT_EQ(it.Time, "10:00");
  ASSERT_EQ(it.Tags.size(), 1u) << "built-in tags get no chip";
  EXPECT_EQ(it.Tags[0].Label, "work");
  EXPECT_EQ(it.Tags[0].Color, "gray");

  entry code = Entry("c", "text", "t", "Your code is 123456");
  // The code takes the title's place, and the message around it becomes the excerpt.
  code.verificationCode = "123456";
  code.sourceAppName = "Mail";
  // Indexing creates the item with nothing but its size. The size stays out of the line while an
  // app is named and appears as "2.0 KB" once the app is cleared.
  s.history.items["c"].total_bytes = 2048;
  it = historyListItem(v, code);
  EXPECT_EQ(it.Title, "123456");
  EXPECT_EQ(it.Excerpt, "Your code is 123456");
  EXPECT_EQ(it.Meta, "Verification code · Mail · This device") << "without a plug-in icon the app comes first";
  code.sourceAppName.clear();
  EXPECT_EQ(historyListItem(v, code).Meta, "Verification code · This device · 2.0 KB");

  entry json = Entry("j", "text", "{}", "{\"a\":1}");
  // The summary replaces the title "{}", and the card repeats none of the JSON text.
  json.jsonPreview = builtinpreview::JSONSummary{"object", 1};
  desktopkit::GridItem card = historyGridItem(historyViewOf(v), json);
  EXPECT_EQ(card.KindLabel, "JSON");
  EXPECT_EQ(card.Title, "JSON object · 1 fields");
  EXPECT_EQ(card.Text, "");
  EXPECT_EQ(card.Subtitle, "This device · Today 10:00");
  EXPECT_EQ(card.Meta, "This device") << "no size known for it";
}

// A row names its kind beside the time: the kind's own word, "Links" for a
// link and "Video" for a video, whichever the content kind; in every
// language the interface offers, from the catalogue.
TEST(HistoryList, RowKindLabelsInEveryLanguage) {
  auto link = std::make_shared<linkPreviewInfo>();
  link->title = "Example";
  auto video = std::make_shared<builtinpreview::VideoPreview>();
  video->container = "MP4";
  struct Case {
    const char* kind;
    std::shared_ptr<const linkPreviewInfo> link;
    std::shared_ptr<const builtinpreview::VideoPreview> video;
    std::string_view source;  // the catalogue text
    std::string_view english;
  };
  // The last rows fix the precedence: a link wins over the kind text, a video wins over files, and
  // with both set the video wins over the link.
  const Case cases[] = {
      {"text", nullptr, nullptr, "文本", "Text"},
      {"code", nullptr, nullptr, "代码", "Code"},
      {"image", nullptr, nullptr, "图片", "Images"},
      {"files", nullptr, nullptr, "文件", "Files"},
      {"folder", nullptr, nullptr, "文件夹", "Folders"},
      {"text", link, nullptr, "链接", "Links"},
      {"files", nullptr, video, "视频", "Video"},
      {"text", link, video, "视频", "Video"},
  };
  for (const i18n::Language& lang : i18n::SupportedLanguages()) {
    liveState s;
    viewState v;
    v.live = &s;
    v.language = std::string(lang.code);
    for (const Case& c : cases) {
      entry e = Entry("k", c.kind, "t", "body");
      e.linkPreview = c.link;
      e.videoPreview = c.video;
      const std::string label = historyListItem(v, e).KindLabel;
      const std::string name = fmt::format("{} {} {}", lang.code, c.kind, c.source);
      EXPECT_EQ(label, i18n::Translate(lang.code, c.source)) << name;
      if (lang.code == "en") {
        EXPECT_EQ(label, c.english) << name;
      }
      // Comparing with Translate is not enough, since a missing translation that came back as the
      // source text would pass. Chinese is left out because there the label is the source text.
      if (lang.code != "zh-CN") {
        EXPECT_NE(label, c.source) << name << ": the catalogue translates it";
      }
    }
  }
}

// A video card is muted only when its preview states it has no audio.
TEST(HistoryList, VideoCardMutedOnlyWhenStatedSilent) {
  liveState s;
  viewState v = English();
  v.live = &s;
  struct Case {
    const char* name;
    // Three states, not two: no value means the preview does not say. The codec is the same in all
    // three cases, so it cannot be what decides.
    std::optional<bool> hasAudio;
    bool muted;
  } cases[] = {{"no audio", false, true}, {"with audio", true, false}, {"unknown", std::nullopt, false}};
  for (const Case& c : cases) {
    auto p = std::make_shared<builtinpreview::VideoPreview>();
    p->container = "MP4";
    p->audio_codec = "AAC";
    p->has_audio = c.hasAudio;
    entry e = Entry("m", "files", "clip.mp4", "");
    e.videoPreview = p;
    desktopkit::GridItem card = historyGridItem(historyViewOf(v), e);
    ASSERT_TRUE(card.VideoPreview) << c.name;
    EXPECT_EQ(card.VideoPreview->Muted, c.muted) << c.name;
    EXPECT_EQ(card.VideoPreview->MutedLabel, "No audio") << c.name;
  }
}

TEST(HistoryList, PicturesLoadingMarks) {
  liveState s;
  viewState v = English();
  v.live = &s;
  entry img = Entry("i", "image", "", "");
  EXPECT_TRUE(historyListItem(v, img).ImageLoading);
  entry file = Entry("f", "files", "a.png", "a.png");
  EXPECT_TRUE(historyListItem(v, file).ImageLoading) << "its detail is not loaded yet";
  // Holding the detail is what ends the wait: the entry put there has no picture, so the mark goes
  // although the name still ends in .png.
  s.details.content["f"] = file;
  EXPECT_FALSE(historyListItem(v, file).ImageLoading) << "loaded without a picture";
  EXPECT_FALSE(historyListItem(v, Entry("t", "text", "a.png", "a.png")).ImageLoading);
}

// --- what narrows the view ---

TEST(HistoryScope, SearchAndFilterPredicates) {
  // A filter is extra when it goes beyond what the navigation entry already implies: the tag
  // "work" under "tag:work" adds nothing, "play" does. Several tags are joined by \x1f, "all" as a
  // source or kind means no filter, and a query of blanks counts as none. A tag written right
  // after \x1f here must not start with a hex digit, or the escape would swallow it.
  struct Case {
    std::string nav, tag, source, query, kind;
    bool favorite;
    bool extraTag, extraSource, active;
  } cases[] = {
      {"all", "", "", "", "", false, false, false, false},
      {"all", "", "", "  ", "", false, false, false, false},
      {"all", "", "", "word", "", false, false, false, true},
      {"tag:work", "work", "", "", "", false, false, false, false},
      {"tag:work", "play", "", "", "", false, true, false, true},
      {"tag:work", "work\x1fplay", "", "", "", false, true, false, true},
      {"all", "work", "", "", "", false, true, false, true},
      {"device:d1", "", "d1", "", "", false, false, false, false},
      {"device:d1", "", "d2", "", "", false, false, true, true},
      {"all", "", "all", "", "all", false, false, false, false},
      {"pinned", "", "", "", "", true, false, false, false},
      {"all", "", "", "", "", true, false, false, true},
      {"all", "", "", "", "图片", false, false, false, true},
  };
  for (const Case& c : cases) {
    viewState v = English();
    v.nav = c.nav;
    v.tag = c.tag;
    v.source = c.source;
    v.query = c.query;
    v.kind = c.kind;
    // The favourite condition is kept in the search state, unlike the others, which are fields of
    // the view.
    v.search.favorite = c.favorite;
    EXPECT_EQ(hasExtraTagFilter(historyViewOf(v)), c.extraTag) << c.nav << " " << c.tag;
    EXPECT_EQ(hasExtraSourceFilter(historyViewOf(v)), c.extraSource) << c.nav << " " << c.source;
    EXPECT_EQ(hasActiveSearchOrFilter(v), c.active) << c.nav << " " << c.query << " " << c.kind;
  }
}

TEST(HistoryScope, UnavailableSearchesHeadingsAndTheWholeCount) {
  liveState s;
  viewState v = English();
  v.live = &s;
  // This kind makes the search unavailable by itself, with no query and no error.
  v.kind = "链接";
  EXPECT_TRUE(isSearchUnavailableState(v));
  v.kind.clear();
  // The error stays set for the rest of the test; together with a query it means a failed search,
  // alone it does not.
  s.history.readError = "搜索失败";
  EXPECT_FALSE(isSearchUnavailableState(v)) << "a failed listing without a search is not a search state";
  v.query = "x";
  EXPECT_TRUE(isSearchUnavailableState(v));
  v.query.clear();

  EXPECT_EQ(historyHeadingTitle(v), "All");
  v.nav = "pinned";
  EXPECT_EQ(historyHeadingTitle(v), "Favorites");
  v.nav = "tag:work";
  EXPECT_EQ(historyHeadingTitle(v), "work");
  // The state knows no device with this id, so the heading falls back to a fixed text and does not
  // show the raw id.
  v.nav = "device:gone";
  EXPECT_EQ(historyHeadingTitle(v), "Removed device");
  v.nav = "all";

  // The entries are empty records, since only their number matters here; even 500 of them give no
  // total until the listing is marked as loaded.
  v.entries.resize(500);
  EXPECT_EQ(historyTotalText(totalHistoryCount(v)), "") << "not loaded";
  s.history.loaded = true;
  EXPECT_EQ(historyTotalText(totalHistoryCount(v)), "500");
  s.history.cursor = "more";
  EXPECT_EQ(historyTotalText(totalHistoryCount(v)), "500+") << "the window is a lower bound, not the size";
  HistorySearchQuery all;
  all.tag_match = "all";
  // The total is read from another table than the count label's sidebar counts, though under an
  // equal query. Once it is there, it replaces the "500+" while the cursor still points to more.
  s.catalogue.countsForTesting()[all] = 1000000;
  EXPECT_EQ(historyTotalText(totalHistoryCount(v)), "1000000");
}

}  // namespace
}  // namespace kivo::desktopui

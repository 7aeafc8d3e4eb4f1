// The link card and the folder listing drawn headless from entries set by
// hand: which card a link gets, its host, URL and description, and the
// folder's rows, indents and notes; and a card's picture drawn to cover
// its box.
#include "app/desktop/internal/desktopui/history/history_link_card.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::desktopui {
namespace {

// Draws one card or folder per call in a hand-made view of 600 x 900, at scale 1. The lookups read
// the tree of the last frame drawn, so a test draws again after changing its entry.
struct Cards : testing::HandView {
  Cards() : HandView(600, 900) {}
  void Draw(const std::function<void(ui::Ui&)>& f) {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { f(ui); }, 1); });
  }
  void Link(const entry& e, const std::vector<std::string>& terms = {}) {
    Draw([&](ui::Ui& ui) {
      // Three distinct colours, so a check can tell which argument ended up where.
      renderLinkPreviewCard(ui, kit, terms, e, ui::Color::Rgba(1, 2, 3), ui::Color::Rgba(4, 5, 6),
                            ui::Color::Rgba(7, 8, 9));
    });
  }
  void Folder(const entry& e) {
    // The same kind of text options a caller hands in for the summary, the sizes and the notes.
    desktopkit::TextOptions secondary;
    secondary.Tone = desktopkit::ToneSecondary;
    Draw([&](ui::Ui& ui) { folderPreview(ui, kit, v.context(), e, secondary); });
  }
  // The element keyed `key` somewhere under the one keyed `parent`.
  const ui::Element* Under(std::string_view parent, std::string_view key) {
    // Short keys such as "t" are looked up below a parent, so the check is about that part of the
    // card.
    return testing::findUnder(win.ui(), Find(parent), key);
  }
  // Every text under the element keyed `key`, in tree order, joined by
  // "|"; a highlighted text counts with its spans.
  std::string Texts(std::string_view key) { return testing::textsUnder(win.ui(), Find(key), true); }
};

// `n` counts copies, not bytes: 180 copies of "字" are 540 bytes of UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HistoryLinkCard, HostURLAndDescription) {
  struct row {
    std::string site, text, canonical;
    std::string url, host;
  } rows[] = {
      {"", "https://www.example.com/a", "", "https://www.example.com/a", "example.com"},
      {"Example", "  https://www.example.com/a \n", "", "https://www.example.com/a", "Example"},
      {"", "example.com/a", "", "example.com/a", ""},  // no scheme: no host
      {"", "   ", "https://docs.example.org/x", "https://docs.example.org/x", "docs.example.org"},
      {"", "", "", "", ""},
      {"", "https://wwwx.example.com", "", "https://wwwx.example.com", "wwwx.example.com"},
  };
  for (const row& r : rows) {
    entry e;
    e.text = r.text;
    linkPreviewInfo l;
    l.siteName = r.site;
    l.canonical = r.canonical;
    EXPECT_EQ(linkCardURL(e, l), r.url) << r.text;
    // The host is taken from the URL chosen above, as the card does it, so the blank text in the
    // fourth row gets its host from the canonical URL.
    EXPECT_EQ(linkCardHost(l, linkCardURL(e, l)), r.host) << r.text;
  }
  // The limit itself and one past it. A limit counted in bytes would cut the 540 bytes of the
  // first case, so this pins the count to code points.
  EXPECT_EQ(linkCardDescription(repeat("字", 180)), repeat("字", 180));
  EXPECT_EQ(linkCardDescription(repeat("字", 181)), repeat("字", 180) + "…");
  EXPECT_EQ(linkCardDescription(repeat("a", 200)), repeat("a", 180) + "…");
  EXPECT_EQ(linkCardDescription(""), "");
}

// The bitmap decides, not the thumbnail record: the middle row has a record without pixels and
// must still get the plain card.
TEST(HistoryLinkCard, APictureCardOnlyWithAThumbnailBitmap) {
  struct row {
    const char* name;
    bool thumbnail, bitmap;
    bool picture;
  } rows[] = {
      {"no thumbnail", false, false, false},
      {"a thumbnail record without a bitmap", true, false, false},
      {"a thumbnail", true, true, true},
  };
  for (const row& r : rows) {
    // A new view for each row, so no element of the previous card can satisfy a check.
    Cards w;
    entry e;
    e.id = "l";
    e.kind = "text";
    e.text = "https://www.example.com/page";
    auto l = std::make_shared<linkPreviewInfo>();
    l->title = "Example page";
    l->description = "About the example";
    if (r.thumbnail) {
      l->thumbnail = std::make_shared<historyImage>();
      // 4 x 2 pixels of four bytes make the 32 bytes; the value is the same throughout since no
      // colour is checked here.
      if (r.bitmap) l->thumbnail->bitmap = ui::Bitmap::FromRGBA(4, 2, std::vector<uint8_t>(32, 200));
    }
    e.linkPreview = l;
    w.Link(e);
    // Both cards use this key, so the following checks can tell them apart by their inner parts.
    ASSERT_NE(w.Find("link-preview"), nullptr) << r.name;
    EXPECT_EQ(w.Find("og-img") != nullptr, r.picture) << r.name;
    EXPECT_EQ(w.Find("og-scrim") != nullptr, r.picture) << r.name;
    // The title must lie inside the text block under the same key in both cards.
    EXPECT_EQ(w.Under("lp-body", "t") ? w.Texts("lp-body").find("Example page") != std::string::npos : false, true)
        << r.name;
    EXPECT_EQ(w.Texts("url-strip"), "https://www.example.com/page") << r.name;
    if (r.picture) {
      EXPECT_EQ(w.Texts("og-site-pill"), "example.com");
      EXPECT_NE(w.Find("fav-ico"), nullptr) << "no favicon: the link icon";
      EXPECT_EQ(w.Find("og-img")->label, "Example page");
    } else {
      EXPECT_EQ(w.Texts("host"), "example.com");
      EXPECT_NE(w.Find("ico"), nullptr);
      // The border is the third colour that Link passes, unlike the picture card, which picks its
      // own from the theme.
      EXPECT_EQ(w.Find("link-preview")->style.border_color, ui::Color::Rgba(7, 8, 9)) << "the caller's border";
    }
  }
}

// One entry is changed step by step and drawn again. The link information is shared with the
// entry, so changes made through `l` show in the next frame without setting it again.
TEST(HistoryLinkCard, HostRowFaviconURLStripAndMarks) {
  Cards w;
  entry e;
  e.id = "l";
  e.kind = "text";
  e.text = "example.com/page";  // no scheme, so no host
  auto l = std::make_shared<linkPreviewInfo>();
  l->title = "Release notes";
  e.linkPreview = l;
  w.Link(e);
  EXPECT_EQ(w.Find("host"), nullptr) << "neither host nor favicon: no host row";
  EXPECT_EQ(w.Find("desc"), nullptr) << "no description: no line for it";

  // 2 x 2 pixels of four bytes. The text still has no scheme, so the host stays empty and the
  // favicon is the one reason for the row.
  l->favicon = ui::Bitmap::FromRGBA(2, 2, std::vector<uint8_t>(16, 255));
  w.Link(e);
  ASSERT_NE(w.Find("host"), nullptr) << "the favicon alone makes the row";
  ASSERT_NE(w.Find("fav"), nullptr);
  EXPECT_EQ(w.Find("fav")->kind, ui::Kind::Image);
  // The row exists for the icon, but no empty host text is added to it.
  EXPECT_EQ(w.Find("h"), nullptr);

  // Both sources of the URL have to be empty for the strip to go away.
  e.text = "";
  l->canonical = "";
  w.Link(e);
  EXPECT_EQ(w.Find("url-strip"), nullptr) << "no text and no canonical URL: no strip";

  w.Link(e, {"notes"});
  const ui::Element* t = w.Under("lp-body", "t");
  ASSERT_NE(t, nullptr);
  ASSERT_FALSE(t->spans.empty()) << "a search term is marked";
  bool marked = false;
  // The mark must be a span holding exactly the term; finding "notes" within the whole title would
  // prove nothing.
  for (const auto& s : t->spans) marked |= s.text == "notes" && s.background.has_value();
  EXPECT_TRUE(marked);
}

// Checks the drawn part against the totals: rows are limited to 200, while the summary repeats the
// counts of the folder information.
TEST(HistoryFolderPreview, RowsIndentsAndNotes) {
  Cards w;
  entry e;
  e.id = "d";
  e.kind = "folder";
  folderInfo f;
  f.names = {"project"};
  f.files = 2;
  f.dirs = 2;
  f.bytes = 2048;
  // The fields are depth, name, whether it is a directory, and size; the two files of 1024 bytes
  // make up the 2048 of the summary.
  f.rows = {{0, "src", true, 0}, {1, "lib", true, 0}, {2, "a.cc", false, 1024}, {0, "README", false, 1024}};
  e.folder = f;
  w.Folder(e);
  EXPECT_EQ(w.Texts("title0"), "project");
  EXPECT_NE(w.Find("badge0"), nullptr);
  EXPECT_EQ(w.Texts("summary"), "2 files · 2 folders · 2.0 KB");
  // Two levels of 16 each.
  EXPECT_EQ(w.Find("row2")->style.padding.left, 32) << "depth 2";
  EXPECT_EQ(w.Find("row0")->style.padding.left, 0);
  EXPECT_EQ(w.Texts("row0"), "src") << "a directory shows no size";
  // A file row has two texts, the name and the size.
  EXPECT_EQ(w.Texts("row2"), "a.cc|1.0 KB");
  EXPECT_EQ(w.Find("more"), nullptr);

  // Exactly 200 rows do not exceed the bound, so the note that follows can come from `truncated`
  // alone.
  f.rows.assign(200, folderRow{0, "x", false, 1});
  f.truncated = true;
  f.files = 5000;
  // The entry holds a copy of the folder information, so each change of `f` has to be assigned
  // again before drawing.
  e.folder = f;
  w.Folder(e);
  EXPECT_NE(w.Find("row199"), nullptr);
  EXPECT_EQ(w.Find("row200"), nullptr);
  EXPECT_EQ(w.Texts("more"), "Showing the first 200 items");
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(w.Texts("summary").rfind("5000 files", 0), 0u) << "counts cover the whole tree";

  f.rows.assign(450, folderRow{0, "y", false, 1});  // handed in whole
  // Now the note has to come from the number of rows, as the listing claims to be complete.
  f.truncated = false;
  e.folder = f;
  w.Folder(e);
  EXPECT_EQ(w.Find("row200"), nullptr) << "never more than 200 rows drawn";
  EXPECT_NE(w.Find("more"), nullptr);
}

// Two ways to have nothing to list: an error, which replaces counts and rows by a note, and no
// folder information, which shows zero counts.
TEST(HistoryFolderPreview, AGoneReferenceAndAMissingListing) {
  Cards w;
  entry e;
  e.id = "d";
  e.kind = "folder";
  folderInfo f;
  f.names = {"/home/u/a", "/home/u/b"};
  f.reference = true;
  f.listError = true;
  // A leftover row, put here to show that the error hides rows even when some are held.
  f.rows = {{0, "stale", false, 1}};
  e.folder = f;
  w.Folder(e);
  EXPECT_EQ(w.Texts("title1"), "/home/u/b");
  EXPECT_EQ(w.Texts("list-error"), "Cannot read the folder. It may have been moved or deleted.");
  EXPECT_EQ(w.Find("summary"), nullptr);
  EXPECT_EQ(w.Find("row0"), nullptr);

  e.folder.reset();
  w.Folder(e);
  EXPECT_EQ(w.Texts("summary"), "0 files · 0 folders · 0 B");
  // Without roots there is no heading either, just the summary line.
  EXPECT_EQ(w.Find("head0"), nullptr);
}

// A 200 x 100 picture of three upright bands (red to x 60, green to 140,
// blue after) drawn to cover a 50 x 50 box at (10, 10) on white: scaled
// by a half and centred, the box shows source columns 50 to 150 (red,
// green, blue from left to right), every pixel of the box and none
// outside it.
TEST(DrawCover, FillsItsBoxWithThePicturesCentreAndNothingAround) {
  // Four bytes per pixel, in the order red, green, blue, alpha, and without padding between rows.
  std::vector<uint8_t> rgba(200 * 100 * 4);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      uint8_t* px = &rgba[static_cast<size_t>(y * 200 + x) * 4];
      px[0] = x < 60 ? 255 : 0;
      px[1] = x >= 60 && x < 140 ? 255 : 0;
      px[2] = x >= 140 ? 255 : 0;
      px[3] = 255;
    }
  }
  auto picture = ui::Bitmap::FromRGBA(200, 100, std::move(rgba));
  ASSERT_TRUE(picture);
  // The same picture and box at one and at two device pixels per unit; the expected colours and
  // edges stay the same in user coordinates.
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(::testing::Message() << "scale " << scale);
    // The box ends at 60, so a side of 70 leaves a margin of 10 all round to catch paint outside
    // it.
    const int side = static_cast<int>(70 * scale);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(out);
    // White occurs in none of the three bands, so a white pixel means one that was not painted.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    // Kept outside the loop, so the second round finds what the first one left in it.
    ui::PaintCache cache;
    for (int round = 0; round < 2; ++round) {  // the second from the kept copy
      ui::Painter p(cr, scale, cache);
      drawCover(p, ui::Rect{10, 10, 50, 50}, picture->surface());
    }
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels of a surface are read directly.
    cairo_surface_flush(out);
    const unsigned char* data = cairo_image_surface_get_data(out);
    const int stride = cairo_image_surface_get_stride(out);
    // Cairo's ARGB32 in memory: blue, green, red, alpha.
    auto at = [&](double x, double y) {
      // The row offset uses the stride, as rows may be wider than 4 x side bytes.
      const unsigned char* px = data + static_cast<int>(y * scale) * stride + 4 * static_cast<int>(x * scale);
      return std::array<int, 3>{px[2], px[1], px[0]};
    };
    const std::array<int, 3> white{255, 255, 255}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    // Just inside the top edge, the middle, and just inside the bottom edge. One unit of the box
    // is two source pixels, so x 11 reads column 50 + 2 = 52 (red), x 35 column 100 (green) and x
    // 59 column 148 (blue).
    for (const double y : {10.5, 35.0, 59.5}) {
      EXPECT_EQ(at(11, y), red) << "y " << y;
      EXPECT_EQ(at(35, y), green) << "y " << y;
      EXPECT_EQ(at(59, y), blue) << "y " << y;
    }
    int unpainted = 0, spilled = 0;
    // Steps through the centres of the device pixels, 0.25, 0.75 and so on at scale 2, so no
    // sample falls on the edge of the box and the strict comparisons below are enough.
    for (double y = 0.5 / scale; y < 70; y += 1 / scale) {
      for (double x = 0.5 / scale; x < 70; x += 1 / scale) {
        // A white pixel inside counts as unpainted and a coloured one outside as spilled: both are
        // the cases where "is white" equals "is inside".
        const bool inside = x > 10 && x < 60 && y > 10 && y < 60;
        (inside ? unpainted : spilled) += (at(x, y) == white) == inside ? 1 : 0;
      }
    }
    EXPECT_EQ(unpainted, 0);
    EXPECT_EQ(spilled, 0);
    cairo_surface_destroy(out);
  }
}

}  // namespace
}  // namespace kivo::desktopui

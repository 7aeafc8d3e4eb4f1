/*
 * Checks the pieces that fill a grid card's body: first the plain text helpers for links, file
 * badges and lines, then the functions that build elements from a GridItem. The element tests
 * share one path: fill an item, draw it in a card of fixed size through InCard, then look elements
 * up by key and compare their text, style or position. A later frame replaces the elements of the
 * earlier one, so lookups belong after the draw they check and before the next. The card's height
 * and the reserve on the right are inputs too, because layouts switch at certain values of them.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/grid_cards.h"
#include "app/desktop/internal/desktopkit/tags.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// A card-sized column of the given height holding what `body` builds.
void InCard(Harness& h, float height, const std::function<void(const Kit&, ui::Ui&)>& body) {
  // Builds and draws one frame before returning, so a caller may read elements, and even pixels,
  // right after the call.
  h.Frame([&](const Kit& kit, ui::Ui& ui) {
    ui::Style card;
    card.width = 220;
    card.height = height;
    // Clipping confines a body that is taller than the card to the card's own area.
    card.clip = true;
    // The key names the box opened next. The picture test finds the card's rectangle by it.
    ui.Key("card");
    ui.Open(ui::Kind::Box, card);
    body(kit, ui);
    ui.Close();
  });
}

// Makes an opaque one-colour picture with channels from 0 to 1. The CardImage takes over the
// surface together with the function that destroys it, so callers free nothing.
CardImage Solid(int w, int h, double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  // The context holds its own reference to the surface. Dropping it here leaves the one reference
  // that the CardImage will release.
  cairo_destroy(cr);
  return CardImage(s, [](void* p) { cairo_surface_destroy(static_cast<cairo_surface_t*>(p)); });
}

TEST(SplitLinkPreview, SplitsHostFromRequestUri) {
  struct Case {
    const char* text;
    const char* site;
    const char* rest;
  } cases[] = {
      {"https://www.example.com/a/b?q=1#frag", "example.com", "/a/b?q=1"},
      {"  https://example.com/  ", "example.com", ""},
      {"https://example.com", "example.com", ""},
      {"https://example.com?", "example.com", "/?"},
      {"http://host.test:8080/x", "host.test:8080", "/x"},
      {"https://WWW.upper.test/p", "WWW.upper.test", "/p"},  // only a lower-case "www." is dropped
      {"https://a.test/with space/ü", "a.test", "/with%20space/%C3%BC"},
      {"https://a.test/already%20escaped", "a.test", "/already%20escaped"},
      {"example.com/path", "", "example.com/path"},
      {"mailto:someone@example.com", "", "mailto:someone@example.com"},
      {"\u3000https://wide.test/x\u00a0", "wide.test", "/x"},
      {"not a url\nat all", "", "not a url\nat all"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Escaping must leave existing escapes alone: "%20" stays as it is and does not become
    // "%2520", while a raw space becomes "%20" and "ü" becomes its two UTF-8 bytes, "%C3%BC".
    LinkSplit s = splitLinkPreview(c.text);
    EXPECT_EQ(s.site, c.site) << c.text;
    EXPECT_EQ(s.remainder, c.rest) << c.text;
  }
}

TEST(FileExtBadge, LabelsAndTints) {
  Kit kit = For(false);
  // A tint is a pair of background and text colour, in the order that the checks below read as
  // first and second.
  auto tint = [&](TagColor c) { return TagTint(kit, c); };
  auto neutral = std::pair{kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
  // The extension follows the last dot of the last path part, so the dot in "v1.2" does not count
  // for "notes", and a name ending in a dot has none. Labels are upper-cased and cut to four
  // characters: "jsonl" shows as "JSON". The directory flag wins over the name, so "anything.pdf"
  // becomes "DIR".
  struct Case {
    const char* name;
    bool dir;
    const char* label;
    std::pair<ui::Color, ui::Color> colours;
  } cases[] = {
      {"report.pdf", false, "PDF", tint("orange")},
      {"backup.tar.gz", false, "GZ", tint("purple")},
      {"PHOTO.JPEG", false, "JPEG", tint("blue")},
      {"Makefile", false, "FILE", neutral},
      {"/home/me/v1.2/notes", false, "FILE", neutral},
      {"ends-in-dot.", false, "FILE", neutral},
      {"events.jsonl", false, "JSON", tint("purple")},
      {"clip.webm", false, "WEBM", tint("purple")},
      {"sheet.xlsx", false, "XLSX", tint("green")},
      {"  spaced.png  ", false, "PNG", tint("blue")},
      {"archive.longext", false, "LONG", neutral},
      {"anything.pdf", true, "DIR", tint("purple")},
  };
  for (const auto& c : cases) {
    ExtBadge b = fileExtBadge(kit, c.name, c.dir);
    EXPECT_EQ(b.label, c.label) << c.name;
    EXPECT_EQ(b.background, c.colours.first) << c.name;
    EXPECT_EQ(b.foreground, c.colours.second) << c.name;
  }
  // A cut never splits a character: four bytes would end inside "é".
  EXPECT_EQ(fileExtBadge(kit, "x.abcé", false).label, "ABC");
}

TEST(CardTextFunctions, NonEmptyLinesAndStripLeadingTitle) {
  // Lines are trimmed before the blank test, so a line of just a tab or a carriage return is
  // dropped and "  b  \r" yields "b".
  EXPECT_EQ(nonEmptyLines("a\n\n  b  \r\n\t\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(nonEmptyLines(" \n\n ").empty());
  EXPECT_TRUE(nonEmptyLines("").empty());

  // The first line must equal the title once trimmed; beginning with it is not enough, as "Title
  // x" shows. An empty title strips nothing.
  struct Case {
    const char* text;
    const char* title;
    const char* want;
  } cases[] = {
      {"Title\nbody line\n", "Title", "body line"},
      {"  Title \n  body  ", "Title", "body"},
      {"Title", "Title", "Title"},            // no second line to strip to
      {"Other\nbody", "Title", "Other\nbody"},
      {"Title\nbody", "", "Title\nbody"},
      {"Title x\nbody", "Title", "Title x\nbody"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripLeadingTitle(c.text, c.title), c.want) << c.text;
}

// Which elements the semantic body of an item holds.
TEST(GridSemanticBody, PicksTheFirstBodyThatApplies) {
  Harness h;
  auto draw = [&](const GridItem& item) {
    InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridSemanticBody(kit, ui, item); });
  };
  // Looks under the body of the frame drawn last, and gives false for a missing element instead of
  // failing the test.
  auto has = [&](std::string_view k) { return h.Child(h.Get("body"), k) != nullptr; };

  GridItem colour;
  colour.ColorSwatch = ui::Color::Rgba(0x33, 0x66, 0x99);
  colour.Text = "#336699";
  draw(colour);
  EXPECT_EQ(h.At({"body", "color-swatch"}).style.background, ui::Color::Rgba(0x33, 0x66, 0x99));
  EXPECT_EQ(h.At({"body", "color-value"}).text, "#336699");
  EXPECT_EQ(h.At({"body", "color-value"}).text_style.family, "monospace");

  // The item is both code and the carrier of a verification code. The latter is tested for first,
  // so the code panel must not appear as well.
  GridItem code_with_otp;
  code_with_otp.Kind = KindCode;
  code_with_otp.VerificationCode = "428913";
  code_with_otp.Text = "int x;";
  draw(code_with_otp);
  EXPECT_TRUE(has("verification-code"));
  EXPECT_FALSE(has("code"));
  EXPECT_FLOAT_EQ(h.Get("verification-code").text_style.size, 20);

  GridItem code;
  code.Kind = KindCode;
  // Six lines of source, two more than the panel's limit of four.
  code.Text = "for (;;) {}\n1\n2\n3\n4\n5";
  draw(code);
  const ui::Element& panel = h.At({"body", "code"});
  EXPECT_EQ(panel.style.background, h.kit().Color("accent-950"));
  EXPECT_EQ(h.At({"code", "src"}).text_style.color, codeInk(h.kit()));
  EXPECT_EQ(h.At({"code", "src"}).text_style.max_lines, 4);
}

TEST(GridSemanticBody, TextLayoutShortOrTitleAndBody) {
  // The short form shows one text alone; the other form puts the title above the text with its
  // leading title line removed. Beginning with the title is not sufficient for the short form: "T"
  // plus 56 letters makes 57 characters and gets both elements. With no text, the title itself is
  // the short text.
  struct Case {
    std::string title, text;
    bool short_form;
    std::string shown;  // the "short" text, or the "body-text" text
  } cases[] = {
      {"Hello", "Hello world", true, "Hello world"},     // 11 characters beginning with the title
      {"Title", "Title\nsecond line", false, "second line"},
      {"T", "T" + std::string(56, 'x'), false, "T" + std::string(56, 'x')},  // 57: not short, nothing to strip
      {"Only title", "", true, "Only title"},
      {"Same", "  Same ", true, "Same"},
      {"", "free text", true, "free text"},
  };
  Harness h;
  for (const auto& c : cases) {
    GridItem item;
    item.Title = c.title;
    item.Text = c.text;
    InCard(h, 210, [&](const Kit& kit, ui::Ui& ui) { gridSemanticBody(kit, ui, item); });
    const ui::Element& body = h.Get("body");
    if (c.short_form) {
      // An assertion, not an expectation, because the lines below dereference the child.
      ASSERT_NE(h.Child(body, "short"), nullptr) << c.text;
      EXPECT_EQ(h.Child(body, "short")->text, c.shown);
      EXPECT_EQ(h.Child(body, "short")->text_style.weight, 500);
      // The two layouts exclude each other, so an element from the other one must be absent.
      EXPECT_EQ(h.Child(body, "t"), nullptr);
    } else {
      ASSERT_NE(h.Child(body, "t"), nullptr) << c.text;
      EXPECT_EQ(h.Child(body, "t")->text, c.title);
      EXPECT_EQ(h.Child(body, "t")->text_style.weight, 600);
      ASSERT_NE(h.Child(body, "body-text"), nullptr);
      EXPECT_EQ(h.Child(body, "body-text")->text, c.shown);
      EXPECT_EQ(h.Child(body, "short"), nullptr);
    }
  }
}

TEST(GridFileBody, ThreeRowsOfNonBlankEntriesWithBadges) {
  Harness h;
  GridItem files;
  files.Kind = KindFile;
  files.Title = "5 files";
  // Five names with blank lines between them. Blank lines take up no row, so the three rows are
  // "a.pdf", "b.png" and "c.txt", and the last two names are left out.
  files.Text = "a.pdf\n\n  b.png\n\nc.txt\nd.zip\ne";
  InCard(h, 210, [&](const Kit& kit, ui::Ui& ui) { gridSemanticBody(kit, ui, files); });
  const ui::Element& list = h.Get("files");
  EXPECT_EQ(list.children.size(), 3u);
  EXPECT_EQ(h.At({"files", "0", "fn"}).text, "a.pdf");
  EXPECT_EQ(h.At({"files", "1", "fn"}).text, "b.png");
  EXPECT_EQ(h.At({"files", "1", "ext"}).style.background, h.kit().Color("status-blue-background"));
  EXPECT_EQ(h.At({"files", "2", "fn"}).text, "c.txt");
  EXPECT_EQ(h.At({"t"}).text, "5 files");

  // Same names, other kind: the badge now follows the kind, so even "a.pdf" is labelled "DIR".
  GridItem folders = files;
  folders.Kind = KindFolder;
  InCard(h, 210, [&](const Kit& kit, ui::Ui& ui) { gridSemanticBody(kit, ui, folders); });
  for (const char* row : {"0", "1", "2"}) {
    const ui::Element& ext = h.At({"files", row, "ext"});
    // Children are stored as indices into the frame's element list, so the badge's text has to be
    // fetched through that list.
    EXPECT_EQ(h.ui().elements()[ext.children[0]].text, "DIR");
  }

  GridItem empty;
  empty.Kind = KindFile;
  empty.Title = "nothing";
  empty.Text = "\n \n";
  InCard(h, 210, [&](const Kit& kit, ui::Ui& ui) { gridSemanticBody(kit, ui, empty); });
  // Text of nothing but blank lines yields no list at all, not an empty one, while the title
  // stays. Find returns null for a missing key, which is what this check needs.
  EXPECT_EQ(h.ui().Find("files"), nullptr);
  EXPECT_EQ(h.At({"body", "t"}).text, "nothing");
}

// The shared starting point for the link tests. Title repeats the URL, so the readable title comes
// from LinkTitle, and clearing that field leaves nothing worth showing as a title.
GridItem LinkItem() {
  GridItem item;
  item.ID = std::string("l");
  item.Text = "https://www.example.com/";
  item.Title = item.Text;
  item.LinkTitle = "Example Domain";
  item.Time = "09:41";
  item.Pinned = true;
  return item;
}

TEST(GridTextLinkCard, HeightThresholds) {
  Harness h(false, 480, 400);
  GridItem item = LinkItem();
  item.LinkDescription = "An illustrative domain";
  // Three limits, each tested at its value and one below: from 162 the title may take two lines,
  // from 175 the top padding grows from 8 to 10, and from 195 the description gets a third line.
  struct Case {
    float height;
    bool title_one_line;
    float top_pad;
    int lines;
  } cases[] = {
      {161, true, 8, 2}, {162, false, 8, 2}, {174, false, 8, 2}, {175, false, 10, 2}, {194, false, 10, 2},
      {195, false, 10, 3},
  };
  for (const auto& c : cases) {
    // The height goes in twice, once for the box and once for the function that picks the layout.
    // The two must agree for the case to mean anything.
    InCard(h, c.height, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveTextLinkCard(kit, ui, c.height, 0, item); });
    const ui::Element& t = h.At({"link-body", "t"});
    EXPECT_EQ(t.text_style.single_line, c.title_one_line) << c.height;
    // A single-line title leaves max_lines at 0; the limit of 2 applies just to the wrapping form.
    EXPECT_EQ(t.text_style.max_lines, c.title_one_line ? 0 : 2) << c.height;
    EXPECT_FLOAT_EQ(h.Get("link-body").style.padding.top, c.top_pad) << c.height;
    EXPECT_EQ(h.At({"link-body", "u"}).text_style.max_lines, c.lines) << c.height;
    EXPECT_EQ(h.At({"link-body", "u"}).text, "An illustrative domain");
  }
}

TEST(GridTextLinkCard, SiteRemainderAndReserve) {
  Harness h;
  GridItem item = LinkItem();  // a link to the site's root, no description
  for (float reserve : {0.f, 40.f, 66.f}) {
    InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveTextLinkCard(kit, ui, 154, reserve, item); });
    // The reserve replaces the normal padding of 11 when it is larger: 0 gives 11, 40 gives 40 and
    // 66 gives 66. A nonzero reserve also removes the trailing chip.
    EXPECT_FLOAT_EQ(h.Get("link-head").style.padding.right, std::max(11.f, reserve));
    EXPECT_EQ(h.Child(h.Get("link-head"), "trail") != nullptr, reserve == 0) << reserve;
  }
  EXPECT_EQ(h.At({"link-head", "host", "h"}).text, "example.com");
  // The item has no favicon, so the chip falls back to a tinted icon.
  EXPECT_EQ(h.At({"host", "fav-ico"}).icon_color, h.kit().Color("status-blue-text"));
  // The remainder of a root link is empty: the line falls back to the text.
  EXPECT_EQ(h.At({"link-body", "u"}).text, "https://www.example.com/");
  EXPECT_EQ(h.At({"link-body", "u"}).text_style.family, "monospace");

  // The bare URL as title and no link title: no title line at all.
  GridItem bare = item;
  bare.LinkTitle.clear();
  bare.LinkDescription = "desc";
  InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveTextLinkCard(kit, ui, 154, 0, bare); });
  EXPECT_EQ(h.Child(h.Get("link-body"), "t"), nullptr);

  // Not a URL with a host and no site: no chip; with a favicon, a chip of
  // the favicon alone.
  GridItem hostless = item;
  // Without a scheme, splitLinkPreview finds no host, so the site is empty and there is nothing to
  // name in the chip.
  hostless.Text = "example.com/path";
  InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveTextLinkCard(kit, ui, 154, 0, hostless); });
  EXPECT_EQ(h.Child(h.Get("link-head"), "host"), nullptr);
  hostless.LinkFavicon = Solid(16, 16, 1, 0, 0);
  InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveTextLinkCard(kit, ui, 154, 0, hostless); });
  EXPECT_NE(h.Child(h.At({"link-head", "host"}), "fav"), nullptr);
  EXPECT_EQ(h.Child(h.At({"link-head", "host"}), "h"), nullptr);
}

TEST(GridTextLinkCard, FooterMetaAndTags) {
  Harness h;
  GridItem item = LinkItem();
  item.SourceAppName = "Firefox";
  item.Meta = "2 KB";
  // Three tags for a footer that shows two: "a" and "b" are kept, keyed by position, and "c" is
  // dropped.
  item.Tags = {{"a", "blue"}, {"b", "green"}, {"c", "orange"}};
  InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveTextLinkCard(kit, ui, 154, 0, item); });
  EXPECT_EQ(h.At({"foot", "meta"}).text, "Firefox · 2 KB");
  EXPECT_EQ(h.At({"foot", "tags"}).children.size(), 2u);
  EXPECT_EQ(h.At({"foot", "tags", "1", "lbl"}).text, "b");

  // Empty meta with tags: a spacer first, the tags at the right end.
  GridItem bare = LinkItem();
  bare.Tags = {{"x", ""}};
  InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveTextLinkCard(kit, ui, 154, 0, bare); });
  const ui::Element& foot = h.Get("foot");
  EXPECT_EQ(h.ui().elements()[foot.children[0]].kind, ui::Kind::Spacer);
  const ui::Element& tags = h.At({"foot", "tags"});
  // The last tag ends at the footer's right padding of 12, with half a unit allowed for rounding.
  EXPECT_NEAR(tags.rect.right(), foot.rect.right() - 12, 0.5);
}

TEST(GridImmersiveLinkCard, ImageUnderScrimWithOverlaidTexts) {
  Harness h;
  GridItem item = LinkItem();
  // To cover a card of 220 by 154, the picture is scaled by 1.54 to a width of 616, so 396 of that
  // width is cut off.
  item.LinkImage = Solid(400, 100, 0, 0.8, 0);  // wide: cropped at the sides to cover
  item.LinkDescription = "desc";
  item.Tags = {{"a", ""}, {"b", ""}, {"c", ""}};
  item.Meta = "meta";
  bool drawn_over = false;
  // The callback keeps a reference to drawn_over, so the flag must stay alive for as long as
  // frames are drawn with this item.
  item.LinkImageDrawOver = [&](ui::Painter&, const ui::Rect&) { drawn_over = true; };
  for (bool hot : {false, true}) {
    InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveLinkCard(kit, ui, hot, false, item); });
    // The scrim's paint key has to differ between the hot and the normal state, since the painted
    // result depends on it.
    EXPECT_EQ(h.Get("og-scrim").paint_key, hot ? 13u : 31u);
  }
  EXPECT_TRUE(drawn_over);
  EXPECT_EQ(h.At({"og-bg", "og-img"}).label, "Example Domain");
  EXPECT_TRUE(h.Get("og-bg").pass_through);
  EXPECT_EQ(h.At({"og-content", "t"}).text_style.single_line, true);
  EXPECT_EQ(h.At({"og-content", "t"}).text_style.color, ui::Color::Rgba(255, 255, 255));
  // The title's shadow, as the element dump shows it; the description has none.
  {
    std::string dump = h.ui().Dump();
    size_t at = dump.find(R"("key":"t")");
    ASSERT_NE(at, std::string::npos);
    // The dump puts an element on one line, so the search stays within the title's entry and
    // cannot match another element's shadow. Were this the last line without a line break, substr
    // would clamp the huge count to the end of the text.
    std::string line = dump.substr(at, dump.find('\n', at) - at);
    EXPECT_NE(line.find(R"("text_shadow":{"x":0.0,"y":1.0,"blur":2.0,"color":"#00000073"})"), std::string::npos)
        << line;
  }
  EXPECT_FALSE(h.At({"og-content", "description"}).text_style.shadow);
  EXPECT_EQ(h.At({"og-head", "host", "h"}).text, "example.com");
  EXPECT_NE(h.Child(h.Get("og-head"), "trail"), nullptr);
  EXPECT_EQ(h.At({"og-content", "foot", "tags"}).children.size(), 2u);
  // The green picture shows through the light top of the scrim.
  const ui::Rect card = h.Get("card").rect;
  // Samples the middle of the card about 40 units below its top (0.26 of 154). The picture's green
  // is 0.8 of 255, or 204, so a value above 150 leaves room for some darkening by the scrim but
  // not for a hidden picture.
  ui::Color top = h.win().Pixel(card.x + card.w / 2, card.y + 0.26f * card.h);
  EXPECT_GT(top.g, 150);
  EXPECT_LT(top.r, 40);

  // Quick actions shown: no trailing chip; without a description the title
  // may take two lines.
  item.LinkDescription.clear();
  // The last flag stands for shown quick actions, which take the place of the trailing chip.
  InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveLinkCard(kit, ui, true, true, item); });
  EXPECT_EQ(h.Child(h.Get("og-head"), "trail"), nullptr);
  EXPECT_EQ(h.At({"og-content", "t"}).text_style.max_lines, 2);
}

TEST(GridImmersiveVideoCard, ChipsEmblemAndTitleRow) {
  Harness h;
  auto preview = std::make_shared<GridVideoPreview>();
  preview->Container = "mp4";
  preview->Duration = "1:05";
  preview->RatioLabel = "9:16";
  preview->Portrait = true;
  GridItem item;
  item.VideoPreview = preview;
  item.Time = "now";
  struct Case {
    float height;
    float diameter;
  } cases[] = {{179, 36}, {180, 40}};
  // The emblem grows from 36 to 40 at a card height of 180, and the play sign inside keeps 0.4 of
  // it: 14.4 and then 16.
  for (const auto& c : cases) {
    InCard(h, c.height, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveVideoCard(kit, ui, false, c.height, 0, item); });
    EXPECT_FLOAT_EQ(h.Get("play-emblem").rect.w, c.diameter) << c.height;
    EXPECT_FLOAT_EQ(h.At({"play-emblem", "play"}).rect.w, 0.4f * c.diameter) << c.height;
  }
  // The container name is given in lower case and shown in upper case.
  EXPECT_EQ(h.ui().elements()[h.Get("cont").children[0]].text, "MP4");
  EXPECT_EQ(h.ui().elements()[h.Get("res").children[0]].text, "9:16");
  // Duration without a title: the row holds the badge alone.
  EXPECT_EQ(h.Get("title-row").children.size(), 1u);
  EXPECT_EQ(h.At({"title-row", "dur-badge", "dur"}).text, "1:05");

  // Landscape without a resolution: no resolution chip; a title without
  // duration or spec line may wrap to two lines; the reserve drops the trail.
  auto wide = std::make_shared<GridVideoPreview>(*preview);
  wide->Portrait = false;
  wide->Duration.clear();
  item.VideoPreview = wide;
  item.Title = "Holiday";
  InCard(h, 154, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveVideoCard(kit, ui, true, 154, 40, item); });
  EXPECT_EQ(h.ui().Find("res"), nullptr);
  EXPECT_EQ(h.At({"title-row", "t"}).text_style.max_lines, 2);
  EXPECT_EQ(h.Child(h.Get("video-head"), "trail"), nullptr);
  EXPECT_FLOAT_EQ(h.Get("video-head").style.padding.right, 40);
  // Drawn hot, the emblem has this translucent white background.
  EXPECT_EQ(h.Get("play-emblem").style.background, ui::Color::Rgba(255, 255, 255, 61));
}

// A video known to have no sound says so in a chip after the resolution;
// one with sound, or of which nothing is known, has no such chip.
TEST(GridImmersiveVideoCard, MutedChipOnlyForASilentVideo) {
  struct Case {
    const char* name;
    bool muted;
    std::string label;
    const char* shown;  // nullptr: no chip
  };
  // The flag decides, not the label: the last case has a label but sound, and gets no chip. A
  // silent video with an empty label falls back to "No audio".
  const Case cases[] = {
      {"silent, labelled", true, "无音轨", "无音轨"},
      {"silent, no label", true, "", "No audio"},
      {"with sound", false, "无音轨", nullptr},
  };
  for (const Case& c : cases) {
    Harness h;
    auto preview = std::make_shared<GridVideoPreview>();
    preview->Container = "mp4";
    preview->Resolution = "1080p";
    preview->Muted = c.muted;
    preview->MutedLabel = c.label;
    GridItem item;
    item.VideoPreview = preview;
    InCard(h, 180, [&](const Kit& kit, ui::Ui& ui) { gridImmersiveVideoCard(kit, ui, false, 180, 0, item); });
    const ui::Element& head = h.Get("video-head");
    const ui::Element* chip = h.Child(head, "muted");
    if (!c.shown) {
      EXPECT_EQ(chip, nullptr) << c.name;
      // Leaves before the checks below, which dereference the chip.
      continue;
    }
    ASSERT_NE(chip, nullptr) << c.name;
    const ui::Element& text = h.ui().elements()[static_cast<size_t>(chip->children[0])];
    EXPECT_EQ(text.text, c.shown) << c.name;
    EXPECT_EQ(text.text_style.color, ui::Color::Rgba(255, 255, 255, 240)) << c.name;
    EXPECT_GT(chip->rect.w, 0) << c.name;
    // The chip's left edge must not lie before the right edge of the resolution chip, which is
    // present here because Resolution is set.
    EXPECT_GE(chip->rect.x, h.Get("res").rect.x + h.Get("res").rect.w) << c.name << ": after the resolution";
  }
}

}  // namespace
}  // namespace kivo::desktopkit

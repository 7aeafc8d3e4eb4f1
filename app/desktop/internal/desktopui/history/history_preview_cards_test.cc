/*
 * Draws the history cards into a headless window and checks what came out: which elements exist,
 * their texts and labels, and in one case a painted pixel. A test fills an entry or a preview
 * record by hand, renders it through Cards::Draw, then looks elements up by key in the frame just
 * drawn, so a click or a changed entry shows only after another Draw. Captions are expected
 * through the view's own tr, which keeps the checks independent of its language. The JSON tree's
 * limits and the summary texts are checked on the helper functions directly, without a window.
 */
#include "app/desktop/internal/desktopui/history/history_preview_cards.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/history/history_detail.h"
#include "app/desktop/internal/desktopui/history/history_file_cards.h"
#include "app/desktop/internal/desktopui/history/history_json_card.h"
#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using testing::findUnder;
using testing::textOf;

// The headless window is a member that takes the base window's clock, which exists by then because
// bases are built before members.
struct Cards : testing::Window {
  Cards() : testing::Window(false) {}
  // Renders one frame with f as its whole content. The Kit lives only for that frame, so f must
  // not keep the reference it is given.
  void Draw(const std::function<void(ui::Ui&, const desktopkit::Kit&)>& f) {
    win.Frame([&](ui::Ui& ui) {
      const desktopkit::Kit kit{false, nullptr};
      kit.ScaledUiRoot(ui, [&] { f(ui, kit); }, 1);
    });
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  // The window's own copy and link opening, as the history detail hands
  // them to its cards.
  copyToClipboard Copy() {
    return [this](const std::string& text, const std::string& message) { view.copyPreviewText(text, message); };
  }
  openWebLink Open() {
    return [this](std::string_view text) { return openExternalURL(view, text); };
  }
  // The lookup is limited to what lies under parent, because keys repeat between rows and cards:
  // "nm" under "ent0" is the first archive item's name only.
  std::string Text(std::string_view parent, std::string_view key) {
    return textOf(win.ui(), findUnder(win.ui(), Find(parent), key));
  }
  // Passing false gives the palette of a card that takes no input, which the code card's last
  // check needs.
  previewPalette Palette(bool interactive = true) {
    return detailPreviewPalette(desktopkit::Kit{false, nullptr}, false, interactive);
  }
  ui::HeadlessWindow win{clock, 600, 700};
};

TEST(HistoryPreviewCards, ColourToneAndFormats) {
  // 173 and 174 are neighbouring grey levels on either side of 0.42, so the pair pins the border
  // between dark and light to a single step. The rows below use the same greys as #adadad, toned
  // dark, and #aeaeae, toned light.
  EXPECT_LT(colorLuminance(173, 173, 173), 0.42);
  EXPECT_GT(colorLuminance(174, 174, 174), 0.42);
  EXPECT_NEAR(colorLuminance(255, 255, 255), 1.0, 1e-9);
  // 128 of 255 is 50.2%, shown as a whole 50%, and a grey, which has no hue, reads as hue 0. The
  // flag changes nothing but the degree sign.
  EXPECT_EQ(colorHSLText({128, 128, 128}, true), "hsl(0°, 0%, 50%)");
  EXPECT_EQ(colorHSLText({128, 128, 128}, false), "hsl(0, 0%, 50%)");
  EXPECT_EQ(colorHSLText({255, 0, 0}, false), "hsl(0, 100%, 50%)");
  EXPECT_EQ(colorHSLText({0, 0, 255}, false), "hsl(240, 100%, 50%)");

  // The badge repeats the entry's spelling when that is not the six-digit hex: "#abc" stays as
  // written although the colour is #aabbcc, while "#adadad" gets the general word for a colour.
  struct row {
    std::string text;
    builtinpreview::RGBColor c;
    std::string badge, tone;
  } rows[] = {
      {"#adadad", {173, 173, 173}, "颜色", "深色"},
      {"#aeaeae", {174, 174, 174}, "颜色", "浅色"},
      {"rgb(10, 20, 30)", {10, 20, 30}, "rgb(10, 20, 30)", "深色"},
      {"#abc", {0xaa, 0xbb, 0xcc}, "#abc", "浅色"},
  };
  for (const row& r : rows) {
    Cards w;
    entry e;
    e.id = "c";
    e.text = r.text;
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
      renderColorPreview(ui, kit, w.view.context(), w.Copy(), e, r.c, w.Palette());
    });
    EXPECT_EQ(w.Text("swatch", "badge-text"), w.view.tr(r.badge)) << r.text;
    EXPECT_EQ(w.Text("swatch", "tone"), w.view.tr(r.tone)) << r.text;
    EXPECT_EQ(w.Text("HSL", "val"), colorHSLText(r.c, true));
    const ui::Element* sw = w.Find("swatch");
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->label, builtinpreview::Hex(r.c));
    // The swatch is painted in the colour itself (a point clear of its texts).
    EXPECT_EQ(w.win.Pixel(sw->rect.x + sw->rect.w - 6, sw->rect.y + sw->rect.h / 2).Hex(),
              ui::Color::Rgba(r.c[0], r.c[1], r.c[2]).Hex())
        << r.text;
  }
}

TEST(HistoryPreviewCards, TheCodeCardShowsTheTextOnlyWhenItHoldsMore) {
  // The first text is the code with blanks around it, which adds nothing worth showing; the second
  // has words around the code, so the card must show the original too.
  for (const auto& [text, original] : {std::pair{"  483920 \n", false}, std::pair{"Your code is 483920.", true}}) {
    Cards w;
    entry e;
    e.id = "v";
    e.text = text;
    e.verificationCode = "483920";
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
      renderVerificationCode(ui, kit, w.view.context(), w.Copy(), {}, e, w.Palette());
    });
    EXPECT_EQ(w.Find("original") != nullptr, original) << text;
    // None of the digits of 483920 is a 6, so the 6 looked for here can come only from the stated
    // length of the code, six digits.
    EXPECT_EQ(w.Text("verification-code", "digits").find("6") != std::string::npos, true);
    EXPECT_FALSE(w.Find("copy-code")->disabled);
  }
  // The button must still be drawn when the card is not interactive, only disabled, so it is
  // looked up here instead of being expected to be absent.
  Cards w;
  entry e;
  e.verificationCode = "1234";
  w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
    renderVerificationCode(ui, kit, w.view.context(), w.Copy(), {}, e, w.Palette(false));
  });
  EXPECT_TRUE(w.Find("copy-code")->disabled) << "a card that is not interactive takes no input";
}

TEST(HistoryPreviewCards, AQRLinkOpensAndPlainQRTextDoesNot) {
  // One accepted link and four refusals, each for its own reason: user information before the
  // host, a scheme other than http and https, a blank inside the host, and a text that is no
  // address at all. The accepted one also shows that the port 8443 stays out of the host caption.
  struct row {
    std::string qr;
    bool link;
    std::string host;
  } rows[] = {
      {"https://example.com:8443/pay?x=1", true, "· example.com"},
      {"http://user@example.com/", false, ""},
      {"ftp://example.com/file", false, ""},
      {"https://exa mple.com/", false, ""},
      {"WIFI:S:home;T:WPA;P:secret;;", false, ""},
  };
  for (const row& r : rows) {
    Cards w;
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
      renderQRPreview(ui, kit, w.view.context(), w.Copy(), w.Open(), r.qr, w.Palette());
    });
    EXPECT_EQ(w.Find("open") != nullptr, r.link) << r.qr;
    // Copying and the full payload are there for links and plain texts alike; only the open button
    // and the title depend on the link test.
    EXPECT_NE(w.Find("copy-qr"), nullptr);
    EXPECT_EQ(w.Text("header", "title"), w.view.tr(r.link ? "二维码链接" : "二维码文本")) << r.qr;
    if (r.link) {
      EXPECT_EQ(w.Text("header", "host"), r.host);
    }
    EXPECT_EQ(w.Text("payload-box", "text"), r.qr);
  }
}

TEST(HistoryPreviewCards, TheDetailShowsOnlyACardThatAgreesWithTheText) {
  struct row {
    std::string text;
    // The colour comes from an annotation kept apart from the text, so the two can disagree, as in
    // the row with #00ff00 and a red annotation.
    std::optional<builtinpreview::RGBColor> colour;
    std::string code;
    std::string want;  // the element shown in the content's place
  } rows[] = {
      {"#ff0000", builtinpreview::RGBColor{255, 0, 0}, "", "color-preview"},
      {"hello", builtinpreview::RGBColor{255, 0, 0}, "", "preview"},     // an annotation the text does not spell
      {"#00ff00", builtinpreview::RGBColor{255, 0, 0}, "", "preview"},   // another colour
      {"code 1234 here", std::nullopt, "1234", "verification-code"},
      {"plain", std::nullopt, "", "preview"},
  };
  for (const row& r : rows) {
    Cards w;
    entry e;
    e.id = "d";
    e.kind = "text";
    e.text = r.text;
    e.colorPreview = r.colour;
    e.verificationCode = r.code;
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
      renderDetailContent(ui, kit, historyViewOf(w.view), e, {}, "This device", detailBodyVariant{});
    });
    // The three elements exclude one another. Checking all of them for each row also catches a
    // card drawn beside the plain text instead of in its place.
    for (std::string_view k : {"color-preview", "verification-code", "preview"})
      EXPECT_EQ(w.Find(k) != nullptr, k == r.want) << r.text << " " << k;
  }
}

// A picture's QR code shows after its content, also when the picture
// itself cannot be shown (a read that failed, a picture not expected).
TEST(HistoryPreviewCards, AQRCardFollowsThePicturesContentWhateverItShows) {
  for (const bool shown : {true, false}) {
    Cards w;
    entry e;
    e.id = "q";
    e.kind = "image";
    e.qrPreview = "https://example.com/ticket";
    if (shown) {
      // Two by two pixels at four bytes each make the 16 bytes, and 255 throughout gives opaque
      // white.
      e.image = ui::Bitmap::FromRGBA(2, 2, std::vector<uint8_t>(16, 255));
    } else {
      e.contentError = "读取失败";
    }
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
      renderDetailContent(ui, kit, historyViewOf(w.view), e, {}, "This device", detailBodyVariant{});
    });
    const ui::Element* preview = w.Find("preview");
    const ui::Element* qr = w.Find("qr-preview");
    ASSERT_NE(preview, nullptr) << shown;
    ASSERT_NE(qr, nullptr) << shown;
    // The card may touch the bottom edge of the preview but not overlap it.
    EXPECT_GE(qr->rect.y, preview->rect.y + preview->rect.h) << shown;
  }
}


// Counts members at every depth and leaves the "more" markers out, since those stand for what was
// cut and are not members themselves. For {"a":[1,1]} the result is 3: a and its two elements.
int memberCount(const std::vector<jsonDetailNode>& nodes) {
  int n = 0;
  for (const auto& x : nodes) {
    if (x.kind == jsonMore) continue;
    n += 1 + memberCount(x.children);
  }
  return n;
}

TEST(HistoryJSONCard, TheTreeKeepsItsBounds) {
  {
    std::string wide = "{";
    // Builds {"k0":0,"k1":1,...} with 300 members, more than one level lists; the comma goes
    // before each member but the first.
    for (int i = 0; i < 300; ++i) wide += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    wide += "}";
    // The calls draw nodes of every depth from one budget, so each case starts with a full one.
    int budget = kJSONTreeBudget;
    const auto nodes = jsonDetailNodes(wide, 0, budget);
    ASSERT_EQ(nodes.size(), 257u) << "256 members and a marker";
    EXPECT_EQ(nodes.back().kind, jsonMore);
    EXPECT_EQ(nodes.back().label, "…");
    EXPECT_EQ(nodes[0].label, "\"k0\": 0");
    EXPECT_EQ(nodes[0].kind, jsonNumber);
  }
  {
    // A wide first child uses the shared budget.
    std::string first = "[";
    for (int i = 0; i < 250; ++i) first += (i ? ",1" : "1");
    first += "]";
    // The text holds 259 members: a with its 250 elements, b with its 6, and c. The count below
    // can equal the budget only if the tree was cut, and the cut has to show inside b, after the
    // large first child has taken its share.
    const std::string text = "{\"a\":" + first + ",\"b\":{\"x\":1,\"y\":2,\"z\":3,\"w\":4,\"v\":5,\"u\":6},\"c\":true}";
    int budget = kJSONTreeBudget;
    const auto nodes = jsonDetailNodes(text, 0, budget);
    EXPECT_EQ(memberCount(nodes), kJSONTreeBudget);
    // The array elements have no names of their own, so their index serves as the key.
    EXPECT_EQ(nodes[0].childCount, 250);
    EXPECT_TRUE(nodes[0].children[0].inArray);
    EXPECT_EQ(nodes[0].children[0].key, "0");
    ASSERT_GE(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].children.back().kind, jsonMore) << "a list that was cut ends in a marker";
  }
  {
    // Wraps the number 1 in 20 objects, {"d":{"d":...}}, deeper than the tree is allowed to go.
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += "{\"d\":";
    deep += "1";
    for (int i = 0; i < 20; ++i) deep += "}";
    int budget = kJSONTreeBudget;
    auto nodes = jsonDetailNodes(deep, 0, budget);
    int levels = 0;
    const std::vector<jsonDetailNode>* at = &nodes;
    // Follows the first child of each level until a marker or an empty list. The empty test comes
    // first because [0] must not be read on an empty vector, and the pointer stays valid because
    // nodes is not changed meanwhile.
    while (!at->empty() && (*at)[0].kind != jsonMore) {
      ++levels;
      at = &(*at)[0].children;
    }
    EXPECT_EQ(levels, kJSONTreeDepth);
    ASSERT_EQ(at->size(), 1u);
    EXPECT_EQ((*at)[0].kind, jsonMore) << "the 16th level opens on the marker only";
  }
  {
    // With its two quotes the value is 200 characters long. The cut at 160 keeps the opening quote
    // and 159 of the x's, then adds the ellipsis, so the closing quote is gone.
    const std::string longValue = "\"" + std::string(198, 'x') + "\"";
    int budget = kJSONTreeBudget;
    const auto nodes = jsonDetailNodes("{\"s\":" + longValue + ",\"e\":{},\"n\":null,\"q\":\"a,]b\"}", 0, budget);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].value, longValue.substr(0, 160) + "…");
    // An empty object keeps its kind and gets a count of 0, and null falls under the kind for
    // everything else.
    EXPECT_EQ(nodes[1].kind, jsonObject);
    EXPECT_EQ(nodes[1].childCount, 0);
    EXPECT_EQ(nodes[2].kind, jsonOther);
    EXPECT_EQ(nodes[3].value, "\"a,]b\"") << "commas and brackets inside strings do not split";
  }
  // Only a complete object or array gives nodes. 42 and "s" are valid JSON but have no members,
  // and in ["] the bracket belongs to a string that never ends.
  for (std::string_view bad : {"", "42", "\"s\"", "{", "[1,", "[\"]", "]["}) {
    int budget = kJSONTreeBudget;
    EXPECT_TRUE(jsonDetailNodes(bad, 0, budget).empty()) << bad;
  }
  // Valid JSON loses the blanks around it and is indented by two spaces; a text that does not
  // parse comes back unchanged, trailing blank included.
  EXPECT_EQ(prettyJSONText(" {\"a\":[1]} "), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(prettyJSONText("not json "), "not json ");
}

TEST(HistoryJSONCard, TheTreeIsBuiltOncePerEntryAndKeepsItsOpenFlags) {
  Cards w;
  entry a;
  a.id = "a";
  a.text = R"({"obj":{"x":1},"arr":[true,"s"],"empty":{}})";
  a.jsonPreview = builtinpreview::JSONSummary{"object", 3};
  // b gets the same text as a, so a tree that differs between them can only come from the change
  // of id.
  entry b = a;
  b.id = "b";
  const entry* shown = &a;
  // The lambda reads through shown when it runs, so the steps below switch entries by moving the
  // pointer, and edits to a are seen on the next draw.
  const auto draw = [&] {
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
      renderJSONPreview(ui, kit, w.view.context(), w.Copy(), *shown, w.Palette());
    });
  };
  draw();
  // The first "hd" under the scroll area belongs to obj, the first member that can be opened.
  const ui::Element* hd = findUnder(w.win.ui(), w.Find("tree-scroll"), "hd");
  ASSERT_NE(hd, nullptr);
  EXPECT_FALSE(hd->expanded);
  EXPECT_EQ(hd->label, "\"obj\": {…}");
  EXPECT_EQ(w.Find("nested"), nullptr);
  EXPECT_EQ(w.Text("empty", "cnt"), "{0}");
  // The click uses the rectangle of the frame just drawn, a little inside its left edge at half
  // height. Its effect is checked only after the next draw.
  w.win.Click(hd->rect.x + 4, hd->rect.y + hd->rect.h / 2);
  draw();
  EXPECT_NE(w.Find("nested"), nullptr) << "opened";
  // A changed text under the same id does not rebuild the tree.
  a.text = R"({"other":1})";
  draw();
  EXPECT_NE(w.Find("nested"), nullptr);
  shown = &b;
  draw();
  EXPECT_EQ(w.Find("nested"), nullptr) << "another entry starts closed";
  // Showing b has displaced the tree of a, open flag included. Coming back builds it from
  // {"other":1}, which has no object or array inside and so no head to open.
  shown = &a;
  draw();
  EXPECT_EQ(w.Find("nested"), nullptr);
  EXPECT_EQ(findUnder(w.win.ui(), w.Find("tree-scroll"), "hd"), nullptr) << "rebuilt from the new text";
}

TEST(HistoryFileCards, ArchiveAndTableCardsShowTheirPrefixAndSayWhatWasCut) {
  Cards w;
  entry e;
  e.id = "f";
  e.kind = "files";
  e.text = "bundle.zip";
  builtinpreview::ArchivePreview a;
  a.format = "ZIP";
  a.total_files = 20;
  a.total_dirs = 2;
  a.uncompressed_bytes = 2048;
  // 14 listed items out of 20 files: more than the card shows, so both the cut and its caption are
  // exercised. The first is a folder with 3 items, the rest are files of 100 bytes.
  for (int i = 0; i < 14; ++i) a.entries.push_back({fmt::format("n{}", i), i == 0, 100, i == 0 ? 3 : 0});
  EXPECT_EQ(archivePreviewSummary(w.view.context(), a),
            "20 " + w.view.tr("个文件") + " · 2 " + w.view.tr("个文件夹") + " · " + w.view.tr("解压后") + " 2.0 KB");
  // A folder is described by its item count even though this one carries a size too, a file by its
  // size, and a folder with no items gets no text.
  EXPECT_EQ(archiveEntryMeta(w.view.context(), a.entries[0]), "3 " + w.view.tr("项"));
  EXPECT_EQ(archiveEntryMeta(w.view.context(), a.entries[1]), "100 B");
  EXPECT_EQ(archiveEntryMeta(w.view.context(), builtinpreview::ArchiveEntry{"empty", true, 0, 0}), "");
  w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
    renderArchivePreview(ui, kit, w.view.context(), e, a, w.Palette());
  });
  // Keys count from 0, so ent11 is the twelfth and last item shown.
  EXPECT_NE(w.Find("ent11"), nullptr);
  EXPECT_EQ(w.Find("ent12"), nullptr) << "12 items at most";
  EXPECT_EQ(w.Text("ent0", "nm"), "n0/");
  std::string info = w.view.tr("仅显示第一层前 %d 项");
  // The number replaces the two characters of "%d". A translation without that placeholder would
  // make replace throw, as find then returns npos.
  info.replace(info.find("%d"), 2, "12");
  EXPECT_EQ(w.Text("footer", "foot-info"), info);
  EXPECT_EQ(w.Text("hero", "fmt"), "ZIP");

  builtinpreview::TablePreview t;
  t.format = "CSV";
  t.delimiter = ",";
  t.headers = {"a", "b", "c", "d", "e", "f"};
  // Seven rows of uneven length against six headers: the first is shorter than the four columns
  // shown, the second longer, and the last two rows fall beyond the five drawn.
  t.rows = {{"1", "2"}, {"3", "4", "5", "6", "7"}, {}, {}, {}, {}, {}};
  t.total_rows = 1000;
  t.estimated_rows = true;
  t.total_cols = 6;
  w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
    renderTablePreview(ui, kit, w.view.context(), e, t, w.Palette());
  });
  EXPECT_NE(w.Find("h3"), nullptr);
  EXPECT_EQ(w.Find("h4"), nullptr) << "4 columns at most";
  EXPECT_NE(w.Find("r4"), nullptr);
  EXPECT_EQ(w.Find("r5"), nullptr) << "5 rows at most";
  EXPECT_EQ(w.Text("r0", "c1"), "2");
  EXPECT_EQ(w.Text("r0", "c2"), "") << "a short row leaves its cells empty";
  EXPECT_NE(w.Text("hero", "sub").find("~1000"), std::string::npos);
  EXPECT_EQ(w.Text("footer", "foot-fmt"), "CSV · ,");
  // Four of the six columns are shown, and the footer says so.
  EXPECT_NE(w.Text("footer", "foot-info").find("4/6"), std::string::npos);

  // A workbook with sheet names but no headers or rows draws no grid, only the sheet chips, here
  // one more than fit.
  builtinpreview::TablePreview book;
  book.format = "XLSX";
  book.sheets = {"S1", "S2", "S3", "S4", "S5", "S6", "S7"};
  w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
    renderTablePreview(ui, kit, w.view.context(), e, book, w.Palette());
  });
  EXPECT_EQ(w.Find("grid"), nullptr);
  EXPECT_NE(w.Find("sh5"), nullptr);
  EXPECT_EQ(w.Find("sh6"), nullptr) << "6 sheet chips at most";
  EXPECT_EQ(w.Text("hero", "name"), entryTitle(w.view, e)) << "no file name: the entry's title";
}

// The table card's subtitle leaves out each part that is not there.
TEST(HistoryFileCards, TheTableSubtitleLeavesOutWhatIsNotThere) {
  Cards w;
  const std::string rows = w.view.tr("行"), cols = w.view.tr("列");
  std::string sheets3 = w.view.tr("共 %d 个工作表");
  sheets3.replace(sheets3.find("%d"), 2, "3");
  // Two rules show in these cases: a single sheet is not counted, and the size needs columns, so
  // 10 rows with 0 columns add nothing, not even the "~".
  struct Case {
    const char* name;
    std::string active;
    size_t sheets;
    int64_t totalRows, totalCols;
    bool estimated;
    std::string want;
  } cases[] = {
      {"one sheet, no columns", "Sheet1", 1, 10, 0, false, "Sheet1"},
      {"no active sheet: the count first", "", 3, 0, 0, false, sheets3},
      {"the size alone, estimated", "", 0, 10, 4, true, "~10 " + rows + " × 4 " + cols},
      {"all three", "S", 3, 5, 2, false, "S · " + sheets3 + " · 5 " + rows + " × 2 " + cols},
      {"nothing", "", 1, 10, 0, true, ""},
  };
  for (const Case& c : cases) {
    builtinpreview::TablePreview t;
    t.format = "XLSX";
    t.active_sheet = c.active;
    // Only the number of sheets reaches the subtitle, so their names are arbitrary.
    for (size_t i = 0; i < c.sheets; ++i) t.sheets.push_back(fmt::format("S{}", i));
    t.total_rows = c.totalRows;
    t.total_cols = c.totalCols;
    t.estimated_rows = c.estimated;
    EXPECT_EQ(tablePreviewSubtitle(w.view.context(), t), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kivo::desktopui

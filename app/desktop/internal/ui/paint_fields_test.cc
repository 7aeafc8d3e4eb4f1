// Damage against the paint fields: each field that changes what an element
// looks like, changed alone in a box of unchanged size, must damage the
// screen, and the pixels repainted must be those a fresh window draws; and
// every field of the painted structs is in one of their lists.
#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

// The subject element at a fixed place and size, with whatever a case
// gives it; a child that reaches out of it and a sibling it overlaps, so
// that clipping and stacking show.
struct Scene {
  Element subject;
  bool child = false;
  bool sibling = false;
  bool focused = false;
  Color drawn = Color::Rgba(0, 160, 0);  // what the draw hook paints
};

void Build(Ui& ui, const Scene& sc) {
  Style root;
  root.background = Color::Rgba(255, 255, 255);
  ui.Open(Kind::Box, root);
  Style st = sc.subject.style;
  st.absolute = true;
  st.left = 60;
  st.top = 60;
  st.width = 200;
  st.height = 80;
  ui.Key("subject");
  Interaction in = ui.Open(sc.subject.kind, st);
  Element& e = ui.Current();
  const Element& p = sc.subject;
  e.text = p.text;
  e.text_style = p.text_style;
  e.spans = p.spans;
  e.icon = p.icon;
  e.icon_color = p.icon_color;
  e.image = p.image;
  e.paint_key = p.paint_key;
  e.focusable = p.focusable;
  e.focus_ring = p.focus_ring;
  e.focus_ring_color = p.focus_ring_color;
  e.focus_ring_offset = p.focus_ring_offset;
  e.focus_ring_radius = p.focus_ring_radius;
  e.focus_ring_custom_radius = p.focus_ring_custom_radius;
  if (p.paint_key != 0) {
    e.draw = [c = sc.drawn](Painter& painter, const Rect& r) {
      painter.FillRect(Rect{r.x + 10, r.y + 10, 30, 30}, Corners{}, c);
    };
  }
  if (sc.child) {
    Style c = testutil::Sized(80, 80);
    c.absolute = true;
    c.left = -30;
    c.top = -30;
    c.background = Color::Rgba(0, 128, 255);
    ui.Open(Kind::Box, c);
    ui.Close();
  }
  ui.Close();
  if (sc.sibling) {
    Style s = testutil::Sized(120, 80);
    s.absolute = true;
    s.left = 180;
    s.top = 100;
    s.background = Color::Rgba(0, 0, 200);
    ui.Open(Kind::Box, s);
    ui.Close();
  }
  if (sc.focused && ui.focused() != in.id) ui.Focus(in.id);
  ui.Close();
}

// Pixels that differ between two pictures of the same size.
int Differ(cairo_surface_t* a, cairo_surface_t* b) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  int stride = cairo_image_surface_get_stride(a);
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  int n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) n += std::memcmp(da + y * stride + x * 4, db + y * stride + x * 4, 4) != 0;
  }
  return n;
}

Element TextSubject(std::string text) {
  Element e;
  e.kind = Kind::Text;
  e.text = std::move(text);
  e.text_style.size = 22;
  e.style.background = Color::Rgba(250, 240, 200);
  return e;
}

Element RichSubject() {
  Element e = TextSubject("");
  e.spans = {Span{"Ag ", std::nullopt, std::nullopt, 0}, Span{"Bold", Color::Rgba(200, 0, 0), std::nullopt, 0}};
  return e;
}

Element BoxSubject() {
  Element e;
  e.kind = Kind::Box;
  e.style.background = Color::Rgba(220, 60, 60);
  return e;
}

std::shared_ptr<const Icon> SquareIcon() {
  return Icon::Parse(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">)"
      R"(<path d="M2 2h12v5H2z" fill="#000"/></svg>)");
}

std::shared_ptr<void> Picture() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.9, 0.5, 0);
  cairo_rectangle(cr, 0, 0, 10, 20);
  cairo_fill(cr);
  cairo_destroy(cr);
  return std::shared_ptr<void>(s, [](void* p) { cairo_surface_destroy(static_cast<cairo_surface_t*>(p)); });
}

struct Case {
  const char* field;
  Scene base;
  std::function<void(Scene&)> change;
};

std::vector<Case> Cases() {
  Scene box{BoxSubject()};
  Scene text{TextSubject("Ag 0")};
  // Three lines reach past the box's bottom: the damage must follow.
  Scene lines{TextSubject("Ag\nAg\nAg")};
  Scene wrapped{TextSubject("Ag Ag Ag Ag Ag Ag Ag Ag Ag Ag")};
  Scene rich{RichSubject()};
  Scene han{TextSubject("直")};
  Scene shadowed_text = text;
  shadowed_text.subject.text_style.shadow = TextShadow{0, 1, 2, Color::Rgba(0, 0, 0, 115)};
  Scene graded = box;
  graded.subject.style.gradient = Gradient{90, Color::Rgba(255, 0, 0), Color::Rgba(0, 0, 255)};
  Scene shadowed = box;
  shadowed.subject.style.shadows = {Shadow{2, 4, 6, 1, Color::Rgba(0, 0, 0, 120)}};
  Scene bordered = box;
  bordered.subject.style.border_width = 4;
  bordered.subject.style.border_color = Color::Rgba(0, 0, 0);
  Scene scaled = box;
  scaled.subject.style.transform.scale = 0.5f;
  Scene clipping = box;
  clipping.child = true;
  Scene stacked = box;
  stacked.sibling = true;
  Scene icon{Element{}};
  icon.subject.kind = Kind::Icon;
  icon.subject.icon = SquareIcon();
  icon.subject.icon_color = Color::Rgba(200, 0, 0);
  Scene image{Element{}};
  image.subject.kind = Kind::Image;
  Scene drawn = box;
  drawn.subject.paint_key = 1;
  Scene focused = box;
  focused.focused = true;
  focused.subject.focusable = true;
  focused.subject.style.radius = Corners::All(4);
  auto with = [](Scene s, std::function<void(Scene&)> f) {
    f(s);
    return s;
  };
  auto st = [](std::function<void(Style&)> f) { return [f](Scene& s) { f(s.subject.style); }; };
  auto ts = [](std::function<void(TextStyle&)> f) { return [f](Scene& s) { f(s.subject.text_style); }; };
  auto sp = [](std::function<void(Span&)> f) { return [f](Scene& s) { f(s.subject.spans[0]); }; };
  auto el = [](std::function<void(Element&)> f) { return [f](Scene& s) { f(s.subject); }; };
  return {
      // Style.
      {"padding", text, st([](Style& s) { s.padding.left = 24; })},
      {"padding.top", text, st([](Style& s) { s.padding.top = 12; })},
      {"background", box, st([](Style& s) { s.background = Color::Rgba(60, 60, 220); })},
      {"gradient", box, st([](Style& s) { s.gradient = Gradient{}; })},
      {"gradient.angle", graded, st([](Style& s) { s.gradient->angle = 180; })},
      {"gradient.from", graded, st([](Style& s) { s.gradient->from = Color::Rgba(0, 200, 0); })},
      {"gradient.to", graded, st([](Style& s) { s.gradient->to = Color::Rgba(0, 200, 0); })},
      {"gradient.start", graded, st([](Style& s) { s.gradient->start = 0.4f; })},
      {"gradient.end", graded, st([](Style& s) { s.gradient->end = 0.6f; })},
      {"gradient.oklab", graded, st([](Style& s) { s.gradient->oklab = true; })},
      {"radius", box, st([](Style& s) { s.radius = Corners::All(20); })},
      {"radius.br", box, st([](Style& s) { s.radius.br = 20; })},
      {"border_width", bordered, st([](Style& s) { s.border_width = 8; })},
      {"border_color", bordered, st([](Style& s) { s.border_color = Color::Rgba(0, 200, 0); })},
      {"shadows", box, st([](Style& s) { s.shadows = {Shadow{0, 0, 0, 6, Color::Rgba(0, 0, 0)}}; })},
      {"shadow.x", shadowed, st([](Style& s) { s.shadows[0].x = -4; })},
      {"shadow.y", shadowed, st([](Style& s) { s.shadows[0].y = -4; })},
      {"shadow.blur", shadowed, st([](Style& s) { s.shadows[0].blur = 12; })},
      {"shadow.spread", shadowed, st([](Style& s) { s.shadows[0].spread = 5; })},
      {"shadow.color", shadowed, st([](Style& s) { s.shadows[0].color = Color::Rgba(0, 0, 255, 200); })},
      {"shadow.inset", shadowed, st([](Style& s) { s.shadows[0].inset = true; })},
      {"opacity", box, st([](Style& s) { s.opacity = 0.5f; })},
      {"clip", clipping, st([](Style& s) { s.clip = true; })},
      {"transform.tx", box, st([](Style& s) { s.transform.tx = 10; })},
      {"transform.ty", box, st([](Style& s) { s.transform.ty = 10; })},
      {"transform.scale", box, st([](Style& s) { s.transform.scale = 0.5f; })},
      {"transform.rotate", box, st([](Style& s) { s.transform.rotate = 10; })},
      {"transform.origin_x", scaled, st([](Style& s) { s.transform.origin_x = 0; })},
      {"transform.origin_y", scaled, st([](Style& s) { s.transform.origin_y = 0; })},
      {"blur", box, st([](Style& s) { s.blur = 3; })},
      {"z", stacked, st([](Style& s) { s.z = 1; })},
      // TextStyle.
      {"text_style.family", text, ts([](TextStyle& t) { t.family = "DejaVu Serif"; })},
      {"text_style.size", text, ts([](TextStyle& t) { t.size = 26; })},
      {"text_style.weight", text, ts([](TextStyle& t) { t.weight = 700; })},
      {"text_style.line_height", lines, ts([](TextStyle& t) { t.line_height = 30; })},
      {"text_style.letter_spacing", text, ts([](TextStyle& t) { t.letter_spacing = 4; })},
      {"text_style.features", text, ts([](TextStyle& t) { t.features = "zero"; })},
      {"text_style.color", text, ts([](TextStyle& t) { t.color = Color::Rgba(200, 0, 0); })},
      {"text_style.single_line", lines, ts([](TextStyle& t) { t.single_line = true; })},
      {"text_style.max_lines", wrapped, ts([](TextStyle& t) { t.max_lines = 1; })},
      {"text_style.language", han, ts([](TextStyle& t) { t.language = "ja"; })},
      {"text_style.underline", text, ts([](TextStyle& t) { t.underline = true; })},
      {"text_style.halign", text, ts([](TextStyle& t) { t.halign = TextStyle::HAlign::Center; })},
      // The shadow reaches past the glyphs' box: the damage must follow.
      {"text_style.shadow", text, ts([](TextStyle& t) { t.shadow = TextShadow{0, 1, 2, Color::Rgba(0, 0, 0, 115)}; })},
      {"text_style.shadow.x", shadowed_text, ts([](TextStyle& t) { t.shadow->x = -6; })},
      {"text_style.shadow.y", shadowed_text, ts([](TextStyle& t) { t.shadow->y = 9; })},
      {"text_style.shadow.blur", shadowed_text, ts([](TextStyle& t) { t.shadow->blur = 8; })},
      {"text_style.shadow.color", shadowed_text, ts([](TextStyle& t) { t.shadow->color = Color::Rgba(200, 0, 0); })},
      // Span.
      {"span.text", rich, sp([](Span& s) { s.text = "Xy "; })},
      {"span.color", rich, sp([](Span& s) { s.color = Color::Rgba(0, 0, 200); })},
      {"span.background", rich, sp([](Span& s) { s.background = Color::Rgba(255, 255, 0); })},
      {"span.weight", rich, sp([](Span& s) { s.weight = 800; })},
      // The element's own fields.
      {"kind", with(text, [](Scene& s) { s.subject.kind = Kind::Box; }), el([](Element& e) { e.kind = Kind::Text; })},
      {"text", text, el([](Element& e) { e.text = "Ah 0"; })},
      {"spans", rich, el([](Element& e) { e.spans.pop_back(); })},
      {"icon", with(icon, [](Scene& s) { s.subject.icon = nullptr; }), el([](Element& e) { e.icon = SquareIcon(); })},
      {"icon_color", icon, el([](Element& e) { e.icon_color = Color::Rgba(0, 0, 200); })},
      {"image", image, el([](Element& e) { e.image = Picture(); })},
      {"paint_key", drawn,
       [](Scene& s) {
         s.subject.paint_key = 2;
         s.drawn = Color::Rgba(200, 0, 200);
       }},
      {"focus_ring", focused, el([](Element& e) { e.focus_ring = false; })},
      {"focus_ring_color", focused, el([](Element& e) { e.focus_ring_color = Color::Rgba(255, 0, 0); })},
      {"focus_ring_offset", focused, el([](Element& e) { e.focus_ring_offset = 6; })},
      // Focus given to an element that is no tab stop still shows a ring.
      {"focus_ring (not focusable)", with(focused, [](Scene& s) { s.subject.focusable = false; }),
       el([](Element& e) { e.focus_ring_color = Color::Rgba(255, 0, 0); })},
      {"focus_ring_radius", with(focused, [](Scene& s) { s.subject.focus_ring_custom_radius = true; }),
       el([](Element& e) { e.focus_ring_radius = Corners::All(16); })},
      {"focus_ring_custom_radius", with(focused, [](Scene& s) { s.subject.focus_ring_radius = Corners::All(16); }),
       el([](Element& e) { e.focus_ring_custom_radius = true; })},
  };
}

TEST(PaintFieldsTest, EachFieldChangedAloneRepaintsWhatAFreshWindowDraws) {
  runtime::FakeClock clock;
  ASSERT_NE(SquareIcon(), nullptr) << "librsvg did not read the test icon";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.field);
    Scene after = c.base;
    c.change(after);
    HeadlessWindow win(clock, 400, 300);
    HeadlessWindow fresh(clock, 400, 300), before(clock, 400, 300);
    win.Frame([&](Ui& ui) { Build(ui, c.base); });
    before.Frame([&](Ui& ui) { Build(ui, c.base); });
    win.Frame([&](Ui& ui) { Build(ui, after); });
    fresh.Frame([&](Ui& ui) { Build(ui, after); });
    // The case must change the picture at all, or it proves nothing.
    if (Differ(before.surface(), fresh.surface()) == 0) {
      ADD_FAILURE() << "the change shows nothing";
      continue;
    }
    EXPECT_FALSE(win.last_damage().Empty());
    EXPECT_EQ(Differ(win.surface(), fresh.surface()), 0) << "pixels left from the old picture";
  }
}

}  // namespace
}  // namespace kivo::ui

namespace kivo::ui {
namespace {

// A row of a text sized by its words beside a box whose draw hook paints
// a key's worth of stripes; `keeps` makes it the keep_backdrop element.
void Strip(Ui& ui, const std::string& text, uint64_t key, float gap = 8, bool keeps = true) {
  Style root = testutil::RowStyle(gap);
  root.background = Color::Rgba(255, 255, 255);
  ui.Open(Kind::Box, root);
  ui.Key("label");
  ui.Text(text, TextStyle{});
  ui.Key("bar");
  ui.Open(Kind::Box, testutil::Sized(120, 12));
  ui.Current().paint_key = key;
  ui.Current().keep_backdrop = keeps;
  ui.Current().draw = [key](Painter& p, const Rect& r) {
    p.FillRect(Rect{r.x + static_cast<float>(key % 100), r.y, 6, r.h}, Corners{}, Color::Rgba(0, 90, 200));
  };
  ui.Close();
  ui.Close();
}

TEST(LayoutReuseTest, OnlyADrawHooksKeyMovedKeepsTheBoxesAndPaintsWhatAFreshWindowDraws) {
  runtime::FakeClock clock;
  struct Step {
    const char* what;
    std::string text;
    uint64_t key;
    bool lays_out;
    float gap = 8;
    bool keeps = true;
  };
  const std::vector<Step> steps = {
      {"the hook's key", "Receiving", 20, false},
      {"the key again", "Receiving", 45, false},
      {"a longer text", "Receiving a file", 45, true},
      {"text and key", "Receiving", 70, true},
      {"a layout field alone", "Receiving", 70, true, 20},
      {"the key after it", "Receiving", 75, false, 20},
      // A window without a keep_backdrop element lays out every frame.
      {"no keeper", "Receiving", 75, true, 20, false},
      {"no keeper, the key alone", "Receiving", 80, true, 20, false},
      {"the keeper back", "Receiving", 85, true, 20},
      {"the keeper's key", "Receiving", 90, false, 20},
  };
  HeadlessWindow win(clock, 320, 40);
  win.Frame([&](Ui& ui) { Strip(ui, "Receiving", 5); });
  win.Frame([&](Ui& ui) { Strip(ui, "Receiving", 5); });
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t before = win.ui().layouts();
    win.Frame([&](Ui& ui) { Strip(ui, s.text, s.key, s.gap, s.keeps); });
    EXPECT_EQ(win.ui().layouts() - before, s.lays_out ? 1u : 0u);
    HeadlessWindow fresh(clock, 320, 40);
    fresh.Frame([&](Ui& ui) { Strip(ui, s.text, s.key, s.gap, s.keeps); });
    ASSERT_NE(win.ui().Find("bar"), nullptr);
    EXPECT_EQ(win.ui().Find("bar")->rect, fresh.ui().Find("bar")->rect);
    EXPECT_EQ(Differ(win.surface(), fresh.surface()), 0) << "pixels left from the old picture";
  }
}

// What a card shows behind and over its bar.
struct CardLook {
  uint64_t band = 0;
  Color card = Color::Rgba(30, 30, 35, 224);
  Color spot = Color::Rgba(200, 60, 60, 120);
  // A speck wholly under the bar: its change alone is damage inside the
  // bar's box.
  Color speck = Color::Rgba(0, 0, 0, 0);
  // A tick painted over the bar by a later sibling.
  Color tick = Color::Rgba(0, 0, 0, 0);
  uint64_t wash = 3;
  // How far down the card's inner highlight reaches: far enough, over the
  // bar, which a band frame paints again over the kept pixels.
  float inset = 1;
};

// A translucent, shadowed card with a wash hook behind a bar whose hook
// moves a band; the bar keeps the pixels behind it.
void Card(Ui& ui, const CardLook& l) {
  Style root;
  root.background = Color::Rgba(240, 240, 244);
  root.padding = Edges::All(20);
  ui.Open(Kind::Box, root);
  Style c = testutil::Sized(240, 52);
  c.radius = Corners::All(22);
  c.background = l.card;
  c.border_width = 1;
  c.border_color = Color::Rgba(0, 0, 0, 30);
  c.shadows = {Shadow{.x = 0, .y = 6, .blur = 18, .color = Color::Rgba(0, 0, 0, 60)},
               Shadow{.x = 0, .y = l.inset, .color = Color::Rgba(255, 255, 255, 40), .inset = true}};
  // The bar starts clear of the card's rounded corners, whose edges a band
  // frame leaves alone.
  c.padding = Edges{20, 20, 20, 40};
  ui.Key("card");
  ui.Open(Kind::Box, c);
  ui.Current().paint_key = l.wash;
  ui.Current().draw = [w = l.wash](Painter& p, const Rect& r) {
    p.FillRect(Rect{r.x, r.y, r.w * 0.1f * static_cast<float>(w), r.h}, Corners{}, Color::Rgba(40, 120, 255, 40));
  };
  auto dot = [&ui](const char* key, float left, float top, float w, float h, Color color) {
    Style d = testutil::Sized(w, h);
    d.absolute = true;
    d.left = left;
    d.top = top;
    d.background = color;
    ui.Key(key);
    ui.Open(Kind::Box, d);
    ui.Close();
  };
  // A spot behind the bar's left end, a speck under its middle.
  dot("spot", 42, 18, 8, 8, l.spot);
  dot("speck", 80, 22.5f, 2, 2, l.speck);
  ui.Key("bar");
  // Taller than a real track, so that a speck's damage fits inside it.
  Style bar = testutil::Sized(150, 12);
  bar.radius = Corners::All(2);
  bar.background = Color::Rgba(0, 0, 0, 25);
  ui.Open(Kind::Box, bar);
  ui.Current().keep_backdrop = true;
  ui.Current().paint_key = l.band + 1;
  ui.Current().draw = [band = l.band](Painter& p, const Rect& r) {
    Gradient g;
    g.angle = 90;
    g.from = Color::Rgba(255, 255, 255, 0);
    g.to = Color::Rgba(255, 255, 255, 115);
    p.FillGradient(Rect{r.x + static_cast<float>(band) * 3.3f, r.y, 24, r.h}, Corners{}, g);
  };
  ui.Close();
  dot("tick", 120, 22.5f, 2, 2, l.tick);
  ui.Close();
  ui.Close();
}

TEST(KeptBackdropTest, ABandFramePaintsOverTheKeptPixelsWhatAWholeRepaintDraws) {
  runtime::FakeClock clock;
  const Color other = Color::Rgba(250, 250, 255, 230), green = Color::Rgba(20, 160, 60, 200);
  const Color ink = Color::Rgba(120, 0, 160, 255), amber = Color::Rgba(255, 170, 0, 255);
  struct Step {
    const char* what;
    CardLook look;
    bool reuses;
  };
  // Each step changes the last one's look by what it names.
  const std::vector<Step> steps = {
      {"the band moved", {.band = 1}, true},
      {"the band again", {.band = 7}, true},
      {"the card behind it changed", {.band = 9, .card = other}, false},
      {"the band over the new card", {.band = 12, .card = other}, true},
      {"the band and the spot behind it", {.band = 15, .card = other, .spot = green}, false},
      {"the band over the new spot", {.band = 18, .card = other, .spot = green}, true},
      // Damage wholly inside the bar's box from a change behind it: the
      // kept copy shows the old speck and must go.
      {"the speck alone", {.band = 18, .card = other, .spot = green, .speck = ink}, false},
      // A damage that does not cover the bar leaves it to the next band
      // frame to take a new copy.
      {"the band over the new speck", {.band = 21, .card = other, .spot = green, .speck = ink}, false},
      {"the band again", {.band = 22, .card = other, .spot = green, .speck = ink}, true},
      {"the speck and the band", {.band = 24, .card = other, .spot = green, .speck = amber}, false},
      {"the card's hook behind it", {.band = 24, .card = other, .spot = green, .speck = amber, .wash = 6}, false},
      {"the band after the hook", {.band = 27, .card = other, .spot = green, .speck = amber, .wash = 6}, true},
      // Over the bar: painted on the kept copy as a whole repaint does.
      {"a tick over the bar", {.band = 27, .card = other, .spot = green, .speck = amber, .tick = ink, .wash = 6},
       true},
      {"the band under the tick", {.band = 30, .card = other, .spot = green, .speck = amber, .tick = ink, .wash = 6},
       true},
      {"a highlight down to the bar",
       {.band = 30, .card = other, .spot = green, .speck = amber, .tick = ink, .wash = 6, .inset = 24},
       false},
      {"the band under the highlight",
       {.band = 33, .card = other, .spot = green, .speck = amber, .tick = ink, .wash = 6, .inset = 24},
       true},
  };
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    HeadlessWindow win(clock, 300, 100, scale);
    win.Frame([&](Ui& ui) { Card(ui, CardLook{}); });
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      const uint64_t before = win.ui().backdrops_reused();
      win.Frame([&](Ui& ui) { Card(ui, s.look); });
      EXPECT_EQ(win.ui().backdrops_reused() > before, s.reuses);
      HeadlessWindow fresh(clock, 300, 100, scale);
      fresh.Frame([&](Ui& ui) { Card(ui, s.look); });
      EXPECT_EQ(Differ(win.surface(), fresh.surface()), 0) << "pixels differ from a whole repaint";
    }
  }
}

}  // namespace
}  // namespace kivo::ui

namespace kivo::ui {
namespace {

// The paint lists against the structs they describe. A struct's fields are
// counted by how many initialisers its aggregate initialisation takes (a
// value that converts to any type stands for each), and each list is walked
// for the places of the fields it names; every field must be named exactly
// once, by a paint list, a layout list or the list below of fields that do
// not paint. A field added to a struct and to none of them leaves the
// count short, and its change alone would leave the old picture on screen
// (or, in a layout list's struct, the old boxes).
}  // namespace

// Outside the unnamed namespace: its conversion is declared only, never
// called (it stands in initialisations that are never evaluated), and an
// undefined function of internal linkage draws a warning.
struct AnyField {
  template <class T>
  operator T() const;
};

namespace {

template <class S, size_t... I>
constexpr bool TakesInitializers(std::index_sequence<I...>) {
  return requires { S{(void(I), AnyField{})...}; };
}

template <class S, size_t N = 0>
constexpr size_t FieldCount() {
  static_assert(N <= 128, "a struct this large needs a larger bound here");
  if constexpr (TakesInitializers<S>(std::make_index_sequence<N + 1>{})) {
    return FieldCount<S, N + 1>();
  } else {
    return N;
  }
}

// Records the offset of each field a list visits.
template <class S>
struct Places {
  const S& s;
  std::vector<std::pair<std::string, size_t>> seen;
  template <class T>
  void operator()(std::string_view name, const T& field) {
    const auto at = reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&s);
    seen.emplace_back(std::string(name), static_cast<size_t>(at));
  }
};

// Empty when the lists name every field of S exactly once; else what is wrong.
template <class S, class... Lists>
std::string ListProblems(const Lists&... lists) {
  const S s{};
  Places<S> places{s, {}};
  (lists(s, places), ...);
  std::string problems;
  std::map<size_t, std::string> by_place;
  for (const auto& [name, at] : places.seen) {
    if (at >= sizeof(S)) problems += name + " is not a field of this struct; ";
    auto [it, fresh] = by_place.emplace(at, name);
    if (!fresh) problems += name + " names the field " + it->second + " names; ";
  }
  constexpr size_t fields = FieldCount<S>();
  if (by_place.size() != fields) {
    problems += std::to_string(fields) + " fields, " + std::to_string(by_place.size()) +
                " listed: a field is in no list (add it to the list its effect belongs to)";
  }
  return problems;
}

const auto kPaint = [](const auto& s, auto& v) { s.PaintFields(v); };
const auto kLayout = [](const auto& s, auto& v) { s.LayoutFields(v); };

// What a style holds that is neither painted nor read by the layout as it
// is: the exit and the layout motion act through ghosts and transforms,
// the colour transition through the colours it blends each frame.
const auto kStyleUnpainted = [](const Style& s, auto& v) {
  v("exit", s.exit);
  v("layout_motion", s.layout_motion);
  v("transition_ms", s.transition_ms);
  v("transition_ease", s.transition_ease);
};
// Fills the box the text is laid out in; the glyphs drawn are the same.
const auto kTextStyleUnpainted = [](const TextStyle& t, auto& v) { v("fits_room", t.fits_room); };
const auto kElementUnpainted = [](const Element& e, auto& v) {
  // Identity, the tree and what the layout fills in: the damage compares
  // the laid-out boxes on their own, and `hidden` takes an element out.
  v("id", e.id);
  v("key", e.key);
  v("hidden", e.hidden);
  v("parent", e.parent);
  v("children", e.children);
  v("rect", e.rect);
  v("content_height", e.content_height);
  v("scroll_y", e.scroll_y);
  v("scroll_drawn", e.scroll_drawn);
  v("text_block", e.text_block);
  // Accessibility and the dump.
  v("role", e.role);
  v("label", e.label);
  v("description", e.description);
  v("value", e.value);
  v("selected", e.selected);
  v("expanded", e.expanded);
  v("checked", e.checked);
  v("busy", e.busy);
  v("invalid", e.invalid);
  v("multiselectable", e.multiselectable);
  v("secret", e.secret);
  v("tooltip", e.tooltip);
  // Input: the focus ring's look is listed; whether it shows is the
  // focus's, which the damage adds to the focused element's picture.
  v("hit", e.hit);
  v("focusable", e.focusable);
  v("disabled", e.disabled);
  v("pass_through", e.pass_through);
  v("keep_focus", e.keep_focus);
  v("takes_tab", e.takes_tab);
  v("accepts_drop", e.accepts_drop);
  v("transform_input", e.transform_input);
  // Frame scheduling and layout duties.
  v("redraw_on_width", e.redraw_on_width);
  v("scroll_thumb", e.scroll_thumb);
  v("keep_backdrop", e.keep_backdrop);
  // The hooks cannot be compared: paint_key stands for them.
  v("draw", e.draw);
  v("draw_over", e.draw_over);
};

TEST(PaintListsTest, EveryFieldOfEveryPaintedStructIsListedOnce) {
  const struct {
    const char* name;
    std::string problems;
  } rows[] = {
      {"Edges", ListProblems<Edges>(kPaint)},
      {"Corners", ListProblems<Corners>(kPaint)},
      {"Shadow", ListProblems<Shadow>(kPaint)},
      {"Gradient", ListProblems<Gradient>(kPaint)},
      {"Transform", ListProblems<Transform>(kPaint)},
      {"Style", ListProblems<Style>(kPaint, kLayout, kStyleUnpainted)},
      {"TextShadow", ListProblems<TextShadow>(kPaint)},
      {"TextStyle", ListProblems<TextStyle>(kPaint, kTextStyleUnpainted)},
      {"Span", ListProblems<Span>(kPaint)},
      {"Element", ListProblems<Element>(kPaint, kElementUnpainted)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.problems, "") << row.name;
}

// The check itself, on structs whose lists are wrong in the ways a change
// makes them wrong.
struct ForgotOne {
  float a = 0;
  Color b;
  bool added = false;  // in no list
  std::array<float, 3> c{};
  template <class V>
  void PaintFields(V& v) const {
    v("a", a);
    v("b", b);
    v("c", c);
  }
};
struct NamedTwice {
  float a = 0, b = 0;
  template <class V>
  void PaintFields(V& v) const {
    v("a", a);
    v("b", a);  // meant b
  }
};

struct WithCArray {
  float ease[4] = {};
  template <class V>
  void PaintFields(V& v) const {
    v("ease", ease);
  }
};

TEST(PaintListsTest, AFieldInNoListOrOneListedTwiceIsReported) {
  EXPECT_NE(ListProblems<ForgotOne>(kPaint), "");
  EXPECT_EQ(ListProblems<ForgotOne>(kPaint, [](const ForgotOne& s, auto& v) { v("added", s.added); }), "");
  EXPECT_NE(ListProblems<NamedTwice>(kPaint), "");
  // Listed twice in two lists.
  EXPECT_NE(ListProblems<ForgotOne>(kPaint, [](const ForgotOne& s, auto& v) {
              v("added", s.added);
              v("a", s.a);
            }),
            "");
  // A C array counts once per element, which the check cannot tell from
  // fields of their own: such a struct is reported rather than passed.
  EXPECT_NE(ListProblems<WithCArray>(kPaint), "");
}

}  // namespace
}  // namespace kivo::ui

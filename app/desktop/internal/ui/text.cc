#include "app/desktop/internal/ui/text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "app/desktop/internal/ui/painter.h"
#include "internal/base/mutex.h"

namespace kivo::ui {
namespace {

void AppendKey(std::string& k, std::string_view s) {
  k += std::to_string(s.size());
  k += ':';
  k += s;
}

void AppendKey(std::string& k, float v) {
  char buf[sizeof v];
  std::memcpy(buf, &v, sizeof v);
  k.append(buf, sizeof v);
}

void AppendKey(std::string& k, int v) {
  char buf[sizeof v];
  std::memcpy(buf, &v, sizeof v);
  k.append(buf, sizeof v);
}

// A colour as its four bytes, or one byte for none: keys are made for
// every text of every frame, and printing colours out was a tenth of it.
void AppendKey(std::string& k, const std::optional<Color>& c) {
  if (!c) {
    k += '-';
    return;
  }
  const char rgba[5] = {'#', static_cast<char>(c->r), static_cast<char>(c->g), static_cast<char>(c->b),
                        static_cast<char>(c->a)};
  k.append(rgba, sizeof rgba);
}

// Everything a layout follows from but its width.
std::string KeyOf(const std::string& text, const std::vector<Span>& spans, const TextStyle& s,
                  const std::string& lang) {
  std::string k;
  k.reserve(text.size() + 64);
  AppendKey(k, text);
  bool colored = false;
  for (const Span& sp : spans) {
    colored = colored || sp.color || sp.background;
    AppendKey(k, sp.text);
    AppendKey(k, sp.color);
    AppendKey(k, sp.background);
    AppendKey(k, sp.weight);
    if (sp.radius > 0 || sp.pad_x > 0) {
      AppendKey(k, sp.radius);
      AppendKey(k, sp.pad_x);
    }
  }
  AppendKey(k, s.family);
  AppendKey(k, s.size);
  AppendKey(k, s.line_height);
  AppendKey(k, s.letter_spacing);
  AppendKey(k, s.weight);
  k += s.single_line ? 'S' : 'M';
  AppendKey(k, s.max_lines);
  k += s.underline ? 'U' : '-';
  k += static_cast<char>('0' + static_cast<int>(s.halign));
  AppendKey(k, s.features);
  AppendKey(k, lang);
  if (colored) AppendKey(k, std::optional<Color>(s.color));
  return k;
}

bool SameWidth(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the spans only colour their text (foreground colours and pills,
// at least one of them): its shaping is then its plain text's. A span
// background without a pill and an underline are drawn by Pango with each
// run, so those texts are laid out with their attributes.
bool InksOnly(const std::vector<Span>& spans, const TextStyle& style) {
  if (spans.empty() || style.underline) return false;
  bool inked = false;
  for (const Span& sp : spans) {
    if (sp.background && sp.radius <= 0 && sp.pad_x <= 0) return false;
    inked = inked || sp.color || sp.background;
  }
  return inked;
}

// The source Pango's renderer sets for a run's foreground: the run's
// colour (opaque unless an alpha is given), else what the context holds.
void SetRunSource(cairo_t* cr, const PangoGlyphItem* run) {
  const PangoColor* fg = nullptr;
  guint16 alpha = 0;
  for (GSList* l = run->item->analysis.extra_attrs; l != nullptr; l = l->next) {
    const auto* a = static_cast<const PangoAttribute*>(l->data);
    if (a->klass->type == PANGO_ATTR_FOREGROUND) fg = &reinterpret_cast<const PangoAttrColor*>(a)->color;
    if (a->klass->type == PANGO_ATTR_FOREGROUND_ALPHA) {
      alpha = static_cast<guint16>(reinterpret_cast<const PangoAttrInt*>(a)->value);
    }
  }
  if (fg == nullptr && alpha == 0) return;
  double r = 0, g = 0, b = 0, al = 1;
  if (fg != nullptr) {
    r = fg->red / 65535.;
    g = fg->green / 65535.;
    b = fg->blue / 65535.;
  } else if (cairo_pattern_t* src = cairo_get_source(cr); cairo_pattern_get_type(src) == CAIRO_PATTERN_TYPE_SOLID) {
    cairo_pattern_get_rgba(src, &r, &g, &b, &al);
  }
  if (alpha != 0) al = alpha / 65535.;
  cairo_set_source_rgba(cr, r, g, b, al);
}

// A width as Pango takes it (kNone: wider than anything).
int PangoWidth(float w) {
  return std::isfinite(w) ? static_cast<int>(std::floor(w * PANGO_SCALE)) : std::numeric_limits<int>::max();
}

// The widths one text keeps apart: past that a window being resized would
// make each lookup a long scan.
constexpr size_t kWidthsPerText = 16;

guint16 ColorChannel(uint8_t v) { return static_cast<guint16>(v * 257); }

// A span colour that is not opaque: Pango keeps a colour's alpha in an
// attribute of its own, without which a tinted background is drawn solid.
void AddAlpha(PangoAttrList* attrs, PangoAttribute* (*make)(guint16), uint8_t alpha, guint start, guint end) {
  if (alpha == 255) return;
  PangoAttribute* a = make(ColorChannel(alpha));
  a->start_index = start;
  a->end_index = end;
  pango_attr_list_insert(attrs, a);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A one-line text cut at a width shows only what comes before the
// ellipsis, but Pango shapes all of it before cutting: a list row's title
// or excerpt of a few hundred characters was shaped in whole twice, once
// unbounded to measure it and once at the width it was given. Once its
// unbounded layout is held, the text up to a few characters past that
// width is all the cut one needs: Pango's end ellipsis keeps the longest
// start that fits, which lies inside it. Left-to-right runs only (there
// the characters past a point on the line come after it in the text).
size_t CutForEllipsis(PangoLayout* natural, float max_width) {
  if (!std::isfinite(max_width) || max_width <= 0) return std::string::npos;
  if (pango_layout_get_line_count(natural) != 1) return std::string::npos;
  const PangoLayoutLine* line = pango_layout_get_line_readonly(natural, 0);
  for (GSList* r = line->runs; r != nullptr; r = r->next) {
    if (static_cast<const PangoGlyphItem*>(r->data)->item->analysis.level % 2 != 0) return std::string::npos;
  }
  PangoRectangle logical;
  pango_layout_get_extents(natural, nullptr, &logical);
  const int x = PangoWidth(max_width);
  if (logical.x != 0 || logical.width <= x) return std::string::npos;
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(natural, x, 0, &index, &trailing);
  const char* text = pango_layout_get_text(natural);
  const char* end = text + std::strlen(text);
  const char* cut = text + index;
  for (int i = 0; i < 8 && cut < end; ++i) cut = g_utf8_next_char(cut);
  return cut < end ? static_cast<size_t>(cut - text) : std::string::npos;
}

// A one-line text measured with no width is wanted only as wide as a row
// can show it: past this width every row cuts it. Its start is shaped (a
// few hundred characters at a time, doubling) until it is at least this
// wide; a list row's excerpt of two thousand characters was shaped whole
// just to learn it was wider than the window.
constexpr int kOneLineWidestPx = 4096;
constexpr size_t kOneLineFirstChars = 512;

// The characters first shaped to reach `widest` pixels at `size`: as many
// as that width holds of characters a third of an em wide (narrower than
// most, so one round is mostly enough), between 64 and the first 512.
size_t FirstChars(float widest, float size) {
  const float chars = widest / (std::max(1.f, size) / 3);
  return static_cast<size_t>(std::clamp(chars, 64.f, static_cast<float>(kOneLineFirstChars)));
}

// The bytes of the first `chars` code points of `s` (all of it if fewer).
size_t PrefixBytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == chars) break;
  }
  return i;
}

// The family list a text is shaped with: its own family, then the CJK face
// (so Han and kana come from Noto, never from a font that happens to be
// first in fontconfig's list), then DejaVu. A generic family such as
// "monospace" is first resolved to the face it stands for: fontconfig ranks
// every family a pattern names above those a generic's alias adds, so
// "monospace,Noto Sans CJK SC" drew code in the CJK face's proportional
// Latin letters.
base::Mutex g_families_mu;
std::map<std::string, std::string, std::less<>> g_families GUARDED_BY(g_families_mu);

bool IsGenericFamily(std::string_view f) {
  return f == "monospace" || f == "mono" || f == "sans-serif" || f == "sans" || f == "serif";
}

std::string FamiliesFor(PangoContext* context, const std::string& family) {
  base::MutexLock l(g_families_mu);
  if (auto it = g_families.find(family); it != g_families.end()) return it->second;
  std::string first = family;
  if (IsGenericFamily(family)) {
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, family.c_str());
    if (PangoFont* font = pango_context_load_font(context, fd)) {
      PangoFontDescription* got = pango_font_describe(font);
      if (const char* name = pango_font_description_get_family(got); name != nullptr && *name != '\0') first = name;
      pango_font_description_free(got);
      g_object_unref(font);
    }
    pango_font_description_free(fd);
  }
  return g_families.emplace(family, first + ",Noto Sans CJK SC,DejaVu Sans").first->second;
}

}  // namespace

// One pill per line a span runs over, from the span's first to its last
// position on that line, widened by pad_x at each end, as high as the line.
void TextBlock::DrawPills(cairo_t* cr, PangoLayout* layout, const std::vector<Pill>& pills) {
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    PangoRectangle lr;
    pango_layout_iter_get_line_extents(it, nullptr, &lr);
    int ls = line->start_index, le = line->start_index + line->length;
    // The ellipsis stands for the text it cut: a pill that reaches into
    // that text covers all of it, not a share that would depend on how
    // long the cut text was.
    int es = -1, ee = -1;
    for (GSList* r = line->runs; r != nullptr; r = r->next) {
      const PangoItem* item = static_cast<const PangoGlyphItem*>(r->data)->item;
      if (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) {
        es = item->offset;
        ee = item->offset + item->length;
      }
    }
    for (const Pill& p : pills) {
      int a = std::max(p.start, ls), b = std::min(p.end, le);
      if (a >= b) continue;
      if (es >= 0 && a > es && a < ee) a = es;
      if (es >= 0 && b > es && b < ee) b = ee;
      int xa = 0, xb = 0;  // from the line's start
      pango_layout_line_index_to_x(line, a, FALSE, &xa);
      pango_layout_line_index_to_x(line, b, FALSE, &xb);
      double off = static_cast<double>(lr.x) / PANGO_SCALE;
      double x0 = static_cast<double>(std::min(xa, xb)) / PANGO_SCALE - p.pad_x;
      double x1 = static_cast<double>(std::max(xa, xb)) / PANGO_SCALE + p.pad_x;
      double y0 = static_cast<double>(lr.y) / PANGO_SCALE, h = static_cast<double>(lr.height) / PANGO_SCALE;
      RoundedRect(cr, x0 + off, y0, x1 - x0, h, p.radius);
      cairo_set_source_rgba(cr, p.color.r / 255.0, p.color.g / 255.0, p.color.b / 255.0, p.color.a / 255.0);
      cairo_fill(cr);
    }
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
}

TextBlock::~TextBlock() {
  for (auto& m : masks_) cairo_surface_destroy(m.surface);
  for (auto& m : shadows_) cairo_surface_destroy(m.surface);
  if (layout_) g_object_unref(layout_);
}

// The layout's glyphs, run by run as Pango's renderer draws a layout: each
// run split where the inks change (as Pango splits a layout's runs at its
// colour attributes) and drawn at its place on its line's baseline.
void TextBlock::ShowGlyphs(cairo_t* cr) const {
  if (!inked_) {
    pango_cairo_show_layout(cr, layout_);
    return;
  }
  PangoAttrList* attrs = pango_attr_list_new();
  for (const Ink& k : inks_) {
    PangoAttribute* a =
        pango_attr_foreground_new(ColorChannel(k.color.r), ColorChannel(k.color.g), ColorChannel(k.color.b));
    a->start_index = static_cast<guint>(k.start);
    a->end_index = static_cast<guint>(k.end);
    pango_attr_list_insert(attrs, a);
    AddAlpha(attrs, pango_attr_foreground_alpha_new, k.color.a, static_cast<guint>(k.start),
             static_cast<guint>(k.end));
  }
  const char* text = pango_layout_get_text(layout_);
  PangoLayoutIter* it = pango_layout_get_iter(layout_);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    PangoRectangle lr;
    pango_layout_iter_get_line_extents(it, nullptr, &lr);
    const int baseline = pango_layout_iter_get_baseline(it);
    int x = lr.x;
    for (GSList* r = line->runs; r != nullptr; r = r->next) {
      const auto* run = static_cast<const PangoGlyphItem*>(r->data);
      GSList* pieces = pango_glyph_item_apply_attrs(pango_glyph_item_copy(const_cast<PangoGlyphItem*>(run)), text,
                                                    attrs);
      for (GSList* p = pieces; p != nullptr; p = p->next) {
        auto* piece = static_cast<PangoGlyphItem*>(p->data);
        cairo_save(cr);
        SetRunSource(cr, piece);
        // Moved by the transform, not a current point: cairo keeps a point
        // in fixed point, coarser than Pango's units.
        cairo_translate(cr, static_cast<double>(x) / PANGO_SCALE, static_cast<double>(baseline) / PANGO_SCALE);
        pango_cairo_show_glyph_item(cr, text, piece);
        cairo_restore(cr);
        x += pango_glyph_string_get_width(piece->glyphs);
        pango_glyph_item_free(piece);
      }
      g_slist_free(pieces);
    }
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  pango_attr_list_unref(attrs);
}

cairo_surface_t* TextBlock::Mask(double scale) {
  for (auto& m : masks_) {
    if (m.scale == scale) return m.surface;
  }
  int w = std::max(1, static_cast<int>(std::ceil(width_ * scale)) + 1);
  int h = std::max(1, static_cast<int>(std::ceil(height_ * scale)) + 1);
  cairo_surface_t* s = cairo_image_surface_create(colored_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_A8, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  if (colored_) {
    cairo_set_source_rgba(cr, color_.r / 255.0, color_.g / 255.0, color_.b / 255.0, color_.a / 255.0);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
  }
  if (!pills_.empty()) {
    cairo_save(cr);
    DrawPills(cr, layout_, pills_);
    cairo_restore(cr);
  }
  ShowGlyphs(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  masks_.push_back({scale, s});
  return s;
}

cairo_surface_t* TextBlock::ShadowMask(double scale, float blur, int* pad) {
  for (auto& m : shadows_) {
    if (m.scale == scale && m.blur == blur) {
      *pad = m.pad;
      return m.surface;
    }
  }
  // A blur radius b is a Gaussian of deviation b / 2; three deviations
  // hold all of it that shows.
  double sigma = std::max(0.f, blur) * scale / 2;
  int p = static_cast<int>(std::ceil(3 * sigma)) + 1;
  int w = std::max(1, static_cast<int>(std::ceil(width_ * scale)) + 1 + 2 * p);
  int h = std::max(1, static_cast<int>(std::ceil(height_ * scale)) + 1 + 2 * p);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_translate(cr, p, p);
  cairo_scale(cr, scale, scale);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  ShowGlyphs(cr);
  cairo_destroy(cr);
  BlurImage(s, sigma);
  shadows_.push_back({scale, blur, p, s});
  *pad = p;
  return s;
}

TextEngine::TextEngine(size_t capacity, size_t budget_bytes) : capacity_(capacity), budget_bytes_(budget_bytes) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  context_ = pango_font_map_create_context(map);
  cairo_font_options_t* opt = cairo_font_options_create();
  // Grey antialiasing: masks are alpha-only and may be drawn over any
  // background, which sub-pixel colour fringes would not survive.
  cairo_font_options_set_antialias(opt, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(opt, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(opt, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context_, opt);
  cairo_font_options_destroy(opt);
  pango_context_set_round_glyph_positions(context_, FALSE);
}

TextEngine::~TextEngine() {
  Clear();
  g_object_unref(context_);
}

void TextEngine::Clear() {
  lru_.clear();
  map_.clear();
  bytes_ = 0;
  since_count_ = 0;
}

void TextEngine::Drop(std::list<Entry>::iterator it) {
  auto owner = map_.find(*it->text);
  std::erase(owner->second, it);
  lru_.erase(it);
  if (owner->second.empty()) map_.erase(owner);
}

// Masks are made when a block is first painted, after its layout: the
// weight is counted again every so many layouts (a walk over the blocks),
// so it overshoots its limit by at most those layouts' blocks. A frame that
// makes blocks drops at most twice as many as it made since the last count:
// in a long fling every frame makes some, and freeing a quarter of the
// budget's blocks at once made one frame in hundreds miss its deadline. A
// frame that makes none drops the rest.
void TextEngine::KeepToBudget() {
  constexpr size_t kCountEvery = 64;
  if (++since_count_ < kCountEvery) return;
  CountAndDrop(budget_bytes_ + budget_bytes_ / 4, 2 * kCountEvery);
}

void TextEngine::Trim() {
  if (over_budget_) CountAndDrop(budget_bytes_, SIZE_MAX);
}

// Counts what the blocks weigh and, past `limit`, drops toward the budget,
// at most `max_drops` blocks.
void TextEngine::CountAndDrop(size_t limit, size_t max_drops) {
  since_count_ = 0;
  auto weight = [](const TextBlock& b) {
    // Pango keeps about this much per character for its glyphs, clusters
    // and break attributes.
    size_t n = 512 + 24 * static_cast<size_t>(pango_layout_get_character_count(b.layout_));
    for (const auto& m : b.masks_) {
      n += static_cast<size_t>(cairo_image_surface_get_stride(m.surface)) * cairo_image_surface_get_height(m.surface);
    }
    for (const auto& m : b.shadows_) {
      n += static_cast<size_t>(cairo_image_surface_get_stride(m.surface)) * cairo_image_surface_get_height(m.surface);
    }
    return n;
  };
  std::vector<size_t> weights;
  weights.reserve(lru_.size());
  bytes_ = 0;
  for (const Entry& e : lru_) {
    weights.push_back(weight(*e.block));
    bytes_ += weights.back();
  }
  over_budget_ = bytes_ > budget_bytes_;
  // From the least recently used on; the most recent block stays, and so
  // do blocks a frame's elements still show (dropped, they would be shaped
  // again next frame and free nothing).
  if (bytes_ <= limit || lru_.size() < 2) return;
  auto it = std::prev(lru_.end());
  size_t i = weights.size() - 1;
  while (bytes_ > budget_bytes_ && it != lru_.begin() && max_drops > 0) {
    auto next = std::prev(it);
    if (it->block.use_count() == 1) {
      bytes_ -= weights[i];
      Drop(it);
      --max_drops;
    }
    it = next;
    --i;
  }
  over_budget_ = bytes_ > budget_bytes_;
}

// Whether the block `e` was laid out as comes out the same at `max_width`.
// Lines that start at the left edge whatever the width are needed (start
// alignment, no right-to-left line). Then a text that neither wrapped nor
// was cut is its natural layout at any width it fits in, unless a width
// would bring in a line limit it passes. A wrapped or cut one keeps its
// lines at any narrower width its widest line still fits in (each line took
// as much as fitted), and is lent up to half a pixel wider: the element
// layer places a text with that slack beyond the width it measured it at,
// and would otherwise shape every wrapped text twice.
bool TextEngine::Serves(const Entry& e, const TextStyle& style, float max_width) const {
  if (style.halign != TextStyle::HAlign::Start) return false;
  // A start shaped alone serves no width but the none it was made for.
  if (e.block->start_only_) return false;
  PangoLayout* layout = e.block->layout_;
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  const int want = PangoWidth(max_width);
  if (logical.x < 0 || logical.x + logical.width > want) return false;
  if (pango_layout_is_wrapped(layout) || pango_layout_is_ellipsized(layout)) {
    if (!std::isfinite(e.max_width) || !std::isfinite(max_width)) return false;
    if (want > PangoWidth(e.max_width) + PANGO_SCALE / 2) return false;
  } else if (style.max_lines > 0 && e.block->lines_ > style.max_lines) {
    return false;
  }
  for (GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
    const auto* line = static_cast<const PangoLayoutLine*>(l->data);
    if (line->resolved_dir != PANGO_DIRECTION_LTR) return false;
  }
  return true;
}

TextKey TextEngine::Key(const std::string& text, const std::vector<Span>& spans, const TextStyle& style) const {
  TextKey k;
  k.key = KeyOf(text, spans, style, style.language.empty() ? default_language_ : style.language);
  k.hash = KeyHash{}(k.key);
  return k;
}

std::shared_ptr<TextBlock> TextEngine::Layout(const std::string& text, const std::vector<Span>& spans,
                                              const TextStyle& style, float max_width, float enough) {
  return Layout(Key(text, spans, style), text, spans, style, max_width, enough);
}

std::shared_ptr<TextBlock> TextEngine::Layout(const TextKey& key, const std::string& text,
                                              const std::vector<Span>& spans, const TextStyle& style,
                                              float max_width, float enough) {
  // How wide the start of a one-line text with no width is shaped.
  const float widest = std::min(static_cast<float>(kOneLineWidestPx), std::max(1.f, enough));
  auto found = map_.find(key);
  if (found != map_.end()) {
    Widths& widths = found->second;
    for (auto it : widths) {
      if (!SameWidth(it->max_width, max_width)) continue;
      // A start shaped for a narrower box is too short for this one: it
      // is shaped again, further.
      if (it->block->start_only_ && it->block->width_ < widest) {
        std::erase(widths, it);
        lru_.erase(it);
        break;
      }
      ++hits_;
      lru_.splice(lru_.begin(), lru_, it);
      return it->block;
    }
    for (auto it : widths) {
      if (Serves(*it, style, max_width)) {
        ++hits_;
        lru_.splice(lru_.begin(), lru_, it);
        return it->block;
      }
    }
  }
  std::shared_ptr<TextBlock> block = InksOnly(spans, style)
                                         ? Inked(spans, style, max_width, enough)
                                         : Shape(found == map_.end() ? nullptr : &found->second, text, spans, style,
                                                 max_width, widest);
  Insert(key, max_width, block);
  return block;
}

// The block of a text whose spans only colour it: its plain text's layout
// at this width (found or shaped as any text), with the spans' colours and
// pills to draw over it. Pango leaves colours out of itemizing, breaking
// and shaping and splits the shaped runs at their ranges afterwards, so the
// lines are those a layout with the colours would have.
std::shared_ptr<TextBlock> TextEngine::Inked(const std::vector<Span>& spans, const TextStyle& style, float max_width,
                                             float enough) {
  std::string joined;
  std::vector<Span> shaping;
  bool weighted = false;
  for (const Span& sp : spans) weighted = weighted || sp.weight > 0;
  auto block = std::shared_ptr<TextBlock>(new TextBlock());
  for (const Span& sp : spans) {
    const int start = static_cast<int>(joined.size());
    joined += sp.text;
    const int end = static_cast<int>(joined.size());
    if (weighted) shaping.push_back(Span{.text = sp.text, .weight = sp.weight});
    if (sp.color) block->inks_.push_back({start, end, *sp.color});
    if (sp.background) block->pills_.push_back({start, end, *sp.background, sp.radius, sp.pad_x});
  }
  std::shared_ptr<TextBlock> plain = Layout(joined, shaping, style, max_width, enough);
  block->layout_ = static_cast<PangoLayout*>(g_object_ref(plain->layout_));
  block->width_ = plain->width_;
  block->height_ = plain->height_;
  block->baseline_ = plain->baseline_;
  block->lines_ = plain->lines_;
  block->ellipsized_ = plain->ellipsized_;
  block->unknown_glyphs_ = plain->unknown_glyphs_;
  block->start_only_ = plain->start_only_;
  block->colored_ = true;
  block->inked_ = true;
  block->color_ = style.color;
  return block;
}

void TextEngine::Insert(const TextKey& key, float max_width, std::shared_ptr<TextBlock> block) {
  // Looked up again: laying out a plain text on the way may have added
  // keys (moving the map's nodes) or dropped this one's widths.
  auto found = map_.find(key);
  if (found == map_.end()) found = map_.emplace(key.key, Widths{}).first;
  Widths& widths = found->second;
  if (widths.size() >= kWidthsPerText) {
    lru_.erase(widths.front());
    widths.erase(widths.begin());
  }
  ++made_;
  lru_.push_front({&found->first, max_width, std::move(block)});
  widths.push_back(lru_.begin());
  while (lru_.size() > capacity_) Drop(std::prev(lru_.end()));
  KeepToBudget();
}

std::shared_ptr<TextBlock> TextEngine::Shape(const Widths* widths, const std::string& text,
                                             const std::vector<Span>& spans, const TextStyle& style, float max_width,
                                             float widest) {
  const std::string& lang = style.language.empty() ? default_language_ : style.language;
  ++misses_;

  size_t keep = std::string::npos;
  if (style.single_line && widths != nullptr) {
    for (auto it : *widths) {
      if (!std::isfinite(it->max_width)) keep = CutForEllipsis(it->block->layout(), max_width);
    }
  }

  auto block = std::shared_ptr<TextBlock>(new TextBlock());
  PangoLayout* layout = pango_layout_new(context_);
  block->layout_ = layout;

  std::string joined;
  PangoAttrList* attrs = pango_attr_list_new();
  if (!spans.empty()) {
    for (const Span& sp : spans) {
      guint start = static_cast<guint>(joined.size());
      joined += sp.text;
      guint end = static_cast<guint>(joined.size());
      if (sp.color || sp.background) {
        block->colored_ = true;
        block->color_ = style.color;
      }
      if (sp.color) {
        PangoAttribute* a = pango_attr_foreground_new(ColorChannel(sp.color->r), ColorChannel(sp.color->g),
                                                      ColorChannel(sp.color->b));
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
        AddAlpha(attrs, pango_attr_foreground_alpha_new, sp.color->a, start, end);
      }
      if (sp.background && (sp.radius > 0 || sp.pad_x > 0)) {
        block->pills_.push_back({static_cast<int>(start), static_cast<int>(end), *sp.background, sp.radius, sp.pad_x});
      } else if (sp.background) {
        PangoAttribute* a = pango_attr_background_new(ColorChannel(sp.background->r),
                                                      ColorChannel(sp.background->g),
                                                      ColorChannel(sp.background->b));
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
        AddAlpha(attrs, pango_attr_background_alpha_new, sp.background->a, start, end);
      }
      if (sp.weight > 0) {
        PangoAttribute* a = pango_attr_weight_new(static_cast<PangoWeight>(sp.weight));
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
      }
    }
  }
  const std::string& shown = spans.empty() ? text : joined;

  PangoFontDescription* fd = pango_font_description_new();
  pango_font_description_set_family(fd, FamiliesFor(context_, style.family).c_str());
  pango_font_description_set_absolute_size(fd, style.size * PANGO_SCALE);
  pango_font_description_set_weight(fd, static_cast<PangoWeight>(style.weight));
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);

  pango_attr_list_insert(attrs, pango_attr_language_new(pango_language_from_string(lang.c_str())));
  if (style.letter_spacing != 0) {
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(
                                      static_cast<int>(std::lround(style.letter_spacing * PANGO_SCALE))));
  }
  if (style.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (!style.features.empty()) pango_attr_list_insert(attrs, pango_attr_font_features_new(style.features.c_str()));
  if (style.line_height > 0) {
    pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(
                                      static_cast<int>(std::lround(style.line_height * PANGO_SCALE))));
  }
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);

  if (style.single_line) {
    std::string flat = shown;
    for (char& c : flat) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    if (keep < flat.size()) flat.resize(keep);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    size_t shaped = flat.size();
    if (!std::isfinite(max_width)) {
      for (size_t chars = FirstChars(widest, style.size);; chars *= 2) {
        shaped = PrefixBytes(flat, chars);
        if (shaped >= flat.size()) break;
        pango_layout_set_text(layout, flat.data(), static_cast<int>(shaped));
        PangoRectangle r;
        pango_layout_get_extents(layout, nullptr, &r);
        if (r.x >= 0 && r.width >= widest * PANGO_SCALE) {
          block->start_only_ = true;
          break;
        }
      }
    }
    if (!block->start_only_) pango_layout_set_text(layout, flat.data(), static_cast<int>(flat.size()));
  } else {
    pango_layout_set_text(layout, shown.data(), static_cast<int>(shown.size()));
  }
  if (std::isfinite(max_width)) {
    pango_layout_set_width(layout, static_cast<int>(std::floor(max_width * PANGO_SCALE)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (style.single_line) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    } else if (style.max_lines > 0) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, -style.max_lines);
    }
  }
  switch (style.halign) {
    case TextStyle::HAlign::Start: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
    case TextStyle::HAlign::Center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextStyle::HAlign::End: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
  }

  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  block->width_ = static_cast<float>(logical.width) / PANGO_SCALE;
  block->height_ = static_cast<float>(logical.height) / PANGO_SCALE;
  if (std::isfinite(max_width) && style.halign != TextStyle::HAlign::Start) block->width_ = max_width;
  block->baseline_ = static_cast<float>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  block->lines_ = pango_layout_get_line_count(layout);
  block->ellipsized_ = pango_layout_is_ellipsized(layout);
  block->unknown_glyphs_ = pango_layout_get_unknown_glyphs_count(layout);

  return block;
}

std::string GuessHanLanguage(std::string_view text, std::string_view fallback) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = p[i];
    int len = 1;
    if (cp >= 0xF0 && i + 3 < n) {
      cp = ((cp & 7) << 18) | ((p[i + 1] & 63) << 12) | ((p[i + 2] & 63) << 6) | (p[i + 3] & 63);
      len = 4;
    } else if (cp >= 0xE0 && i + 2 < n) {
      cp = ((cp & 15) << 12) | ((p[i + 1] & 63) << 6) | (p[i + 2] & 63);
      len = 3;
    } else if (cp >= 0xC0 && i + 1 < n) {
      cp = ((cp & 31) << 6) | (p[i + 1] & 63);
      len = 2;
    }
    if ((cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF)) return "ja";
    if ((cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF)) return "ko";
    i += len;
  }
  return std::string(fallback);
}

}  // namespace kivo::ui

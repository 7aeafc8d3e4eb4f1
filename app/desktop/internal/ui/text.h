// TextEngine: shaped text (Pango over HarfBuzz, fontconfig fallback) with a
// layout cache and retained alpha masks.
//
// A TextBlock is one laid-out text at one width: shaping it is the costly
// part, so blocks are cached by (text, spans, style, width) and a frame that
// shows the same label again reuses the block. Span colours and pills do not
// change how a text is shaped: a text whose spans differ from another's only
// in them (a search hit's marks, which move with every key typed) takes the
// shaped layout of its plain text and draws its colours over it, so a row
// whose marks changed is not shaped again. A block also serves the other
// widths it would come out the same at: a text that did not wrap, at any
// width it fits in; a wrapped one, down to its widest line and up to half a
// pixel wider (the slack the element layer places a text with beyond the
// width it measured it at), so measuring and placing a text shape it once.
// Each block keeps, per device scale, an A8 mask of its glyphs drawn once;
// painting it is then a masked fill in the text colour at a whole-pixel
// origin, which keeps glyphs crisp and costs a blit rather than a
// rasterisation.
//
// The cache holds at most `capacity` blocks and about `budget_bytes` of
// them (their masks and an estimate of their shaped glyphs), and drops the
// least recently used: a long scroll through a large history meets new
// labels every frame, and the masks of all of them would hold tens of
// megabytes. Freeing blocks costs about as much as shaping them, so the
// frames that make blocks drop them only past a quarter over the budget,
// and Trim, which the element layer calls after a frame that made none,
// brings the cache back within it. Han characters are drawn in the shapes of the text's language
// (TextStyle::language, else the engine's default language): without a tag
// fontconfig falls back to Japanese shapes for Chinese.
//
// Thread-safety: one engine per UI thread; not thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/ui/element.h"

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kivo::ui {

class TextBlock {
 public:
  ~TextBlock();
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;

  float width() const { return width_; }
  float height() const { return height_; }
  float baseline() const { return baseline_; }
  int lines() const { return lines_; }
  bool ellipsized() const { return ellipsized_; }
  // Glyphs the fonts had no glyph for (drawn as boxes); 0 for good text.
  int unknown_glyphs() const { return unknown_glyphs_; }
  PangoLayout* layout() const { return layout_; }
  // The A8 mask at `scale` device pixels per logical pixel, made on first
  // use and kept; its origin is the block's top-left corner. Rich text with
  // coloured spans keeps an ARGB picture instead (colored() is true), drawn
  // as it is.
  cairo_surface_t* Mask(double scale);
  bool colored() const { return colored_; }
  // The glyphs' shape alone (no span backgrounds) blurred by a blur radius
  // of `blur` logical pixels, A8, kept per (scale, blur) like the mask.
  // Its origin lies *pad device pixels above and left of the block's.
  cairo_surface_t* ShadowMask(double scale, float blur, int* pad);

 private:
  friend class TextEngine;
  TextBlock() = default;
  PangoLayout* layout_ = nullptr;
  float width_ = 0, height_ = 0, baseline_ = 0;
  int lines_ = 0;
  bool ellipsized_ = false;
  int unknown_glyphs_ = 0;
  bool colored_ = false;
  // Only the start of a long one-line text laid out with no width (see
  // Layout): drawn as it is, it stops a little past 4096 px.
  bool start_only_ = false;
  Color color_;
  // Span backgrounds drawn as pills (byte ranges of the layout's text).
  struct Pill {
    int start, end;
    Color color;
    float radius, pad_x;
  };
  std::vector<Pill> pills_;
  // Span colours over the byte ranges of a layout shaped without them (the
  // block shares its plain text's layout; see TextEngine::Layout).
  struct Ink {
    int start, end;
    Color color;
  };
  bool inked_ = false;
  std::vector<Ink> inks_;
  // The glyphs as Pango draws the layout with the inks as its colours.
  void ShowGlyphs(cairo_t* cr) const;
  static void DrawPills(cairo_t* cr, PangoLayout* layout, const std::vector<Pill>& pills);
  struct MaskAt {
    double scale;
    cairo_surface_t* surface;
  };
  std::vector<MaskAt> masks_;
  struct ShadowAt {
    double scale;
    float blur;
    int pad;
    cairo_surface_t* surface;
  };
  std::vector<ShadowAt> shadows_;
};

// Everything a text's layout follows from but its width, with its hash:
// made once for a text and used by each of its layouts (a frame measures
// and places a text two or three times, and the key holds all of it).
struct TextKey {
  std::string key;
  size_t hash = 0;
};

class TextEngine {
 public:
  explicit TextEngine(size_t capacity = 8192, size_t budget_bytes = size_t{16} << 20);
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // The language Han text is shaped in when the style names none.
  void SetDefaultLanguage(std::string language) { default_language_ = std::move(language); }
  const std::string& default_language() const { return default_language_; }

  // Lays `text` (or `spans` when not empty) out at most `max_width` wide
  // (kNone: unbounded). A one-line text with no width is shaped only until
  // it is 4096 px wide, or `enough` when that is less (the most of it its
  // box can show): its width is then that of its start, and every finite
  // width is laid out from the text itself.
  std::shared_ptr<TextBlock> Layout(const std::string& text, const std::vector<Span>& spans,
                                    const TextStyle& style, float max_width, float enough = kNone);
  // The same with the text's key made beforehand (Key of the same text,
  // spans and style).
  std::shared_ptr<TextBlock> Layout(const TextKey& key, const std::string& text, const std::vector<Span>& spans,
                                    const TextStyle& style, float max_width, float enough = kNone);
  TextKey Key(const std::string& text, const std::vector<Span>& spans, const TextStyle& style) const;

  // Blocks held (each width a text was shaped at is one).
  size_t cached() const { return lru_.size(); }
  size_t hits() const { return hits_; }
  // Texts shaped: a block that takes the layout of its plain text (its
  // spans' colours drawn over it) shapes nothing and is not counted.
  size_t misses() const { return misses_; }
  // What the blocks held weighed when last counted (every few layouts).
  size_t bytes() const { return bytes_; }
  // Blocks made so far (shaped or not).
  size_t made() const { return made_; }
  // Drops the least recently used blocks past the budget when the last
  // count found it passed.
  void Trim();
  void Clear();

 private:
  // One shaped width of a text; `text` is the key of its text without the
  // width (the map's own copy).
  struct Entry {
    const std::string* text;
    float max_width;
    std::shared_ptr<TextBlock> block;
  };
  using Widths = std::vector<std::list<Entry>::iterator>;
  bool Serves(const Entry& e, const TextStyle& style, float max_width) const;
  std::shared_ptr<TextBlock> Shape(const Widths* widths, const std::string& text, const std::vector<Span>& spans,
                                   const TextStyle& style, float max_width, float widest);
  std::shared_ptr<TextBlock> Inked(const std::vector<Span>& spans, const TextStyle& style, float max_width,
                                   float enough);
  void Insert(const TextKey& key, float max_width, std::shared_ptr<TextBlock> block);
  void Drop(std::list<Entry>::iterator it);
  void KeepToBudget();
  void CountAndDrop(size_t limit, size_t max_drops);
  size_t capacity_;
  size_t budget_bytes_;
  size_t bytes_ = 0;
  size_t since_count_ = 0;
  size_t made_ = 0;
  bool over_budget_ = false;
  std::string default_language_ = "zh-cn";
  PangoContext* context_ = nullptr;
  std::list<Entry> lru_;  // most recently used first
  // Looked up by a key's own hash, never hashed again.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const std::string& k) const { return std::hash<std::string_view>{}(k); }
    size_t operator()(const TextKey& k) const { return k.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const TextKey& a, const std::string& b) const { return a.key == b; }
    bool operator()(const std::string& a, const TextKey& b) const { return a == b.key; }
  };
  std::unordered_map<std::string, Widths, KeyHash, KeyEqual> map_;
  size_t hits_ = 0, misses_ = 0;
};

// A guess of the language of a clipboard text for its Han characters: "ja"
// when it holds kana, "ko" for Hangul, else `fallback`.
std::string GuessHanLanguage(std::string_view text, std::string_view fallback);

}  // namespace kivo::ui

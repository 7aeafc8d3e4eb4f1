/*
 * Decodes the two built-in GIFs, plays them frame by frame and draws the pair of cards that choose
 * the stack display mode. decodeStackGIF turns a file into indexed frames with ready palettes;
 * stackGIFPlayer composites those onto one canvas and publishes a bitmap together with the wait
 * until the next step. The decoded animations are shared by the whole process, while the players
 * live in the room's state and guard their own with a mutex. renderStackModeSelector must run
 * before a card is drawn, because it creates the players the cards use.
 */
#include "app/desktop/internal/desktopui/settings/settings_stack_preview.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

// The built-in animations (generated at build time by stack_gif_gen).
extern const unsigned char kStackCursorGIF[];
extern const unsigned long kStackCursorGIFSize;
extern const unsigned char kStackCueGIF[];
extern const unsigned long kStackCueGIFSize;

namespace {

using namespace std::chrono_literals;

// Limits each side. At 4096 x 4096 the canvas takes 64 MiB at four bytes a pixel, and prevSnap_
// takes the same again.
constexpr int kMaxCanvas = 4096;
constexpr runtime::Duration kDefaultDelay = 50ms;
constexpr runtime::Duration kEarlySlack = 2ms;

// The bytes are only viewed, so the caller's buffer must outlive the decoding. pos never passes
// bytes.size(), which keeps the subtraction in readMemory from wrapping.
struct memoryReader {
  std::string_view bytes;
  size_t pos = 0;
};

// giflib's read callback. A short count marks the end of the data: with 10 bytes left, a request
// for 16 returns 10 and the next one returns 0.
int readMemory(GifFileType* g, GifByteType* dst, int n) {
  auto* r = static_cast<memoryReader*>(g->UserData);
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), r->bytes.size() - r->pos);
  std::memcpy(dst, r->bytes.data() + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

// GIF delays count hundredths of a second: 7 gives 70 ms. Zero or less gives kDefaultDelay, so a
// playing animation never asks for a wait of zero.
runtime::Duration delayOf(const stackAnimation::frame& f) {
  return f.delay >= 1 ? runtime::Duration(std::chrono::milliseconds(f.delay * 10)) : kDefaultDelay;
}

// The frame a still card shows, clamped to the last one: a "cue" animation of 20 frames rests on
// 19.
int posterOf(const stackAnimation& a, std::string_view mode) {
  const int n = static_cast<int>(a.frames.size());
  if (n <= 1) return 0;
  return std::min(n - 1, mode == "cue" ? 34 : 26);
}

// Source-over for colours already multiplied by their alpha. With source alpha 128, a channel of
// 100 over an opaque 200 gives 100 + 200 * 127 / 255 = 199, and the alpha comes to 255. Palettes
// from decodeStackGIF hold only alpha 0 or 255, so their pixels take the two early returns.
uint32_t over(uint32_t dst, uint32_t src) {
  const uint32_t sa = src >> 24;
  if (sa == 255) return src;
  if (sa == 0) return dst;
  uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) {
    const uint32_t d = (dst >> s) & 0xFF, c = (src >> s) & 0xFF;
    out |= std::min<uint32_t>(255, c + d * (255 - sa) / 255) << s;
  }
  return out;
}

}  // namespace

size_t stackAnimation::bytes() const {
  size_t n = 0;
  for (const frame& f : frames) n += f.indices.size() + f.palette.size() * sizeof(uint32_t) + sizeof(frame);
  return n;
}

Result<std::shared_ptr<const stackAnimation>> decodeStackGIF(std::string_view bytes) {
  memoryReader reader{bytes};
  int err = 0;
  GifFileType* g = DGifOpen(&reader, readMemory, &err);
  if (g == nullptr) return Fail(Error::New("invalid gif"));
  // Closes the GIF on each return below. That also frees the saved images, so the frames must copy
  // what they keep.
  struct closer {
    GifFileType* g;
    ~closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close{g};
  // Checked before DGifSlurp, so an oversized canvas is refused before any image data is unpacked.
  if (g->SWidth <= 0 || g->SHeight <= 0 || g->SWidth > kMaxCanvas || g->SHeight > kMaxCanvas) {
    return Fail(Error::New("gif canvas refused"));
  }
  if (DGifSlurp(g) != GIF_OK) return Fail(Error::New("invalid gif"));
  auto anim = std::make_shared<stackAnimation>();
  anim->width = g->SWidth;
  anim->height = g->SHeight;
  for (int i = 0; i < g->ImageCount; ++i) {
    const SavedImage& img = g->SavedImages[i];
    const GifImageDesc& d = img.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    // An image without a colour map, pixels or a positive size is skipped, not an error. The
    // result can therefore hold no frames at all, which frameOf answers with an empty step.
    if (map == nullptr || img.RasterBits == nullptr || d.Width <= 0 || d.Height <= 0) continue;
    stackAnimation::frame f;
    f.x = d.Left, f.y = d.Top, f.w = d.Width, f.h = d.Height;
    f.indices.assign(img.RasterBits, img.RasterBits + static_cast<size_t>(d.Width) * d.Height);
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    // Without a graphics control block the frame keeps its type's own defaults for delay, disposal
    // and transparency.
    if (DGifSavedExtensionToGCB(g, i, &gcb) == GIF_OK) {
      f.delay = gcb.DelayTime;
      f.disposal = gcb.DisposalMode;
      f.transparent = gcb.TransparentColor;
    }
    // Always 256 entries, so any index byte is a valid lookup. Indices past the file's colour map
    // stay transparent.
    f.palette.assign(256, 0);
    for (int c = 0; c < map->ColorCount && c < 256; ++c) {
      const GifColorType& col = map->Colors[c];
      // Red goes in the lowest byte: (255, 128, 0) becomes 0xFF0080FF. updateBitmapLocked relies
      // on this layout when it copies the canvas out as RGBA.
      f.palette[static_cast<size_t>(c)] = col.Red | (col.Green << 8) | (col.Blue << 16) | (0xFFu << 24);
    }
    if (f.transparent >= 0 && f.transparent < 256) f.palette[static_cast<size_t>(f.transparent)] = 0;
    anim->frames.push_back(std::move(f));
  }
  return std::shared_ptr<const stackAnimation>(std::move(anim));
}

// Decodes both animations once, on the first call from any thread. One that fails to decode stays
// null for the life of the process and is not tried again. Any mode other than "cue" gets the
// cursor animation.
std::shared_ptr<const stackAnimation> loadStackModeGIF(std::string_view mode) {
  static std::once_flag once;
  static std::shared_ptr<const stackAnimation> cursor, cue;
  std::call_once(once, [] {
    auto a = decodeStackGIF({reinterpret_cast<const char*>(kStackCursorGIF), kStackCursorGIFSize});
    if (a) cursor = *a;
    auto b = decodeStackGIF({reinterpret_cast<const char*>(kStackCueGIF), kStackCueGIFSize});
    if (b) cue = *b;
  });
  return mode == "cue" ? cue : cursor;
}

stackGIFPlayer::step stackGIFPlayer::frame(std::string_view mode, bool play, runtime::TimePoint now) {
  const std::string_view m = mode == "cue" ? "cue" : "cursor";
  return frameOf(loadStackModeGIF(m), m, play, now);
}

// Advances by at most one frame per call and returns the bitmap with the wait until the next step.
// A zero wait means the picture is still and needs no further redraw.
stackGIFPlayer::step stackGIFPlayer::frameOf(const std::shared_ptr<const stackAnimation>& anim, std::string_view mode,
                                             bool play, runtime::TimePoint now) {
  base::MutexLock l(mu_);
  const std::string_view m = mode == "cue" ? "cue" : "cursor";
  if (!anim || anim->frames.empty()) return {};
  // A new mode or animation starts from a blank canvas; pixels and frame numbers of the old one
  // mean nothing for it.
  if (m != mode_ || anim != anim_ || canvas_.empty()) initCanvasLocked(m, anim);
  const int n = static_cast<int>(anim_->frames.size());
  if (play && playing_) {
    // A frame clock wakes a little early now and then: a call within
    // kEarlySlack of the due moment takes the step now rather than asking
    // for one more frame a moment later (which doubled the frames drawn).
    if (nextAt_ != runtime::TimePoint{} && now + kEarlySlack < nextAt_) return {bitmap_, nextAt_ - now};
    // One frame per call: after a pause playback resumes where it stopped.
    const int next = (frameIdx_ + 1) % n;
    // compositeFrameLocked(0) applies no earlier disposal, so the last frame has to be wiped here
    // before the loop restarts.
    if (next == 0) clearLocked(0, 0, cw_, ch_);
    compositeFrameLocked(next);
    frameIdx_ = next;
    updateBitmapLocked();
    const runtime::Duration delay = delayOf(anim_->frames[static_cast<size_t>(next)]);
    // Counted from the due moment when early, so the pace stays the
    // animation's own; from now when late.
    nextAt_ = std::max(now, nextAt_) + delay;
    // Due at 1000 ms with a 50 ms delay: a call at 999 sets 1050 and returns 51 ms, a call at 1030
    // sets 1080 and returns 50 ms.
    return {bitmap_, nextAt_ - now};
  }
  // Going from still to playing starts at frame 0, not at the poster.
  if (play) {
    playing_ = true;
    seekLocked(0);
    const runtime::Duration delay = delayOf(anim_->frames[0]);
    nextAt_ = now + delay;
    return {bitmap_, delay};
  }
  const int poster = posterOf(*anim_, m);
  // Seeks only when the poster is not already up. Later still calls return the same bitmap, so the
  // element layer sees no new picture.
  if (playing_ || frameIdx_ != poster) {
    seekLocked(poster);
    playing_ = false;
    nextAt_ = {};
  }
  return {bitmap_, {}};
}

int stackGIFPlayer::frameIndex() const {
  base::MutexLock l(mu_);
  return frameIdx_;
}

bool stackGIFPlayer::playing() const {
  base::MutexLock l(mu_);
  return playing_;
}

// Returns the canvas value with red in the lowest byte, or 0 outside the canvas.
uint32_t stackGIFPlayer::pixel(int x, int y) const {
  base::MutexLock l(mu_);
  if (x < 0 || y < 0 || x >= cw_ || y >= ch_) return 0;
  return canvas_[static_cast<size_t>(y) * cw_ + x];
}

// Needs at least one frame, which frameOf checks first. An animation without a canvas size takes
// that of its first frame. The index -1 and playing_ false make the same frameOf call go on to
// seek, so a bitmap is published before it returns.
void stackGIFPlayer::initCanvasLocked(std::string_view mode, const std::shared_ptr<const stackAnimation>& anim) {
  mode_ = std::string(mode);
  anim_ = anim;
  cw_ = anim->width, ch_ = anim->height;
  if (cw_ <= 0 || ch_ <= 0) cw_ = anim->frames[0].w, ch_ = anim->frames[0].h;
  canvas_.assign(static_cast<size_t>(cw_) * ch_, 0);
  prevSnap_.assign(canvas_.size(), 0);
  frameIdx_ = -1;
  nextAt_ = {};
  playing_ = false;
}

void stackGIFPlayer::clearLocked(int x, int y, int w, int h) {
  const int x0 = std::max(0, x), y0 = std::max(0, y), x1 = std::min(cw_, x + w), y1 = std::min(ch_, y + h);
  for (int yy = y0; yy < y1; ++yy)
    std::fill_n(canvas_.begin() + static_cast<ptrdiff_t>(yy) * cw_ + x0, std::max(0, x1 - x0), 0u);
}

// Replays every frame from 0, since a GIF frame may cover only part of the canvas and build on
// those before it. Only the final state becomes a bitmap.
void stackGIFPlayer::seekLocked(int n) {
  clearLocked(0, 0, cw_, ch_);
  for (int i = 0; i <= n; ++i) compositeFrameLocked(i);
  frameIdx_ = n;
  updateBitmapLocked();
}

// Expects the canvas as frame i - 1 left it, so frames must be composited in order. The previous
// frame's disposal comes first; only then may the snapshot be taken, or it would hold pixels that
// were due to be removed.
void stackGIFPlayer::compositeFrameLocked(int i) {
  const auto& frames = anim_->frames;
  if (i > 0) {
    const stackAnimation::frame& prev = frames[static_cast<size_t>(i - 1)];
    if (prev.disposal == DISPOSE_BACKGROUND) clearLocked(prev.x, prev.y, prev.w, prev.h);
    if (prev.disposal == DISPOSE_PREVIOUS) canvas_ = prevSnap_;
  }
  const stackAnimation::frame& f = frames[static_cast<size_t>(i)];
  if (f.disposal == DISPOSE_PREVIOUS) prevSnap_ = canvas_;
  const int x0 = std::max(0, f.x), y0 = std::max(0, f.y), x1 = std::min(cw_, f.x + f.w), y1 = std::min(ch_, f.y + f.h);
  for (int y = y0; y < y1; ++y) {
    // Skips the source columns cut off at the left: a frame at x = -3 starts with its column 3 on
    // canvas column 0.
    const uint8_t* src = f.indices.data() + static_cast<size_t>(y - f.y) * f.w + (x0 - f.x);
    uint32_t* dst = canvas_.data() + static_cast<size_t>(y) * cw_;
    for (int x = x0; x < x1; ++x, ++src) dst[x] = over(dst[x], f.palette[*src]);
  }
}

void stackGIFPlayer::updateBitmapLocked() {
  // The element layer tells pictures apart by identity, so each published
  // frame is a new bitmap of the canvas (0.9 MB at 640 x 360).
  std::vector<uint8_t> rgba(canvas_.size() * 4);
  // The plain copy gives R, G, B, A bytes because red is the low byte of each value on a
  // little-endian machine.
  std::memcpy(rgba.data(), canvas_.data(), rgba.size());
  bitmap_ = ui::Bitmap::FromRGBA(cw_, ch_, std::move(rgba));
}

namespace {

struct stackModeOption {
  std::string_view mode, title, tag, description;
};
constexpr stackModeOption kStackModeOptions[] = {
    {"cursor", "跟随光标", "鼠标操作", "堆叠卡片贴近鼠标移动，点击目标框按 ⌘V / Ctrl+V 顺序粘贴。"},
    {"cue", "底部固定胶囊", "纯键盘", "固定在屏幕底部居中，Tab 切换焦点 + ⌘V / Ctrl+V 顺序粘贴。"},
};

// Blends per channel and rounds: from 100 to 200 at 0.16 gives 116.
ui::Color mix(ui::Color a, ui::Color b, float t) {
  auto ch = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x + (y - x) * t + 0.5f); };
  return ui::Color::Rgba(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a));
}

// Draws one card and returns true only when an unselected one is activated, so clicking the
// current mode changes nothing.
bool renderStackModeCard(settingsFrame& f, bool selected, bool disabled, bool reduceMotion, const stackModeOption& o) {
  ui::Style s;
  s.grow = 1;
  s.basis = 240;
  s.min_width = 210;
  s.padding = ui::Edges::All(10);
  s.gap = 8;
  s.radius = ui::Corners::All(12);
  s.border_width = 1.5f;
  auto b = ui::ButtonBase(f.ui, s, "button", disabled);
  ui::Element& e = f.ui.Current();
  e.label = f.tr(o.title);
  e.checked = e.selected = selected;
  e.focus_ring_color = f.kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  const bool hovered = b.hovered && !disabled;
  e.style.background = f.kit.SubtleCardSurface();
  e.style.border_color = f.kit.Color("border-button-default");
  if (selected) {
    e.style.background = f.kit.Dark ? mix(f.kit.SubtleCardSurface(), f.kit.Color("accent-500"), 0.16f)
                                    : f.kit.Color("accent-50");
    e.style.border_color = f.kit.Color("accent-500");
  } else if (hovered) {
    e.style.border_color = f.kit.Color("border-button-hover");
  }
  // With reduced motion neither card plays and both show their poster. A selected card plays even
  // when disabled; hovering counts only on an enabled one.
  const bool play = !reduceMotion && (hovered || selected);
  auto& pair = f.room->state.stackPreview;
  stackGIFPlayer& player = o.mode == "cue" ? pair->cue : pair->cursor;
  const stackGIFPlayer::step st = player.frame(o.mode, play, f.now());
  // The window draws only on input or on request, so without this the animation would stop after
  // one step.
  if (st.redrawIn > runtime::Duration{}) {
    f.ui.RequestFrameAfter(std::chrono::duration<double, std::milli>(st.redrawIn).count());
  }
  ui::Style stage;
  stage.height = 168;
  stage.radius = ui::Corners::All(8);
  stage.clip = true;
  stage.background = ui::Color::Rgba(238, 242, 249);
  stage.border_width = 1;
  ui::Color border = f.kit.Color(selected ? "accent-500" : "border-button-default");
  if (selected) border.a = static_cast<uint8_t>(border.a * 0.45f + 0.5f);
  stage.border_color = border;
  f.ui.Key("stage");
  f.ui.Open(ui::Kind::Box, stage);
  f.ui.Current().role = "presentation";
  // If the animation failed to decode there is no bitmap, and the stage keeps its height as an
  // empty box.
  if (st.bitmap) {
    ui::Style img;
    img.grow = 1;
    f.ui.Key("preview");
    ui::AddImage(f.ui, st.bitmap, img);
    f.ui.Current().image_contain = true;
  }
  f.ui.Close();
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 8;
  row.align_items = ui::Align::Center;
  f.ui.Key("title-row");
  f.ui.Open(ui::Kind::Box, row);
  f.ui.Current().role = "presentation";
  f.ui.Key("check");
  settingsCheckCircle(f.ui, f.kit, selected,
                      {.edge = 15, .mark = 10, .ring = "border-button-hover", .markKey = "mark"});
  f.ui.Key("title");
  f.kit.Text(
      f.ui, f.tr(o.title),
      {.Tone = selected ? desktopkit::TonePrimary : desktopkit::ToneSecondary, .Strong = selected, .SingleLine = true});
  // An empty growing box that pushes the tag to the far end of the row.
  ui::Style space;
  space.grow = 1;
  f.ui.Key("space");
  f.ui.Open(ui::Kind::Box, space);
  f.ui.Close();
  ui::Style tag;
  tag.padding = ui::Edges::XY(7, 1);
  tag.radius = ui::Corners::All(999);
  tag.background = f.kit.Color("background-primary-default");
  tag.border_width = 1;
  tag.border_color = f.kit.Color("border-button-default");
  f.ui.Key("tag");
  f.ui.Open(ui::Kind::Box, tag);
  f.kit.Text(f.ui, f.tr(o.tag), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  f.ui.Close();
  f.ui.Close();
  f.ui.Key("description");
  f.kit.Text(f.ui, f.tr(o.description), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  f.ui.Current().role = "presentation";
  // Closes the button that ButtonBase left open.
  f.ui.Close();
  return b.activated && !selected;
}

}  // namespace

// Draws both cards and returns true when a click wrote a new mode to *mode. With blocked set the
// cards look and animate as usual but a click is dropped; disabled also turns off the buttons.
bool renderStackModeSelector(settingsFrame& f, std::string* mode, bool disabled, bool blocked) {
  auto& pair = f.room->state.stackPreview;
  // Kept in the room's state so that playback carries on from one frame build to the next.
  if (!pair) pair = std::make_shared<stackModePreviewPair>();
  // Taken before the loop, so a click on the first card does not alter how the second is drawn in
  // this frame. An unknown stored mode shows as "cursor" and is left as it is until a click.
  const std::string current = *mode == "cue" ? "cue" : "cursor";
  const bool reduce = f.ui.reduced_motion();
  ui::Style col;
  col.gap = 10;
  col.min_width = 0;
  f.ui.Key("stack-display-mode");
  f.ui.Open(ui::Kind::Box, col);
  ui::Style head;
  head.gap = 2;
  f.ui.Key("head");
  f.ui.Open(ui::Kind::Box, head);
  f.ui.Key("label");
  f.kit.Text(f.ui, f.tr("展示形态"), {.Strong = true});
  f.ui.Key("description");
  f.kit.Text(f.ui, f.tr("点击卡片选择悬浮粘贴时的展示方式，更改后立即生效。"), {.Tone = desktopkit::ToneSecondary});
  f.ui.Close();
  ui::Style cards;
  cards.axis = ui::Axis::Row;
  cards.wrap = true;
  cards.gap = 12;
  cards.line_gap = 12;
  cards.min_width = 0;
  f.ui.Key("cards");
  f.ui.Open(ui::Kind::Box, cards);
  bool changed = false;
  for (const stackModeOption& o : kStackModeOptions) {
    f.ui.Key("card-" + std::string(o.mode));
    // The card call stands first in the condition because it also does the drawing; with blocked
    // tested first, the cards would vanish.
    if (renderStackModeCard(f, o.mode == current, disabled, reduce, o) && !blocked) {
      *mode = std::string(o.mode);
      changed = true;
    }
  }
  f.ui.Close();
  f.ui.Close();
  return changed;
}

}  // namespace kivo::desktopui

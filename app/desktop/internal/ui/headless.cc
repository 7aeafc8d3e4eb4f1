/*
 * Drives a Ui without a display: input calls append events to a queue, and Frame hands that queue
 * to the Ui, runs the view, ends the frame and paints the damage into a Cairo image surface.
 * Queued input has no effect until the next Frame. Clipboard traffic passes through the same
 * cycle, a paste request being answered one frame after it was made. The surface keeps its pixels
 * between frames, so the repaint count and the comparison with a whole repaint both describe the
 * last frame drawn.
 */
#include "app/desktop/internal/ui/headless.h"

#include <utility>

#include "app/desktop/internal/ui/render.h"

#include <cairo.h>

#include <cmath>
#include <cstring>

namespace kivo::ui {

HeadlessWindow::HeadlessWindow(runtime::Clock& clock, int width, int height, double scale)
    : clock_(clock), width_(width), height_(height), scale_(scale), ui_(text_) {
  // The surface is sized in device pixels, rounded to the nearest: a width of 101 at scale 1.5
  // gives 151.5, so 152 columns.
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(width * scale)),
                                        static_cast<int>(std::lround(height * scale)));
  // Frame times count from construction, so a clock that has not moved gives a first frame at 0.
  start_ms_ = static_cast<double>(clock_.NowMs());
}

HeadlessWindow::~HeadlessWindow() { cairo_surface_destroy(surface_); }

double HeadlessWindow::NowMs() const { return static_cast<double>(clock_.NowMs()) - start_ms_; }

void HeadlessWindow::Move(float x, float y) { events_.push_back({InputEvent::Type::Move, x, y}); }
void HeadlessWindow::Down(float x, float y) { events_.push_back({InputEvent::Type::Down, x, y}); }
void HeadlessWindow::Up(float x, float y) { events_.push_back({InputEvent::Type::Up, x, y}); }
void HeadlessWindow::Click(float x, float y) {
  Down(x, y);
  Up(x, y);
}
// The modifiers travel with the press alone; the release carries the button but leaves its mods at
// their default.
void HeadlessWindow::ClickWith(float x, float y, uint32_t mods, int button) {
  InputEvent d{InputEvent::Type::Down, x, y};
  d.button = button;
  d.mods = mods;
  events_.push_back(d);
  InputEvent u{InputEvent::Type::Up, x, y};
  u.button = button;
  events_.push_back(u);
}
void HeadlessWindow::Wheel(float x, float y, float dy) {
  InputEvent e{InputEvent::Type::Wheel, x, y};
  e.dy = dy;
  events_.push_back(e);
}
// The press takes a copy because the release still needs the key.
void HeadlessWindow::Key(std::string key, uint32_t mods) {
  KeyDown(key, mods);
  KeyUp(std::move(key));
}
void HeadlessWindow::KeyDown(std::string key, uint32_t mods) {
  InputEvent e{InputEvent::Type::Key};
  e.key = std::move(key);
  e.mods = mods;
  events_.push_back(std::move(e));
}
void HeadlessWindow::KeyUp(std::string key) {
  InputEvent e{InputEvent::Type::KeyUp};
  e.key = std::move(key);
  events_.push_back(std::move(e));
}
void HeadlessWindow::KeyRepeat(std::string key, uint32_t mods) {
  InputEvent e{InputEvent::Type::Key};
  e.key = std::move(key);
  e.mods = mods;
  e.repeat = true;
  events_.push_back(std::move(e));
}
void HeadlessWindow::Type(std::string text) {
  InputEvent e{InputEvent::Type::Text};
  e.text = std::move(text);
  events_.push_back(std::move(e));
}
void HeadlessWindow::Leave() { events_.push_back({InputEvent::Type::Leave}); }
void HeadlessWindow::DragOver(float x, float y) { events_.push_back({InputEvent::Type::DragOver, x, y}); }
void HeadlessWindow::DragLeave() { events_.push_back({InputEvent::Type::DragLeave}); }
void HeadlessWindow::Drop(float x, float y, std::string text, std::vector<std::string> uris) {
  InputEvent e{InputEvent::Type::Drop, x, y};
  e.text = std::move(text);
  e.uris = std::move(uris);
  events_.push_back(std::move(e));
}

void HeadlessWindow::Frame(const View& view) {
  // The answer is queued behind input that arrived since the request, so that input is handled
  // first. Clearing the id answers each request once.
  if (paste_for_ != 0) {
    // A host answers a paste request once the clipboard's owner replied.
    InputEvent e{InputEvent::Type::Paste};
    e.text = clipboard_;
    e.target = std::exchange(paste_for_, 0);
    events_.push_back(std::move(e));
  }
  FrameInfo info{NowMs(), static_cast<float>(width_), static_cast<float>(height_), scale_, reduced_motion_};
  frame().BeginFrame(info, std::move(events_));
  // A moved-from vector has no promised contents; clearing it makes the queue empty before
  // anything is added again.
  events_.clear();
  view(ui_);
  frame().EndFrame();
  const bool secret = frame().clipboard_write_secret();
  // A frame that writes nothing leaves both the earlier text and its secret mark in place.
  if (auto w = frame().TakeClipboardWrite()) {
    clipboard_ = std::move(*w);
    clipboard_secret_ = secret;
  }
  if (uint64_t id = frame().TakePasteRequest()) paste_for_ = id;
  // Remembers which kind of paint this was, since full_ is reset before the areas are chosen: a
  // full repaint reports its one rectangle, a partial one the separate areas.
  bool full = full_;
  Rect damage = RenderInto(frame(), surface_, scale_, cache_, full_, clear_);
  full_ = false;
  last_areas_ = full ? std::vector<Rect>{damage} : frame().damage_areas();
  last_damage_ = damage;
}

// Counts logical pixels: a 10 × 10 area adds 100 at any scale. Areas that overlap would be counted
// twice.
double HeadlessWindow::last_damage_pixels() const {
  double n = 0;
  for (const Rect& r : last_areas_) n += static_cast<double>(r.w) * r.h;
  return n;
}

int HeadlessWindow::PixelsDifferingFromFullRepaint() {
  int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
  cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(whole);
  frame().Paint(cr, scale_, cache_, Rect{0, 0, static_cast<float>(width_), static_cast<float>(height_)}, clear_);
  cairo_destroy(cr);
  // Cairo may hold back drawing, so both surfaces are flushed before their memory is read
  // directly.
  cairo_surface_flush(whole);
  cairo_surface_flush(surface_);
  const unsigned char* a = cairo_image_surface_get_data(surface_);
  const unsigned char* b = cairo_image_surface_get_data(whole);
  int sa = cairo_image_surface_get_stride(surface_), sb = cairo_image_surface_get_stride(whole);
  int n = 0;
  for (int y = 0; y < h; ++y) {
    // Compares four bytes per ARGB32 pixel, so a pixel counts once however many channels differ.
    // Rows are reached by stride, which can exceed w * 4.
    for (int x = 0; x < w; ++x) n += std::memcmp(a + y * sa + x * 4, b + y * sb + x * 4, 4) != 0;
  }
  cairo_surface_destroy(whole);
  return n;
}

int HeadlessWindow::FramesDue(const View& view) {
  int n = 0;
  while (auto at = frame().NextFrameAt()) {
    // The clock stands still in this loop, so a view that keeps asking for a frame now would never
    // finish; the count ends it after 1001 frames.
    if (*at > NowMs() || n > 1000) break;
    Frame(view);
    ++n;
  }
  return n;
}

Color HeadlessWindow::Pixel(float x, float y) const {
  // Logical to device pixels, cut down rather than rounded: x = 10.5 at scale 1.5 is 15.75 and
  // reads column 15. Points off the surface give a default Color.
  int px = static_cast<int>(x * scale_), py = static_cast<int>(y * scale_);
  int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
  if (px < 0 || py < 0 || px >= w || py >= h) return {};
  const unsigned char* d = cairo_image_surface_get_data(surface_);
  int stride = cairo_image_surface_get_stride(surface_);
  uint32_t v;
  // Cairo stores ARGB32 as a native-endian word with alpha on top, so reading it whole keeps the
  // shifts below right on either byte order.
  std::memcpy(&v, d + py * stride + px * 4, 4);
  uint8_t a = v >> 24, r = (v >> 16) & 255, g = (v >> 8) & 255, b = v & 255;
  if (a == 0) return {};
  // Cairo's colours are premultiplied; this divides alpha out again, rounding to nearest: c = 64
  // with a = 128 gives (16320 + 64) / 128 = 128. Zero alpha has already returned, so the division
  // is defined.
  auto un = [a](uint8_t c) { return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a)); };
  return Color{un(r), un(g), un(b), a};
}

bool HeadlessWindow::SavePng(const char* path) const {
  return cairo_surface_write_to_png(surface_, path) == CAIRO_STATUS_SUCCESS;
}

}  // namespace kivo::ui

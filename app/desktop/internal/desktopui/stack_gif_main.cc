// Build-time generator of the two Floating Stack previews of the quick
// panel page: a mock form filled in from the stack, once with the stack as
// a card beside the pointer ("cursor") and once as a capsule pinned at the
// bottom centre ("cue"). Each frame is drawn with cairo, mapped onto one
// fixed 255-colour palette (index 255 is transparent), and written as a
// looping GIF89a whose first frame covers the canvas and whose later frames
// hold only the rectangle that changed, unchanged pixels transparent,
// disposal 1, 5 hundredths of a second each.
//
// Usage: stack_gif_gen <output.cc>   (a C++ file holding both files' bytes)
#include <cairo.h>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Canvas size in pixels: the frame buffers, the form's layout and the GIF screen descriptor all
// depend on it, while the drawing coordinates below are absolute numbers that do not scale with
// it.
constexpr int kW = 640, kH = 360;
constexpr int kTransparent = 255;

struct rgb {
  double r, g, b;
};

// 6 x 7 x 6 levels of red, green and blue, then three greys.
std::vector<GifColorType> palette() {
  // The nesting order fixes the index of each cube colour as r * 42 + g * 6 + b, filling 0 to 251.
  // quantize computes the same formula, so the two must change together.
  std::vector<GifColorType> p(256);
  int i = 0;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 7; ++g)
      for (int b = 0; b < 6; ++b) {
        p[i++] = {static_cast<GifByteType>(r * 51), static_cast<GifByteType>(g * 255 / 6),
                  static_cast<GifByteType>(b * 51)};
      }
  for (int v : {0xEE, 0xF2, 0xF9})
    p[i++] = {static_cast<GifByteType>(v), static_cast<GifByteType>(v), static_cast<GifByteType>(v)};
  p[255] = {0, 0, 0};
  return p;
}

uint8_t quantize(uint8_t r, uint8_t g, uint8_t b) {
  // The stage background (238, 242, 249) keeps its exact colour.
  if (r == 238 && g == 242 && b == 249) return 253;
  // Adding 127 before the division rounds to the nearest level instead of down. The accent (51,
  // 102, 255) gives ri = 382 / 255 = 1, gi = 739 / 255 = 2 and bi = 1402 / 255 = 5, so index 42 +
  // 12 + 5 = 59, which the palette holds as (51, 85, 255). The largest result is 210 + 36 + 5 =
  // 251, so no drawn pixel can take the transparent index.
  const int ri = (r * 5 + 127) / 255, gi = (g * 6 + 127) / 255, bi = (b * 5 + 127) / 255;
  return static_cast<uint8_t>(ri * 42 + gi * 6 + bi);
}

// Fills a rounded rectangle. The radius must not exceed half the shorter side; at exactly half the
// ends become semicircles, which is how the 9 by 9 window dots and the 50 high capsule are made.
void fill(cairo_t* c, double x, double y, double w, double h, double radius, rgb col) {
  // Starts without a current point, so the first arc is not joined by a line to whatever was drawn
  // before. After that cairo_arc itself draws the straight edges between the corners.
  cairo_new_sub_path(c);
  cairo_arc(c, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(c, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(c, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(c, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(c);
  cairo_set_source_rgb(c, col.r, col.g, col.b);
  cairo_fill(c);
}

// Here y is the text baseline, not its top, so callers pass a value near the lower edge of the box
// they label.
void label(cairo_t* c, double x, double y, double size, rgb col, const char* text, bool bold = false) {
  cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(c, size);
  cairo_set_source_rgb(c, col.r, col.g, col.b);
  cairo_move_to(c, x, y);
  cairo_show_text(c, text);
}

constexpr rgb kStage{238 / 255.0, 242 / 255.0, 249 / 255.0};
constexpr rgb kWhite{1, 1, 1}, kInk{0.13, 0.15, 0.2}, kMuted{0.45, 0.5, 0.58}, kLine{0.82, 0.85, 0.9};
constexpr rgb kAccent{0.2, 0.4, 1.0}, kDark{0.12, 0.13, 0.17};
const char* kEntries[3] = {"Ada Lovelace", "ada@example.com", "Analytical Engine"};
const char* kFields[3] = {"Name", "Email", "Project"};
constexpr double kFieldY[3] = {104, 164, 224};

// The form with `filled` fields done and the current one `progress` typed.
void form(cairo_t* c, int filled, double progress, int focus) {
  cairo_set_source_rgb(c, kStage.r, kStage.g, kStage.b);
  cairo_paint(c);
  fill(c, 60, 28, 520, 292, 12, kWhite);
  fill(c, 60, 28, 520, 34, 12, {0.96, 0.97, 0.99});
  for (int i = 0; i < 3; ++i) fill(c, 78 + i * 16, 40, 9, 9, 4.5, {0.85, 0.87, 0.9});
  label(c, 84, 86, 13, kInk, "New contact", true);
  for (int i = 0; i < 3; ++i) {
    label(c, 84, kFieldY[i] - 6, 11, kMuted, kFields[i]);
    fill(c, 84, kFieldY[i], 300, 30, 6, i == focus ? kAccent : kLine);
    // Covers all but a 1.5 pixel rim of the coloured box, and that rim is the field's border.
    fill(c, 85.5, kFieldY[i] + 1.5, 297, 27, 5, kWhite);
    std::string shown;
    if (i < filled) shown = kEntries[i];
    else if (i == filled)
      shown = std::string(kEntries[i]).substr(0, static_cast<size_t>(std::strlen(kEntries[i]) * progress));
    label(c, 94, kFieldY[i] + 20, 12.5, kInk, shown.c_str());
  }
}

void keyBadge(cairo_t* c, double x, double y, const char* text) {
  fill(c, x, y, 54, 20, 5, kDark);
  label(c, x + 8, y + 14, 11, kWhite, text, true);
}

// Splits the loop into three equal steps, one per field, with `local` running from 0 to 1 within
// each. For i = 64 of 128, t * 3 is 1.5, so step is 1 and local 0.5; the typing progress is (0.5 -
// 0.45) / 0.4 = 0.125, one character of the e-mail address.
void cursorFrame(cairo_t* c, int i, int n) {
  const double t = static_cast<double>(i) / n;
  const int step = std::min(2, static_cast<int>(t * 3));
  const double local = t * 3 - step;
  form(c, step, std::clamp((local - 0.45) / 0.4, 0.0, 1.0), step);
  // The pointer glides to the field, then the card beside it pastes.
  const double fromY = step == 0 ? 300 : kFieldY[step - 1] + 15;
  const double k = std::clamp(local / 0.4, 0.0, 1.0);
  // Cubic ease-out: fast at first, slowing at the target. Halfway through the glide (k = 0.5) it
  // has covered 0.875 of the way. The glide ends at local 0.4, before the typing starts at 0.45.
  const double ease = 1 - std::pow(1 - k, 3);
  // The sideways sway makes about one full sine period per loop, so the horizontal position in the
  // last frame nearly meets that of the first.
  const double px = 250 + 60 * std::sin(t * 6.28), py = fromY + (kFieldY[step] + 15 - fromY) * ease;
  fill(c, px + 18, py + 10, 176, 64, 10, kDark);
  char pos[24];
  std::snprintf(pos, sizeof pos, "%d of 3", step + 1);
  label(c, px + 30, py + 30, 11, {0.7, 0.75, 0.85}, pos, true);
  label(c, px + 86, py + 30, 11, {0.7, 0.75, 0.85}, "Text");
  label(c, px + 30, py + 50, 12, kWhite, kEntries[step]);
  label(c, px + 30, py + 66, 10, {0.6, 0.64, 0.72}, step < 2 ? kEntries[step + 1] : "-");
  keyBadge(c, px + 130, py + 16, "Ctrl+V");
  cairo_set_source_rgb(c, 0, 0, 0);
  cairo_move_to(c, px, py);
  cairo_line_to(c, px, py + 18);
  cairo_line_to(c, px + 5, py + 14);
  cairo_line_to(c, px + 12, py + 13);
  cairo_close_path(c);
  // Keeps the arrow's path for the white outline stroked below; a plain cairo_fill would clear it.
  cairo_fill_preserve(c);
  cairo_set_source_rgb(c, 1, 1, 1);
  cairo_set_line_width(c, 1);
  cairo_stroke(c);
}

void cueFrame(cairo_t* c, int i, int n) {
  const double t = static_cast<double>(i) / n;
  const int step = std::min(2, static_cast<int>(t * 3));
  const double local = t * 3 - step;
  // Typing runs from local 0.35 to 0.8, after the Tab badge has gone at 0.3, so the key press is
  // seen before its effect. The capsule is drawn after the form because it overlaps the form's
  // lower edge.
  form(c, step, std::clamp((local - 0.35) / 0.45, 0.0, 1.0), step);
  fill(c, 120, 290, 400, 50, 25, kDark);
  char pos[24];
  std::snprintf(pos, sizeof pos, "%d/3", step + 1);
  label(c, 140, 320, 12, {0.7, 0.75, 0.85}, pos, true);
  label(c, 176, 313, 12, kWhite, kEntries[step]);
  label(c, 176, 329, 10, {0.6, 0.64, 0.72}, step < 2 ? kEntries[step + 1] : "-");
  label(c, 330, 320, 14, kWhite, "<  >", true);
  fill(c, 372, 302, 84, 26, 13, kAccent);
  label(c, 382, 319, 11, kWhite, "Paste Ctrl+V", true);
  label(c, 466, 320, 11, {0.7, 0.75, 0.85}, "Skip  x");
  if (local < 0.3) keyBadge(c, 400, 250, "Tab");
}

struct encoded {
  std::vector<uint8_t> bytes;
};

// Output callback for giflib: appends each chunk to the buffer passed to EGifOpen. Returning n
// reports that everything was written; a smaller number would count as a write error.
int writeOut(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<encoded*>(g->UserData);
  out->bytes.insert(out->bytes.end(), data, data + n);
  return n;
}

std::vector<uint8_t> render(void (*draw)(cairo_t*, int, int), int frames) {
  encoded out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, writeOut, &err);
  if (!g) std::exit(1);
  EGifSetGifVersion(g, true);
  std::vector<GifColorType> pal = palette();
  ColorMapObject* map = GifMakeMapObject(256, pal.data());
  if (EGifPutScreenDesc(g, kW, kH, 8, 0, map) != GIF_OK) std::exit(1);
  // giflib made its own copy of the map for the screen descriptor, so this one can be freed at
  // once.
  GifFreeMapObject(map);
  // Loop forever.
  const unsigned char loop[3] = {1, 0, 0};
  EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(g, 11, "NETSCAPE2.0");
  EGifPutExtensionBlock(g, 3, loop);
  EGifPutExtensionTrailer(g);

  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
  std::vector<uint8_t> prev, cur(static_cast<size_t>(kW) * kH);
  for (int i = 0; i < frames; ++i) {
    cairo_t* c = cairo_create(s);
    draw(c, i, frames);
    cairo_destroy(c);
    // Pending drawing must reach the memory before the pixels are read directly.
    cairo_surface_flush(s);
    const uint8_t* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // RGB24 stores each pixel as a native-endian 32-bit word with red in bits 16 to 23, so the
        // shifts hold on either byte order. Rows are reached through the stride, which may exceed
        // kW * 4.
        const uint32_t v = *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4);
        cur[static_cast<size_t>(y) * kW + x] = quantize((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
      }
    int x0 = 0, y0 = 0, x1 = kW, y1 = kH;
    if (!prev.empty()) {
      // Starts from an inverted, empty box that each differing pixel widens; x1 and y1 are
      // exclusive. Changes at (10, 5) and (12, 7) give x0 = 10, y0 = 5, x1 = 13, y1 = 8, a 3 by 3
      // image.
      x0 = kW, y0 = kH, x1 = 0, y1 = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          if (cur[static_cast<size_t>(y) * kW + x] == prev[static_cast<size_t>(y) * kW + x]) continue;
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        }
      if (x1 <= x0) x0 = y0 = 0, x1 = y1 = 1;  // nothing changed: one transparent pixel
    }
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.DelayTime = 5;
    gcb.TransparentColor = kTransparent;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    // A graphics control extension applies to the image that follows it, so it has to be written
    // before the image descriptor.
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    if (EGifPutImageDesc(g, x0, y0, x1 - x0, y1 - y0, false, nullptr) != GIF_OK) std::exit(1);
    std::vector<GifPixelType> line(static_cast<size_t>(x1 - x0));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const uint8_t v = cur[static_cast<size_t>(y) * kW + x];
        line[static_cast<size_t>(x - x0)] = !prev.empty() && v == prev[static_cast<size_t>(y) * kW + x] ? kTransparent
                                                                                                        : v;
      }
      if (EGifPutLine(g, line.data(), x1 - x0) != GIF_OK) std::exit(1);
    }
    // Keeps the full canvas of indices, not the reduced rectangle that was written, because the
    // next comparison needs what the viewer sees.
    prev = cur;
  }
  cairo_surface_destroy(s);
  // Closing writes the GIF trailer through writeOut, so the bytes are complete only after this
  // call.
  if (EGifCloseFile(g, &err) != GIF_OK) std::exit(1);
  return out.bytes;
}

void emit(std::ofstream& out, const char* name, const std::vector<uint8_t>& bytes) {
  // A const object at namespace scope has internal linkage by default; the preceding extern
  // declaration makes the array visible to other translation units. The length gets the same
  // treatment because an array declared with [] elsewhere has no known size.
  out << "extern const unsigned char " << name << "[];\n";
  out << "const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) out << (i % 24 == 0 ? "\n" : "") << static_cast<int>(bytes[i]) << ",";
  out << "\n};\n";
  out << "extern const unsigned long " << name << "Size;\n";
  out << "const unsigned long " << name << "Size = " << bytes.size() << ";\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stack_gif_gen <output.cc>\n");
    return 2;
  }
  std::ofstream out(argv[1]);
  out << "// Generated by stack_gif_gen: the Floating Stack previews.\n";
  out << "namespace kivo::desktopui {\n";
  // At 5 hundredths of a second per frame, 128 frames last 6.4 seconds and the 120 of the next
  // call 6.
  emit(out, "kStackCursorGIF", render(cursorFrame, 128));
  emit(out, "kStackCueGIF", render(cueFrame, 120));
  out << "}  // namespace kivo::desktopui\n";
  // A path that could not be opened leaves the stream failed through all the writes, so it ends
  // here as exit code 1.
  return out ? 0 : 1;
}

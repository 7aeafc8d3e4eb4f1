// The ten pixel-art pictures. Each is drawn on a 16 x 16 grid of palette
// letters, every cell becoming a 4 x 4 block of the 64 x 64 picture, and
// encoded as PNG once, on first use. The cats share one head whose
// letters each style colours in its own way.
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "app/desktop/internal/trayicon/trayicon.h"

namespace kivo::trayicon {
namespace {

using Grid = std::array<const char*, 16>;

// o outline, f fur, i inner ear, s stripe, e eye, n nose, m mouth.
constexpr Grid kCatHead = {
    "................", ".oo..........oo.", ".oio........oio.", ".oiio......oiio.",
    ".offooooooooffo.", "offsffsffsffsffo", "offffffffffffffo", "offeeffffffeeffo",
    "offeeffffffeeffo", "offffffffffffffo", "offfffnnnnfffffo", "offffffmmfffffo.",
    ".offffmffmfffo..", "..offffffffffo..", "...ooooooooooo..", "................",
};

// Drawn by MintLcd: o frame, b lit background, d the dark cat face on it, g the strip in the foot.
// As in the other grids, all 16 rows need 16 characters, because Encode reads every cell without
// checking lengths.
constexpr Grid kLcd = {
    "................", ".oooooooooooooo.", ".obbbbbbbbbbbbo.", ".obbddbbbbddbbo.",
    ".obbdddbbdddbbo.", ".obbddddddddbbo.", ".obbdbddddbdbbo.", ".obbddddddddbbo.",
    ".obbbddbbddbbbo.", ".obbbbddddbbbbo.", ".obbbbbbbbbbbbo.", ".oooooooooooooo.",
    "......oooo......", "....oooooooo....", "....oggggggo....", "....oooooooo....",
};

// Letters for TinRobot, where s marks the light gaps between the m cells of the mouth and r the
// tip of the antenna.
constexpr Grid kRobot = {
    ".......rr.......", ".......oo.......", ".......oo.......", "...oooooooooo...",
    "..offffffffffo..", "..offffffffffo..", "..ofeeffffeefo..", "..ofeeffffeefo..",
    "..offffffffffo..", "..offmmmmmmffo..", "..offmsmsmsffo..", "..offffffffffo..",
    "...oooooooooo...", ".....offffo.....", "...oooooooooo...", "................",
};

// Only o and f are used; the two tones of the crescent come from MoonDither, which looks at the
// cell's position.
constexpr Grid kMoon = {
    "................", ".....oooooo.....", "...ooffffffo....", "..offffffoo.....",
    ".offffffo.......", ".offfffo........", "offffffo........", "offfffo.........",
    "offfffo.........", "offffffo........", ".offffffo.......", ".offfffffo......",
    "..offfffffoo....", "...ooffffffoooo.", ".....oooooooo...", "................",
};

// The figure in rows 1 to 8 is all o apart from its two f eyes; the separate shape in rows 10 to
// 14 is all f and gets the row stripes of VioletArcade.
constexpr Grid kInvader = {
    "................", "...o.......o....", "....o.....o.....", "...ooooooooo....",
    "..oofoooofooo...", ".ooooooooooooo..", ".o.ooooooooo.o..", ".o.o.......o.o..",
    "....oo...oo.....", "................", "...ffffffffff...", "..ffffffffffff..",
    "..ff.ff..ff.ff..", "..ffffffffffff..", "...f..f..f..f...", "................",
};

// Takes 0xRRGGBB and makes it opaque: the casts keep the low byte of each shift, so 0x2B2B33 gives
// 43, 43, 51.
Rgba Hex(uint32_t rgb) { return Rgba{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255}; }

// The colour of cell (x, y) holding letter `c`; alpha 0 for background.
using Paint = Rgba (*)(char c, int x, int y);

// The plain colouring, one colour per letter. A letter without a case, such as the dot, falls
// through to the empty Rgba, which is the transparent background; the other painters end the same
// way.
Rgba CatGrey(char c, int, int) {
  switch (c) {
    case 'o': return Hex(0x2B2B33);
    case 'f': return Hex(0x9AA0AE);
    case 'i': return Hex(0xF2A7B5);
    case 's': return Hex(0x7A8090);
    case 'e': return Hex(0x5BD16B);
    case 'n': return Hex(0xE9788D);
    case 'm': return Hex(0x2B2B33);
  }
  return {};
}

Rgba AmberTabby(char c, int x, int y) {
  switch (c) {
    case 'o': return Hex(0x4A2A10);
    // Diagonal stripes, limited to rows 5 to 9: cell (4, 6) sums to 10 and is dark orange, while
    // its neighbour (5, 6) sums to 11 and stays light.
    case 'f': return (x + y) % 5 == 0 && y > 4 && y < 10 ? Hex(0xC4661E) : Hex(0xF29B38);
    case 'i': return Hex(0xF7C6A0);
    case 's': return Hex(0xB3561A);
    case 'e': return Hex(0x7CC242);
    case 'n': return Hex(0xD2555F);
    case 'm': return Hex(0x4A2A10);
  }
  return {};
}

Rgba Siamese(char c, int x, int y) {
  // Cream body darkening towards the points (ears and muzzle).
  const double dx = x - 7.5, dy = y - 10.5;
  // Only f cells use this. They turn brown within 3.2 cells of the muzzle centre (7.5, 10.5) or
  // above row 5. The change is a hard edge, not a gradient.
  const bool point = std::hypot(dx, dy) < 3.2 || y < 5;
  switch (c) {
    case 'o': return Hex(0x3B2418);
    case 'f': return point ? Hex(0x6B4A36) : Hex(0xF1E3C8);
    case 's': return Hex(0xE3D0AE);
    case 'i': return Hex(0x5A3A28);
    case 'e': return Hex(0x4FA3F0);
    case 'n': return Hex(0x2E1A10);
    case 'm': return Hex(0x2E1A10);
  }
  return {};
}

Rgba GoldenShaded(char c, int, int y) {
  // Gold fading from a dark crown to a pale chin.
  const uint8_t t = static_cast<uint8_t>(std::min(15, y) * 8);
  switch (c) {
    case 'o': return Hex(0x5A3C08);
    case 'f':
    // Sharing the case with f makes the forehead stripes vanish into the gradient.
    case 's': return Rgba{uint8_t(178 + t / 2), uint8_t(122 + t / 2), uint8_t(30 + t), 255};
    case 'i': return Hex(0xF5C9A4);
    case 'e': return Hex(0x2F9E6E);
    case 'n': return Hex(0xC0605A);
    case 'm': return Hex(0x5A3C08);
  }
  return {};
}

Rgba PastelCalico(char c, int x, int y) {
  switch (c) {
    case 'o': return Hex(0x5C5470);
    case 'f':
    case 's':
      // The patches can't overlap, since one needs x below 6 and the other x above 10. Fur outside
      // both is cream.
      if (x < 6 && y < 9) return Hex(0xF6B98A);   // an apricot patch
      if (x > 10 && y > 6) return Hex(0x8E8AA6);  // a slate patch
      return Hex(0xFBF4EC);
    case 'i': return Hex(0xF8C8D8);
    case 'e': return Hex(0xE0A030);
    case 'n': return Hex(0xF08AA8);
    case 'm': return Hex(0x5C5470);
  }
  return {};
}

Rgba Tuxedo(char c, int x, int y) {
  // One bit: black or white only. A white muzzle and blaze.
  const Rgba black = Hex(0x000000), white = Hex(0xFFFFFF);
  switch (c) {
    case 'o': return black;
    case 'f':
    // The first range is the muzzle, columns 4 to 11 from row 9 down; the second is the blaze,
    // columns 7 and 8 from row 5 down. Stripe cells follow the same rule as fur, so no third tone
    // appears.
    case 's': return (y >= 9 && x >= 4 && x <= 11) || (x >= 7 && x <= 8 && y >= 5) ? white : black;
    case 'i': return white;
    case 'e': return white;
    case 'n': return black;
    case 'm': return black;
  }
  return {};
}

// Needs no position: the shading is already in the grid's letters.
Rgba MintLcd(char c, int, int) {
  switch (c) {
    case 'o': return Hex(0x1F3B33);
    case 'b': return Hex(0x9FE8C8);
    case 'd': return Hex(0x2C5A4A);
    case 'g': return Hex(0x5FBF9A);
  }
  return {};
}

Rgba TinRobot(char c, int x, int) {
  switch (c) {
    case 'o': return Hex(0x30343C);
    // A lit left side and a shaded right side, with the edge between columns 6 and 7.
    case 'f': return x < 7 ? Hex(0xC9CED6) : Hex(0xA9B0BA);
    case 'e': return Hex(0x39C6F0);
    case 'm': return Hex(0x30343C);
    case 's': return Hex(0xE7EBF0);
    case 'r': return Hex(0xE84A4A);
  }
  return {};
}

Rgba MoonDither(char c, int x, int y) {
  switch (c) {
    case 'o': return Hex(0x3A3550);
    // A two-tone checker dither, the retro shading of the crescent.
    case 'f': return (x + y) % 2 == 0 ? Hex(0xF3E6A0) : (x < 4 ? Hex(0xC9B86A) : Hex(0xF3E6A0));
  }
  return {};
}

Rgba VioletArcade(char c, int, int y) {
  switch (c) {
    case 'o': return Hex(0xA05CF0);
    // Scan lines: even rows are the darker violet, odd rows the brighter one.
    case 'f': return y % 2 == 0 ? Hex(0x6A2FC0) : Hex(0x8445E0);
  }
  return {};
}

// Paints each cell once and copies the colour to its block: cell (3, 2) fills columns 12 to 15 of
// rows 8 to 11. If encoding fails the result is empty, which callers of BuiltInPicture can't tell
// from an unknown style.
std::string Encode(const Grid& g, Paint paint) {
  Pixels p;
  p.width = p.height = 64;
  p.rgba.assign(64 * 64 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const Rgba c = paint(g[y][x], x, y);
      for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
          uint8_t* o = &p.rgba[((y * 4 + by) * 64 + (x * 4 + bx)) * 4];
          o[0] = c.r;
          o[1] = c.g;
          o[2] = c.b;
          o[3] = c.a;
        }
      }
    }
  }
  auto png = EncodePng(p);
  return png ? *png : std::string();
}

const std::map<std::string, std::string, std::less<>>& Pictures() {
  // The first lookup, whatever its name, encodes all ten pictures; initialisation of a local
  // static runs once even with several threads. The map is not freed, so views into its strings
  // stay valid for the life of the process.
  static const auto* pictures = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>;
    (*m)["cat"] = Encode(kCatHead, CatGrey);
    (*m)["mint-lcd"] = Encode(kLcd, MintLcd);
    (*m)["tin-robot"] = Encode(kRobot, TinRobot);
    (*m)["amber-tabby"] = Encode(kCatHead, AmberTabby);
    (*m)["moon-dither"] = Encode(kMoon, MoonDither);
    (*m)["violet-arcade"] = Encode(kInvader, VioletArcade);
    (*m)["voxel-siamese"] = Encode(kCatHead, Siamese);
    (*m)["golden-shaded"] = Encode(kCatHead, GoldenShaded);
    (*m)["pastel-calico"] = Encode(kCatHead, PastelCalico);
    (*m)["tuxedo-one-bit"] = Encode(kCatHead, Tuxedo);
    return m;
  }();
  return *pictures;
}

}  // namespace

std::string_view BuiltInPicture(std::string_view style) {
  const auto& m = Pictures();
  // The map's transparent comparison lets a string_view be looked up without building a string.
  // "glyph" has no entry here, because Render draws it from geometry.
  auto it = m.find(style);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace kivo::trayicon

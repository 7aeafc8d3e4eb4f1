/*
 * Checks icon conversion, the icon cache and the naming of the clipboard's owner, from pure
 * functions up to a full board read. The conversion tests build properties and PNGs in memory and
 * compare decoded pixels; the cache tests step a fake clock and count loads. The remaining tests
 * run against an Xvfb server shared by their suite, where a separate client owns the clipboard,
 * and they are skipped when that server is not available. Those tests depend on the process
 * environment, so whatever one of them changes must be put back before it ends.
 */
#include "internal/clipboardintegration/nativeboard/x11_icon.h"

#include <gtest/gtest.h>
#include <png.h>
#include <xcb/xcb.h>

#include <cstring>
#include <string>

#include "internal/clipboardintegration/nativeboard/x11_board.h"
#include "internal/clipboardintegration/nativeboard/x11_source.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/imagepreview/imagepreview.h"
#include "sourceapp/application.h"

namespace kivo::nativeboard {
namespace {

using base::testing::WaitUntil;

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // straight alpha
  // The pixel at (x, y) as 0xAARRGGBB.
  uint32_t At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  }
};

// Decodes with libpng directly and not through the code under test, so a mistake there cannot hide
// itself here. No side limit applies.
std::optional<Decoded> DecodePng(const std::vector<uint8_t>& bytes) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) return std::nullopt;
  pi.format = PNG_FORMAT_RGBA;
  Decoded d{static_cast<int>(pi.width), static_cast<int>(pi.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(pi))};
  if (!png_image_finish_read(&pi, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
  return d;
}

std::vector<uint8_t> SolidPng(int w, int h, uint32_t argb) {
  imagepreview::Image img{w, h, {}};
  for (int i = 0; i < w * h; ++i) {
    // The colour arrives as 0xAARRGGBB while the image wants R, G, B, A bytes, hence the order of
    // the shifts.
    img.rgba.insert(img.rgba.end(), {static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                                     static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 24)});
  }
  auto png = imagepreview::EncodeStraightPng(img);
  EXPECT_TRUE(png.has_value());
  return std::vector<uint8_t>(png->begin(), png->end());
}

// One _NET_WM_ICON entry of a single colour.
void AddEntry(std::vector<uint32_t>& items, uint32_t w, uint32_t h, uint32_t argb) {
  items.push_back(w);
  items.push_back(h);
  items.insert(items.end(), static_cast<size_t>(w) * h, argb);
}

// Every pixel of a 64 x 64 icon holds `argb`.
void ExpectSolidIcon(const std::optional<IconBytes>& icon, uint32_t argb) {
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(sourceapp::ValidIcon(*icon));
  auto d = DecodePng(*icon);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->width, kIconEdge);
  ASSERT_EQ(d->height, kIconEdge);
  // The comparison is exact, with no tolerance, so the scaling must give a solid colour back
  // without any rounding drift, edges included.
  for (int y = 0; y < kIconEdge; ++y) {
    for (int x = 0; x < kIconEdge; ++x) ASSERT_EQ(d->At(x, y), argb) << x << "," << y;
  }
}

TEST(X11Icon, FirstEntryWithinBoundsIsScaledTo64) {
  std::vector<uint32_t> items;
  AddEntry(items, 256, 256, 0xFF0000FF);  // too large: skipped
  AddEntry(items, 48, 48, 0xFF10C020);
  AddEntry(items, 16, 16, 0xFFFFFFFF);  // after the chosen one: unused
  ExpectSolidIcon(IconFromNetWMIcon(items), 0xFF10C020);

  // Straight alpha survives: a half-transparent colour keeps its colour.
  items.clear();
  // Alpha 0x40 with red 0xC0 is premultiplied for filtering and divided out again, so this fails
  // if either step is lost. The uneven 3 x 5 shape also gives the two axes different scales.
  AddEntry(items, 3, 5, 0x40C08010);
  ExpectSolidIcon(IconFromNetWMIcon(items), 0x40C08010);
}

TEST(X11Icon, UnusablePropertiesGiveNoIcon) {
  struct Case {
    const char* name;
    std::vector<uint32_t> items;
  };
  std::vector<uint32_t> zero_first;
  // A zero width means no pixels follow, so the usable 16 x 16 entry starts right after the two
  // sides. The walk must still stop at the zero and not reach it.
  AddEntry(zero_first, 0, 16, 0);
  AddEntry(zero_first, 16, 16, 0xFF00FF00);
  std::vector<uint32_t> short_pixels;
  AddEntry(short_pixels, 16, 16, 0xFF00FF00);
  // The entry announces 256 pixels and only 255 remain, the smallest possible shortfall.
  short_pixels.pop_back();
  std::vector<uint32_t> only_large;
  // One pixel over the limit, on one side at a time, so that each half of the side check is
  // needed. Both entries are complete and get skipped, and the walk then runs out of items.
  AddEntry(only_large, 129, 1, 0xFF00FF00);
  AddEntry(only_large, 1, 129, 0xFF00FF00);
  const Case cases[] = {
      {"empty", {}},
      {"a width alone", {16}},
      {"zero width before a usable entry", zero_first},
      {"pixels past the end", short_pixels},
      {"only entries over 128", only_large},
      // The product of the sides would overflow 32 bits and wrap small.
      {"huge sides", {0x10000, 0x10000, 0xFF00FF00}},
      {"largest sides", {0xFFFFFFFF, 0xFFFFFFFF, 1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_FALSE(IconFromNetWMIcon(c.items).has_value()) << c.name;
}

TEST(X11Icon, SmallPngScalesAnySizeToExactly64) {
  // With a single source pixel, every destination index has just one tap inside the image, and
  // normalising turns its weight into 1.
  ExpectSolidIcon(SmallPNG(SolidPng(1, 1, 0xFFFF0000)), 0xFFFF0000);
  // Takes the largest side allowed and scales the two axes in opposite directions: 2048 shrinks by
  // 32 while 3 grows to 64.
  ExpectSolidIcon(SmallPNG(SolidPng(2048, 3, 0xFF0000FF)), 0xFF0000FF);
  // Fully transparent input must come out as zero in all four channels, without a division by the
  // zero alpha.
  ExpectSolidIcon(SmallPNG(SolidPng(200, 100, 0x00000000)), 0x00000000);

  // A left half red and a right half blue stay apart after scaling, and
  // the kernel's overshoot never leaves the colour range.
  imagepreview::Image img{128, 32, {}};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 128; ++x) {
      img.rgba.insert(img.rgba.end(), x < 64 ? std::initializer_list<uint8_t>{255, 0, 0, 255}
                                             : std::initializer_list<uint8_t>{0, 0, 255, 255});
    }
  }
  auto png = imagepreview::EncodeStraightPng(img);
  ASSERT_TRUE(png.has_value());
  auto icon = SmallPNG(std::vector<uint8_t>(png->begin(), png->end()));
  ASSERT_TRUE(icon.has_value());
  auto d = DecodePng(*icon);
  ASSERT_TRUE(d.has_value());
  // Halving 128 columns, output column 0 draws on source columns 0 to 4 and column 63 on 123 to
  // 127. Both are far from the seam at 64, so the pure colours are expected exactly.
  EXPECT_EQ(d->At(0, 10), 0xFFFF0000u);
  EXPECT_EQ(d->At(63, 10), 0xFF0000FFu);
}

TEST(X11Icon, SmallPngRefusesWhatItCannotTake) {
  auto png = SolidPng(8, 8, 0xFF00FF00);
  // Half of the file keeps the PNG signature, so this case gets further into the decoder than the
  // one that is not a PNG at all.
  std::vector<uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  std::vector<uint8_t> oversized_input = png;
  // The bytes begin with a complete, valid PNG and are padded to one byte over the limit, so it is
  // the length that must cause the refusal.
  oversized_input.resize(kMaxSmallPngInput + 1, 0);
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty", {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
      {"truncated", truncated},
      {"wider than 2048", SolidPng(2049, 1, 0xFF00FF00)},
      {"taller than 2048", SolidPng(1, 2049, 0xFF00FF00)},
      {"more than 4 MiB of input", oversized_input},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(SmallPNG(bytes).has_value()) << name;
}

class IconCacheTest : public ::testing::Test {
 protected:
  // Declared before the cache, which is built from it and keeps a reference to it. Members are
  // destroyed in reverse order, so the clock also outlives the cache.
  runtime::FakeClock clock_;
  IconCache cache_{clock_};
  int loads_ = 0;
  // Makes a loader that returns a fixed result and counts its runs. Handing different results to
  // successive calls shows whether an answer came from the cache or from a fresh load.
  IconCache::Loader Loader(std::optional<IconBytes> result) {
    auto kept = std::make_shared<const std::optional<IconBytes>>(std::move(result));
    return [this, kept] {
      ++loads_;
      return *kept;
    };
  }
};

TEST_F(IconCacheTest, LoadsOncePerKeyEveryFiveMinutesFailuresIncluded) {
  const IconBytes icon = SolidPng(4, 4, 0xFF123456);
  EXPECT_EQ(cache_.Get("linux:A", Loader(icon)), icon);
  // At 299 seconds the entry is still fresh, so the failing loader must not run. One more second
  // makes it exactly 300, which already counts as expired.
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_EQ(cache_.Get("linux:A", Loader(std::nullopt)), icon);
  EXPECT_EQ(loads_, 1);
  clock_.Advance(std::chrono::seconds(1));
  // The failed reload replaces the old icon; stale bytes are not served in its place.
  EXPECT_EQ(cache_.Get("linux:A", Loader(std::nullopt)), std::nullopt);
  EXPECT_EQ(loads_, 2);
  // The failure is remembered as well.
  EXPECT_EQ(cache_.Get("linux:A", Loader(icon)), std::nullopt);
  EXPECT_EQ(loads_, 2);
}

TEST_F(IconCacheTest, BytesThatAreNotAValidIconAreNotKept) {
  EXPECT_EQ(cache_.Get("linux:B", Loader(IconBytes{'n', 'o', 't', ' ', 'p', 'n', 'g'})), std::nullopt);
  EXPECT_EQ(cache_.Get("linux:C", Loader(SolidPng(200, 200, 0xFF000000))), std::nullopt);  // over 128 a side
  // The loader would now succeed, but the earlier refusal is remembered, so the count stays at one
  // load for each of the two keys.
  EXPECT_EQ(cache_.Get("linux:B", Loader(SolidPng(4, 4, 0xFF000000))), std::nullopt);
  EXPECT_EQ(loads_, 2);
}

TEST_F(IconCacheTest, FullCacheEvictsTheEntryStoredLongestAgo) {
  const IconBytes icon = SolidPng(2, 2, 0xFFABCDEF);
  // Stored one second apart: all still fresh when the cache is full.
  for (size_t i = 0; i < kIconCacheEntries; ++i) {
    // The last entry goes in at second 127, and the clock then stands at 128. The oldest entry is
    // thus well under the 300 second lifetime, and only the size limit can remove it.
    cache_.Get("linux:" + std::to_string(i), Loader(icon));
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(loads_, static_cast<int>(kIconCacheEntries));
  EXPECT_EQ(cache_.Get("linux:new", Loader(icon)), icon);
  EXPECT_EQ(loads_, static_cast<int>(kIconCacheEntries) + 1);
  // These loaders would return nothing and raise the count, so an unchanged count proves that
  // entries 1 to 127 were all still held.
  for (size_t i = 1; i < kIconCacheEntries; ++i) cache_.Get("linux:" + std::to_string(i), Loader(std::nullopt));
  EXPECT_EQ(cache_.Get("linux:new", Loader(std::nullopt)), icon);
  EXPECT_EQ(loads_, static_cast<int>(kIconCacheEntries) + 1) << "entries other than the oldest stay";
  // Must come last: reloading the evicted key into a full cache pushes out another entry.
  cache_.Get("linux:0", Loader(icon));
  EXPECT_EQ(loads_, static_cast<int>(kIconCacheEntries) + 2) << "the oldest entry was evicted";
}

// A client that owns CLIPBOARD from a window carrying WM_CLASS and
// _NET_WM_ICON, the way a desktop application does.
class OwnerWindow {
 public:
  explicit OwnerWindow(std::string_view wm_class) {
    c_ = xcb_connect(nullptr, nullptr);
    // After a failed connection the window stays 0. The connection object still exists then and is
    // released by the destructor as usual.
    if (xcb_connection_has_error(c_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // The length is passed explicitly because the value contains zero bytes, which would cut a C
    // string short. No round trip is made here; the one in SetIcon or TakeClipboard covers this
    // request too.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wm_class.size()), wm_class.data());
  }
  // Disconnecting makes the server destroy the window and drop its selection, so the object must
  // live as long as the test queries its window.
  ~OwnerWindow() { xcb_disconnect(c_); }
  void SetIcon(const std::vector<uint32_t>& items) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                        static_cast<uint32_t>(items.size()), items.data());
    Sync();
  }
  void TakeClipboard() {
    xcb_set_selection_owner(c_, window_, Atom("CLIPBOARD"), XCB_CURRENT_TIME);
    Sync();
  }
  uint32_t window() const { return window_; }

 private:
  xcb_atom_t Atom(std::string_view name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  // The server handles one client's requests in order, so a reply to this harmless query shows
  // that everything sent earlier has taken effect. Without it, another connection could read the
  // old state.
  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_ = nullptr;
  uint32_t window_ = 0;
};

class X11SourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new displaytest::Xvfb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running. The two variables are cleared
    // because a Wayland session on the developer's machine would make every source query return
    // nothing.
    if (!server_->ok()) GTEST_SKIP() << server_->reason();
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  static displaytest::Xvfb* server_;
};
displaytest::Xvfb* X11SourceTest::server_ = nullptr;

// The black 256 x 256 entry must be skipped; if it were taken, the icon would be black and not the
// colour asked for.
std::vector<uint32_t> IconItems(uint32_t argb) {
  std::vector<uint32_t> items;
  AddEntry(items, 256, 256, 0xFF000000);
  AddEntry(items, 48, 48, argb);
  return items;
}

TEST_F(X11SourceTest, OwnerWindowNamesTheApplicationWithItsIcon) {
  // The value is the instance name and then the class name, each ended by a zero byte. Only the
  // second, KivoTestApp, may appear in the record.
  OwnerWindow w(std::string_view("kivo-test-instance\0KivoTestApp\0", 31));
  w.SetIcon(IconItems(0xFF3366CC));
  w.TakeClipboard();

  // The revision is the owner's window id itself, which is why a new owner changes it.
  EXPECT_EQ(ClipboardOwnerRevision(), w.window());
  auto [owner, app] = ClipboardSource();
  EXPECT_EQ(owner, w.window());
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->identifier, "KivoTestApp");
  EXPECT_EQ(app->name, "KivoTestApp");
  EXPECT_EQ(app->platform, "linux");
  EXPECT_EQ(app->attribution, "clipboard_owner");
  ExpectSolidIcon(app->icon_png, 0xFF3366CC);
  EXPECT_TRUE(sourceapp::Validate(app));

  // Another window taking the selection moves the revision.
  OwnerWindow other(std::string_view("b\0OtherApp\0", 11));
  other.TakeClipboard();
  EXPECT_EQ(ClipboardOwnerRevision(), other.window());
  auto [owner2, app2] = ClipboardSource();
  EXPECT_EQ(owner2, other.window());
  ASSERT_TRUE(app2.has_value());
  EXPECT_EQ(app2->identifier, "OtherApp");
  EXPECT_TRUE(app2->icon_png.empty()) << "no _NET_WM_ICON, no icon";
}

TEST_F(X11SourceTest, IconPropertyIsReadAgainOnlyAfterFiveMinutes) {
  // A cache of its own on a fake clock lets the test cross the five minutes without waiting, and
  // keeps the process-wide cache out of it.
  runtime::FakeClock clock;
  IconCache cache(clock);
  OwnerWindow w(std::string_view("i\0CachedApp\0", 12));
  w.SetIcon(IconItems(0xFF00AA00));
  w.TakeClipboard();
  xcb_connection_t* c = LocalX11();
  ASSERT_NE(c, nullptr);
  auto first = X11Source(c, w.window(), cache);
  ASSERT_TRUE(first.has_value());
  ExpectSolidIcon(first->icon_png, 0xFF00AA00);

  w.SetIcon(IconItems(0xFFAA0000));
  clock.Advance(std::chrono::minutes(4));
  auto cached = X11Source(c, w.window(), cache);
  ASSERT_TRUE(cached.has_value());
  // The property is red by now, so green bytes can only have come from the cache.
  EXPECT_EQ(cached->icon_png, first->icon_png);

  // Four minutes and one more make exactly five, the first moment at which the entry no longer
  // counts as fresh.
  clock.Advance(std::chrono::minutes(1));
  auto fresh = X11Source(c, w.window(), cache);
  ASSERT_TRUE(fresh.has_value());
  ExpectSolidIcon(fresh->icon_png, 0xFFAA0000);
  // Window 0 means that nobody owns the selection.
  EXPECT_FALSE(X11Source(c, 0, cache).has_value());
  xcb_disconnect(c);
}

TEST_F(X11SourceTest, UnusableIconDropsOnlyTheIconAndBadClassDropsTheRecord) {
  runtime::FakeClock clock;
  IconCache cache(clock);
  xcb_connection_t* c = LocalX11();
  ASSERT_NE(c, nullptr);
  OwnerWindow zero(std::string_view("i\0ZeroIconApp\0", 14));
  std::vector<uint32_t> items;
  // A zero width ends the walk, so the good entry after it does not count. The record itself must
  // survive without an icon.
  AddEntry(items, 0, 4, 0);
  AddEntry(items, 16, 16, 0xFF00FF00);
  zero.SetIcon(items);
  auto app = X11Source(c, zero.window(), cache);
  ASSERT_TRUE(app.has_value());
  EXPECT_TRUE(app->icon_png.empty());

  // A property over 4 MiB is refused whole, though its first entry fits.
  OwnerWindow big(std::string_view("i\0BigIconApp\0", 13));
  std::vector<uint32_t> large;
  AddEntry(large, 16, 16, 0xFF00FF00);
  // Sixteen items past the bound leave 64 bytes unread on the server, which is enough for the
  // whole property to be refused.
  large.resize(kMaxIconPropertyItems + 16, 0);
  big.SetIcon(large);
  auto big_app = X11Source(c, big.window(), cache);
  ASSERT_TRUE(big_app.has_value());
  EXPECT_TRUE(big_app->icon_png.empty());

  // The usable icon makes no difference: the class name is checked first, and a rejected one ends
  // the lookup before any icon is read.
  OwnerWindow bad(std::string_view("i\0../evil/app\0", 14));
  bad.SetIcon(IconItems(0xFF00FF00));
  EXPECT_FALSE(X11Source(c, bad.window(), cache).has_value());
  xcb_disconnect(c);
}

TEST_F(X11SourceTest, WaylandSessionOrRemoteDisplayGivesNothing) {
  OwnerWindow w(std::string_view("i\0SomeApp\0", 10));
  w.TakeClipboard();
  // Shows that an owner is visible to begin with; without this, the zeros expected below would
  // prove nothing.
  ASSERT_NE(ClipboardOwnerRevision(), 0u);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(ClipboardOwnerRevision(), 0u);
  EXPECT_EQ(ClipboardSource().first, 0u);
  EXPECT_FALSE(ClipboardSource().second.has_value());
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "Wayland", 1);
  // The session type was set with a capital W, so this also covers the comparison that ignores
  // case.
  EXPECT_EQ(ClipboardOwnerRevision(), 0u);
  ::unsetenv("XDG_SESSION_TYPE");

  const std::string local = server_->display();
  ::setenv("DISPLAY", ("localhost" + local).c_str(), 1);
  // A host name before the colon makes the display remote, even though it has the same number and
  // would reach this machine.
  EXPECT_EQ(LocalX11(), nullptr);
  EXPECT_EQ(ClipboardOwnerRevision(), 0u);
  EXPECT_FALSE(ClipboardSource().second.has_value());
  ::setenv("DISPLAY", local.c_str(), 1);
  // With the local display back in place the same owner is seen again, which also leaves the
  // environment ready for later tests.
  EXPECT_EQ(ClipboardOwnerRevision(), w.window());
}

TEST_F(X11SourceTest, BoardReadCarriesTheOwnersApplicationAndIcon) {
  if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  displaytest::XclipOwner owner("from xclip");
  // xclip takes the selection in a process of its own, at a time this test does not control, so
  // ownership is polled for.
  ASSERT_TRUE(WaitUntil([] { return ClipboardOwnerRevision() != 0; }, std::chrono::seconds(10)));
  // xclip's window names nobody; give it a class and an icon as a desktop
  // application's window has (any client may set another's properties).
  const uint32_t window = ClipboardOwnerRevision();
  xcb_connection_t* c = LocalX11();
  ASSERT_NE(c, nullptr);
  const std::string_view wm_class("xclip\0BoardReadApp\0", 19);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(wm_class.size()), wm_class.data());
  const auto items = IconItems(0xFF884422);
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 12, "_NET_WM_ICON"), nullptr);
  ASSERT_NE(r, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, r->atom, XCB_ATOM_CARDINAL, 32,
                      static_cast<uint32_t>(items.size()), items.data());
  std::free(r);
  // Waits until the server has handled both property changes before the connection closes. The
  // properties stay afterwards, since the window belongs to xclip.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);

  auto board = X11Board::Open();
  ASSERT_TRUE(board.has_value());
  clip::Snapshot s;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto got = (*board)->Read();
        if (got) s = *got;
        // A read may fail or come back without parts at first, so polling goes on until content
        // arrives; the last good snapshot is kept for the checks below.
        return got && !s.parts.empty();
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(s.source_application.has_value());
  EXPECT_EQ(s.source_application->identifier, "BoardReadApp");
  ExpectSolidIcon(s.source_application->icon_png, 0xFF884422);
}

}  // namespace
}  // namespace kivo::nativeboard

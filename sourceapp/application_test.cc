/*
 * Checks the rules of a source application record, its icon test, its JSON form and its copying.
 * Icons are built chunk by chunk with zlib, so that a case can depart from a well-formed PNG in
 * one chosen way. Records start from Good, which is valid, so a refusal comes from the edit made
 * to it. Table cases carry a label that is printed when they fail.
 */
#include "sourceapp/application.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace kivo::sourceapp {
namespace {

// --- A minimal PNG writer, so tests control every byte of an icon. ---

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first, as PNG stores its integers: 16 becomes 00 00 00 10.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A chunk is length, type, data and checksum. The length counts the data alone, but the checksum
// covers type and data, which is why the two are joined in body first.
void PutChunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data,
              bool bad_crc = false) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  // Flipping one bit is sure to mismatch while the chunk's layout stays intact.
  PutU32(out, bad_crc ? crc ^ 1 : crc);
}

// The defaults describe a valid 16x16 icon; a case sets just the fields it wants to differ.
struct PngSpec {
  uint32_t width = 16;
  uint32_t height = 16;
  // Rows of pixel data actually written (defaults to height).
  int rows = -1;
  bool garbage_idat = false;
  bool bad_idat_crc = false;
  bool with_iend = true;
  // When non-zero, an ancillary chunk pads the file to exactly this size.
  size_t pad_to = 0;
};

std::vector<uint8_t> MakePng(const PngSpec& spec) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutU32(ihdr, spec.width);
  PutU32(ihdr, spec.height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
  PutChunk(out, "IHDR", ihdr);

  // Fewer rows than height make pixel data that inflates correctly but ends before the picture the
  // header declares is complete.
  int rows = spec.rows < 0 ? static_cast<int>(spec.height) : spec.rows;
  std::vector<uint8_t> raw;
  for (int y = 0; y < rows; ++y) {
    // Each row starts with its filter byte, so the default icon has 16 * 17 = 272 raw bytes.
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < spec.width; ++x) raw.push_back(static_cast<uint8_t>((x * 7 + y * 3) & 0xFF));
  }
  std::vector<uint8_t> idat(compressBound(raw.size()));
  // n goes in as the room available and comes back as the length written; the resize then cuts off
  // the unused end, which would otherwise follow the compressed stream in the chunk.
  uLongf n = idat.size();
  compress2(idat.data(), &n, raw.data(), raw.size(), 9);
  idat.resize(n);
  if (spec.garbage_idat) {
    // The two bytes of the zlib header are kept, so the fault lies in the compressed data itself.
    // PutChunk computes the checksum afterwards, so it matches the garbage and can't be the reason
    // for refusal.
    for (size_t i = 2; i < idat.size(); ++i) idat[i] = static_cast<uint8_t>(i * 31);
  }

  // Built apart from out because its size must be known before the padding chunk, which goes in
  // front of it, can be sized.
  std::vector<uint8_t> tail;
  PutChunk(tail, "IDAT", idat, spec.bad_idat_crc);
  if (spec.with_iend) PutChunk(tail, "IEND", {});

  if (spec.pad_to != 0) {
    size_t used = out.size() + tail.size() + 12;  // 12: the padding chunk's frame
    // The subtraction below is unsigned, so pad_to must not be smaller than used.
    EXPECT_LE(used, spec.pad_to);
    // The lower-case first letter marks the chunk as ancillary, so a decoder that doesn't know the
    // type may skip it.
    PutChunk(out, "prVt", std::vector<uint8_t>(spec.pad_to - used, 'x'));
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Application Good() {
  return Application{.platform = "linux", .identifier = "org.gnome.TextEditor", .name = "Text Editor",
                     .attribution = "clipboard_owner"};
}

// The explicit type selects the overload for optional records, which returns before looking at any
// field.
TEST(ApplicationValidate, AbsentRecordIsValid) { EXPECT_TRUE(Validate(std::optional<Application>{})); }

TEST(ApplicationValidate, Rules) {
  struct Case {
    const char* what;
    Application app;
    const char* error;  // nullptr: valid
  };
  // Each call edits its own copy of Good, so cases can't affect one another.
  auto with = [](auto edit) {
    Application a = Good();
    edit(a);
    return a;
  };
  // The expected message also pins the order of checks: spaces pass the label rule and fail only
  // when trimmed, so they are "missing", not "invalid". Lengths are in bytes, with 256 and 257 on
  // either side of the bound. NEL takes two bytes in UTF-8, so it is caught only by looking at
  // code points, and the overlong slash is refused as bad UTF-8.
  const Case cases[] = {
      {"good", Good(), nullptr},
      {"every platform", with([](auto& a) { a.platform = "ios"; }), nullptr},
      {"platform in other case", with([](auto& a) { a.platform = "Linux"; }),
       "invalid source application platform"},
      {"empty platform", with([](auto& a) { a.platform = ""; }), "invalid source application platform"},
      {"unknown attribution", with([](auto& a) { a.attribution = "owner"; }),
       "invalid source application attribution"},
      // Platform is checked first, whatever else is wrong.
      {"platform before attribution", with([](auto& a) { a.platform = "bsd", a.attribution = ""; }),
       "invalid source application platform"},
      {"identifier with slash", with([](auto& a) { a.identifier = "/usr/bin/gedit"; }),
       "invalid source application identity"},
      {"identifier with backslash", with([](auto& a) { a.identifier = "C:\\x.exe"; }),
       "invalid source application identity"},
      {"identifier of spaces", with([](auto& a) { a.identifier = "   "; }),
       "missing source application identifier"},
      {"identifier of no-break spaces", with([](auto& a) { a.identifier = "\u00a0\u3000"; }),
       "missing source application identifier"},
      {"empty identifier", with([](auto& a) { a.identifier = ""; }), "missing source application identifier"},
      {"name of 256 bytes", with([](auto& a) { a.name = std::string(256, 'n'); }), nullptr},
      {"name of 257 bytes", with([](auto& a) { a.name = std::string(257, 'n'); }),
       "invalid source application identity"},
      {"identifier of 257 bytes", with([](auto& a) { a.identifier = std::string(257, 'i'); }),
       "invalid source application identity"},
      {"name with tab", with([](auto& a) { a.name = "a\tb"; }), "invalid source application identity"},
      {"name with line feed", with([](auto& a) { a.name = "a\nb"; }), "invalid source application identity"},
      {"name with NEL", with([](auto& a) { a.name = "a\u0085b"; }), "invalid source application identity"},
      {"name with DEL", with([](auto& a) { a.name = "a\x7f"; }), "invalid source application identity"},
      {"name with invalid UTF-8", with([](auto& a) { a.name = "a\xff"; }),
       "invalid source application identity"},
      {"name with overlong slash", with([](auto& a) { a.name = "a\xc0\xaf"; }),
       "invalid source application identity"},
      {"name with encoded surrogate", with([](auto& a) { a.name = "\xed\xa0\x80"; }),
       "invalid source application identity"},
      {"name in CJK and emoji", with([](auto& a) { a.name = "文本编辑器 📝 Ωmega"; }), nullptr},
      {"empty name", with([](auto& a) { a.name = ""; }), nullptr},
      {"bad icon", with([](auto& a) { a.icon_png = {1, 2, 3}; }), "invalid source application icon"},
      {"good icon", with([](auto& a) { a.icon_png = MakePng({}); }), nullptr},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.app);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // a success.
      EXPECT_TRUE(st) << c.what << ": " << st.error().Text();
    } else {
      // Ends the test if a bad record is accepted, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Text(), c.error) << c.what;
    }
  }
}

TEST(ValidIcon, Bounds) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool valid;
  };
  // The 16384 and 16385 byte icons hold the same picture and differ by one byte of padding, so
  // only the size bound separates them. Width and height go over 128 in separate cases, so neither
  // check can hide the absence of the other.
  const Case cases[] = {
      {"empty", {}, true},
      {"small", MakePng({.width = 1, .height = 1}), true},
      {"exactly 16384 bytes, 128x128", MakePng({.width = 128, .height = 128, .pad_to = 16384}), true},
      {"16385 bytes", MakePng({.width = 128, .height = 128, .pad_to = 16385}), false},
      {"129 wide", MakePng({.width = 129, .height = 16}), false},
      {"129 high", MakePng({.width = 16, .height = 129}), false},
      {"zero wide", MakePng({.width = 0, .height = 16}), false},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, false},
      {"missing pixel rows", MakePng({.rows = 8}), false},
      {"garbage compressed data", MakePng({.garbage_idat = true}), false},
      {"damaged IDAT checksum", MakePng({.bad_idat_crc = true}), false},
      {"no IEND", MakePng({.with_iend = false}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIcon(c.bytes), c.valid) << c.what;

  auto header_only = MakePng({});
  // 8 bytes of signature plus 25 of IHDR: 12 of frame and 13 of data.
  header_only.resize(33);  // signature and IHDR, nothing else
  EXPECT_FALSE(ValidIcon(header_only));
}

TEST(ApplicationJson, EncodeWritesFieldsInOrderAndOmitsEmpty) {
  // Comparing the whole text pins the key order and the absence of white space, not just the
  // values.
  EXPECT_EQ(Encode(Good()),
            R"({"platform":"linux","identifier":"org.gnome.TextEditor","name":"Text Editor",)"
            R"("attribution":"clipboard_owner"})");
  Application bare = Good();
  bare.name.clear();
  EXPECT_EQ(Encode(bare), R"({"platform":"linux","identifier":"org.gnome.TextEditor","attribution":"clipboard_owner"})");
  Application iconic = Good();
  // Not a valid icon, but Encode doesn't validate. Three bytes make exactly four base64
  // characters, so no padding appears in the expected text.
  iconic.icon_png = {0x89, 'P', 'N'};
  EXPECT_NE(Encode(iconic).find(R"("attribution":"clipboard_owner","icon_png":"iVBO")"), std::string::npos);
  EXPECT_EQ(Encode(std::nullopt), "");
}

TEST(ApplicationJson, DecodeRoundTripsAndRejectsQuietly) {
  Application a = Good();
  // A real PNG is needed here, because Decode runs Validate and would otherwise return nothing.
  a.icon_png = MakePng({});
  auto back = Decode(Encode(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);

  // The inputs fail at different stages: no bytes, parsing, not an object, an unknown platform, a
  // member of the wrong type, and bad base64. "AAAA" is good base64 but decodes to three bytes
  // that are no PNG, so only Validate stops it.
  const char* bad[] = {
      "",
      "not json",
      "null",
      "[]",
      R"({"platform":"plan9","identifier":"x","attribution":"foreground"})",
      R"({"platform":"linux","identifier":7,"attribution":"foreground"})",
      R"({"platform":"linux","identifier":"x","attribution":"foreground","icon_png":"!!"})",
      R"({"platform":"linux","identifier":"x","attribution":"foreground","icon_png":"AAAA"})",
      R"({"platform":"linux","identifier":"x","attribution":"foreground"} trailing)",
  };
  for (const char* b : bad) EXPECT_FALSE(Decode(b).has_value()) << b;
}

TEST(ApplicationClone, IsIndependent) {
  std::optional<Application> a = Good();
  a->icon_png = {1, 2, 3};
  auto c = Clone(a);
  // The write must come after the copy: if the two shared icon bytes, c would now show 9.
  a->icon_png[0] = 9;
  EXPECT_EQ(c->icon_png[0], 1);
  EXPECT_FALSE(Clone(std::nullopt).has_value());
}

}  // namespace
}  // namespace kivo::sourceapp

/*
 * Tests the import of original images, from the TIFF header check alone up to whole imports
 * through a content store. Byte strings and a small real JPEG go through memory readers into
 * ImportContent; the tests then compare the result text, the stored file and the bytes counted.
 * JPEG and TIFF are checked without help from the test, while GIF, WebP and HEIC depend on a
 * container check that a test sets before it calls Build().
 */
#include "engine/content/original_image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <filesystem>

#include "engine/content/content_reader.h"
#include "engine/content/content_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::engine::content {
namespace {

using namespace testing;

// Takes the bytes as ints so that zeros inside a header survive; a string built from a plain
// literal would end at the first zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(TIFFHeader, AcceptsOnlySoundHeadersWithinTheFile) {
  struct Case {
    const char* name;
    std::string data;
    // The size the file claims, apart from the header bytes in data. The directory must start
    // after the header and leave room for its entry count: classic offset 8 needs 8 + 2 = 10 bytes
    // and BigTIFF offset 16 needs 16 + 8 = 24, so sizes 9 and 23 fall one short.
    int64_t size;
    bool ok;
  } cases[] = {
      {"classic LE offset 8, size 10", Bytes({'I', 'I', 42, 0, 8, 0, 0, 0}), 10, true},
      {"classic LE offset 8, size 9", Bytes({'I', 'I', 42, 0, 8, 0, 0, 0}), 9, false},
      {"classic LE offset 7", Bytes({'I', 'I', 42, 0, 7, 0, 0, 0}), 100, false},
      {"classic BE offset 8", Bytes({'M', 'M', 0, 42, 0, 0, 0, 8}), 10, true},
      {"classic BE read as LE", Bytes({'M', 'M', 42, 0, 8, 0, 0, 0}), 10, false},
      {"version 44", Bytes({'I', 'I', 44, 0, 8, 0, 0, 0}), 10, false},
      {"bad byte order", Bytes({'I', 'M', 42, 0, 8, 0, 0, 0}), 10, false},
      {"short", Bytes({'I', 'I', 42, 0, 8}), 10, false},
      {"BigTIFF of 24", Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), 24, true},
      {"BigTIFF of 23", Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), 23, false},
      {"BigTIFF offset width 4", Bytes({'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), 24, false},
      {"BigTIFF non-zero word", Bytes({'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}), 24, false},
      {"BigTIFF offset 15", Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0}), 24, false},
      {"BigTIFF offset past end", Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0}), 24, false},
      {"BigTIFF BE", Bytes({'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}), 24, true},
      {"BigTIFF truncated offset", Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0}), 24, false},
  };
  for (const auto& c : cases) {
    wire::MemoryReader r(c.data);
    EXPECT_EQ(ValidTIFFHeader(r, c.size), c.ok) << c.name;
  }
}

std::string MakeJPEG() {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The error manager must be in place before jpeg_create_compress, which reports its own failures
  // through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = 4;
  cinfo.image_height = 3;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(12, 200);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&cinfo, &rp, 1);
  }
  // out and size have their final values only after this call, so the copy must follow it; the
  // buffer is the caller's to free.
  jpeg_finish_compress(&cinfo);
  std::string s(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return s;
}

// Imports one representation and returns the outcome as text, "ok" or "code: message". A negative
// size declares the real length; h is written only when the import succeeds.
std::string Import(Fixture& f, const std::string& mime, const std::string& data, int64_t size = -1,
                   ContentHandle* h = nullptr) {
  wire::MemoryReader r(data);
  ContentInput in;
  in.Representations = {{mime, size < 0 ? static_cast<int64_t>(data.size()) : size, &r}};
  auto res = f.store->ImportContent(f.ctx, in);
  if (res && h) *h = *res;
  return CodeMsg(res);
}

TEST(OriginalImages, StoredByteForByteWithTheirDigest) {
  Fixture f;
  const std::string jpeg = MakeJPEG();
  ContentHandle h1, h2;
  ASSERT_EQ(Import(f, "image/jpeg", jpeg, -1, &h1), "ok");
  ASSERT_EQ(Import(f, "Image/JPEG", jpeg, -1, &h2), "ok");
  auto p1 = f.store->Hold(h1.LeaseID, "p1");
  auto p2 = f.store->Hold(h2.LeaseID, "p1");
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->second.sha256, cryptoutil::Sha256Hex(jpeg));
  EXPECT_EQ(p1->second.sha256, p2->second.sha256);
  EXPECT_FALSE(p1->second.data) << "never held in memory";
  EXPECT_TRUE(p1->second.path.ends_with("/p1"));
  EXPECT_EQ(fsutil::testing::ModeOf(p1->second.path), 0600u);
  EXPECT_EQ(fsutil::testing::ReadFile(p1->second.path), jpeg);
  f.store->Unref(p1->first);
  f.store->Unref(p2->first);
  // Only the holds are gone: both leases still stand, and equal bytes are counted once for each
  // import, not shared.
  EXPECT_EQ(f.store->Stored(), 2 * static_cast<int64_t>(jpeg.size()));

  ASSERT_EQ(Import(f, "image/tiff", Bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0})), "ok");
}

TEST(OriginalImages, RefusedUnlessTheStoredFilePassesItsCheck) {
  std::string jpeg = MakeJPEG();
  std::string broken_jpeg = jpeg.substr(0, 20);
  struct Case {
    const char* name;
    std::string mime, data;
    int64_t size;
    // With nullptr the store has no container check, which the JPEG and TIFF rows do not need and
    // the GIF row is refused for.
    std::function<std::string(const runtime::Context&, wire::Reader&, std::string_view, int64_t)> check;
    const char* want;
  } cases[] = {
      {"cut jpeg", "image/jpeg", broken_jpeg, -1, nullptr, "invalid_argument: invalid original image"},
      {"png bytes as jpeg", "image/jpeg", PngHeader(), -1, nullptr, "invalid_argument: invalid original image"},
      {"tiff version 44", "image/tiff", Bytes({'I', 'I', 44, 0, 8, 0, 0, 0, 0, 0}), -1, nullptr,
       "invalid_argument: invalid original image"},
      {"gif without a container check", "image/gif", "GIF89a....", -1, nullptr,
       "unsupported: invalid original image container"},
      {"webp cut short", "image/webp", "RIFF....WEBP", -1,
       [](const runtime::Context&, wire::Reader&, std::string_view mime, int64_t) {
         // The code returned here becomes the import's error code. An empty string means accepted,
         // so the row would fail if the check were given another type.
         return std::string(mime == "image/webp" ? "invalid_argument" : "");
       },
       "invalid_argument: invalid original image container"},
      {"longer than declared fails in the copy", "image/jpeg", jpeg, static_cast<int64_t>(jpeg.size()) - 1, nullptr,
       "invalid_argument: the input is longer than its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.check = c.check;
    f.Build();
    EXPECT_EQ(Import(f, c.mime, c.data, c.size), c.want);
    EXPECT_TRUE(f.InboxEntries().empty());
    EXPECT_EQ(f.budget.used(), 0);
  }
}

TEST(OriginalImages, ContainerCheckSeesTheWholeStoredFile) {
  Fixture f;
  std::string seen;
  f.check = [&](const runtime::Context&, wire::Reader& r, std::string_view, int64_t size) {
    // The buffer takes the size the check is told, so the comparison at the end covers that size
    // as well as the 16 bytes.
    seen.resize(static_cast<size_t>(size));
    EXPECT_TRUE(wire::ReadFull(r, {reinterpret_cast<uint8_t*>(seen.data()), seen.size()}));
    return std::string();
  };
  f.Build();
  ASSERT_EQ(Import(f, "image/heic", "....ftypheic...."), "ok");
  EXPECT_EQ(seen, "....ftypheic....");
}

TEST(OriginalImages, ContextEndingDuringTheCheckWins) {
  Fixture f;
  auto [ctx, cancel] = runtime::Context::WithCancel(f.ctx);
  f.check = [&, c = cancel](const runtime::Context&, wire::Reader&, std::string_view, int64_t) {
    // Cancels in the middle of the check and then reports bad input; the import must answer with
    // the cancellation, not with the check's verdict.
    c();
    return std::string("invalid_argument");
  };
  f.Build();
  wire::MemoryReader r("GIF89a");
  ContentInput in;
  in.Representations = {{"image/gif", 6, &r}};
  EXPECT_EQ(CodeMsg(f.store->ImportContent(ctx, in)), "cancelled: the operation was cancelled");
}

}  // namespace
}  // namespace kivo::engine::content

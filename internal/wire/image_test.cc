/*
 * Exercises packing, decoding and staging of images against real files in a temporary directory.
 * Most tests build input in memory, run PackTIFF or ReadOriginalImage on it, and then count
 * directory entries to show that no file was left behind. The packing slot is shared by the whole
 * process, so a test that kept a PackedImage open would stall later ones; SlotFree probes for
 * that.
 */
#include "internal/wire/image.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/context.h"

namespace kivo::wire {
namespace {

namespace fs = std::filesystem;
using runtime::Context;

// Repeats eight letters and shifts them by 0, 1 or 2 per 4096-byte block, so the data packs well
// without being uniform. Byte 0 is 'T', byte 4096 is 'U', byte 8192 is 'V' and byte 12288 is 'T'
// again.
std::string Compressible(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("TIFFDATA"[i % 8] + (i / 4096) % 3);
  return s;
}

std::string Random(size_t n) {
  auto b = cryptoutil::RandomBytes(n);
  return std::string(b.begin(), b.end());
}

// Collects everything up to kEOF. Another error marks the test as failed but still returns the
// bytes read so far.
std::string ReadAll(Reader& r) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(kEOF)) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

class ImageTest : public ::testing::Test {
 protected:
  size_t Files() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  // Must stay declared before dir_, whose initialiser calls it; members are built in declaration
  // order.
  fsutil::testing::TestDir tmp_;
  std::string dir_ = tmp_.path();
};

// True when a pack can take the slot within a short wait.
bool SlotFree(const std::string& dir) {
  // The timeout turns a taken slot into a false result instead of an endless wait. On success the
  // packed image is destroyed on return, so the probe gives the slot back.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  std::string data = "x";
  MemoryReader r(data);
  auto p = PackTIFF(ctx, dir, r, 1);
  cancel();
  return p.has_value();
}

TEST_F(ImageTest, PackRoundTripThroughTheWireReader) {
  std::string tiff = Compressible(2 << 20);
  MemoryReader in(tiff);
  auto packed = PackTIFF(Context::Background(), dir_, in, static_cast<int64_t>(tiff.size()));
  ASSERT_TRUE(packed) << packed.error().Text();
  EXPECT_GT(packed->size, 0);
  // The repeating pattern must shrink to less than a tenth, which shows that the data really was
  // compressed and not merely stored.
  EXPECT_LT(packed->size, static_cast<int64_t>(tiff.size()) / 10);
  EXPECT_EQ(Files(), 0u);  // the temporary file has no name
  EXPECT_EQ(*packed->image->Size(), packed->size);
  std::string body = ReadAll(*packed->image);
  ASSERT_EQ(static_cast<int64_t>(body.size()), packed->size);
  // The frame declares its content size and a window the receiver accepts.
  EXPECT_EQ(ZSTD_getFrameContentSize(body.data(), body.size()), tiff.size());
  ASSERT_TRUE(packed->image->Close());

  PartMeta meta{"image", "image/tiff", static_cast<int64_t>(tiff.size()), packed->size};
  ASSERT_TRUE(Clip{.parts = {meta}}.Validate());
  // Four foreign bytes follow the body and stand for the next item in the stream. The decoder asks
  // for large blocks, so they survive only if the reader is limited to the part's body size.
  std::string wire = body + "NEXT";
  MemoryReader r(wire);
  auto part = ReadOriginalImage(dir_, meta, r);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->format, "image/tiff");
  EXPECT_EQ(part->size, static_cast<int64_t>(tiff.size()));
  EXPECT_EQ(part->sha256, cryptoutil::Sha256Hex(tiff));
  EXPECT_TRUE(part->data.empty());
  std::ifstream f(part->path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), tiff);
  EXPECT_EQ(r.Remaining(), 4u);  // exactly the part's body was consumed
}

TEST_F(ImageTest, InvalidSizesDoNotHoldTheSlot) {
  MemoryReader r(std::string_view("x"));
  // These packs have no deadline, so a slot kept by one refused size would hang the next round.
  // The reader can be reused because the size is checked before anything is read.
  for (int64_t size : {int64_t{0}, int64_t{-1}, kMaxImagePart + 1}) {
    auto p = PackTIFF(Context::Background(), dir_, r, size);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "wire: invalid TIFF size");
  }
  EXPECT_TRUE(SlotFree(dir_));
}

TEST_F(ImageTest, ShortReaderFailsAndFreesTheSlot) {
  MemoryReader r(std::string_view("short"));
  // Declares 100 bytes but supplies 5, so the input ends with 95 still expected.
  auto p = PackTIFF(Context::Background(), dir_, r, 100);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(kUnexpectedEOF)) << p.error().Text();
  EXPECT_EQ(Files(), 0u);
  EXPECT_TRUE(SlotFree(dir_));
}

TEST_F(ImageTest, OnePackAtATime) {
  std::string tiff = Compressible(1000);
  MemoryReader in(tiff);
  auto first = PackTIFF(Context::Background(), dir_, in, 1000);
  ASSERT_TRUE(first);

  // A second pack waits; cancelling it returns the context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels only once the second pack is counted as waiting, so the cancellation reaches it inside
  // the wait for the slot.
  std::thread canceller([c = cancel] {
    while (PackSlotWaiters() == 0) std::this_thread::yield();
    c();
  });
  MemoryReader in2(tiff);
  auto second = PackTIFF(ctx, dir_, in2, 1000);
  // Joined before any assertion, because a fatal one returns early and destroying a joinable
  // thread terminates the program.
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(runtime::kCanceled)) << second.error().Text();

  // Closing the first lets a waiting pack proceed.
  Result<PackedTIFF> third = Fail(Error::New("not run"));
  std::thread waiter([&] {
    MemoryReader in3(tiff);
    third = PackTIFF(Context::Background(), dir_, in3, 1000);
  });
  while (PackSlotWaiters() == 0) std::this_thread::yield();
  // The third pack is known to be waiting at this point, so its success shows that Close woke it.
  ASSERT_TRUE(first->image->Close());
  waiter.join();
  ASSERT_TRUE(third);
  // Closing twice gives the slot back once: while the third is open the
  // slot stays taken.
  ASSERT_TRUE(first->image->Close());
  // Had the repeated Close added a token, this probe would take it and succeed while the third
  // image is still open.
  EXPECT_FALSE(SlotFree(dir_));
  ASSERT_TRUE(third->image->Close());
  EXPECT_TRUE(SlotFree(dir_));
}

TEST_F(ImageTest, IncompressibleTiffWithinOverhead) {
  // Random bytes hardly compress, so the frame may come out slightly larger than its input; the
  // allowance has to cover headers on 10 MiB of data.
  std::string tiff = Random(10 << 20);
  MemoryReader in(tiff);
  auto p = PackTIFF(Context::Background(), dir_, in, static_cast<int64_t>(tiff.size()));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_LE(p->size, static_cast<int64_t>(tiff.size()) + kMaxPackedOverhead);
}

TEST_F(ImageTest, StageSizeMismatchAndFormat) {
  struct Case {
    std::string format;
    int64_t size;
    std::string data;
    // Null means that staging must succeed; otherwise this is the exact error text.
    const char* error;
  } cases[] = {
      {"image/jpeg", 10, std::string(10, 'j'), nullptr},
      {"image/jpeg", 10, std::string(11, 'j'), "wire: original image size mismatch"},
      {"image/jpeg", 10, std::string(9, 'j'), "wire: original image size mismatch"},
      {"image/png", 10, std::string(10, 'p'), "wire: invalid original image size"},
      {"image/gif", 0, "", "wire: invalid original image size"},
      {"image/gif", kMaxImagePart + 1, "", "wire: invalid original image size"},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.data);
    auto part = StageOriginalImage(dir_, c.format, c.size, r);
    if (!c.error) {
      ASSERT_TRUE(part) << part.error().Text();
      EXPECT_TRUE(fs::path(part->path).filename().string().starts_with("image-"));
      EXPECT_EQ(fs::status(part->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      // Removed so that the count of zero files below holds for successful cases as well as
      // refused ones.
      fs::remove(part->path);
    } else {
      ASSERT_FALSE(part) << c.format << " " << c.data.size();
      EXPECT_EQ(part.error().Text(), c.error);
    }
    EXPECT_EQ(Files(), 0u);
  }
}

TEST_F(ImageTest, BytesAfterTheFrameAreRefused) {
  std::string tiff = Compressible(5000);
  MemoryReader in(tiff);
  auto packed = PackTIFF(Context::Background(), dir_, in, 5000);
  ASSERT_TRUE(packed);
  // The extra bytes are counted in the declared body size, so they lie inside the part rather than
  // after it. The image decodes and stages in full, and only the check for leftover input refuses
  // it and deletes the file.
  std::string body = ReadAll(*packed->image) + "junk";
  PartMeta meta{"image", "image/tiff", 5000, static_cast<int64_t>(body.size())};
  MemoryReader r(body);
  auto part = ReadOriginalImage(dir_, meta, r);
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().Is(kUnexpectedEOF)) << part.error().Text();
  EXPECT_EQ(Files(), 0u);
}

TEST_F(ImageTest, FrameWithAHugeWindowIsRefused) {
  // A single-segment frame of 4 MiB needs a 4 MiB window: more memory than a
  // receiver grants.
  std::string data = Compressible(4 << 20);
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  // Compressed with the library's one-shot call, which does not apply the window limit that
  // PackTIFF sets.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
  PartMeta meta{"image", "image/tiff", static_cast<int64_t>(data.size()), static_cast<int64_t>(frame.size())};
  MemoryReader r(frame);
  auto part = ReadOriginalImage(dir_, meta, r);
  ASSERT_FALSE(part);
  EXPECT_EQ(Files(), 0u);
}

TEST_F(ImageTest, DecodeBodyWithoutPackingIsTheBody) {
  std::string body = "plain bytes";
  MemoryReader r(body);
  // The last field, the packed size, is 0, which selects the pass-through decoder; 11 is the
  // length of the text.
  auto dec = DecodeBody(PartMeta{"image", "image/jpeg", 11, 0}, r);
  ASSERT_TRUE(dec);
  EXPECT_EQ(ReadAll(**dec), body);
  EXPECT_TRUE((*dec)->Close());
}

TEST_F(ImageTest, DecodedOutputLargerThanDeclaredIsRefused) {
  std::string data = Compressible(1000);
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 1));
  // Declares 999 bytes for a frame that decodes to 1000. Staging lets one byte past the declared
  // size through, counts 1000 and reports the mismatch.
  PartMeta meta{"image", "image/tiff", 999, static_cast<int64_t>(frame.size())};
  MemoryReader r(frame);
  auto part = ReadOriginalImage(dir_, meta, r);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().Text(), "wire: original image size mismatch");
  EXPECT_EQ(Files(), 0u);
}

}  // namespace
}  // namespace kivo::wire

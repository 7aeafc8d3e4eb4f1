/*
 * Checks the LAN direct wire format from the outside, by the results of its encoders, decoders and
 * index. Manifests go through IndexedEntries into a fresh ManifestIndex, pages and batch requests
 * make a round trip and then meet malformed text, and the batch head and chunk functions are
 * checked at exact bytes and boundaries. Dir and File build the entries, and no state passes from
 * one test to another. The tables of bad input expect kErrInvalidPayload as well as a failure.
 */
#include "internal/landirect/payload_wire.h"

#include <gtest/gtest.h>

#include "internal/landirect/errors.h"

namespace kivo::landirect {
namespace {

// Directories carry size 0, because the index refuses any other size for them.
Entry Dir(uint32_t id, std::string path) { return {id, std::move(path), 0, 0, 0, true}; }
// The fixed mtime 5 and mode 0644 reappear in the expected JSON below, the mode in decimal as 420.
Entry File(uint32_t id, std::string path, int64_t size = 1) { return {id, std::move(path), size, 5, 0644, false}; }

TEST(PayloadWire, IndexRefusesManifestsThatBreakARule) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  std::string deep = "d";
  std::vector<Entry> deep_entries = {Dir(1, "d")};
  // Each round adds one component, so directory 64 sits exactly at the 64-name limit and file 65
  // is the first entry beyond it; its parent exists, which leaves depth as the broken rule.
  for (uint32_t i = 2; i <= 65; i++) {
    deep += "/d";
    deep_entries.push_back(i < 65 ? Dir(i, deep) : File(i, deep));
  }
  const Case cases[] = {
      {"id 0", {File(0, "a")}},
      {"negative size", {File(1, "a", -1)}},
      {"Photos and photos", {Dir(1, "Photos"), Dir(2, "photos")}},
      {"parent is a file", {File(1, "a"), File(2, "a/b")}},
      {"parent missing", {File(2, "a/b")}},
      {"parent spelled otherwise", {Dir(1, "a"), File(2, "A/b")}},
      {"staging prefix in upper case", {File(1, ".KIVO-LAN-x")}},
      {"staging prefix", {Dir(1, ".kivo-lan-0123")}},
      {"directory with a size", {{1, "a", 3, 0, 0, true}}},
      {"65 components", deep_entries},
      {"sizes past 2^63 - 1", {File(1, "a", max), File(2, "b", 1)}},
      {"repeated id", {File(1, "a"), File(1, "b")}},
      {"empty component", {Dir(1, "a"), File(2, "a//b")}},
      {"dot dot", {Dir(1, "a"), File(2, "a/..")}},
      {"reserved name", {File(1, "CON.txt")}},
      {"path of 4097 bytes", {File(1, std::string(4097, 'x'))}},
      {"no entries", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestIndex index;
    auto r = IndexedEntries(c.entries, index);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrInvalidPayload));
  }
}

TEST(PayloadWire, IndexSortsAndCounts) {
  ManifestIndex index;
  // Given out of order on purpose. '.' sorts before '/' in bytes, so "a.txt" lands between "a" and
  // "a/b", and a directory still precedes its contents. The totals count the three files only: 10
  // + 5 + 0 = 15 bytes.
  auto r = IndexedEntries({File(3, "a/z", 10), Dir(1, "a"), File(2, "a/b", 5), Dir(4, "a/c"), File(5, "a.txt", 0)}, index);
  ASSERT_TRUE(r);
  std::vector<std::string> paths;
  for (const auto& e : *r) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a.txt", "a/b", "a/c", "a/z"}));
  EXPECT_EQ(index.files(), 3);
  EXPECT_EQ(index.bytes(), 15);
  EXPECT_EQ(index.ById(4)->path, "a/c");
  EXPECT_EQ(index.ById(9), nullptr);
  // A refused entry leaves the index as it was.
  EXPECT_FALSE(index.Add(File(6, "A.TXT")));
  // Id 6 was free, so the refusal came from the path, which differs from "a.txt" only in case; the
  // count shows that its id was not left behind.
  EXPECT_EQ(index.size(), 5u);
}

TEST(PayloadWire, ManifestPageEncodingAndStrictDecoding) {
  std::vector<Entry> two = {Dir(1, "a<b>&c"), File(2, "a<b>&c/f", 7)};
  EXPECT_EQ(EncodeManifestPage(two, 2),
            "{\"entries\":[{\"file_id\":1,\"rel_path\":\"a<b>&c\",\"size\":0,\"mtime_ns\":0,\"mode\":0,\"is_dir\":true},"
            "{\"file_id\":2,\"rel_path\":\"a<b>&c/f\",\"size\":7,\"mtime_ns\":5,\"mode\":420,\"is_dir\":false}],"
            "\"next_cursor\":2}\n");
  auto back = DecodeManifestPage(EncodeManifestPage(two, 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, two);
  EXPECT_EQ(back->next_cursor, 2);
  EXPECT_EQ(DecodeManifestPage(EncodeManifestPage(two, 0))->next_cursor, 0);
  EXPECT_EQ(EncodeManifestPage({}, 0), "{\"entries\":[]}\n");

  // 4294967296 is 2^32, one more than a 32-bit id holds. The others break the object's shape, a
  // field's type, the set of known keys or the end of the text.
  const char* bad[] = {
      "{\"entries\":[],\"extra\":1}",
      "{\"entries\":[{\"file_id\":1,\"oops\":2}]}",
      "{\"entries\":[]} {}",
      "{\"entries\":[{\"file_id\":4294967296}]}",
      "{\"entries\":[{\"file_id\":-1}]}",
      "{\"entries\":[{\"size\":1.5}]}",
      "{\"entries\":[{\"is_dir\":1}]}",
      "{\"entries\":[{\"rel_path\":7}]}",
      "{\"entries\":{}}",
      "{\"next_cursor\":\"2\"}",
      "[]",
      "",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto r = DecodeManifestPage(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrInvalidPayload));
  }
  EXPECT_TRUE(DecodeManifestPage("{\"entries\":[]} \n\t"));
  EXPECT_FALSE(DecodeManifestPage(std::string(kPageBodyMax + 1, ' ')));
}

TEST(PayloadWire, BatchRequestDecoding) {
  std::vector<uint32_t> ids = {7, 1, 4294967295u};
  EXPECT_EQ(DecodeBatchRequest(EncodeBatchRequest(ids)), ids);
  EXPECT_TRUE(DecodeBatchRequest("{\"file_ids\":[1]}  \r\n"));
  // One id plus 256 more makes 257, one over the limit. The text is only 528 bytes long, so the
  // count is what refuses it and not the body size.
  std::string many = "{\"file_ids\":[1";
  for (int i = 0; i < 256; i++) many += ",1";
  many += "]}";
  // A valid 16-byte request followed by 16,384 spaces: white space is allowed there, so only the
  // length limit refuses it.
  std::string padded = "{\"file_ids\":[1]}" + std::string(kBatchBodyMax, ' ');
  const std::string bad[] = {
      "{\"file_ids\":[1],\"x\":1}", many, "{\"file_ids\":[]}", "{\"file_ids\":[1]} {}", "{\"file_ids\":[-1]}",
      "{\"file_ids\":[4294967296]}", "{\"file_ids\":\"1\"}", "{}", padded, "{\"file_ids\":[1],\"file_ids\":[2]}",
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.substr(0, 60));
    auto r = DecodeBatchRequest(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrInvalidPayload));
  }
}

TEST(PayloadWire, BatchHeadAndChunkArithmetic) {
  // The bytes of id and size all differ, so a swapped or shifted byte shows. The layout is
  // big-endian: id in bytes 0 to 3, status in byte 4, size in bytes 5 to 12.
  BatchHead h{0x01020304, 1, 0x0A0B0C0D0E0F1011ull};
  auto b = EncodeBatchHead(h);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[3], 0x04);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], 0x0A);
  EXPECT_EQ(b[12], 0x11);
  auto back = DecodeBatchHead(b);
  EXPECT_EQ(back.id, h.id);
  EXPECT_EQ(back.status, h.status);
  EXPECT_EQ(back.size, h.size);

  struct Case {
    int64_t size, chunks, last_len;
  };
  // An exact multiple ends in a full chunk and not in an extra empty one, while a single byte more
  // opens a second chunk of length 1.
  const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {kChunkSize, 1, kChunkSize}, {kChunkSize + 1, 2, 1},
                        {3 * kChunkSize, 3, kChunkSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ChunkCount(c.size), c.chunks);
    EXPECT_EQ(ChunkLength(c.size, c.chunks - 1), c.last_len);
  }
}

}  // namespace
}  // namespace kivo::landirect

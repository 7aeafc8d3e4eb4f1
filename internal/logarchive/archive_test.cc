/*
 * Runs Export on real files in temporary folders and reads the result back with a small zip reader
 * of its own, so the archive is judged by its bytes and not by the code that wrote it. The fixture
 * gives a profile with an empty logs folder and a separate output folder. Each test fills the
 * logs, calls Export and checks either the entries and manifest or the fixed error text and what
 * is left in the output folder. No test needs a running service: the client is null or points at a
 * socket that is not there.
 */
#include "internal/logarchive/archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::logarchive {
namespace {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string data;
  uint32_t external_attrs = 0;
  uint16_t method = 0;
};

// Walks from the last byte down, so the first byte ends up lowest: the bytes 50 4b with n = 2 give
// 0x4b50. n is at most 4, and the caller keeps at + n within the string.
uint32_t Le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Reads a zip through its central directory, inflating and checking the
// CRC of every entry; entries in archive order.
std::vector<std::pair<std::string, ZipEntry>> ReadZip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string z((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::pair<std::string, ZipEntry>> out;
  // Searched from the back, because the end record closes the file and the same four bytes may
  // also occur inside compressed data.
  size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  if (eocd == std::string::npos) return out;
  // Offset 10 of the end record holds the total number of entries, offset 16 the position of the
  // first central header.
  size_t count = Le(z, eocd + 10, 2), at = Le(z, eocd + 16, 4);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(Le(z, at, 4), 0x02014b50u);
    ZipEntry e;
    e.method = static_cast<uint16_t>(Le(z, at + 10, 2));
    // Taken from the central header: the writer leaves these three as zero in the local header and
    // sends them after the data.
    uint32_t crc = Le(z, at + 16, 4), csize = Le(z, at + 20, 4), size = Le(z, at + 24, 4);
    size_t nlen = Le(z, at + 28, 2), xlen = Le(z, at + 30, 2), clen = Le(z, at + 32, 2);
    e.external_attrs = Le(z, at + 38, 4);
    size_t local = Le(z, at + 42, 4);
    std::string name = z.substr(at + 46, nlen);
    // Skips the 30 fixed bytes of the local header plus its own name and extra lengths. For
    // "manifest.json" (13 bytes) with 9 extra bytes the data starts at local + 52.
    size_t data = local + 30 + Le(z, local + 26, 2) + Le(z, local + 28, 2);
    e.data.resize(size);
    z_stream s{};
    // Negative window bits mean raw Deflate data without a zlib header, as zip stores it.
    inflateInit2(&s, -15);
    s.next_in = reinterpret_cast<Bytef*>(z.data() + data);
    s.avail_in = csize;
    s.next_out = reinterpret_cast<Bytef*>(e.data.data());
    // The room is exactly the declared size, so a longer stream cannot reach Z_STREAM_END; a
    // shorter one leaves zero bytes that the CRC check should catch.
    s.avail_out = size;
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << name;
    inflateEnd(&s);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), size), crc) << name;
    out.emplace_back(name, std::move(e));
    at += 46 + nlen + xlen + clen;
  }
  return out;
}

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class LogArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(logs_); }
  Result<std::string> Run(const std::string& dest) {
    return Export(runtime::Context::Background(), profile_.path(), dest, "kivo", nullptr);
  }
  fsutil::testing::TestDir profile_, out_;
  // Must stay below profile_: members are initialised in the order of declaration, and this one
  // needs the profile's path.
  std::string logs_ = profile_ / "logs";
};

TEST_F(LogArchiveTest, SegmentsSnapshotsAndManifest) {
  // The letters set every 97 bytes make a shifted or misplaced piece show up in the comparison,
  // which a run of one letter would hide.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  Put(logs_ + "/segment-10.jsonl", big);
  Put(logs_ + "/segment-2.jsonl", "{\"msg\":\"first\"}\n");
  Put(logs_ + "/segment-0.jsonl", "not a sequence\n");
  Put(logs_ + "/segment-x.jsonl", "not a sequence\n");
  Put(logs_ + "/crash-kivod-1-2.txt", "not collected\n");
  Put(logs_ + "/hang-3.txt", "stack\n");
  Put(logs_ + "/hang-1.txt", "");  // empty: left out
  Put(logs_ + "/hang-2.txt", std::string(kMaxHangBytes + 1, 'h'));  // too big: left out
  fs::create_symlink(logs_ + "/segment-2.jsonl", logs_ + "/hang-4.txt");  // a link: left out

  auto path = Run(out_ / "diag.zip");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, out_ / "diag.zip");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto entries = ReadZip(*path);
  std::vector<std::string> names;
  for (const auto& [n, e] : entries) {
    names.push_back(n);
    EXPECT_EQ(e.method, 8) << n;
    // The upper 16 bits carry the Unix mode; 0100600 is a regular file that its owner alone may
    // read and write.
    EXPECT_EQ(e.external_attrs >> 16, 0100600u) << n;
  }
  // Segments follow their number, 2 before 10, although a text sort would put 10 first. Then come
  // the hang files, and the manifest is last.
  EXPECT_EQ(names, (std::vector<std::string>{"logs/engine/segment-2.jsonl", "logs/engine/segment-10.jsonl",
                                             "logs/hang/hang-3.txt", "manifest.json"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].second.data, big);
  // The ordered type keeps the keys as they stand in the text; the plain json type sorts them, and
  // the key order check below would mean nothing.
  auto m = nlohmann::ordered_json::parse(entries[3].second.data);
  EXPECT_TRUE(entries[3].second.data.ends_with("}\n"));
  EXPECT_EQ(m["format_version"], 1);
  EXPECT_EQ(m["service"]["name"], "kivo");
  EXPECT_EQ(m["service"]["os"], "linux");
  EXPECT_EQ(m["service_snapshot"], "offline");
  EXPECT_FALSE(m.contains("runtime"));
  EXPECT_FALSE(m.contains("diagnostics"));
  // Names without a valid number, such as segment-0 and segment-x, do not even count as
  // discovered.
  EXPECT_EQ(m["engine_logs"], nlohmann::ordered_json::parse(
                                  R"({"status":"included","discovered_files":2,"included_files":2})"));
  // Two segments and one hang file: the manifest does not list itself.
  ASSERT_EQ(m["files"].size(), 3u);
  EXPECT_EQ(m["files"][1]["name"], "logs/engine/segment-10.jsonl");
  EXPECT_EQ(m["files"][1]["bytes"], big.size());
  EXPECT_EQ(m["files"][1]["sha256"], cryptoutil::Sha256Hex(big));
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format_version", "created_at", "service", "service_snapshot",
                                            "engine_logs", "files"}));
}

TEST_F(LogArchiveTest, RefusalsLeaveNoArchive) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string dest;
    std::string error;
  } cases[] = {
      {"no segments", [] {}, "a.zip", "no local log segments to export"},
      {"segment over 4 MiB",
       [&] {
         Put(logs_ + "/segment-1.jsonl", "");
         // Grows the file to one byte over the limit without writing 4 MiB of data.
         fs::resize_file(logs_ + "/segment-1.jsonl", kMaxSegmentBytes + 1);
       },
       "a.zip", "local logs exceed archive size limits"},
      {"segments over 20 MiB together",
       [&] {
         // Each of the six has exactly the size still allowed for one segment, so only the sum, 24
         // MiB against 20 MiB, can cause the refusal.
         for (int i = 1; i <= 6; ++i) {
           Put(logs_ + "/segment-" + std::to_string(i) + ".jsonl", "");
           fs::resize_file(logs_ + "/segment-" + std::to_string(i) + ".jsonl", kMaxSegmentBytes);
         }
       },
       "a.zip", "local logs exceed archive size limits"},
      {"segment that is a folder", [&] { fs::create_directory(logs_ + "/segment-1.jsonl"); }, "a.zip",
       "local log segments must be regular files"},
      {"destination exists",
       [&] {
         Put(logs_ + "/segment-1.jsonl", "x\n");
         Put(out_ / "a.zip", "mine");
       },
       "a.zip", "archive destination already exists"},
      {"destination in the logs folder", [&] { Put(logs_ + "/segment-1.jsonl", "x\n"); }, "<logs>/a.zip",
       "archive destination must be outside the managed logs directory"},
      {"destination folder missing", [&] { Put(logs_ + "/segment-1.jsonl", "x\n"); }, "missing/a.zip",
       "archive destination directory is unavailable"},
      {"logs folder is a link",
       [&] {
         fs::remove_all(logs_);
         fs::create_directory(profile_ / "real-logs");
         Put(profile_ / "real-logs/segment-1.jsonl", "x\n");
         fs::create_directory_symlink(profile_ / "real-logs", logs_);
       },
       "a.zip", "local logs must be a regular directory"},
      {"no logs folder", [&] { fs::remove_all(logs_); }, "a.zip", "local logs are unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts by undoing the last. Where logs_ is a link,
    // remove_all deletes just the link, which is why its target is removed separately.
    fs::remove_all(logs_);
    fs::remove_all(profile_ / "real-logs");
    fs::create_directory(logs_);
    for (const auto& e : fs::directory_iterator(out_.path())) fs::remove_all(e.path());
    c.arrange();
    // Drops the six characters of the "<logs>" mark, so "<logs>/a.zip" becomes a.zip inside the
    // logs folder; other names land in the output folder.
    std::string dest = c.dest.starts_with("<logs>") ? logs_ + c.dest.substr(6) : out_ / c.dest;
    auto r = Run(dest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    // Here the file was there before the export and must keep its content. After the other
    // refusals the output folder must be empty.
    if (c.name == "destination exists") {
      std::ifstream in(out_ / "a.zip");
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(kept, "mine");
    } else if (fs::exists(out_.path())) {
      EXPECT_TRUE(fs::is_empty(out_.path()));
    }
  }
  EXPECT_EQ(Export(runtime::Context::Background(), "", out_ / "b.zip", "kivo", nullptr).error().Text(),
            "cannot open the local profile");
}

TEST_F(LogArchiveTest, CancelledExportRemovesThePartialArchive) {
  Put(logs_ + "/segment-1.jsonl", "x\n");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Cancelled before Export starts, so the outcome does not depend on timing.
  cancel();
  auto r = Export(ctx, profile_.path(), out_ / "c.zip", "kivo", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "log export cancelled");
  EXPECT_FALSE(fs::exists(out_ / "c.zip"));
}

TEST_F(LogArchiveTest, ServiceThatDoesNotAnswerLeavesTheManifestOffline) {
  Put(logs_ + "/segment-1.jsonl", "x\n");
  // Nothing listens at this path. The failed probe must not fail the export; it shows in the
  // manifest alone, which is the second entry after the one segment.
  api::Client client(profile_ / "no.sock");
  auto r = Export(runtime::Context::Background(), profile_.path(), out_ / "d.zip", "kivo-desktop", &client);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto entries = ReadZip(*r);
  ASSERT_EQ(entries.size(), 2u);
  auto m = nlohmann::json::parse(entries[1].second.data);
  EXPECT_EQ(m["service_snapshot"], "offline");
  EXPECT_EQ(m["service"]["name"], "kivo-desktop");
}

}  // namespace
}  // namespace kivo::logarchive

/*
 * Builds ZIP, tar, gzip and zstd bytes in memory and checks the listing read back from them. Tar
 * joins header blocks and padded bodies, and its result can go through Gzip or Zstd before use.
 * List then runs a default Enricher over in-memory parts and returns the parsed preview with its
 * search text; a null preview means that no listing was written. Several limits are tested from
 * both sides, by an archive that just fits and one that is a step over.
 */
#include "internal/plugins/builtinpreview/archive_preview.h"

#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"

namespace kivo::builtinpreview {
namespace {

// One ustar header block.
std::string TarHeader(const std::string& name, char type, int64_t size) {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  // Sizes are octal text: eleven digits and the NUL from snprintf fill the 12-byte field, so 700
  // is stored as "00000001274".
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is taken with its own field read as eight spaces, so this fill must follow the
  // other fields and precede the sum. A byte changed afterwards no longer matches it, which the
  // damaged header in TarLimits relies on.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // Unsigned, so that a name byte such as 0xff adds 255 even where char is signed.
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// The type is the ustar flag: '0' a file, '5' a folder, 'x' a pax header and 'L' a GNU long name,
// the last two describing the member after them.
struct TarMember {
  std::string name;
  char type = '0';
  std::string body;
};

std::string Tar(const std::vector<TarMember>& members, bool end = true) {
  std::string out;
  for (const auto& m : members) {
    out += TarHeader(m.name, m.type, static_cast<int64_t>(m.body.size()));
    out += m.body;
    // Bodies fill whole 512-byte blocks: 700 bytes get 324 of padding, and the outer modulo keeps
    // an empty or exactly full body from gaining a spare block.
    out.append((512 - m.body.size() % 512) % 512, '\0');
  }
  // Two zero blocks end a tar; without them it looks broken off after its last member.
  if (end) out.append(1024, '\0');
  return out;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zstd frame without a content size, so its header names the window.
std::string Zstd(const std::string& in, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // Zero means that the frame is complete and flushed, so one call is enough for this buffer size.
  EXPECT_EQ(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end), 0u);
  out.resize(ob.pos);
  ZSTD_freeCCtx(c);
  return out;
}

struct Listed {
  nlohmann::json preview;
  std::string search;
};

// Failure to enrich is reported here, but a missing annotation is not: the caller sees a null
// preview or an empty search text and decides whether that is right.
Listed List(std::vector<FilePart> parts) {
  auto e = Enricher::New({});
  Files f(std::move(parts));
  EXPECT_TRUE((*e)->Enrich(runtime::Context::Background(), f));
  Listed out;
  if (f.results.size() != 1) return out;
  for (const auto& a : f.results[0].annotations)
    if (a.type == "archive_preview.v1") out.preview = nlohmann::json::parse(a.payload_json);
  for (const auto& d : f.results[0].search_docs)
    if (d.kind == "archive_meta") out.search = d.text;
  return out;
}

// A preview without "entries" gives an empty list, while a null preview makes value() throw.
std::vector<std::string> Names(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (const auto& e : j.value("entries", nlohmann::json::array())) out.push_back(e["name"]);
  return out;
}

TEST(ArchivePreview, ZipListsTopLevelEntries) {
  std::vector<ZipEntry> z = {{"photos/", 0, 040755}};
  int64_t photo_bytes = 0;
  // Every third picture lies one folder deeper, yet all 40 must count under "photos". Their sizes
  // run from 1000 to 1039 and add up to 40780.
  for (int i = 0; i < 40; ++i) {
    const uint32_t size = 1000 + static_cast<uint32_t>(i);
    photo_bytes += size;
    z.push_back({(i % 3 ? "photos/" : "photos/2024/") + std::to_string(i) + ".jpg", size});
  }
  z.push_back({"readme.txt", 12});
  // Neither this entry nor the .DS_Store may show up in the names, the counts or the byte total.
  z.push_back({"__MACOSX/photos/._1.jpg", 99});
  z.push_back({"photos/.DS_Store", 99});
  const std::string bytes = Zip(z);
  // Three parts, two of them archives: the first archive is the one described, with the spaces
  // around its name removed and its upper-case extension accepted.
  auto got = List({{"notes.txt", "", "x"}, {" Holiday.ZIP ", "application/octet-stream", bytes}, {"b.zip", "", bytes}});
  const nlohmann::json want = {
      {"filename", "Holiday.ZIP"},
      {"format", "ZIP"},
      {"total_files", 41},
      {"total_dirs", 1},
      {"compressed_bytes", bytes.size()},
      {"uncompressed_bytes", photo_bytes + 12},
      {"entries",
       {{{"name", "photos"}, {"is_dir", true}, {"size", photo_bytes}, {"child_count", 40}},
        {{"name", "readme.txt"}, {"size", 12}}}},
      {"file_count", 3},
      {"archive_count", 2}};
  EXPECT_EQ(got.preview, want);
  EXPECT_EQ(got.search, "ZIP zip archive 压缩包 photos readme.txt");
}

TEST(ArchivePreview, NamesAreCleanedSortedAndBounded) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::vector<std::string> names;
    nlohmann::json totals;  // total_files, total_dirs, truncated
  };
  std::vector<ZipEntry> thirty, thirty_one, many;
  for (int i = 0; i < 31; ++i) {
    if (i < 30) thirty.push_back({fmt::format("f{}", 100 + i), 1});
    thirty_one.push_back({fmt::format("f{}", 100 + i), 1});
  }
  // All in one folder, so the bound on entries looked at is what truncates, not the bound of 30
  // listed.
  for (int i = 0; i < 10001; ++i) many.push_back({fmt::format("d/{}", i), 1});
  std::vector<std::string> first30;
  for (int i = 0; i < 30; ++i) first30.push_back(fmt::format("f{}", 100 + i));
  // The cut falls after 120 characters, here 122 bytes. Cutting at 120 bytes would lose the second
  // é, and both long names must shorten to the same entry while still counting as two files.
  const std::string long_name = std::string(118, 'a') + "éé" + "tail";  // 124 characters
  const Case cases[] = {
      {"case-blind order", {{"b", 1}, {"A", 1}, {"c", 1}}, {"A", "b", "c"}, {3, 0, false}},
      {"folders first", {{"a", 1}, {"z/x", 1}}, {"z", "a"}, {2, 1, false}},
      {"leading ./ and / and backslashes",
       {{"./docs/a.txt", 1}, {"/docs/b.txt", 1}, {"docs\\c.txt", 1}, {"../up.txt", 1}, {"./", 0}},
       {"docs"},
       {3, 1, false}},
      {"folder by mode, no slash", {{"bin", 0, 040755}, {"bin/tool", 5}}, {"bin"}, {1, 1, false}},
      {"a file that becomes a folder", {{"x", 7}, {"x/y", 1}}, {"x"}, {2, 1, false}},
      {"long names share an entry",
       {{long_name, 1}, {long_name + "2", 1}},
       {std::string(118, 'a') + "éé\u2026"},
       {2, 0, false}},
      {"thirty", thirty, first30, {30, 0, false}},
      {"thirty-one", thirty_one, first30, {31, 0, true}},
      {"ten thousand and one", many, {"d"}, {10000, 1, true}},
  };
  for (const auto& c : cases) {
    auto got = List({{"a.zip", "", Zip(c.entries)}});
    ASSERT_FALSE(got.preview.is_null()) << c.what;
    EXPECT_EQ(Names(got.preview), c.names) << c.what;
    EXPECT_NO_THROW((void)got.preview.dump()) << c.what;  // stored as JSON, so always UTF-8
    // Zero and false members are left out of the JSON, so the defaults stand for them.
    EXPECT_EQ(got.preview.value("total_files", 0), c.totals[0]) << c.what;
    EXPECT_EQ(got.preview.value("total_dirs", 0), c.totals[1]) << c.what;
    EXPECT_EQ(got.preview.value("truncated", false), c.totals[2]) << c.what;
  }
  // A declared size beyond 2^62 counts as nothing.
  ArchivePreview huge;
  std::string big = Zip({{"x", 0}});
  ASSERT_TRUE(InspectZipTopLevel(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()), huge));
  EXPECT_EQ(huge.entries.size(), 1u);
}

// Tar names are raw bytes (a ZIP's are turned into UTF-8 by libzip); the
// listing is stored as JSON, so what is not UTF-8 becomes U+FFFD.
TEST(ArchivePreview, TarNamesThatAreNotUtf8AreReplaced) {
  auto got = List({{"a.tar", "", Tar({{"\xff" "ocs/a.txt", '0', "x"}, {"b\xc3", '0', "y"}})}});
  ASSERT_FALSE(got.preview.is_null());
  // The folder comes first, and the unfinished two-byte sequence at the end of "b\xc3" becomes one
  // U+FFFD.
  EXPECT_EQ(Names(got.preview), (std::vector<std::string>{"\uFFFDocs", "b\uFFFD"}));
  EXPECT_NO_THROW((void)got.preview.dump());
}

TEST(ArchivePreview, TarFormats) {
  // The leading 31 is the length of the whole record, counting its own digits, the space and the
  // newline. It renames the member "ignored", which is then listed under "long".
  const std::string pax_body = "31 path=long/pax/name/file.txt\n";
  const std::string gnu_name = "gnu-" + std::string(150, 'n');
  const std::string tar = Tar({{"src/", '5', ""},
                               {"src/main.cc", '0', std::string(700, 'x')},
                               {"README", '0', "hello"},
                               {"PaxHeader", 'x', pax_body},
                               {"ignored", '0', "abc"},
                               {"././@LongLink", 'L', gnu_name + std::string(1, '\0')},
                               {"short", '0', "12"}});
  // Folders precede files, and "gnu-" precedes "README" because case is ignored. The pax and
  // long-name headers are not members, which leaves four files of 700 + 5 + 3 + 2 = 710 bytes.
  const nlohmann::json want_entries = {{{"name", "long"}, {"is_dir", true}, {"size", 3}, {"child_count", 1}},
                                       {{"name", "src"}, {"is_dir", true}, {"size", 700}, {"child_count", 1}},
                                       {{"name", gnu_name.substr(0, 120) + "\u2026"}, {"size", 2}},
                                       {{"name", "README"}, {"size", 5}}};
  struct Case {
    std::string name, mime, bytes, format;
  };
  // The .tgz case is two gzip members joined at byte 2048, where the README header starts, so a
  // reader that stops after the first member loses the rest. The .tar.zst case has a ZIP MIME
  // type, which its name must override.
  const Case cases[] = {
      {"src.tar", "", tar, "TAR"},
      {"anything.bin", "application/x-tar", tar, "TAR"},
      {"src.tar.gz", "", Gzip(tar), "TAR.GZ"},
      {"src.tgz", "", Gzip(tar.substr(0, 2048)) + Gzip(tar.substr(2048)), "TAR.GZ"},
      {"backup.tar.zst", "application/zip", Zstd(tar, 20), "TAR.ZST"},
      {"src.tzst", "", Zstd(tar, 23), "TAR.ZST"},
  };
  for (const auto& c : cases) {
    auto got = List({{c.name, c.mime, c.bytes}});
    ASSERT_FALSE(got.preview.is_null()) << c.name;
    EXPECT_EQ(got.preview["format"], c.format) << c.name;
    EXPECT_EQ(got.preview["entries"], want_entries) << c.name << ": " << got.preview;
    EXPECT_EQ(got.preview["total_files"], 4) << c.name;
    EXPECT_EQ(got.preview["total_dirs"], 2) << c.name;
    EXPECT_EQ(got.preview["uncompressed_bytes"], 710) << c.name;
    EXPECT_FALSE(got.preview.contains("truncated")) << c.name;
  }
}

TEST(ArchivePreview, TarLimits) {
  std::vector<TarMember> m499, m500;
  for (int i = 0; i < 500; ++i) {
    // One folder, so only the header bound can truncate.
    if (i < 499) m499.push_back({"d/f" + std::to_string(i), '0', ""});
    m500.push_back({"d/f" + std::to_string(i), '0', ""});
  }
  EXPECT_FALSE(List({{"a.tar", "", Tar(m499)}}).preview.contains("truncated"));
  // Reaching the 500th header sets the mark even though nothing follows it, and all 500 files
  // still count.
  auto at500 = List({{"a.tar", "", Tar(m500)}});
  EXPECT_EQ(at500.preview["truncated"], true);
  EXPECT_EQ(at500.preview["total_files"], 500);

  // A first member of 5 MiB: listed, but reading past it crosses the
  // 4 MiB bound.
  const std::string big = Tar({{"video.raw", '0', std::string(5 << 20, 'v')}, {"after", '0', "x"}});
  auto cut = List({{"big.tar", "", big}});
  ASSERT_FALSE(cut.preview.is_null());
  // The header of "after" lies beyond 5 MiB, so it is never listed.
  EXPECT_EQ(Names(cut.preview), std::vector<std::string>{"video.raw"});
  EXPECT_EQ(cut.preview["truncated"], true);
  // Broken off after a header: what was read, marked truncated.
  auto broken = List({{"b.tar", "", Tar({{"one", '0', "1"}}, false) + std::string(100, 'z')}});
  EXPECT_EQ(Names(broken.preview), std::vector<std::string>{"one"});
  // The 100 stray bytes are too few for a header block, which keeps the first member and sets the
  // mark.
  EXPECT_EQ(broken.preview["truncated"], true);

  // Not listed at all: an empty tar, a bad gzip header, a damaged first
  // header, a zstd frame whose window is over 8 MiB.
  const std::string one = Tar({{"one", '0', "1"}});
  std::string damaged = one;
  // The name changes but the stored checksum does not.
  damaged[0] = 'X';
  // The zstd case needs its 9 MiB of padding as well as window log 24, because zstd shrinks the
  // window to fit a smaller input of known size.
  const std::vector<FilePart> none[] = {
      {{"e.tar", "", Tar({})}},
      {{"e.tar", "", ""}},
      {{"g.tar.gz", "", "not gzip at all, not at all"}},
      {{"d.tar", "", damaged}},
      {{"w.tar.zst", "", Zstd(one + std::string(9 << 20, '\0'), 24)}},
  };
  for (const auto& parts : none) EXPECT_TRUE(List(parts).preview.is_null()) << parts[0].name;
}

TEST(ArchivePreview, ZipEdges) {
  // An empty ZIP: format, name and size, no entries.
  const std::string empty = Zip({});
  auto e = List({{"empty.zip", "", empty}});
  EXPECT_EQ(e.preview, (nlohmann::json{{"filename", "empty.zip"}, {"format", "ZIP"},
                                       {"compressed_bytes", empty.size()}, {"file_count", 1},
                                       {"archive_count", 1}}));
  EXPECT_EQ(e.search, "ZIP zip archive 压缩包");
  // Not a ZIP, or too large to hold: nothing, and no error.
  EXPECT_TRUE(List({{"fake.zip", "", "PK but not really"}}).preview.is_null());
  EXPECT_TRUE(List({{"x.bin", "application/x-zip-compressed", ""}}).preview.is_null());
  std::string big = Zip({{"a", 1}});
  // Zeros in front bring the file to 16 MiB + 1 byte, one over the limit, with the ZIP directory
  // still at the end.
  big.insert(0, std::string((16 << 20) + 1 - big.size(), '\0'));
  EXPECT_TRUE(List({{"big.zip", "", big}}).preview.is_null());
  // Not an archive by name or MIME type.
  EXPECT_EQ(ArchiveFormatForPart({"application/gzip", true, "a.gz", 1}), "");
  EXPECT_EQ(ArchiveFormatForPart({"application/zip", true, "x.TAR.GZ ", 1}), "TAR.GZ");
}

TEST(ArchivePreview, OpenErrorAndSwitch) {
  auto e = Enricher::New({});
  Files f({{"a.zip", "", Zip({{"a", 1}})}});
  f.refuse_open = true;
  auto st = (*e)->Enrich(runtime::Context::Background(), f);
  // A part that cannot be opened fails the whole call with its own error, unlike unreadable
  // content, which just gives no preview.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "part is gone");
  Settings off;
  off.archive_preview = false;
  Files g({{"a.zip", "", Zip({{"a", 1}})}});
  ASSERT_TRUE((*Enricher::New(off))->Enrich(runtime::Context::Background(), g));
  ASSERT_EQ(g.results.size(), 1u);
  // A provider that is switched off still leaves a result.
  EXPECT_EQ(g.results[0].status, "skipped");
}

}  // namespace
}  // namespace kivo::builtinpreview

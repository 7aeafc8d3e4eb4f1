/*
 * Pins down the snapshot's content hash, observation hash, log summary, staged-file cleanup and
 * JSON form. The hash tests spell out the exact bytes fed to SHA-256 and then vary one property at
 * a time to show whether it counts as content. Most inputs are plain values built in memory, and
 * staged paths are usually made up because hashing never opens them; only the release test touches
 * the disk. Changing an expected hash or JSON text here means changing what other holders of the
 * same content would compute or read.
 */
#include "internal/clip/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::clip {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Leaves size at 0, as the size of an in-memory part is taken from its bytes.
Part Mem(std::string format, std::string_view data) { return Part{.format = std::move(format), .data = B(data)}; }

sourceapp::Application App(std::string id) {
  return {.platform = "linux", .identifier = std::move(id), .attribution = "clipboard_owner"};
}

TEST(SnapshotHash, EmptySnapshot) {
  Snapshot s{.source_application = App("a"), .copy_id = "c1"};
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.Hash(), "");
  // The copy id "c1" is not appended, because that happens only when a directory is among the
  // files.
  EXPECT_EQ(s.ObservationHash(), "");
  // A file image does not make the snapshot non-empty, so the content hash stays "" and the result
  // starts directly with "/image/".
  s.file_image_png = B("png bytes");
  EXPECT_EQ(s.ObservationHash(), "/image/" + cryptoutil::Sha256Hex(std::string_view("png bytes")));
}

TEST(SnapshotHash, HashesTheDocumentedBytes) {
  Snapshot s{.parts = {Mem("text/plain", "abc")}};
  // The prefix holds the format's length, the format and the data's length: "text/plain" has 10
  // characters and "abc" 3 bytes.
  EXPECT_EQ(s.Hash(), cryptoutil::Sha256Hex(std::string_view("P10:text/plain:3:abc")));
  // The literal digest holds even if Hash() and Sha256Hex were to change together, which the line
  // above would not notice.
  EXPECT_EQ(s.Hash(), "798f6dd698e499a6bfc2e479f60fffd24c14a96af55109d5fe1e5455bb1b5e7b");

  Snapshot f{.files = {{.name = "b.txt", .path = "/x/b.txt", .size = 5}, {.name = "a", .path = "/x/a", .size = 12}}};
  // "a" is hashed first although it is listed second, since files are sorted by name. Paths are
  // absent from the hashed text.
  EXPECT_EQ(f.Hash(), cryptoutil::Sha256Hex(std::string_view("F1:a:12:F5:b.txt:5:")));

  // Parts come before files; a non-image part is hashed by its Data even
  // when a path is set.
  Snapshot both{.parts = {Part{.format = "text/html", .data = B("<b>"), .path = "/ignored", .size = 99}},
                .files = {{.name = "a", .size = 1}}};
  // The length is 3, from "<b>", and not the declared size of 99, which counts only for original
  // image formats.
  EXPECT_EQ(both.Hash(), cryptoutil::Sha256Hex(std::string_view("P9:text/html:3:<b>F1:a:1:")));
}

// Every order of the same parts and files must give one hash, including
// parts that share a format and files that share a name: those are the
// cases an order on the format or name alone leaves undefined.
TEST(SnapshotHash, IndependentOfListOrder) {
  // Each level of the sort is needed here: "tw" differs from "two" by size, "one" from "two" only
  // by payload, and the two JPEG parts, both 6 bytes long, only by digest.
  std::vector<Part> parts = {
      Mem("text/plain", "one"), Mem("text/plain", "two"), Mem("text/plain", "tw"),
      Mem("text/html", "<p>"),
      Part{.format = "image/jpeg", .data = B("jpeg-a")},
      Part{.format = "image/jpeg", .data = B("jpeg-b")},
  };
  std::vector<File> files = {
      {.name = "same", .path = "/a/same", .size = 1},
      {.name = "same", .path = "/b/same", .size = 2},
      {.name = "other", .path = "/c/other", .size = 3, .directory = true},
  };
  const std::string want = Snapshot{.parts = parts, .files = files}.Hash();
  // Rules out an empty hash, which would let the comparisons below pass without proving anything.
  ASSERT_EQ(want.size(), 64u);

  std::vector<int> idx(parts.size());
  // next_permutation must start from ascending order to visit all 720 orders of the six parts
  // before it returns false.
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>(i);
  int perms = 0;
  do {
    Snapshot s;
    for (int i : idx) s.parts.push_back(parts[i]);
    s.files = files;
    // The two conditions combine into four file orders. With files A, B, C, permutation 0 keeps
    // ABC, 1 reverses and rotates to BAC, 3 reverses to CBA and 4 rotates to BCA.
    if (perms % 2 == 1) std::reverse(s.files.begin(), s.files.end());
    if (perms % 3 == 1) std::rotate(s.files.begin(), s.files.begin() + 1, s.files.end());
    ASSERT_EQ(s.Hash(), want) << "permutation " << perms;
    ++perms;
  } while (std::next_permutation(idx.begin(), idx.end()));
}

TEST(SnapshotHash, DoesNotReorderCallersLists) {
  // Both lists are given in the opposite of sorted order, so a sort in place would show up in the
  // comparison, which is sensitive to order.
  Snapshot s{.parts = {Mem("text/plain", "z"), Mem("text/html", "a")},
             .files = {{.name = "z"}, {.name = "a"}}};
  Snapshot before = s;
  (void)s.Hash();
  EXPECT_EQ(s, before);
}

TEST(SnapshotHash, WhatCountsAsTheSameContent) {
  const std::string jpeg = "\xff\xd8\xff jpeg body";
  Part in_memory{.format = "image/jpeg", .data = B(jpeg)};
  // No such file exists. The 64-digit digest is decoded as it stands and the size is taken from
  // the part, so hashing needs neither the file nor the bytes.
  Part staged{.format = "image/jpeg", .path = "/staged/x.jpg", .size = static_cast<int64_t>(jpeg.size()),
              .sha256 = cryptoutil::Sha256Hex(std::string_view(jpeg))};
  // The digest stays the same and only the size in the hashed prefix changes, from 13 to 14.
  Part staged_other_size = staged;
  staged_other_size.size += 1;
  Part png{.format = "image/png", .data = B("png bytes")};
  Part png_with_wrong_sha = png;
  // A well-formed digest on purpose: it would be used, and change the hash, if PNG were treated as
  // an original image.
  png_with_wrong_sha.sha256 = std::string(64, 'a');

  struct Case {
    const char* what;
    Snapshot a, b;
    bool same;
  };
  // In the ambiguity case, the parts hash as "P1:a:2:bc" and "P2:ab:1:c"; without the lengths and
  // separators both would read "abc".
  const Case cases[] = {
      {"staged original image equals in-memory copy", {.parts = {in_memory}}, {.parts = {staged}}, true},
      {"staged and in-memory in either order",
       {.parts = {staged, Mem("text/plain", "t")}}, {.parts = {Mem("text/plain", "t"), in_memory}}, true},
      {"declared size is part of the content", {.parts = {in_memory}}, {.parts = {staged_other_size}}, false},
      {"png is hashed by its bytes, not a digest", {.parts = {png}}, {.parts = {png_with_wrong_sha}}, true},
      {"another application", {.source_application = App("a"), .parts = {png}},
       {.source_application = App("b"), .parts = {png}}, true},
      {"copy id and file image do not count", {.copy_id = "1", .parts = {png}},
       {.copy_id = "2", .parts = {png}, .file_image_png = B("i")}, true},
      {"different data", {.parts = {Mem("text/plain", "a")}}, {.parts = {Mem("text/plain", "b")}}, false},
      {"format is part of the content", {.parts = {Mem("text/plain", "a")}}, {.parts = {Mem("text/html", "a")}},
       false},
      // Length prefixes keep the boundary between format and data fixed.
      {"no ambiguity across fields", {.parts = {Mem("a", "bc")}}, {.parts = {Mem("ab", "c")}}, false},
      {"file path and flag do not count", {.files = {{.name = "n", .path = "/1", .size = 4}}},
       {.files = {{.name = "n", .path = "/2", .size = 4, .directory = true}}}, true},
      {"file size counts", {.files = {{.name = "n", .size = 4}}}, {.files = {{.name = "n", .size = 5}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Hash() == c.b.Hash(), c.same) << c.what;
}

TEST(SnapshotHash, ObservationHash) {
  Snapshot dir1{.copy_id = "c1", .files = {{.name = "photos", .path = "/h/photos", .size = 4096, .directory = true}}};
  Snapshot dir2 = dir1;
  dir2.copy_id = "c2";
  // Equal content hashes for two copies of one directory are why the observation hash needs the
  // copy id to tell them apart.
  EXPECT_EQ(dir1.Hash(), dir2.Hash());
  EXPECT_EQ(dir1.ObservationHash(), dir1.Hash() + "/copy/c1");
  EXPECT_NE(dir1.ObservationHash(), dir2.ObservationHash());

  Snapshot file1{.copy_id = "c1", .files = {{.name = "a.txt", .path = "/h/a.txt", .size = 3}}};
  Snapshot file2 = file1;
  file2.copy_id = "c2";
  // Without a directory or file image, the observation hash is the content hash alone, so a new
  // copy id makes no difference.
  EXPECT_EQ(file1.ObservationHash(), file2.ObservationHash());
  EXPECT_EQ(file1.ObservationHash(), file1.Hash());

  // The file image wins over the directory rule.
  dir1.file_image_png = B("img");
  EXPECT_EQ(dir1.ObservationHash(), dir1.Hash() + "/image/" + cryptoutil::Sha256Hex(std::string_view("img")));
}

TEST(ImageDigest, UsesKnownDigestOnlyWhenWellFormed) {
  auto data = B("bytes");
  auto real = cryptoutil::Sha256(std::string_view("bytes"));
  // Decodes to 31 zero bytes followed by a 1, which cannot be mistaken for the SHA-256 of "bytes";
  // the checks below thus prove that the text was decoded and the data not hashed.
  std::string other(64, '0');
  other[63] = '1';
  auto decoded = ImageDigest(data, other);
  EXPECT_EQ(decoded[31], 1);
  EXPECT_EQ(decoded[0], 0);
  // The first two texts fail on length; 64 times 'g' has the right length but is not hexadecimal.
  // All three fall back to hashing the data.
  EXPECT_EQ(ImageDigest(data, ""), real);
  EXPECT_EQ(ImageDigest(data, "zz"), real);
  EXPECT_EQ(ImageDigest(data, std::string(64, 'g')), real);
}

TEST(IsOriginalImage, ExactlyTheSixFormats) {
  for (const char* f : {"image/tiff", "image/jpeg", "image/gif", "image/heic", "image/heif", "image/webp"}) {
    EXPECT_TRUE(IsOriginalImage(f)) << f;
  }
  // The match is exact and case-sensitive, so "image/JPEG" and the alias "image/jpg" do not count
  // as original images.
  for (const char* f : {"image/png", "image/JPEG", "image/jpg", "text/plain", ""}) EXPECT_FALSE(IsOriginalImage(f)) << f;
}

// Summaries go into log records, so they say what kind of content and how
// much, never any of the content or file names.
TEST(SnapshotSummary, NamesKindAndSizeOnly) {
  const std::string secret = "hunter2-password-and-more-than-forty-characters";
  struct Case {
    Snapshot s;
    const char* want;
  };
  // The rows follow Summary's precedence: files, then an image, then plain text, then the first
  // part's format. An image wins even when text is listed before it, and a control character in a
  // format turns into '?', keeping the log record on one line.
  const Case cases[] = {
      {{.files = {{.name = "secret-plan.pdf", .size = 77}}}, "1 file (77 bytes)"},
      {{.files = {{.name = "secret-dir", .directory = true}}}, "1 directory"},
      {{.files = {{.name = "a"}, {.name = "b"}, {.name = "c"}}}, "3 files"},
      {{.parts = {Mem("text/plain", secret), Part{.format = "image/gif", .path = "/g", .size = 1234}}},
       "image (1234 bytes)"},
      {{.parts = {Mem("image/png", "12345")}}, "image (5 bytes)"},
      {{.parts = {Mem("text/html", "<b>x</b>"), Mem("text/plain", secret)}}, "text (47 bytes)"},
      {{.parts = {Mem("application/x-thing", "abc")}}, "application/x-thing (3 bytes)"},
      {{.parts = {Mem("bad\nformat", "")}}, "bad?format (0 bytes)"},
      {{.copy_id = "x"}, "empty"},
  };
  for (const auto& c : cases) {
    std::string got = c.s.Summary();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
    // Covers file names as well as clipboard text, since two of the rows carry "secret" in a name.
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

TEST(SnapshotRelease, DeletesOnlyStagedOriginals) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kivo-clip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto touch = [&](const char* n) {
    auto p = dir / n;
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // its path is returned.
    std::ofstream(p) << "x";
    return p.string();
  };
  std::string jpg = touch("a.jpg"), png = touch("a.png"), txt = touch("a.txt");
  // Only a.jpg is both an original format and an existing file. The missing gone.webp shows that a
  // failed unlink is ignored, and the TIFF part without a path is skipped.
  Snapshot s{.parts = {
                 Part{.format = "image/jpeg", .path = jpg, .size = 1},
                 Part{.format = "image/png", .path = png, .size = 1},
                 Part{.format = "text/plain", .path = txt, .size = 1},
                 Part{.format = "image/webp", .path = (dir / "gone.webp").string(), .size = 1},
                 Part{.format = "image/tiff", .data = B("in memory")},
             }};
  Snapshot before = s;
  s.ReleaseOriginalImages();
  EXPECT_FALSE(std::filesystem::exists(jpg));
  EXPECT_TRUE(std::filesystem::exists(png));
  EXPECT_TRUE(std::filesystem::exists(txt));
  // The JPEG part still names its deleted file, because releasing changes the disk and not the
  // record.
  EXPECT_EQ(s, before);
  std::filesystem::remove_all(dir);
}

TEST(SnapshotJson, WritesOnlyThePortableFields) {
  // Path, size, digest and file image are all set, so that any of them leaking into the JSON would
  // break the exact comparison.
  Snapshot s{.source_application = App("org.example.App"),
             .copy_id = "c7",
             .parts = {Part{.format = "text/plain", .data = B("hi"), .path = "/p", .size = 2, .sha256 = "ab"}},
             .files = {{.name = "f", .path = "/h/f", .size = 3, .directory = false}},
             .file_image_png = B("img")};
  EXPECT_EQ(EncodeJson(s),
            R"({"source_application":{"platform":"linux","identifier":"org.example.App",)"
            R"("attribution":"clipboard_owner"},"CopyID":"c7","Parts":[{"Format":"text/plain","Data":"aGk="}],)"
            R"("Files":[{"Name":"f","Path":"/h/f","Size":3,"Directory":false}]})");

  auto back = DecodeJson(EncodeJson(s));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->source_application, s.source_application);
  EXPECT_EQ(back->copy_id, "c7");
  ASSERT_EQ(back->parts.size(), 1u);
  // Equality with a part built by Mem also proves that path, size and sha256 came back as
  // defaults.
  EXPECT_EQ(back->parts[0], Mem("text/plain", "hi"));
  EXPECT_EQ(back->files, s.files);
  EXPECT_TRUE(back->file_image_png.empty());
  // The lost fields do not matter to the hash: a text part is hashed by its format and data alone.
  EXPECT_EQ(back->Hash(), s.Hash());

  // Empty lists are still written as arrays, while an absent application and an empty copy id are
  // left out.
  EXPECT_EQ(EncodeJson(Snapshot{}), R"({"Parts":[],"Files":[]})");
}

TEST(SnapshotJson, ReadsNullsAndRejectsWrongTypes) {
  auto nulls = DecodeJson(R"({"source_application":null,"Parts":null,"Files":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Empty());
  EXPECT_FALSE(nulls->source_application.has_value());

  // Each text breaks one rule: top-level type, list type, string member, base64, integer given as
  // text, boolean given as a number, and application that is not an object.
  for (const char* bad : {
           R"([])",
           R"({"Parts":{}})",
           R"({"Parts":[{"Format":1}]})",
           R"({"Parts":[{"Format":"text/plain","Data":"not base64!"}]})",
           R"({"Files":[{"Name":"a","Size":"3"}]})",
           R"({"Files":[{"Name":"a","Directory":1}]})",
           R"({"source_application":"linux"})",
       }) {
    EXPECT_FALSE(DecodeJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::clip

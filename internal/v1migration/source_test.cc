/*
 * Writes small earlier-version profiles to temporary directories with ProfileSpec and OldDatabase,
 * opens them through Source, and compares what a walk delivers with what was written. In most
 * tests the writer's scope ends before the source opens, so the profile is finished on disk when
 * it is read. WalkAll copies the records into Seen values, which are then checked for order, tags,
 * parts and failure counts. The last test takes its expected order from SQLite directly, so the
 * two ways of paging are measured against a query that shares no code with Source.
 */
#include "internal/v1migration/source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fsutil/test_dir.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::v1migration {
namespace {

using fsutil::testing::TestDir;
using namespace testing;

// Holds copies of a record's fields, because the record is wiped once the callback returns and the
// assertions run after the walk. An empty err means the record was read without an error of its
// own.
struct Seen {
  std::string id;
  int64_t created, updated;
  std::vector<std::string> tags;
  std::vector<std::tuple<std::string, std::string, std::string>> parts;  // mime, name, bytes
  int64_t missing, unsupported;
  std::optional<Error> err;
};

// Drains a part from its start. On a failure it stores the error in end, if given, and still
// returns the bytes read so far; on success end is left untouched, so the caller should pass in a
// fresh Status. With a null end a failed part looks like a short or empty one.
std::string ReadPart(const Part& p, Status* end = nullptr) {
  auto r = p.Open();
  if (!r) {
    if (end) *end = Fail(r.error());
    return "";
  }
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      if (end) *end = Fail(n.error());
      return out;
    }
    // A read of zero bytes marks the end of the content, not an error.
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The parts are read inside the callback, while the record is still intact. The callback returns
// Ok even for a record with a read error, so the walk goes on to later entries and the error ends
// up in Seen.
std::vector<Seen> WalkAll(Source& s) {
  std::vector<Seen> out;
  auto st = s.Walk(runtime::Context::Background(), [&](Record& r, const Status& read) -> Status {
    Seen x{r.id, r.created_at_ms, r.updated_at_ms, r.tags, {}, r.missing_parts, r.unsupported_tags, std::nullopt};
    if (!read) x.err = read.error();
    for (const auto& p : r.parts) x.parts.emplace_back(p.mime, p.name, ReadPart(p));
    out.push_back(std::move(x));
    return Ok();
  });
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return out;
}

// The spec must be the one the profile was written with, since its passphrase is used for
// unlocking. The secret reader is left empty.
Result<std::unique_ptr<Source>> OpenSource(const std::string& root, const ProfileSpec& spec) {
  return Source::Open(runtime::Context::Background(), root, kDefaultKeyringService, Bytes(spec.passphrase), {});
}

// The parameter selects the profile's key layout: false writes a legacy profile, true a generation
// one. The walk's expectations are the same for both except for one blob layout.
class SourceLayouts : public ::testing::TestWithParam<bool> {};

// Entries are inserted with e2 before e1, so the expected order can come only from their creation
// times. Six are live: e1 at 1000, e2 at 2000 and b0 to b3 from 3000 to 3003; the deleted one at
// 1500 would fall between the first two.
TEST_P(SourceLayouts, WalksEntriesOldestFirstWithTagsAndEveryBlobLayout) {
  TestDir dir;
  ProfileSpec spec;
  spec.generation_layout = GetParam();
  spec.Write(dir.path());
  {
    OldDatabase db(spec, dir.path());
    db.Tag("t1", "work");
    db.Tag("t2", "home");
    db.Tag("t3", "work");  // two ids, one name
    db.Entry("e2", 2000, 5000, "text", true);
    db.Inline("e2", "r1", "text/plain; charset=utf-8", B("second"));
    // The three ids resolve to home, work and work. The walk is expected to sort the names and
    // give the repeated one once.
    db.Assign("e2", {"t2", "t1", "t3"});
    // Of these four built-in marks, code and directory become tags, the latter as builtin:folder.
    // The favorited mark adds nothing because this database has the favourite column, and the
    // unknown name yields neither a tag nor an unsupported count.
    db.Builtin("e2", "code");
    db.Builtin("e2", "directory");
    db.Builtin("e2", "favorited");
    db.Builtin("e2", "something-else");
    // The active time of 10 lies before the creation time of 1000, so the record's update time has
    // to be raised to 1000.
    db.Entry("e1", 1000, 10);
    // With an empty media type the format id decides: public.html must come out as text/html.
    db.Inline("e1", "r1", "", B("<b>first</b>"), std::nullopt, "public.html");
    db.Entry("gone", 1500);
    db.Exec("UPDATE clipboard_entry SET deleted_at_ms=1 WHERE entry_id='gone'");
    for (int layout = 0; layout <= 3; ++layout) {
      std::string e = fmt::format("b{}", layout);
      db.Entry(e, 3000 + layout);
      // Length and letter both depend on the layout, for example 5002 times 'c' for layout 2, so
      // content mixed up between blobs would show. The contents are also longer than ReadPart's
      // 4096-byte buffer.
      ByteVec content = B(std::string(5000 + layout, char('a' + layout)));
      db.BlobRep(e, "r1", "text/plain", db.Blob("blob-" + e, content, layout), int64_t(content.size()));
    }
  }
  auto s = OpenSource(dir.path(), spec);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->Count().value(), 6);
  // Tags are kept by id, so the two ids that share the name work count separately here.
  EXPECT_EQ((*s)->tags().size(), 3u);
  auto seen = WalkAll(**s);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].id, "e1");
  EXPECT_EQ(seen[0].updated, 1000) << "the later of created and active";
  ASSERT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0].parts[0]), "text/html");
  EXPECT_EQ(seen[1].id, "e2");
  EXPECT_EQ(seen[1].updated, 5000);
  EXPECT_EQ(seen[1].tags, (std::vector<std::string>{"builtin:code", "builtin:folder", "favorite", "home", "work"}));
  EXPECT_EQ(seen[1].unsupported, 0) << "the favourite column carries the mark";
  EXPECT_EQ(std::get<2>(seen[1].parts[0]), "second");
  for (int layout = 0; layout <= 3; ++layout) {
    const Seen& b = seen[2 + layout];
    if (layout == 2 && !GetParam()) {
      // Header version 2 names a catalog key, which a legacy profile lacks.
      ASSERT_TRUE(b.err.has_value());
      EXPECT_TRUE(b.err->Is(kErrContentMissing));
      EXPECT_EQ(b.missing, 1);
      continue;
    }
    EXPECT_FALSE(b.err.has_value()) << layout << ": " << b.err->Text();
    ASSERT_EQ(b.parts.size(), 1u) << layout;
    EXPECT_EQ(std::get<2>(b.parts[0]), std::string(5000 + layout, char('a' + layout))) << layout;
  }
  // A second walk gives the same records.
  auto again = WalkAll(**s);
  ASSERT_EQ(again.size(), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(again[i].id, seen[i].id);
  EXPECT_TRUE((*s)->Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Layouts, SourceLayouts, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Generation" : "Legacy"; });

// Separates three outcomes: a damaged piece is counted as missing, an unsupported or repeated type
// is dropped without a count, and a record left with no usable part gets a read error. Entry a has
// one good part and two missing ones, so it still succeeds.
TEST(Source, CountsMissingPiecesAndRefusesEntriesWithNothingUsable) {
  TestDir dir;
  ProfileSpec spec;
  spec.Write(dir.path());
  {
    OldDatabase db(spec, dir.path());
    db.Entry("a", 1);
    db.Inline("a", "r1", "text/plain", B("ok"));
    // The recorded length is 99 but the content has 5 bytes.
    db.Inline("a", "r2", "text/html", B("short"), 99);        // wrong length: missing
    db.Inline("a", "r3", "image/png", B("not a png"));         // not a PNG: missing
    db.Inline("a", "r4", "application/x-thing", B("ignored"));  // unsupported: dropped silently
    db.Inline("a", "r5", "text/plain", B("second plain"));      // type taken: dropped silently
    db.Entry("b", 2);
    db.Inline("b", "r1", "application/x-thing", B("x"));
    db.Entry("c", 3);
    db.Inline("c", "r1", "text/plain", ByteVec{0xff, 0xfe});
    // This entry has usable text, so its read error comes from the unknown tag id and not from a
    // lack of content.
    db.Entry("d", 4);
    db.Assign("d", {"nope"});
    db.Inline("d", "r1", "text/plain", B("x"));
    db.BlobRep("d", "r2", "text/html", "../escape", 3);
  }
  auto s = OpenSource(dir.path(), spec);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto seen = WalkAll(**s);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].err.has_value());
  EXPECT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(seen[0].missing, 2);
  // Entry b holds nothing but an unsupported type: the record fails although its missing count
  // stays 0.
  ASSERT_TRUE(seen[1].err.has_value());
  EXPECT_TRUE(seen[1].err->Is(kErrContentMissing));
  EXPECT_EQ(seen[1].missing, 0);
  EXPECT_TRUE(seen[2].err->Is(kErrContentMissing));
  EXPECT_EQ(seen[2].missing, 1) << "invalid UTF-8 text";
  ASSERT_TRUE(seen[3].err.has_value());
  EXPECT_TRUE(seen[3].err->Is(kErrDamagedTags)) << "a tag id that is not in the tag table";
  // Blob is called directly to tell two refusals apart: an id that is empty or contains a slash is
  // unsupported, while a well-formed id without a blob is missing content.
  EXPECT_TRUE((*s)->Blob("a/b").error().Is(kErrUnsupportedSource));
  EXPECT_TRUE((*s)->Blob("").error().Is(kErrUnsupportedSource));
  EXPECT_TRUE((*s)->Blob("unknown").error().Is(kErrContentMissing));
}

// A JPEG is converted and then occupies the image/png type, so the later PNG representation is not
// used.
TEST(Source, ImagesBecomePngAndTheFirstImageRepresentationWins) {
  TestDir dir;
  ProfileSpec spec;
  spec.Write(dir.path());
  const std::string jpeg = imagepreview::testing::Jpeg(40, 30);
  {
    OldDatabase db(spec, dir.path());
    db.Entry("a", 1);
    db.Inline("a", "r1", "image/jpeg", B(jpeg));
    db.Inline("a", "r2", "image/png", B("\x89PNG not really"));  // the type is taken: dropped silently
    db.Entry("b", 2);
    db.Inline("b", "r1", "image/tiff", B("not a tiff"));
    db.Inline("b", "r2", "text/plain", B("caption"));
  }
  auto s = OpenSource(dir.path(), spec);
  ASSERT_TRUE(s.has_value());
  auto seen = WalkAll(**s);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0].parts[0]), "image/png");
  EXPECT_TRUE(std::get<2>(seen[0].parts[0]).starts_with("\x89PNG\r\n\x1a\n"));
  // The second representation is not a valid PNG and would have counted as missing had it been
  // examined; 0 shows that it was passed over.
  EXPECT_EQ(seen[0].missing, 0);
  EXPECT_EQ(seen[1].missing, 1) << "an image that does not decode";
  // The failed TIFF does not cost the entry its caption.
  EXPECT_EQ(seen[1].parts.size(), 1u);
}

// Older databases may lack the favourite column or the tag tables. Neither absence may stop Open.
TEST(Source, ProfilesWithoutOptionalTablesOrColumns) {
  TestDir dir;
  ProfileSpec spec;
  spec.Write(dir.path());
  {
    OldDatabase db(spec, dir.path(), /*favorite_column=*/false);
    db.Entry("a", 1);
    db.Inline("a", "r1", "text/plain", B("x"));
    db.Builtin("a", "favorited");
  }
  auto s = OpenSource(dir.path(), spec);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->favorite_column());
  auto seen = WalkAll(**s);
  ASSERT_EQ(seen.size(), 1u);
  // Without the favourite column there is nowhere else for the mark to come from, so it is counted
  // as unsupported and gives no tag. With the column, the same mark counts 0.
  EXPECT_EQ(seen[0].unsupported, 1);
  EXPECT_TRUE(seen[0].tags.empty());

  TestDir bare;
  ProfileSpec spec2;
  spec2.Write(bare.path());
  { OldDatabase db(spec2, bare.path(), true, /*tag_tables=*/false); }
  auto s2 = OpenSource(bare.path(), spec2);
  ASSERT_TRUE(s2.has_value());
  EXPECT_TRUE((*s2)->tags().empty());
  EXPECT_EQ((*s2)->Count().value(), 0);
  EXPECT_TRUE(WalkAll(**s2).empty());
}

// A stored tag name that starts with builtin: would be confused with the names given to built-in
// tags, so the whole profile is refused at Open.
TEST(Source, OpenRefusesReservedTagNamesAndHonoursCancellation) {
  TestDir dir;
  ProfileSpec spec;
  spec.Write(dir.path());
  {
    OldDatabase db(spec, dir.path());
    db.Tag("t1", "builtin:mine");
  }
  auto s = OpenSource(dir.path(), spec);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrUnsupportedSource));

  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto c = Source::Open(ctx, dir.path(), kDefaultKeyringService, Bytes(spec.passphrase), {});
  EXPECT_FALSE(c.has_value());
}

TEST(Source, FileSetsBecomeFilesAndArchivesAndExternalFilesStayInsideTheProfile) {
  TestDir dir, elsewhere;
  ProfileSpec spec;
  spec.Write(dir.path());
  WriteFile(dir / "copied/inside.txt", "kept inside the profile");
  WriteFile(elsewhere / "secret.txt", "a file the old database should not reach");
  WriteFile(elsewhere / "hashed.txt", "named with its hash");
  // A recorded hash is this prefix followed by the lower-case hex BLAKE3 digest of the file's
  // content.
  std::string hashed = "blake3v1:" + LowerHex(Blake3Digest(B("named with its hash")));
  std::string wrong = "blake3v1:" + LowerHex(Blake3Digest(B("something else")));
  {
    OldDatabase db(spec, dir.path());
    db.Entry("f", 1, 0, "file");
    db.File("f", 0, {.original = "file://" + (dir / "copied/inside.txt")});
    db.File("f", 1, {.original = elsewhere / "secret.txt"});  // outside, no hash: not imported
    db.File("f", 2, {.original = elsewhere / "hashed.txt", .hash = hashed});
    db.File("f", 3, {.kind = "excluded", .original = "x"});
    // Empty root and relative columns make this a single file. Its content comes from the blob;
    // the original path supplies just the name b.bin.
    db.File("f", 4, {.original = "/tmp/a/b.bin", .blob = db.Blob("blob-f", B("blob bytes"), 1), .root = "",
                     .relative = ""});
    db.File("f", 5, {.original = "/d", .root = "dir", .relative = "", .tag = "d", .root_index = 7});
    db.File("f", 6, {.original = "/d/a.txt", .blob = db.Blob("blob-a", B("A"), 1), .root = "dir", .relative = "a.txt",
                     .root_index = 7});
    db.File("f", 7, {.original = "/d/a.txt", .blob = db.Blob("blob-a2", B("again"), 3), .root = "dir",
                     .relative = "a.txt", .root_index = 7});  // same member name: the first wins
    db.File("f", 8, {.original = "/d/x", .blob = db.Blob("blob-x", B("x"), 0), .root = "dir", .relative = "../x",
                     .root_index = 7});  // not a relative path below the root
    db.File("f", 9, {.original = elsewhere / "hashed.txt", .hash = wrong});  // opens, fails at its end
    db.File("f", 10, {.original = "/d", .tag = "d"});  // a directory without root columns
  }
  auto s = OpenSource(dir.path(), spec);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  std::vector<std::string> names;
  std::map<std::string, std::string> bytes;
  std::map<std::string, bool> read_ok;
  int64_t missing = 0;
  ASSERT_TRUE((*s)->Walk(runtime::Context::Background(), [&](Record& r, const Status& read) -> Status {
    EXPECT_TRUE(read.has_value()) << read.error().Text();
    missing = r.missing_parts;
    for (const auto& p : r.parts) {
      names.push_back(p.name);
      Status end;
      bytes[p.name] = ReadPart(p, &end);
      read_ok[p.name] = end.has_value();
    }
    return Ok();
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"inside.txt", "hashed.txt", "b.bin", "hashed.txt", "dir.zip"}));
  // The repeated member a.txt is not among the four: it is left out of the archive without being
  // counted.
  EXPECT_EQ(missing, 4) << "the outside file without a hash, the excluded line, the escaping member, the rootless directory";
  EXPECT_EQ(bytes["inside.txt"], "kept inside the profile");
  EXPECT_EQ(bytes["b.bin"], "blob bytes");
  const std::string& zip = bytes["dir.zip"];
  EXPECT_TRUE(zip.starts_with("PK\x03\x04"));
  // A zip stores member names uncompressed in its headers, so a plain search finds them.
  EXPECT_NE(zip.find("dir/"), std::string::npos);
  EXPECT_NE(zip.find("dir/a.txt"), std::string::npos);
  EXPECT_EQ(zip.find("again"), std::string::npos) << "the second member of one name is not archived";
  EXPECT_EQ(bytes.count("secret.txt"), 0u);
  EXPECT_FALSE(read_ok["hashed.txt"]) << "the second hashed.txt carries a hash that does not match";
}

// UriFiles is called on an empty record without a walk, so the counts come from the list alone.
TEST(Source, UriListsNameOnlyLocalFilesInsideTheProfile) {
  TestDir dir, elsewhere;
  ProfileSpec spec;
  spec.Write(dir.path());
  WriteFile(dir / "files/my file.txt", "listed");
  WriteFile(elsewhere / "outside.txt", "not for import");
  // The lambda closes the database writer before the source opens while still letting s be
  // initialised in one step.
  auto s = [&] {
    { OldDatabase db(spec, dir.path()); }
    return OpenSource(dir.path(), spec);
  }();
  ASSERT_TRUE(s.has_value());
  Record rec;
  // The comment and the blank line are skipped. The first address is trimmed and its %20 decoded,
  // giving my file.txt. The remote host, the absent file and the localhost path outside the
  // profile each add one to missing_parts.
  std::string list = "# a comment\n\n  file://" + (dir / "files/my%20file.txt") + "  \nfile://remote.example/etc/x\nfile://" +
                     (dir / "files/missing") + "\nfile://localhost" + (elsewhere / "outside.txt") + "\n";
  (*s)->UriFiles(rec, Bytes(list));
  ASSERT_EQ(rec.parts.size(), 1u);
  EXPECT_EQ(rec.parts[0].name, "my file.txt");
  EXPECT_EQ(ReadPart(rec.parts[0]), "listed");
  EXPECT_EQ(rec.missing_parts, 3);
}

namespace walk_order {

// One walked or paged entry: id, created, updated, favourite.
using Row = std::tuple<std::string, int64_t, int64_t, bool>;

// The entries as paging by offset gives them, 128 at a time, read straight
// from the database: the order every walk must keep.
std::vector<Row> PagedByOffset(const std::string& path) {
  // Uses the SQLite API directly so that the expected rows do not depend on the code under test.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<Row> out;
  for (int64_t offset = 0;; offset += 128) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT entry_id,created_at_ms,active_time_ms,is_favorited FROM clipboard_entry\n"
                                 "WHERE deleted_at_ms IS NULL ORDER BY created_at_ms,entry_id LIMIT 128 OFFSET ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, offset);
    size_t before = out.size();
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // Taking the length from the column keeps ids with embedded zero bytes whole; a null id
      // becomes an empty string.
      std::string id(text ? text : "", size_t(sqlite3_column_bytes(st, 0)));
      int64_t created = sqlite3_column_int64(st, 1);
      // SQLite converts a null or non-numeric time to 0 here, so such rows still get a definite
      // value to compare.
      out.emplace_back(id, created, std::max<int64_t>(created, sqlite3_column_int64(st, 2)), sqlite3_column_int(st, 3) != 0);
    }
    sqlite3_finalize(st);
    // A page without rows ends the loop. With 360 live entries the pages hold 128, 128, 104 and
    // then 0 rows.
    if (out.size() == before) break;
  }
  sqlite3_close(db);
  return out;
}

// Continuing after the last key is faster to seek but right only if every key is an ordinary,
// distinct integer time and text id. A comparison with null is never true, and of two equal keys
// split by a page edge the second would be skipped. The four awkward tables must therefore be
// paged by offset.
TEST(SourceWalkOrder, EveryPagingGivesTheEntriesOfPagingByOffsetInItsOrder) {
  struct Case {
    const char* name;
    bool repeated_keys;                  // the entry id is not unique in this table
    std::vector<OldDatabase::P> extra;  // one more live entry: id, created
    bool keyed;                          // paging may start after the last key
  };
  const std::vector<Case> cases = {
      {"unique keys with gaps and equal times", false, {}, true},
      {"a time that is not set", false, {"late", OldDatabase::P()}, false},
      {"a time that is text", false, {"text-time", "yesterday"}, false},
      {"an id that is bytes", false, {ByteVec{0, 0xff}, 5000}, false},
      {"the same time and id twice", true, {"k0300", 35331}, false},  // entry 100 again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    ProfileSpec spec;
    spec.Write(dir.path());
    {
      OldDatabase db(spec, dir.path());
      // The table is replaced before any row goes in, because dropping it later would lose them.
      // The new one has no unique constraint, which lets the extra row repeat an existing time and
      // id.
      if (c.repeated_keys) {
        db.Exec(
            "DROP TABLE clipboard_entry; CREATE TABLE clipboard_entry(entry_id TEXT, created_at_ms INTEGER, "
            "active_time_ms INTEGER, content_category TEXT, deleted_at_ms INTEGER, event_id TEXT, is_favorited "
            "INTEGER DEFAULT 0); CREATE INDEX entry_by_time ON clipboard_entry(created_at_ms, entry_id); "
            "CREATE INDEX entry_by_id ON clipboard_entry(entry_id)");
      }
      const std::string insert =
          "INSERT INTO clipboard_entry(entry_id,created_at_ms,active_time_ms,content_category,deleted_at_ms,"
          "event_id,is_favorited) VALUES(?,?,?,'text',?,?,?)";
      // Three entries to a time, ids out of insertion order, times with gaps,
      // every seventh entry deleted: equal times and gaps fall on page edges.
      for (int i = 0; i < 420; ++i) {
        char id[16];
        // 613 shares no factor with 1000, so the 420 ids are distinct yet out of order: the first
        // three are k0000, k0613 and k0226, all with time 0.
        std::snprintf(id, sizeof id, "k%04d", (i * 613) % 1000);
        OldDatabase::P deleted = i % 7 == 3 ? OldDatabase::P(1) : OldDatabase::P();
        // For i = 100 the time is 33 * 1000 + 3 * 777 = 35331 and the id k0300, the pair the last
        // case repeats. Times stay below 150,000, so an active time of 999,999 decides the update
        // time and an active time of 0 leaves it at the creation time.
        db.Run(insert, {id, int64_t(i / 3) * 1000 + (i / 30) * 777, i % 11 == 0 ? 999'999 : 0, deleted,
                        std::string("ev") + id, i % 5 == 0 ? 1 : 0});
      }
      if (!c.extra.empty()) db.Run(insert, {c.extra[0], c.extra[1], 0, OldDatabase::P(), "ev-extra", 0});
    }
    auto expected = PagedByOffset(dir.path() + "/kivoria.db");
    // More than two full pages are needed so that the walk has to continue from a previous page at
    // least twice.
    ASSERT_GT(expected.size(), 2u * 128);
    auto s = OpenSource(dir.path(), spec);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ((*s)->Count().value(), int64_t(expected.size()));
    // The second round checks that a walk starts again from the first entry and picks the same way
    // of paging.
    for (int walk = 0; walk < 2; ++walk) {
      std::vector<Row> got;
      // These entries have no content, so the read status is ignored; id, times and tags are still
      // compared.
      auto st = (*s)->Walk(runtime::Context::Background(), [&](Record& r, const Status&) -> Status {
        bool favorite = std::find(r.tags.begin(), r.tags.end(), "favorite") != r.tags.end();
        got.emplace_back(r.id, r.created_at_ms, r.updated_at_ms, favorite);
        return Ok();
      });
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(got, expected) << "walk " << walk;
      EXPECT_EQ((*s)->keyed_walk(), c.keyed);
    }
  }
}

}  // namespace walk_order

}  // namespace
}  // namespace kivo::v1migration

/*
 * Tests the CLI migration record and the import that writes it, using real files in temporary
 * directories. The State tests compare what Read, Profile and Required make of cli-migration.json
 * and desktop-setup.json. The Import tests build a small earlier profile and take it through
 * ValidateSource, Open and Import. Within a test, later steps build on the record and data that
 * earlier ones left in the target, so their order matters.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/climigration/import.h"
#include "internal/v1migration/profile_writer_for_tests.h"
#include "internal/climigration/state.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::climigration {
namespace {

using fsutil::testing::ModeOf;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// A missing file reads as an empty record without error, and an unknown key is ignored. An unknown
// status or outcome, a field of the wrong type and text that is not JSON all give the same
// message.
TEST(State, ReadTable) {
  struct Case {
    std::string file;  // "-" = no file
    std::string want_status, want_error;
  };
  const std::string kInvalid = "invalid CLI initialization state; run `kivo init` or `kivo migrate`";
  const Case cases[] = {
      {"-", "", ""},
      {R"({"status":"complete","outcome":"fresh"})", "complete", ""},
      {R"({"status":"complete","outcome":"imported","extra":1})", "complete", ""},
      {R"({"status":"pending","source":"/v1"})", "pending", ""},
      {R"({"status":"complete","outcome":"partial"})", "", kInvalid},
      {R"({"status":"done"})", "", kInvalid},
      {R"({"status":"pending","initialized":"yes"})", "", kInvalid},
      {"not json", "", kInvalid},
  };
  for (const auto& c : cases) {
    TestDir dir;
    if (c.file != "-") WriteFile(dir / "cli-migration.json", c.file);
    auto r = Read(dir.path());
    EXPECT_EQ(r ? "" : r.error().Text(), c.want_error) << c.file;
    if (r) {
      EXPECT_EQ(r->status, c.want_status);
    }
  }
}

// The file is compared byte for byte, so key order, the lack of spaces and the final newline are
// fixed here. The unset keyslot_sha256 must leave no key behind, and the missing directory is
// created.
TEST(State, WriteIsCompactOrderedAndPrivate) {
  TestDir dir;
  const std::string prof = dir / "profile";
  State s;
  s.status = "pending";
  s.outcome = "fresh";
  s.initialized = true;
  s.source = "/v1";
  s.source_id = std::string(64, 'a');
  ASSERT_TRUE(Write(prof, s));
  EXPECT_EQ(ReadFile(prof + "/cli-migration.json"),
            R"({"status":"pending","outcome":"fresh","initialized":true,"source":"/v1","source_id":")" +
                std::string(64, 'a') + "\"}\n");
  EXPECT_EQ(ModeOf(prof + "/cli-migration.json"), 0600u);
  EXPECT_EQ(ModeOf(prof), 0700u);
  EXPECT_EQ(*Read(prof), s);
}

// Returns the error number itself and moves nothing, so a Write through it fails at the step that
// would replace the old record.
class FailRename : public fsutil::Fs {
 public:
  int Rename(const std::string&, const std::string&) override { return EXDEV; }
};

class CountingFs : public fsutil::Fs {
 public:
  int Fsync(int fd) override {
    ++fsyncs;
    return fsutil::Fs::Fsync(fd);
  }
  int fsyncs = 0;
};

// Expects one flush for the new file and one for its directory; dropping either makes the count 1
// and fails the test.
TEST(State, WriteFlushesFileAndDirectory) {
  TestDir dir;
  CountingFs fs;
  ASSERT_TRUE(Write(dir.path(), Complete("no_source"), fs));
  EXPECT_EQ(fs.fsyncs, 2);
}

TEST(State, FailedRenameKeepsOldRecord) {
  TestDir dir;
  ASSERT_TRUE(Write(dir.path(), Complete("fresh")));
  FailRename fs;
  auto st = Write(dir.path(), Complete("imported"), fs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("publish CLI migration state: ")) << st.error().Text();
  EXPECT_EQ(Read(dir.path())->outcome, "fresh");
}

TEST(State, ReadinessAndDesktopSetup) {
  TestDir dir;
  EXPECT_EQ(Required(dir.path()).error().Text(),
            "profile is not initialized yet; run `kivo init` to get started (or `kivo migrate` to import Kivo v1 history)");
  WriteFile(dir / "desktop-setup.json", R"({"complete":true,"source":"/old"})");
  auto p = Profile(dir.path());
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.state, Complete("fresh"));
  EXPECT_TRUE(Required(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "cli-migration.json"));  // derived, not stored

  // A bare pending record is filled up from desktop-setup.json: initialized, outcome and source
  // come from there, as this State sets none of them.
  State pending;
  pending.status = "pending";
  ASSERT_TRUE(Write(dir.path(), pending));
  p = Profile(dir.path());
  EXPECT_TRUE(p.state.initialized);
  EXPECT_EQ(p.state.outcome, "fresh");
  EXPECT_EQ(p.state.source, "/old");

  // A damaged setup file yields an error and a state together, the state still coming from
  // cli-migration.json. Import relies on this when it takes the state and ignores the error.
  WriteFile(dir / "desktop-setup.json", "{");
  p = Profile(dir.path());
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->Text(), "invalid desktop setup state");
  EXPECT_EQ(p.state.status, "pending");
}

TEST(Import, KeyslotAndSourceChecks) {
  TestDir dir;
  const std::string src = dir / "v1";
  const std::string target = dir / "profile";
  std::filesystem::create_directories(src + "/vault");
  auto r = ValidateSource(src, target, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "source_invalid");
  EXPECT_EQ(r.error().Text(), "v1 migration: unsupported or damaged source format");

  // 8u << 20 is 8388608 bytes, the largest key slot accepted; one byte more is refused below by
  // its size. The content is hashed and not parsed, so filler passes.
  WriteFile(src + "/vault/keyslot.json", std::string(8u << 20, 'k'));
  r = ValidateSource(src, target, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 64u);
  WriteFile(src + "/vault/keyslot.json", std::string((8u << 20) + 1, 'k'));
  EXPECT_EQ(ValidateSource(src, target, false).error().reason, "source_invalid");

  WriteFile(src + "/vault/keyslot.json", "{}");
  auto overlap = ValidateSource(src, src + "/inside", false);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().reason, "source_target_overlap");
  EXPECT_EQ(overlap.error().Text(), "v1 migration: source and target must be separate directories");

  // A pending import of another source (by key slot hash) refuses this one,
  // except in a dry run.
  State pending;
  // No source_id is set, so SourceMatches falls back to the key slot hash, which differs from that
  // of the file now in place.
  pending.status = "pending";
  pending.keyslot_sha256 = std::string(64, '0');
  ASSERT_TRUE(Write(target, pending));
  auto mismatch = ValidateSource(src, target, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().reason, "source_mismatch");
  EXPECT_EQ(mismatch.error().Text(), "complete the pending source before importing a different source");
  // The dry run returns before hashing and before reading the record, hence success with an empty
  // string.
  auto dry = ValidateSource(src, target, true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(*dry, "");
}

// An earlier profile with two readable entries; `broken` adds one whose
// content is unusable, which makes a run partial.
struct V1Profile {
  v1migration::testing::ProfileSpec spec;
  std::string root;
  V1Profile(const std::string& dir, bool broken = false) : root(dir) {
    spec.Write(root);
    v1migration::testing::OldDatabase db(spec, root);
    db.Entry("a", 1'700'000'000'000);
    db.Inline("a", "r1", "text/plain", v1migration::testing::B("alpha"));
    db.Entry("b", 1'700'000'001'000);
    db.Inline("b", "r1", "text/plain", v1migration::testing::B("beta"));
    if (broken) {
      db.Entry("c", 1'700'000'002'000);
      db.Inline("c", "r1", "application/x-unknown", v1migration::testing::B("?"));
    }
  }
  // Each call opens a new Source, which repeated imports need because a completed run closes the
  // one it was given.
  std::unique_ptr<v1migration::Source> Open() {
    auto s = v1migration::Source::Open(runtime::Context::Background(), root, "Kivoria",
                                       v1migration::Bytes(spec.passphrase), {});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::move(*s);
  }
};

// Validates before opening the source and hands the resulting hash to Import. The two empty fields
// at the end of the request mean no progress and no publish callback, so Import writes the record
// itself.
ImportOutcome ImportInto(V1Profile& p, const std::string& target, bool dry_run = false) {
  auto hash = ValidateSource(p.root, target, dry_run);
  EXPECT_TRUE(hash.has_value()) << hash.error().Text();
  auto src = p.Open();
  ImportRequest req{p.root, "Kivoria", hash.value_or(""), target, dry_run, {}, {}};
  return Import(runtime::Context::Background(), *src, req);
}

TEST(Import, CompleteImportPublishesOnlyTheSourceIdentifier) {
  TestDir dir;
  V1Profile p(dir / "v1");
  const std::string target = dir / "profile";
  auto dry = ImportInto(p, target, true);
  EXPECT_FALSE(dry.error.has_value());
  EXPECT_EQ(dry.report.status, "ready");
  EXPECT_FALSE(std::filesystem::exists(target)) << "a dry run takes no lock and writes nothing";

  auto r = ImportInto(p, target);
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(r.report.status, "complete");
  EXPECT_EQ(r.report.imported, 2);
  auto st = Read(target);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status, "complete");
  EXPECT_EQ(st->outcome, "imported");
  EXPECT_EQ(st->source_id.size(), 64u);
  EXPECT_TRUE(st->source.empty());
  EXPECT_TRUE(st->keyslot_sha256.empty());

  // The record is now complete and binds no source, so the run goes ahead, finds both entries in
  // the target and skips them.
  auto again = ImportInto(p, target);
  ASSERT_FALSE(again.error.has_value());
  EXPECT_EQ(again.report.imported, 0);
  EXPECT_EQ(again.report.skipped, 2);
}

TEST(Import, PartialRunStaysPendingAndOnlyItsSourceMayResume) {
  TestDir dir;
  V1Profile p(dir / "v1", /*broken=*/true);
  const std::string target = dir / "profile";
  auto r = ImportInto(p, target);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.report.status, "partial");
  auto st = Read(target);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status, "pending");
  EXPECT_EQ(st->source, p.root);
  EXPECT_EQ(st->source_service, "Kivoria");
  EXPECT_FALSE(st->initialized);

  V1Profile other(dir / "other");
  // ValidateSource lets this source through: it has no identifier to compare yet, and a record
  // with a source_id then counts as a match. The refusal comes from Import, which compares
  // source.ID().
  auto refused = ImportInto(other, target);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->reason, "source_mismatch");
  EXPECT_EQ(refused.error->Text(), "complete the pending source before importing a different source");

  // Entries a and b are already there and are skipped; c is still unusable, so the record remains
  // pending.
  auto resumed = ImportInto(p, target);
  EXPECT_FALSE(resumed.error.has_value());
  EXPECT_EQ(resumed.report.skipped, 2);
  EXPECT_EQ(Read(target)->status, "pending");
}

// Calls Import directly, since ImportInto takes no publish function. The one here fails after the
// data has been copied and the source closed, so Read finds the pending record written before the
// run.
TEST(Import, APublishFailureLeavesTheImportPending) {
  TestDir dir;
  V1Profile p(dir / "v1");
  const std::string target = dir / "profile";
  auto hash = ValidateSource(p.root, target, false);
  auto src = p.Open();
  ImportRequest req{p.root, "Kivoria", *hash, target, false, {},
                    [](const std::string&, const State&) -> Status { return Fail(Error::New("disk full")); }};
  auto r = Import(runtime::Context::Background(), *src, req);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->reason, "state_unavailable");
  EXPECT_EQ(r.error->Text(), "cannot publish migration state");
  EXPECT_TRUE(src->closed());
  EXPECT_EQ(Read(target)->status, "pending");
}

}  // namespace
}  // namespace kivo::climigration

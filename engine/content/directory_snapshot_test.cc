/*
 * Runs PrepareDirectory and DirectoryManifest against a real ContentStore with fake sources and a
 * fake budget. The tests build a selection, often from a small tree holding a.txt (5 bytes) and
 * sub/b.txt (6 bytes), pass it through Prepare and compare failures as one string of code and
 * message. Where a refusal could leave something behind, they also look at the store's object and
 * lease counts, the budget or the inbox. The fake files count their opens and can change on a
 * chosen one, which places a change at an exact step.
 */
#include "engine/content/directory_snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/content/directory_testutil_test.h"

namespace kivo::engine::content {
namespace {

using namespace testing;

struct Prepared {
  Result<std::shared_ptr<ContentObj>> obj;
  std::vector<std::string> stages;
};

Prepared Prepare(Fixture& f, const ContentObj& sel, const SnapshotSettings& s = OpenSettings()) {
  Prepared p{Fail(Error::New("unset")), {}};
  p.obj = PrepareDirectory(f.ctx, *f.store, sel, s, [&](std::string_view st) { p.stages.emplace_back(st); });
  return p;
}

TEST(DirectorySnapshot, PacksTreesAndSingleFilesWithManifestAndDigests) {
  Fixture f;
  Tree t;
  auto single = TreeFile("just one");
  auto sel = Selection({RootPart("docs", t.dir), SingleFileRoot("note.md", single)});
  sel->source = sourceapp::Application{"linux", "org.example.Files", "Files", "foreground", {}};
  auto p = Prepare(f, *sel);
  ASSERT_TRUE(p.obj) << CodeMsg(p.obj);
  EXPECT_EQ(p.stages, (std::vector<std::string>{"scanning", "preparing"}));
  const ContentObj& snap = **p.obj;

  // One manifest representation, then the files in entry order.
  ASSERT_EQ(snap.parts.size(), 4u);
  EXPECT_EQ(snap.parts[0].desc.MIME, directory::kManifestType);
  EXPECT_EQ(snap.parts[1].desc.Name, "a.txt");
  EXPECT_EQ(snap.parts[2].desc.Name, "b.txt");
  EXPECT_EQ(snap.parts[3].desc.Name, "note.md");
  EXPECT_EQ(ReadPart(*f.store, snap.parts[2]), "bravo!");
  EXPECT_EQ(ReadPart(*f.store, snap.parts[3]), "just one");
  ASSERT_TRUE(snap.source);
  EXPECT_EQ(snap.source->identifier, "org.example.Files");

  auto m = DirectoryManifest(f.ctx, *f.store, snap);
  ASSERT_TRUE(m) << CodeMsg(m);
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->Roots, (std::vector<directory::Root>{{"docs", true}, {"note.md", false}}));
  // File indices count files alone and run on across roots: 0 and 1 in docs, 2 for note.md.
  // Directories carry 0 and an empty digest, and a single file has an empty path under its own
  // root.
  const std::vector<directory::Entry> want = {
      {0, "", true, 0, 0, ""},
      {0, "a.txt", false, 0, 5, cryptoutil::Sha256Hex("alpha")},
      {0, "sub", true, 0, 0, ""},
      {0, "sub/b.txt", false, 1, 6, cryptoutil::Sha256Hex("bravo!")},
      {1, "", false, 2, 8, cryptoutil::Sha256Hex("just one")},
  };
  EXPECT_EQ((*m)->Entries, want);
  // The manifest kept its declared length when the digests replaced the
  // placeholders.
  EXPECT_EQ(snap.parts[0].desc.Size, static_cast<int64_t>(snap.parts[0].data->size()));

  // Each file was opened three times: scan, read, and the check after its end.
  EXPECT_EQ(t.a->opens, 3);
  EXPECT_EQ(single->opens, 3);
  // The caller owns the one reference; no lease is left behind.
  EXPECT_EQ(f.store->LeaseCount(), 0u);
  // With no lease left, the object lives on the caller's reference alone; Unref drops it, and the
  // reserved bytes and inbox files go with it.
  EXPECT_EQ(f.store->ContentCount(), 1u);
  f.store->Unref(*p.obj);
  EXPECT_EQ(f.store->ContentCount(), 0u);
  EXPECT_EQ(f.budget.used(), 0);
  EXPECT_TRUE(f.InboxEntries().empty());
}

TEST(DirectorySnapshot, RefusesByTheSettingsAndLimitsInOrder) {
  struct Case {
    const char* name;
    std::function<void(SnapshotSettings&)> set;
    std::string want;
    // True when the refusal comes from the walk, after "scanning" was reported; false when the
    // settings alone decide.
    bool scanned;
  };
  // Limits are inclusive. With 5 per file, a.txt passes and b.txt (6) fails. With a total of 5
  // standing in as the per-file limit, b.txt fails that check before the total is tested. With a
  // total of 10, both files pass alone but 5 + 6 = 11 does not.
  const std::vector<Case> cases = {
      {"sync off", [](auto& s) { s.sync_enabled = false; }, "sync_disabled: directory send is disabled", false},
      {"files off", [](auto& s) { s.sync_files = false; }, "sync_disabled: directory send is disabled", false},
      {"no backend", [](auto& s) { s.backend_takes_files = false; },
       "sync_disabled: directory send is disabled by backend policy", false},
      {"cross-network 0", [](auto& s) { s.cross_network_file_max_bytes = 0; },
       "limit_exceeded: files exceed the cross-network file limit", false},
      // a.txt (5) fits in 10, b.txt (6) does not.
      {"cross-network 10", [](auto& s) { s.cross_network_file_max_bytes = 10; },
       "limit_exceeded: files exceed the cross-network file limit", true},
      {"per file", [](auto& s) { s.max_file_bytes = 5; }, "limit_exceeded: directory file limit exceeded", true},
      // max_file_bytes 0: the total limit is the per-file limit.
      {"per file from total", [](auto& s) { s.max_file_bytes = 0, s.max_total_bytes = 5; },
       "limit_exceeded: directory file limit exceeded", true},
      {"total", [](auto& s) { s.max_total_bytes = 10; }, "limit_exceeded: directory total limit exceeded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Tree t;
    auto sel = Selection({RootPart("docs", t.dir)});
    SnapshotSettings s = OpenSettings();
    c.set(s);
    auto p = Prepare(f, *sel, s);
    EXPECT_EQ(CodeMsg(p.obj), c.want);
    EXPECT_EQ(!p.stages.empty(), c.scanned);
    if (c.want.find("cross-network") != std::string::npos) {
      EXPECT_TRUE(IsCrossNetworkLimitError(p.obj.error()));
    }
    // All these refusals come before the import, so nothing may have been stored or reserved.
    EXPECT_EQ(f.store->ContentCount(), 0u);
    EXPECT_EQ(f.budget.used(), 0);
  }
}

TEST(DirectorySnapshot, RefusesSelectionsThatCannotBeSnapshotted) {
  Fixture f;
  auto text = TreeFile("x");
  PartRec rep;
  rep.desc = {"p1", std::string(kKindRepresentation), "text/plain", "", 1, false};
  rep.data = std::make_shared<const std::string>("x");
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection({rep})).obj),
            "unsupported: directory selections cannot contain alternate formats");

  PartRec dangling = RootPart("dir", text, 0);
  dangling.desc.MIME = std::string(kDirectoryReferenceMIME);
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection({dangling})).obj), "unsupported: directory source adapter unavailable");
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection({RootPart("gone.txt", nullptr, 1)})).obj),
            "unsupported: selection source is unavailable");

  std::vector<PartRec> many;
  // One root above the limit of 128. The count is checked before a source is touched, so all the
  // roots can share one.
  for (int i = 0; i < 129; ++i) many.push_back(SingleFileRoot(fmt::format("f{}", i), text));
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection(many)).obj), "limit_exceeded: too many selected roots");

  // Two names equal under the comparison key in one directory.
  Tree t;
  // Both sizes equal the 5 bytes of the source, so the entries pass the scan and the clash is left
  // for Validate to find.
  t.dir->entries = {{"", true, 0, nullptr}, {"a.txt", false, 5, t.a}, {"A.TXT", false, 5, t.a}};
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection({RootPart("docs", t.dir)})).obj),
            "invalid_argument: invalid selected directory structure");

  Tree u;
  u.dir->list_error = NewErr(kSourceChanged, "the folder moved");
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection({RootPart("docs", u.dir)})).obj), "source_changed: the folder moved");
  EXPECT_EQ(f.store->ContentCount(), 0u);
}

TEST(DirectorySnapshot, EntryAndFileCountsAtTheirBounds) {
  auto one = TreeFile("1");
  // Lists the root first, then the directories, then the files, so the order in which limits are
  // reached is known. All files share one source, which is simply opened again for each.
  auto tree_of = [&](int dirs, int files) {
    auto d = std::make_shared<FakeDirSource>();
    d->entries = {{"", true, 0, nullptr}};
    for (int i = 0; i < dirs; ++i) d->entries.push_back({fmt::format("d{}", i), true, 0, nullptr});
    for (int i = 0; i < files; ++i) d->entries.push_back({fmt::format("f{}", i), false, 1, one});
    return d;
  };
  {
    Fixture f;  // 4096 entries: the root, 2047 directories, 2048 files
    auto p = Prepare(f, *Selection({RootPart("big", tree_of(2047, 2048))}));
    ASSERT_TRUE(p.obj) << CodeMsg(p.obj);
    EXPECT_EQ((*p.obj)->parts.size(), 2049u);
    f.store->Unref(*p.obj);
  }
  {
    Fixture f;
    // 1 + 2048 + 2048 = 4097 entries. The last file meets the entry limit with 2047 files
    // accepted, so the file limit is not what refuses it.
    EXPECT_EQ(CodeMsg(Prepare(f, *Selection({RootPart("big", tree_of(2048, 2048))})).obj),
              "limit_exceeded: too many directory entries");
    // Only 2050 entries, well under 4096, so here the file limit refuses the file numbered 2049.
    EXPECT_EQ(CodeMsg(Prepare(f, *Selection({RootPart("big", tree_of(0, 2049))})).obj),
              "limit_exceeded: directory file limit exceeded");
  }
}

TEST(DirectorySnapshot, AFileChangedBeforeOrWhileItIsReadIsRefused) {
  struct Case {
    const char* name;
    // Open 1 is the scan, 2 the reader's first read and 3 the check after its end.
    int change_at;  // the open that sees the file changed
  };
  for (const Case c : {Case{"between scan and read", 2}, Case{"while read (seen at its end)", 3}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Tree t;
    t.b->on_open = [&](int n, FakeSource& file) {
      // Only the version changes, not the size or the bytes, so the full meta has to be compared
      // to notice it. The callback runs before the meta is filled in, so the chosen open already
      // reports v2.
      if (n == c.change_at) file.version = "v2";
    };
    auto p = Prepare(f, *Selection({RootPart("docs", t.dir)}));
    EXPECT_EQ(CodeMsg(p.obj), "source_changed: source changed during preparation");
    EXPECT_EQ(f.store->ContentCount(), 0u);
    EXPECT_EQ(f.budget.used(), 0);
  }
  {
    // The single file's meta recorded at import no longer matches.
    Fixture f;
    auto file = TreeFile("abc");
    PartRec root = SingleFileRoot("x.txt", file);
    file->version = "v9";
    EXPECT_EQ(CodeMsg(Prepare(f, *Selection({root})).obj), "source_changed: source changed during preparation");
  }
}

TEST(DirectorySnapshot, TheListingIsVerifiedAfterTheCopyAndNothingStays) {
  Fixture f;
  Tree t;
  // The files are copied by the time Verify runs, so this covers giving back a finished import.
  t.dir->verify_error = NewErr(kSourceChanged, "the tree changed");
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection({RootPart("docs", t.dir)})).obj), "source_changed: the tree changed");
  // FakeDirSource tests verify_error first, so it must be cleared for with_verify to have an
  // effect.
  t.dir->verify_error.reset();
  t.dir->with_verify = false;
  EXPECT_EQ(CodeMsg(Prepare(f, *Selection({RootPart("docs", t.dir)})).obj),
            "invalid_argument: invalid directory listing");
  EXPECT_EQ(f.store->ContentCount(), 0u);
  EXPECT_EQ(f.store->LeaseCount(), 0u);
  EXPECT_EQ(f.budget.used(), 0);
  EXPECT_TRUE(f.InboxEntries().empty());
}

// The manifest of content from anywhere is decoded strictly before use.
TEST(DirectoryManifest, FindsDecodesAndRefusesManifests) {
  Fixture f;
  // Builds content without the store: representations carry their bytes in memory, and files are a
  // declared size with no data, since the manifest is decoded against the sizes only.
  auto with = [](std::vector<std::pair<std::string, std::string>> reps, std::vector<int64_t> files) {
    std::vector<PartRec> parts;
    for (auto& [mime, data] : reps) {
      PartRec p;
      p.desc = {"", std::string(kKindRepresentation), mime, "", static_cast<int64_t>(data.size()), false};
      p.data = std::make_shared<const std::string>(data);
      parts.push_back(std::move(p));
    }
    for (int64_t n : files) {
      PartRec p;
      p.desc = {"", std::string(kKindFile), "application/octet-stream", "f", n, false};
      parts.push_back(std::move(p));
    }
    return Selection(std::move(parts));
  };
  const std::string mt(directory::kManifestType);
  const std::string good = R"({"roots":[{"name":"a.txt","directory":false}],"entries":[{"root":0,"path":"",)"
                           R"("directory":false,"file":0,"size":2,"sha256":")" +
                           cryptoutil::Sha256Hex("hi") + R"("}]})";
  auto plain = DirectoryManifest(f.ctx, *f.store, *with({{"text/plain", "hi"}}, {}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  auto m = DirectoryManifest(f.ctx, *f.store, *with({{mt, good}}, {2}));
  ASSERT_TRUE(m) << CodeMsg(m);
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->Roots[0].Name, "a.txt");

  EXPECT_EQ(CodeMsg(DirectoryManifest(f.ctx, *f.store, *with({{mt, good}, {mt, good}}, {2}))),
            "invalid_argument: duplicate directory manifest");
  // A peer's manifest: a declared size it does not match, a path that
  // climbs out, a name that is not portable.
  std::string climbs = good;
  climbs.replace(climbs.find(R"("path":"")"), 9, R"("path":"../x")");
  std::string bad_name = good;
  // The first match is the root's name. Its replacement has the stem "con", which Windows reserves
  // for a device.
  bad_name.replace(bad_name.find("a.txt"), 5, "con.t");
  // The good manifest describes one file of 2 bytes: a size of 3 contradicts it, and an empty list
  // leaves file 0 without a part.
  for (const auto& [bytes, sizes] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
           {good, {3}}, {good, {}}, {climbs, {2}}, {bad_name, {2}}, {"{}", {}}}) {
    EXPECT_EQ(CodeMsg(DirectoryManifest(f.ctx, *f.store, *with({{mt, bytes}}, sizes))),
              "invalid_argument: invalid directory manifest")
        << bytes;
  }
}

}  // namespace
}  // namespace kivo::engine::content

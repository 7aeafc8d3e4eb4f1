// Directory snapshots: the manifest and the files it names.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/road/directory_check.h"
#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;

// A file part read from path; size is what the part claims and need not match the file on disk.
PartRec FileRec(const std::string& name, std::string path, int64_t size) {
  PartRec p;
  p.desc = PartDescriptor{"file", "", name, size};
  p.path = std::move(path);
  return p;
}

PartRec RepRec(std::string mime, std::string data) {
  PartRec p;
  p.desc = PartDescriptor{"representation", std::move(mime), "", static_cast<int64_t>(data.size())};
  // The descriptor above takes the size first, because the string is moved away here.
  p.data = std::make_shared<const std::string>(std::move(data));
  return p;
}


TEST(DirectoryCheck, ReceivedSnapshotMustMatchItsManifest) {
  fsutil::testing::TestDir dir;
  testing::MemContent content;
  const std::string a = "alpha", b = "bravo!";
  std::ofstream(dir.path() + "/a", std::ios::binary) << a;
  std::ofstream(dir.path() + "/b", std::ios::binary) << b;
  directory::Manifest m;
  m.Roots = {directory::Root{"top", true}};
  m.Entries = {directory::Entry{0, "", true, 0, 0, ""},
               directory::Entry{0, "a.txt", false, 0, 5, cryptoutil::Sha256Hex(a)},
               directory::Entry{0, "b.txt", false, 1, 6, cryptoutil::Sha256Hex(b)}};
  // The manifest stays the same in each call; only the path and the claimed size of b.txt vary, so
  // one mismatch can be set at a time.
  auto make = [&](std::string b_path, int64_t b_size) {
    ContentObj c;
    c.parts = {RepRec(std::string(kMimeDirectoryManifest), directory::Encode(m)), FileRec("a.txt", dir.path() + "/a", 5),
               FileRec("b.txt", std::move(b_path), b_size)};
    return c;
  };
  EXPECT_TRUE(VerifyDirectory(Bg(), content, make(dir.path() + "/b", 6)).has_value());
  // Another file of the same size in place of the named one.
  std::ofstream(dir.path() + "/c", std::ios::binary) << "charly";
  // charly has 6 bytes like bravo!, so the sizes agree and only the SHA-256 can tell the files
  // apart.
  auto swapped = VerifyDirectory(Bg(), content, make(dir.path() + "/c", 6));
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message(), "directory payload integrity failed");
  // A manifest whose sizes do not fit the file parts does not decode.
  auto sizes = VerifyDirectory(Bg(), content, make(dir.path() + "/b", 7));
  // The part claims 7 bytes where the manifest says 6, so decoding fails before any file is read.
  ASSERT_FALSE(sizes.has_value());
  EXPECT_EQ(sizes.error().message(), "invalid directory manifest");
  ContentObj twice = make(dir.path() + "/b", 6);
  // The copy is the manifest at index 0; the second one is refused while the parts are walked,
  // before either is read.
  twice.parts.push_back(twice.parts[0]);
  EXPECT_EQ(VerifyDirectory(Bg(), content, twice).error().message(), "duplicate directory manifest");
  ContentObj plain;
  plain.parts = {RepRec("text/plain", "no directory")};
  EXPECT_TRUE(VerifyDirectory(Bg(), content, plain).has_value());
}

TEST(DirectoryCheck, ADeliveredSnapshotWithOtherFilesIsRefused) {
  // Both runs share the whole receive path and differ in one byte of the staged file: jello has
  // the 5 bytes the admission and the manifest state, so sizes pass and the digest decides.
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "intact" : "altered");
    testing::Rig rig;
    auto st = rig.e->GetState(Bg());
    UpdateSettingsRequest up;
    // The update names the revision it was read at and changes only sync.files.
    up.expected_revision = st->settings.revision;
    up.value = st->settings.value;
    up.value.sync.files = true;
    ASSERT_TRUE(rig.e->UpdateSettings(Bg(), up).has_value());
    directory::Manifest m;
    m.Roots = {directory::Root{"f.txt", false}};
    m.Entries = {directory::Entry{0, "", false, 0, 5, cryptoutil::Sha256Hex(std::string("hello"))}};
    const std::string json = directory::Encode(m);
    ReceiveRequest req;
    req.backend = "b.one";
    req.source = req.origin = "peer1";
    req.transfer = "d1";
    req.view = "v";
    // The announced total covers both parts, the encoded manifest and the 5 file bytes.
    req.total = static_cast<int64_t>(json.size()) + 5;
    req.parts = {ReceivePart{false, static_cast<int64_t>(json.size()), std::string(kMimeDirectoryManifest)},
                 ReceivePart{true, 5, ""}};
    req.send_seq = 1;
    auto a = rig.road->AdmitReceive(*rig.e, req);
    ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
    std::filesystem::create_directories(a.admission->Inbox());
    // The test plays the backend: it writes the file into the admission's inbox, and the snapshot
    // passed to Done names that path.
    const std::string staged = a.admission->Inbox() + "/f.txt";
    std::ofstream(staged, std::ios::binary) << (intact ? "hello" : "jello");
    clip::Snapshot snap;
    clip::Part part;
    part.format = std::string(kMimeDirectoryManifest);
    part.data.assign(json.begin(), json.end());
    snap.parts.push_back(part);
    snap.files.push_back(clip::File{"f.txt", staged, 5, false});
    EXPECT_EQ(a.admission->Done(snap, "", true), intact ? ReceiveResult::kCommitted : ReceiveResult::kRefused);
    EXPECT_EQ(rig.e->GetState(Bg())->received.size(), intact ? 1u : 0u);
    if (!intact) {
      // A refusal must leave nothing behind: no received entry and no write to the store.
      base::MutexLock l(rig.store->mu);
      EXPECT_EQ(rig.store->stored, 0);
    }
  }
}

}  // namespace
}  // namespace kivo::engine::road

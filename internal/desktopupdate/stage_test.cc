/*
 * Runs update archives built in memory through staging and looks at the error text and at what
 * stays on disk. Archives are signed with the fixture's key, streamed through CopyVerified or
 * StageVerified into the test's own directory, and read back or counted there. The identity test
 * goes one step further and hands each verified file to CheckReleaseIdentity, so its archives must
 * pass the signature first. Refusals are compared by exact message, and a refused archive must
 * leave no staging directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "internal/desktopupdate/desktopupdate.h"
#include "internal/desktopupdate/desktopupdate_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopupdate {
namespace {

using testing::Gzip;
using testing::Identity;
using testing::KeyPair;
using testing::StagingDirs;
using testing::Tar;
using testing::TarEntry;

// Reads from the current position, so a result equal to the archive also shows that the file was
// handed over rewound. A read error ends the loop just as the end of the file does and shows up as
// a short string in the caller's comparison.
std::string ReadAll(TemporaryFile& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Describes `archive` so that it verifies under `key`; tests then spoil one field or swap the
// bytes. Size, digest and signature all come from the same string, so they agree until a test
// changes one.
Artifact ArtifactFor(const std::string& archive, const KeyPair& key) {
  Artifact a;
  a.size = static_cast<int64_t>(archive.size());
  a.sha256 = cryptoutil::Sha256Hex(archive);
  a.signature = key.Sign(archive);
  return a;
}

// `bytes` is captured by reference and must outlive the returned function. The position sits
// behind a shared pointer because a std::function can be copied, and copies have to go on from the
// same offset.
ReadFn StreamOf(const std::string& bytes) {
  auto pos = std::make_shared<size_t>(0);
  return [&bytes, pos](std::span<char> out) -> Result<size_t> {
    // Once everything is delivered this is 0, which is the end signal CopyVerified expects. Ten
    // bytes read through a span of four give 4, 4, 2 and then 0.
    size_t n = std::min(out.size(), bytes.size() - *pos);
    std::copy_n(bytes.data() + *pos, n, out.data());
    *pos += n;
    return n;
  };
}

struct StageFixture : ::testing::Test {
  fsutil::testing::TestDir tmp;
  KeyPair key;
  // Kept as a member because StreamOf holds a reference to it while the copy runs.
  std::string archive = Gzip(Tar({{"kivo/bin/kivo-desktop", std::string(5000, 'x')},
                                  {"kivo/release-identity.json", Identity("2.4.1", "7", "linux-amd64")}}));
};

TEST_F(StageFixture, VerifiedArchiveIsPrivateAndRemovesItselfWhenClosed) {
  auto file = CopyVerified(StreamOf(archive), key.Public(), ArtifactFor(archive, key), tmp.path());
  ASSERT_TRUE(file) << file.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((*file)->path().c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*file)->dir().starts_with(tmp.path() + "/kivo-signed-update-"));
  EXPECT_EQ(ReadAll(**file), archive);
  // Copied before Close, so the check below does not depend on what the closed object still holds.
  std::string dir = (*file)->dir();
  ASSERT_TRUE((*file)->Close());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Letter case of the manifest's digest does not change which bytes it
// names: an upper-case digest verifies the right bytes.
TEST_F(StageFixture, UpperCaseDigestVerifies) {
  // Size and signature stay as they were, so the letter case of the digest is the one difference
  // from an artifact that verifies.
  Artifact a = ArtifactFor(archive, key);
  std::transform(a.sha256.begin(), a.sha256.end(), a.sha256.begin(), [](char c) { return std::toupper(c); });
  auto file = CopyVerified(StreamOf(archive), key.Public(), a, tmp.path());
  ASSERT_TRUE(file) << file.error().Text();
}

// Each row spoils one part of a valid artifact, key or stream. Malformed input (size, key,
// signature length) has its own message, while well-formed input that does not match gets the
// single general one, whichever comparison failed.
TEST_F(StageFixture, RefusalsLeaveNoStagingDirectory) {
  KeyPair other;
  std::string longer = archive + "z";
  std::string shorter = archive.substr(0, archive.size() - 1);
  // Signs the hex spelling of the digest instead of its 32 raw bytes. The signature has the right
  // length and the right key, so it can fail on the signed message alone.
  std::string hex_signed = key.SignBytes(cryptoutil::Sha256Hex(archive));
  struct Case {
    const char* name;
    // The stream is a pointer passed by reference, so that a row can point the loop at `longer` or
    // `shorter` without copying.
    std::function<void(Artifact&, std::string& key, const std::string*& stream)> change;
    std::string error;
  } cases[] = {
      {"size 0", [](Artifact& a, std::string&, const std::string*&) { a.size = 0; }, "invalid update archive size"},
      {"size over", [](Artifact& a, std::string&, const std::string*&) { a.size = kMaxArchiveSize + 1; },
       "invalid update archive size"},
      {"key of 31 bytes",
       [](Artifact&, std::string& k, const std::string*&) {
         // Valid base64 of 31 bytes, so decoding succeeds and the length is what gets refused; an
         // Ed25519 public key has 32. The row with 63 signature bytes does the same against a
         // length of 64.
         k = encoding::Base64StdEncode(cryptoutil::AsBytes(std::string(31, 'k')));
       },
       "invalid update key"},
      {"key not base64", [](Artifact&, std::string& k, const std::string*&) { k = "not base64!"; },
       "invalid update key"},
      {"signature of 63 bytes",
       [](Artifact& a, std::string&, const std::string*&) { a.signature = encoding::Base64StdEncode(cryptoutil::AsBytes(std::string(63, 's'))); },
       "invalid update signature"},
      {"one byte longer", [&](Artifact&, std::string&, const std::string*& s) { s = &longer; },
       "update archive verification failed"},
      {"one byte shorter", [&](Artifact&, std::string&, const std::string*& s) { s = &shorter; },
       "update archive verification failed"},
      {"tampered digest", [](Artifact& a, std::string&, const std::string*&) { a.sha256[0] = a.sha256[0] == 'a' ? 'b' : 'a'; },
       "update archive verification failed"},
      {"wrong key", [&](Artifact&, std::string& k, const std::string*&) { k = other.Public(); },
       "update archive verification failed"},
      {"signature over the hex text", [&](Artifact& a, std::string&, const std::string*&) { a.signature = hex_signed; },
       "update archive verification failed"},
  };
  for (const auto& c : cases) {
    // Artifact, key and stream are set up anew for each row, so a change never carries over into
    // the next one.
    Artifact a = ArtifactFor(archive, key);
    std::string k = key.Public();
    const std::string* stream = &archive;
    c.change(a, k, stream);
    auto file = CopyVerified(StreamOf(*stream), k, a, tmp.path());
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().Text(), c.error) << c.name;
    EXPECT_EQ(StagingDirs(tmp.path()), 0) << c.name;
  }
  auto tampered = archive;
  // Flipping one bit keeps the length, so the size still matches and the digest has to catch the
  // change.
  tampered[tampered.size() / 2] ^= 1;
  auto file = CopyVerified(StreamOf(tampered), key.Public(), ArtifactFor(archive, key), tmp.path());
  ASSERT_FALSE(file);
  // Matches the error kind rather than the text, which is how a caller can tell a failed
  // verification from other errors.
  EXPECT_TRUE(file.error().Is(kVerificationFailed));
}

// Bytes written before a Reset must vanish from the file, the digest and the size. The archive
// verifies at the end only if the seven bytes of garbage left no trace in any of them.
TEST_F(StageFixture, ResetStartsTheDigestAfresh) {
  int fills = 0;
  auto file = StageVerified(
      key.Public(),
      [&](ArchiveStage& stage) -> Status {
        ++fills;
        EXPECT_TRUE(stage.Reset());  // empty: nothing happens
        EXPECT_TRUE(stage.Write(std::span<const char>("garbage", 7)));
        EXPECT_TRUE(stage.Reset());
        EXPECT_EQ(stage.size(), 0);
        auto n = stage.Write(std::span<const char>(archive.data(), archive.size()));
        if (!n) return Fail(n.error());
        // The stage is full once the archive is in. One more byte is refused without changing the
        // size, and the fill can still return success and have its content verified.
        auto over = stage.Write(std::span<const char>("x", 1));
        EXPECT_FALSE(over);
        EXPECT_EQ(stage.size(), static_cast<int64_t>(archive.size()));
        return Ok();
      },
      ArtifactFor(archive, key), tmp.path());
  ASSERT_TRUE(file) << file.error().Text();
  // The fill runs once; staging does not call it again.
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(ReadAll(**file), archive);
}

// An error from a fill keeps its own text here, unlike a failed copy in CopyVerified, which is
// reported as a verification failure.
TEST_F(StageFixture, FillErrorsPassThroughAndCleanUp) {
  auto file = StageVerified(
      key.Public(), [](ArchiveStage&) -> Status { return Fail(Error::New("network went away")); },
      ArtifactFor(archive, key), tmp.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "network went away");
  EXPECT_EQ(StagingDirs(tmp.path()), 0);
}

// Every archive here is signed as it stands and so passes staging; the identity check alone
// decides. A missing, repeated, oversized or non-regular entry has its own messages, while content
// that does not parse or names another release is a mismatch. Padding with spaces puts the entry
// at exactly 16384 bytes, which is accepted, and at 16385, which is not.
TEST_F(StageFixture, ReleaseIdentity) {
  std::string id = Identity("2.4.1", "7", "linux-amd64");
  struct Case {
    const char* name;
    std::string archive;
    std::string error;  // empty: accepted
  } cases[] = {
      {"at the top", Gzip(Tar({{"release-identity.json", id}})), ""},
      {"in a sub-directory", Gzip(Tar({{"a/b/c/release-identity.json", id}, {"a/x", "y"}})), ""},
      {"member names in other case",
       Gzip(Tar({{"release-identity.json",
                  R"({"PRODUCT":"desktop","Version":"2.4.1","TARGET":"linux-amd64","build_number":7})"}})),
       ""},
      {"missing", Gzip(Tar({{"kivo/bin", "x"}})), "signed update lacks identity"},
      {"two", Gzip(Tar({{"a/release-identity.json", id}, {"b/release-identity.json", id}})),
       "invalid signed update identity"},
      {"symbolic link", Gzip(Tar({{"release-identity.json", "", '2'}})), "invalid signed update identity"},
      {"too large", Gzip(Tar({{"release-identity.json", id + std::string(16'385 - id.size(), ' ')}})),
       "invalid signed update identity"},
      {"largest size", Gzip(Tar({{"release-identity.json", id + std::string(16'384 - id.size(), ' ')}})), ""},
      {"build as string", Gzip(Tar({{"release-identity.json", Identity("2.4.1", "\"7\"", "linux-amd64")}})),
       "signed update identity mismatch"},
      {"older version", Gzip(Tar({{"release-identity.json", Identity("2.4.0", "7", "linux-amd64")}})),
       "signed update identity mismatch"},
      {"other build", Gzip(Tar({{"release-identity.json", Identity("2.4.1", "6", "linux-amd64")}})),
       "signed update identity mismatch"},
      {"other target", Gzip(Tar({{"release-identity.json", Identity("2.4.1", "7", "darwin-arm64")}})),
       "signed update identity mismatch"},
      {"other product", Gzip(Tar({{"release-identity.json", Identity("2.4.1", "7", "linux-amd64", "cli")}})),
       "signed update identity mismatch"},
      {"not json", Gzip(Tar({{"release-identity.json", "{"}})), "signed update identity mismatch"},
  };
  for (const auto& c : cases) {
    auto file = CopyVerified(StreamOf(c.archive), key.Public(), ArtifactFor(c.archive, key), tmp.path());
    ASSERT_TRUE(file) << c.name;
    // Copied first, because a refused check closes the file and the directory must then be gone.
    std::string dir = (*file)->dir();
    auto st = CheckReleaseIdentity(**file, "2.4.1", 7, "linux-amd64");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(ReadAll(**file), c.archive) << c.name;  // rewound
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
    }
  }
  // A tar without gzip still verifies, since the signature covers the bytes whatever their format.
  // The refusal comes when the identity check tries to decompress them.
  std::string plain = Tar({{"release-identity.json", id}});
  auto file = CopyVerified(StreamOf(plain), key.Public(), ArtifactFor(plain, key), tmp.path());
  ASSERT_TRUE(file);
  EXPECT_FALSE(CheckReleaseIdentity(**file, "2.4.1", 7, "linux-amd64")) << "not gzip";
  // `file` is still in scope, so it was the failed check that removed the directory and not the
  // destructor.
  EXPECT_EQ(StagingDirs(tmp.path()), 0);
}

}  // namespace
}  // namespace kivo::desktopupdate

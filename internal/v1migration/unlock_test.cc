/*
 * Runs Unlock against profiles that ProfileSpec writes into temporary directories, both legacy and
 * generation layout. Most failure tests start from a sound profile and damage one thing, then
 * check the error kind as well as the failure, since the kind shows which step refused.
 * FakeKeyring stands in for the system keyring and logs the accounts requested, so tests can also
 * check when the keyring is consulted and in what order.
 */
#include "internal/v1migration/unlock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fsutil/test_dir.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::v1migration {
namespace {

using fsutil::testing::TestDir;
using namespace testing;

// A keyring holding named secrets; records every account asked for.
struct FakeKeyring {
  std::map<std::string, ByteVec> items;
  // Filled before the lookup, so failed requests are listed too.
  std::vector<std::string> asked;
  // When set, every request fails with this error, whatever items holds.
  std::optional<Error> fail_with;
  SecretReader Reader() {
    // The reader captures this, so the FakeKeyring must outlive it; changes to items or fail_with
    // take effect on readers already handed out.
    return [this](std::string_view service, std::string_view account) -> Result<SecretBytes> {
      EXPECT_EQ(service, "Kivoria");
      asked.emplace_back(account);
      if (fail_with) return Fail(*fail_with);
      auto it = items.find(std::string(account));
      if (it == items.end()) return Fail(CredentialError("Linux credential was not found; select the original v1 profile and credential service"));
      return SecretBytes(std::span<const uint8_t>(it->second));
    };
  }
};

// Gives a view of the string's bytes, so s must outlive the result.
std::span<const uint8_t> Pass(const std::string& s) { return Bytes(s); }

// Leaving out read passes an empty function, which Unlock takes as no keyring offered.
Result<CryptoState> UnlockWith(const std::string& root, const std::string& pass, const SecretReader& read = {}) {
  return Unlock(root, kDefaultKeyringService, Pass(pass), read);
}

TEST(Unlock, LegacyProfileUnlocksWithItsPassphrase) {
  TestDir dir;
  ProfileSpec spec;
  spec.Write(dir.path());
  // Files of the generation layout without its manifest do not select it.
  WriteFile(dir / "vault/profile-content-key-vault-v1.json", "{}");
  auto st = UnlockWith(dir.path(), spec.passphrase);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_FALSE(st->v3);
  EXPECT_EQ(st->database, dir / "kivoria.db");
  EXPECT_EQ(st->blob_root, dir / "blobs");
  // The legacy layout has no catalog, so there are no content keys besides the master key.
  EXPECT_TRUE(st->keys.empty());
  EXPECT_EQ(st->profile_id, "p-0001");
  EXPECT_EQ(std::vector<uint8_t>(st->master.span().begin(), st->master.span().end()), spec.master);
  // A SHA-256 digest in hex: 32 bytes, two digits each.
  EXPECT_EQ(st->source_id.size(), 64u);

  // The wrong passphrase still derives a key; it is unwrapping the master key that fails, hence a
  // credentials error and not an unsupported source.
  auto wrong = UnlockWith(dir.path(), "wrong horse");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kErrCredentialsUnavailable));
}

TEST(Unlock, GenerationLayoutOpensSecretsManifestAndCatalog) {
  TestDir dir;
  ProfileSpec spec;
  spec.generation_layout = true;
  spec.Write(dir.path());
  auto st = UnlockWith(dir.path(), spec.passphrase);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(st->v3);
  EXPECT_EQ(st->database, spec.DataDir(dir.path()) + "/profile.sqlite");
  EXPECT_EQ(st->blob_root, spec.DataDir(dir.path()) + "/blobs");
  ASSERT_EQ(st->keys.size(), 2u);
  EXPECT_EQ(st->keys.at("k2").epoch, 6u);
  EXPECT_EQ(st->keys.at("k2").group, "clips");
  // Seals fresh content under a key from the spec's catalog and opens it through the unlocked
  // state, which proves that the loaded key bytes are right and not just their ids and epochs.
  ByteVec v = SealContent(spec.catalog[0], spec.catalog[0].keys[1], B("aad"), B("hello"));
  EXPECT_EQ(st->Open(v, B("aad"))->view(), "hello");
}

TEST(Unlock, KeyringAndPassphraseGiveTheSameSourceAndPassphraseWins) {
  TestDir dir;
  ProfileSpec spec;
  spec.Write(dir.path());
  FakeKeyring ring;
  ring.items["kek:v1:profile:p-0001"] = spec.kek;
  auto by_pass = UnlockWith(dir.path(), spec.passphrase, ring.Reader());
  ASSERT_TRUE(by_pass.has_value());
  EXPECT_TRUE(ring.asked.empty()) << "the keyring is not read for the key-encryption key when a passphrase is given";
  // An empty passphrase counts as none, so this time the keyring must supply the key.
  auto by_ring = UnlockWith(dir.path(), "", ring.Reader());
  ASSERT_TRUE(by_ring.has_value()) << by_ring.error().Text();
  // The account is the fixed prefix followed by the slot's profile id, and it is requested just
  // once.
  EXPECT_EQ(ring.asked, std::vector<std::string>{"kek:v1:profile:p-0001"});
  // The source id depends on the profile id and master key only, not on how the profile was
  // unlocked.
  EXPECT_EQ(by_pass->source_id, by_ring->source_id);

  // Same profile id, another master key: another source.
  TestDir other;
  ProfileSpec spec2;
  spec2.Write(other.path());
  // The master key is part of the hash, so two profiles with equal ids are not taken for one
  // source.
  EXPECT_NE(UnlockWith(other.path(), spec2.passphrase)->source_id, by_pass->source_id);
}

TEST(Unlock, KeyringFailuresReachTheCaller) {
  TestDir dir;
  ProfileSpec spec;
  spec.Write(dir.path());
  FakeKeyring ring;
  // Not found: the reader's own reason.
  auto r = UnlockWith(dir.path(), "", ring.Reader());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCredentialFailure));
  EXPECT_NE(r.error().Text().find("Linux credential was not found"), std::string::npos);
  // Any other failure of the reader is the plain credentials error.
  ring.fail_with = Error::New("bus exploded");
  // The reader's text is dropped here because its error is not a kCredentialFailure.
  r = UnlockWith(dir.path(), "", ring.Reader());
  EXPECT_TRUE(r.error().Is(kErrCredentialsUnavailable));
  EXPECT_FALSE(r.error().Is(kCredentialFailure));
  // A secret of the wrong length cannot open the master key.
  ring.fail_with.reset();
  // One byte short of the 32-byte key. The keyring read itself succeeds, so the failure comes from
  // unwrapping the master key.
  ring.items["kek:v1:profile:p-0001"] = ByteVec(31, 1);
  EXPECT_TRUE(UnlockWith(dir.path(), "", ring.Reader()).error().Is(kErrCredentialsUnavailable));
  // Neither passphrase nor keyring.
  EXPECT_TRUE(UnlockWith(dir.path(), "").error().Is(kErrCredentialsUnavailable));
}

// Each refused case breaks one bound and keeps the others: 21 passes against 20, 65 lanes against
// 64, 1048577 KiB against 1048576, a 7-byte salt against 8. The accepted cases sit on the bounds
// or just inside them.
TEST(Unlock, PassphraseDerivationStaysWithinItsBounds) {
  struct Case {
    uint32_t mem_kib, iters, parallelism;
    size_t salt;
    bool ok;
  } cases[] = {
      {16, 1, 2, 16, true},      // mem = 8 x lanes
      {64, 20, 1, 8, true},      // most passes, shortest salt
      {512, 1, 64, 16, true},    // most lanes
      {64, 21, 1, 16, false},
      {1024, 1, 65, 16, false},
      {1048577, 1, 1, 16, false},
      {15, 1, 2, 16, false},     // mem = 8 x lanes - 1
      {64, 1, 1, 7, false},
      {64, 0, 1, 16, false},
  };
  for (const auto& c : cases) {
    TestDir dir;
    ProfileSpec spec;
    spec.mem_kib = c.mem_kib;
    spec.iters = c.iters;
    spec.parallelism = c.parallelism;
    spec.salt = Random(c.salt);
    if (!c.ok) {
      // Write with sound parameters, then put the refused ones in the slot.
      ProfileSpec sound = spec;
      sound.mem_kib = 64, sound.iters = 1, sound.parallelism = 1, sound.salt = Random(16);
      sound.Write(dir.path());
      auto slot = nlohmann::json::parse(fsutil::testing::ReadFile(dir / "vault/keyslot.json"));
      // Only the parameters and salt change; the wrapped master key stays as the sound profile
      // wrote it.
      slot["kdf"]["params"] = {{"mem_kib", c.mem_kib}, {"iters", c.iters}, {"parallelism", c.parallelism}};
      slot["salt"] = JsonBytes(spec.salt);
      WriteJson(dir / "vault/keyslot.json", slot);
    } else {
      spec.Write(dir.path());
    }
    auto st = UnlockWith(dir.path(), spec.passphrase);
    EXPECT_EQ(st.has_value(), c.ok) << c.mem_kib << "/" << c.iters << "/" << c.parallelism << "/" << c.salt;
    if (!c.ok) {
      // The kind matters: had the parameters been accepted, the derived key would not have matched
      // the wrapped master key, and the error would be kErrCredentialsUnavailable. This one shows
      // that the bounds check refused the slot.
      EXPECT_TRUE(st.error().Is(kErrUnsupportedSource));
      // Without a passphrase the parameters play no part.
      ProfileSpec sound = spec;
      sound.mem_kib = 64, sound.iters = 1, sound.parallelism = 1;
      TestDir again;
      sound.Write(again.path());
      auto slot = nlohmann::json::parse(fsutil::testing::ReadFile(again / "vault/keyslot.json"));
      slot["kdf"]["params"] = {{"mem_kib", c.mem_kib}, {"iters", c.iters}, {"parallelism", c.parallelism}};
      WriteJson(again / "vault/keyslot.json", slot);
      FakeKeyring ring;
      ring.items["kek:v1:profile:p-0001"] = sound.kek;
      // The same parameters go through when the keyring supplies the key, because only the
      // passphrase path checks them.
      EXPECT_TRUE(UnlockWith(again.path(), "", ring.Reader()).has_value());
    }
  }
}

// Each case edits one field of a sound slot. The algorithm case shows that the name is compared
// exactly, so "argon2id" does not pass for "Argon2id"; the salt case shows that text is not
// accepted in place of bytes.
TEST(Unlock, KeySlotFaultsAreUnsupportedSources) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> damage;
  } cases[] = {
      {"version", [](nlohmann::json& s) { s["version"] = "V2"; }},
      {"empty profile id", [](nlohmann::json& s) { s["scope"]["profile_id"] = ""; }},
      {"no scope", [](nlohmann::json& s) { s.erase("scope"); }},
      {"algorithm", [](nlohmann::json& s) { s["kdf"]["alg"] = "argon2id"; }},
      {"salt as text", [](nlohmann::json& s) { s["salt"] = "c2FsdHNhbHQ="; }},
  };
  for (const auto& c : cases) {
    TestDir dir;
    ProfileSpec spec;
    spec.Write(dir.path());
    auto slot = nlohmann::json::parse(fsutil::testing::ReadFile(dir / "vault/keyslot.json"));
    c.damage(slot);
    WriteJson(dir / "vault/keyslot.json", slot);
    auto st = UnlockWith(dir.path(), spec.passphrase);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(kErrUnsupportedSource)) << c.name << ": " << st.error().Text();
  }
  // A directory without a key slot is reported the same way as a damaged one.
  TestDir empty;
  EXPECT_TRUE(UnlockWith(empty.path(), "x").error().Is(kErrUnsupportedSource));
}

TEST(Unlock, NamedSecretsComeFromTheKeyringWhenTheSecretsFileIsAbsent) {
  TestDir dir;
  ProfileSpec spec;
  spec.generation_layout = true;
  // Leaves the manifest and catalog in place, so the layout is still recognised and only the
  // secrets must come from elsewhere.
  spec.write_secrets_file = false;
  spec.Write(dir.path());
  FakeKeyring ring;
  for (auto& [k, v] : spec.NamedSecrets()) ring.items[k] = v;
  auto st = UnlockWith(dir.path(), spec.passphrase, ring.Reader());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->keys.size(), 2u);
  // The order is fixed: the marker's lifecycle id is needed to open the manifest, and the manifest
  // is opened before the catalog. No key-encryption key account appears, since the passphrase
  // supplied that key.
  EXPECT_EQ(ring.asked, (std::vector<std::string>{"profile_lifecycle_marker:v1", "profile_admission_master_key:v1",
                                                  "profile_content_vault_key:v1"}));

  // A passphrase and no keyring: the marker is missing.
  EXPECT_TRUE(UnlockWith(dir.path(), spec.passphrase).error().Is(kErrCredentialsUnavailable));

  // The admission key missing from the keyring: its reason reaches the caller.
  ring.items.erase("profile_admission_master_key:v1");
  // The marker is still found, so the failure comes at the second request. Unlock reports the
  // remembered reader error instead of trying to open the manifest with an empty key.
  auto r = UnlockWith(dir.path(), spec.passphrase, ring.Reader());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCredentialFailure)) << r.error().Text();
}

// The first round pairs a good root with a damaged pending one, the second swaps them; both must
// unlock. With both damaged, no root key is left and the credentials error results.
TEST(Unlock, PendingRootSealingIsTriedOnlyAfterTheFirstFails) {
  for (bool damage_first : {false, true}) {
    TestDir dir;
    ProfileSpec spec;
    spec.generation_layout = true;
    spec.Write(dir.path());
    auto secrets = nlohmann::json::parse(fsutil::testing::ReadFile(dir / "vault/profile-secrets-v1"));
    nlohmann::json damaged = secrets["wrapped_root"];
    // Adding one modulo 256 always changes the byte and keeps it in range: 255 becomes 0.
    damaged["ciphertext"][0] = (damaged["ciphertext"][0].get<int>() + 1) % 256;
    if (damage_first) {
      secrets["pending_wrapped_root"] = secrets["wrapped_root"];
      secrets["wrapped_root"] = damaged;
    } else {
      secrets["pending_wrapped_root"] = damaged;
    }
    WriteJson(dir / "vault/profile-secrets-v1", secrets);
    auto st = UnlockWith(dir.path(), spec.passphrase);
    EXPECT_TRUE(st.has_value()) << damage_first;

    // Overwrites both entries, so this part is the same in either round.
    secrets["pending_wrapped_root"] = damaged;
    secrets["wrapped_root"] = damaged;
    WriteJson(dir / "vault/profile-secrets-v1", secrets);
    EXPECT_TRUE(UnlockWith(dir.path(), spec.passphrase).error().Is(kErrCredentialsUnavailable));
  }
}

// Each damage is applied to a complete generation profile, and the passphrase stays right, so the
// key slot and master key open normally and the error comes from a later step.
TEST(Unlock, DamagedGenerationFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ProfileSpec&, const std::string&)> damage;
    // A reference, so it must name an error kind that outlives the table, as the constants used
    // here do.
    const ErrorKind& want;
  } cases[] = {
      {"secrets format", [](ProfileSpec&, const std::string& root) {
         auto s = nlohmann::json::parse(fsutil::testing::ReadFile(root + "/vault/profile-secrets-v1"));
         s["format_version"] = 2;
         WriteJson(root + "/vault/profile-secrets-v1", s);
       }, kErrUnsupportedSource},
      {"manifest sealed under another key", [](ProfileSpec& spec, const std::string& root) {
         // A well-formed envelope that does not open keeps the envelope's own error, unlike the
         // next case, where the file is valid JSON but no envelope and becomes
         // kErrUnsupportedSource.
         WriteJson(root + "/vault/.active-space-manifest-v2", Seal(Random(32), {}, B("x")));
         (void)spec;
       }, kErrContentMissing},
      {"manifest not an envelope", [](ProfileSpec&, const std::string& root) {
         WriteFile(root + "/vault/.active-space-manifest-v2", "[1,2]");
       }, kErrUnsupportedSource},
      {"catalog absent", [](ProfileSpec&, const std::string& root) {
         std::filesystem::remove(root + "/vault/profile-content-key-vault-v1.json");
       }, kErrUnsupportedSource},
      {"catalog duplicate key id", [](ProfileSpec& spec, const std::string& root) {
         // The copy gets a new group name but keeps its key ids, so each id occurs in two groups.
         // The catalog is sealed with the right key and associated data, which lets it open and
         // leaves the refusal to the loading of its contents.
         auto g2 = spec.catalog[0];
         g2.name = "other";
         WriteJson(root + "/vault/profile-content-key-vault-v1.json",
                   Seal(spec.vault_key, Cat({B(label::kContentVault), spec.lifecycle_id}), CatalogBytes({spec.catalog[0], g2})));
       }, kErrUnsupportedSource},
  };
  for (const auto& c : cases) {
    TestDir dir;
    ProfileSpec spec;
    spec.generation_layout = true;
    spec.Write(dir.path());
    c.damage(spec, dir.path());
    auto st = UnlockWith(dir.path(), spec.passphrase);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
  }
}

}  // namespace
}  // namespace kivo::v1migration

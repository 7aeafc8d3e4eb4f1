/*
 * Turns a profile directory and a passphrase or keyring reader into a CryptoState, each step
 * supplying the key for the next. The key slot yields the key-encryption key, which opens the
 * master key; without a manifest file the work ends there. Otherwise the same key-encryption key
 * opens the profile secrets, whose lifecycle marker must be read first because its id is part of
 * the associated data of both the manifest and the catalog. The manifest then selects the data
 * directory, and the catalog supplies the content keys.
 */
#include "internal/v1migration/unlock.h"

#include <argon2.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

// The leading dot belongs to the file name only; the manifest's associated data uses the name
// without it.
constexpr std::string_view kManifestName = ".active-space-manifest-v2";
// In KiB, so the limit is 1 GiB. These limits keep a slot file from demanding unbounded memory or
// time.
constexpr uint32_t kMaxMemKib = 1u << 20;
constexpr uint32_t kMaxIters = 20;
constexpr uint32_t kMaxLanes = 64;
constexpr size_t kMinSalt = 8;

struct KeySlot {
  std::string profile_id;
  std::vector<uint8_t> salt;
  std::string alg;
  // Zero stands for a parameter the slot did not give; PassphraseKek refuses it, while the keyring
  // path never looks at it.
  uint64_t mem_kib = 0, iters = 0, parallelism = 0;
  Encrypted wrapped;
};

// Reads an optional number into out. A missing or null key succeeds and leaves out as it was; a
// negative, fractional or textual value, or one above UINT32_MAX, fails. The limit lets
// PassphraseKek narrow the values to uint32_t without loss.
bool U32(const nlohmann::json& obj, const char* k, uint64_t& out) {
  auto it = obj.find(k);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return out <= UINT32_MAX;
}

// Checks only the slot's form. Salt and KDF parameters may be absent, since a key from the keyring
// needs neither; their bounds are left to PassphraseKek.
Result<KeySlot> ReadKeySlot(const std::string& path) {
  auto j = ReadJSON(path);
  if (!j || !j->is_object()) return Fail(kErrUnsupportedSource);
  KeySlot s;
  auto version = j->find("version");
  if (version == j->end() || !version->is_string() || version->get<std::string>() != "V1") {
    return Fail(kErrUnsupportedSource);
  }
  auto scope = j->find("scope");
  if (scope != j->end() && scope->is_object()) {
    auto pid = scope->find("profile_id");
    if (pid != scope->end() && pid->is_string()) s.profile_id = pid->get<std::string>();
  }
  // One check covers a missing scope, a missing or non-text id and an empty id. The id is needed
  // for the keyring account name and for the source id.
  if (s.profile_id.empty()) return Fail(kErrUnsupportedSource);
  if (auto salt = j->find("salt"); salt != j->end() && !salt->is_null()) {
    auto b = ByteString(*salt);
    if (!b) return Fail(b.error());
    s.salt = std::move(*b);
  }
  if (auto kdf = j->find("kdf"); kdf != j->end() && kdf->is_object()) {
    if (auto alg = kdf->find("alg"); alg != kdf->end() && alg->is_string()) s.alg = alg->get<std::string>();
    if (auto params = kdf->find("params"); params != kdf->end() && params->is_object()) {
      if (!U32(*params, "mem_kib", s.mem_kib) || !U32(*params, "iters", s.iters) ||
          !U32(*params, "parallelism", s.parallelism)) {
        return Fail(kErrUnsupportedSource);
      }
    }
  }
  auto wrapped = j->find("wrapped_master_key");
  if (wrapped == j->end()) return Fail(kErrUnsupportedSource);
  auto env = Encrypted::FromJson(*wrapped);
  if (!env) return Fail(env.error());
  s.wrapped = std::move(*env);
  return s;
}

Result<SecretBytes> PassphraseKek(const KeySlot& s, std::span<const uint8_t> passphrase) {
  // Argon2 needs at least 8 KiB per lane: with 2 lanes, 16 KiB passes and 15 is refused.
  // Everything is checked before hashing, so a refused slot costs no work.
  if (s.alg != "Argon2id" || s.salt.size() < kMinSalt || s.iters < 1 || s.iters > kMaxIters ||
      s.parallelism < 1 || s.parallelism > kMaxLanes || s.mem_kib < 8 * s.parallelism || s.mem_kib > kMaxMemKib) {
    return Fail(kErrUnsupportedSource);
  }
  SecretBytes kek(32);
  int rc = argon2id_hash_raw(uint32_t(s.iters), uint32_t(s.mem_kib), uint32_t(s.parallelism), passphrase.data(),
                             passphrase.size(), s.salt.data(), s.salt.size(), kek.data(), kek.size());
  if (rc != ARGON2_OK) return Fail(kErrUnsupportedSource);
  return kek;
}

// The named secrets of the generation layout; every value is wiped when
// the map goes.
using SecretMap = std::map<std::string, SecretBytes, std::less<>>;

// Opens the secrets file in two layers: kek opens a root key, and the root key opens the payload
// that holds the named secrets. A file that cannot be read gives an empty map, but one that parses
// and then fails a check is an error, with no fallback to the keyring.
Result<SecretMap> ReadProfileSecrets(const std::string& path, const SecretBytes& kek) {
  SecretMap secrets;
  auto j = ReadJSON(path);
  if (!j) return secrets;  // absent or unreadable: the keyring may still supply them
  if (!j->is_object()) return Fail(kErrUnsupportedSource);
  auto fv = j->find("format_version");
  if (fv == j->end() || !fv->is_number_integer() || fv->get<int64_t>() != 1) return Fail(kErrUnsupportedSource);
  auto open_root = [&](const char* key) -> Result<SecretBytes> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return Fail(kErrCredentialsUnavailable);
    auto env = Encrypted::FromJson(*it);
    if (!env) return Fail(env.error());
    return env->Open(kek.span(), {});
  };
  auto root = open_root("wrapped_root");
  // The pending root is tried after any failure of the first, whether it is absent, malformed or
  // sealed under another key.
  if (!root) root = open_root("pending_wrapped_root");
  if (!root) return Fail(kErrCredentialsUnavailable);
  auto payload_it = j->find("encrypted_payload");
  if (payload_it == j->end()) return Fail(kErrUnsupportedSource);
  auto payload_env = Encrypted::FromJson(*payload_it);
  if (!payload_env) return Fail(payload_env.error());
  auto plain = payload_env->Open(root->span(), Bytes(label::kSecretPayload));
  // The root key has done its work, so it is cleared before the result is examined; that way the
  // failure return is covered too. The plaintext below is treated likewise after parsing.
  root->Clear();
  if (!plain) return Fail(plain.error());
  auto payload = ParseJSON(plain->span());
  plain->Clear();
  if (!payload || !payload->is_object()) return Fail(kErrUnsupportedSource);
  auto pfv = payload->find("format_version");
  if (pfv == payload->end() || !pfv->is_number_integer() || pfv->get<int64_t>() != 1) {
    return Fail(kErrUnsupportedSource);
  }
  // A missing or null map is not a fault: the result is empty and Unlock's fetch turns to the
  // keyring for each name.
  if (auto map = payload->find("secrets"); map != payload->end() && !map->is_null()) {
    if (!map->is_object()) return Fail(kErrUnsupportedSource);
    for (const auto& [name, value] : map->items()) {
      auto b = ByteString(value);
      if (!b) return Fail(kErrUnsupportedSource);
      secrets.emplace(name, SecretBytes(std::move(*b)));
    }
  }
  return secrets;
}

// An unreadable file or a malformed envelope becomes kErrUnsupportedSource, while an error from
// opening the envelope passes through unchanged, so callers can tell the two apart.
Result<SecretBytes> OpenEnvelopeFile(const std::string& path, std::span<const uint8_t> key,
                                     std::span<const uint8_t> aad) {
  auto j = ReadJSON(path);
  if (!j) return Fail(kErrUnsupportedSource);
  auto env = Encrypted::FromJson(*j);
  if (!env) return Fail(kErrUnsupportedSource);
  return env->Open(key, aad);
}

}  // namespace

Result<CryptoState> Unlock(const std::string& root, std::string_view service, std::span<const uint8_t> passphrase,
                           const SecretReader& read) {
  const std::string vault = root + "/vault/";
  auto slot = ReadKeySlot(vault + "keyslot.json");
  if (!slot) return Fail(kErrUnsupportedSource);

  SecretBytes kek;
  // A passphrase takes precedence, and a failure with it does not fall back to the keyring. With
  // neither source kek stays empty and the unwrapping below fails.
  if (!passphrase.empty()) {
    auto k = PassphraseKek(*slot, passphrase);
    if (!k) return Fail(k.error());
    kek = std::move(*k);
  } else if (read) {
    auto k = read(service, "kek:v1:profile:" + slot->profile_id);
    // Only a kCredentialFailure keeps the reader's own reason; any other error is replaced by the
    // general one.
    if (!k) return Fail(k.error().Is(kCredentialFailure) ? k.error() : Error::Of(kErrCredentialsUnavailable));
    kek = std::move(*k);
  }

  auto master = slot->wrapped.Open(kek.span(), {});
  // A wrong passphrase shows up here, since deriving a key from it succeeds like any other.
  if (!master || master->size() != 32) return Fail(kErrCredentialsUnavailable);

  CryptoState st;
  st.master = std::move(*master);
  st.profile_id = slot->profile_id;
  st.database = root + "/kivoria.db";
  st.blob_root = root + "/blobs";
  {
    // The source id is the SHA-256 of label, profile id and master key. It is the same whichever
    // way the key-encryption key was obtained, and differs between profiles that share an id but
    // not a master key.
    std::vector<uint8_t> id_input(label::kSourceID.begin(), label::kSourceID.end());
    id_input.insert(id_input.end(), st.profile_id.begin(), st.profile_id.end());
    id_input.insert(id_input.end(), st.master.span().begin(), st.master.span().end());
    st.source_id = cryptoutil::Sha256Hex(id_input);
    // The buffer holds a copy of the master key.
    Wipe(id_input);
  }

  const std::string manifest_path = vault + std::string(kManifestName);
  struct stat mst {};
  if (::stat(manifest_path.c_str(), &mst) != 0) {
    // Only a manifest that does not exist selects the legacy layout. Any other stat failure, such
    // as denied access, is refused, so a generation profile is not mistaken for a legacy one.
    if (errno == ENOENT) return st;  // the legacy layout: everything under the master key
    return Fail(kErrUnsupportedSource);
  }

  auto secrets = ReadProfileSecrets(vault + "profile-secrets-v1", kek);
  if (!secrets) return Fail(secrets.error());
  std::optional<Error> credential_failure;
  // Looks in the opened secrets first, then the keyring, and stores what the keyring gives in the
  // same map. The returned spans point into that map and stay valid over later calls, because
  // inserting into a std::map does not move its other elements. Failure gives an empty span; a
  // credential failure is also remembered, so the caller can report the reader's reason.
  auto fetch = [&](std::string_view name) -> std::span<const uint8_t> {
    if (auto it = secrets->find(name); it != secrets->end()) return it->second.span();
    if (!read) return {};
    auto v = read(service, name);
    if (!v) {
      if (v.error().Is(kCredentialFailure)) credential_failure = v.error();
      return {};
    }
    return secrets->emplace(std::string(name), std::move(*v)).first->second.span();
  };

  // The marker is the number 1, a 16-byte lifecycle id, the number 0 and nothing more. A missing
  // marker surfaces as a wrong first number, hence the credentials error there.
  Postcard marker(fetch(kLifecycleMarkerSecret));
  if (marker.Number() != 1) return Fail(credential_failure.value_or(Error::Of(kErrCredentialsUnavailable)));
  auto lifecycle = marker.Take(16);
  std::vector<uint8_t> lifecycle_id(lifecycle.begin(), lifecycle.end());
  if (!marker.ok() || marker.Number() != 0 || !marker.Done()) return Fail(kErrUnsupportedSource);

  auto admission = fetch(kAdmissionKeySecret);
  if (admission.empty() && credential_failure) return Fail(*credential_failure);
  // Label, lifecycle id and name must be joined in exactly this order, or the envelope will not
  // open. Including the id ties the manifest to this profile's lifecycle.
  std::vector<uint8_t> manifest_aad(label::kAdmission.begin(), label::kAdmission.end());
  manifest_aad.insert(manifest_aad.end(), lifecycle_id.begin(), lifecycle_id.end());
  FieldBE(manifest_aad, kManifestName.substr(1));
  auto manifest = OpenEnvelopeFile(manifest_path, admission, manifest_aad);
  if (!manifest) return Fail(manifest.error());

  Postcard m(manifest->span());
  // The fields must be read in stored order: the number 3, a text, three 16-byte values and a
  // 32-byte digest.
  if (m.Number() != 3) return Fail(kErrUnsupportedSource);
  std::string text = m.Text();
  auto a1 = m.Take(16);
  auto generation = m.Take(16);
  auto a3 = m.Take(16);
  auto digest = m.Take(32);
  if (!m.Done()) return Fail(kErrUnsupportedSource);
  // Rebuilds the digest's input from the parsed fields, so the generation is used for a path only
  // after it matches the stored digest.
  std::vector<uint8_t> digest_input(label::kRuntimeManifest.begin(), label::kRuntimeManifest.end());
  digest_input.push_back(0);
  digest_input.push_back(3);
  FieldBE(digest_input, text);
  digest_input.insert(digest_input.end(), a1.begin(), a1.end());
  digest_input.insert(digest_input.end(), generation.begin(), generation.end());
  digest_input.insert(digest_input.end(), a3.begin(), a3.end());
  if (!cryptoutil::ConstantTimeEqual(cryptoutil::Sha256(digest_input), digest)) return Fail(kErrUnsupportedSource);

  const std::string data_dir = root + "/profile-data-generations/" + GenerationToken(generation) + "/v3-payloads";
  // Replaces the legacy paths set above; master, profile id and source id stay as they are.
  st.database = data_dir + "/profile.sqlite";
  st.blob_root = data_dir + "/blobs";
  st.v3 = true;

  auto catalog_json = ReadJSON(vault + "profile-content-key-vault-v1.json");
  if (!catalog_json) return Fail(kErrUnsupportedSource);
  auto catalog_env = Encrypted::FromJson(*catalog_json);
  if (!catalog_env) return Fail(kErrUnsupportedSource);
  auto vault_key = fetch(kContentVaultKeySecret);
  if (vault_key.empty() && credential_failure) return Fail(*credential_failure);
  std::vector<uint8_t> catalog_aad(label::kContentVault.begin(), label::kContentVault.end());
  catalog_aad.insert(catalog_aad.end(), lifecycle_id.begin(), lifecycle_id.end());
  auto catalog = catalog_env->Open(vault_key, catalog_aad);
  if (!catalog) return Fail(catalog.error());
  // Fills st with the content keys. As st is local, a failure here hands the caller nothing
  // half-loaded.
  if (auto loaded = st.LoadCatalog(catalog->span()); !loaded) return Fail(loaded.error());
  return st;
}

}  // namespace kivo::v1migration

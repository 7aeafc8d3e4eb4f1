// Writes earlier-version profiles for tests: the sealed forms the import
// reads, built the way the earlier version built them, so tests can make a
// profile of every layout and then damage one piece of it.
//
// Test-only (header, linked into the test binaries alone).
#pragma once

#include <argon2.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration::testing {

using ByteVec = std::vector<uint8_t>;

inline ByteVec B(std::string_view s) { return ByteVec(s.begin(), s.end()); }
inline ByteVec Cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline nlohmann::json JsonBytes(const ByteVec& b) {
  nlohmann::json a = nlohmann::json::array();
  for (uint8_t c : b) a.push_back(int(c));
  return a;
}

inline ByteVec RawSeal(const ByteVec& key, const ByteVec& nonce, const ByteVec& aad, const ByteVec& plain) {
  ByteVec ct(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &n, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
  return ct;
}

inline ByteVec Nonce() {
  ByteVec n(24);
  randombytes_buf(n.data(), n.size());
  return n;
}

// An `encrypted` JSON envelope.
inline nlohmann::json Seal(const ByteVec& key, const ByteVec& aad, const ByteVec& plain) {
  ByteVec nonce = Nonce();
  return {{"version", "V1"},
          {"aead", "XChaCha20Poly1305"},
          {"nonce", JsonBytes(nonce)},
          {"ciphertext", JsonBytes(RawSeal(key, nonce, aad, plain))}};
}

inline ByteVec BE(uint64_t v, int bytes) {
  ByteVec out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
inline ByteVec Field(const ByteVec& b) {
  ByteVec out;
  FieldBE(out, b);
  return out;
}

struct CatalogKey {
  std::string id;
  uint64_t epoch = 1;
  ByteVec key;
};
struct CatalogGroup {
  std::string name;
  std::string space;
  std::vector<CatalogKey> keys;
};

// A "KVP3" content envelope under a catalog key.
inline ByteVec SealContent(const CatalogGroup& g, const CatalogKey& k, const ByteVec& aad, const ByteVec& plain) {
  ByteVec info = Cat({Field(B(label::kContentKey)), Field(B(label::kContentPurpose))});
  SecretBytes rk = Derive(k.key, B(g.name), info);
  ByteVec epoch = BE(k.epoch, 8);
  ByteVec ad = Cat({Field(B(label::kContentAAD)), Field(BE(3, 2)), Field(B("XChaCha20Poly1305")), Field(B(g.name)),
                    Field(B(k.id)), Field(epoch), Field(B(label::kContentPurpose)), Field(aad)});
  ByteVec nonce = Nonce();
  ByteVec key(rk.span().begin(), rk.span().end());
  return Cat({B("KVP3"), BE(3, 2), {1}, BE(k.id.size(), 2), epoch, nonce, B(k.id), RawSeal(key, nonce, ad, plain)});
}

// postcard writing
struct PostcardOut {
  ByteVec out;
  PostcardOut& Num(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(v ? (b | 0x80) : b);
    } while (v);
    return *this;
  }
  PostcardOut& Vec(const ByteVec& b) {
    Num(b.size());
    return Raw(b);
  }
  PostcardOut& Text(std::string_view s) { return Vec(B(s)); }
  PostcardOut& Raw(const ByteVec& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
};

inline ByteVec CatalogBytes(const std::vector<CatalogGroup>& groups) {
  PostcardOut p;
  p.Num(1).Num(7).Num(groups.size());
  for (const auto& g : groups) {
    p.Text(g.name).Text(g.space).Num(g.keys.size());
    ByteVec digest_in = Cat({B(label::kGroupCatalog), Field(B(g.name)), Field(B(g.space)), BE(g.keys.size(), 8)});
    for (const auto& k : g.keys) {
      p.Text(k.id).Num(k.epoch).Vec(k.key);
      digest_in = Cat({digest_in, Field(B(k.id)), BE(k.epoch, 8), Field(k.key)});
    }
    auto d = cryptoutil::Sha256(digest_in);
    p.Raw(ByteVec(d.begin(), d.end()));
  }
  return p.out;
}

inline ByteVec Random(size_t n) {
  ByteVec b(n);
  randombytes_buf(b.data(), n);
  return b;
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
inline void WriteJson(const std::string& path, const nlohmann::json& j) { WriteFile(path, j.dump()); }

// One earlier-version profile. Fill the fields, then Write().
struct ProfileSpec {
  std::string profile_id = "p-0001";
  ByteVec master = Random(32);
  std::string passphrase = "correct horse";
  ByteVec salt = Random(16);
  uint32_t mem_kib = 64, iters = 1, parallelism = 2;
  ByteVec kek;  // set by Write: Argon2id of the passphrase

  bool generation_layout = false;
  bool write_secrets_file = true;  // else the named secrets must come from the keyring
  ByteVec lifecycle_id = Random(16);
  ByteVec generation_id = Random(16);
  ByteVec admission_key = Random(32);
  ByteVec vault_key = Random(32);
  std::vector<CatalogGroup> catalog = {{"clips", "history", {{"k1", 5, Random(32)}, {"k2", 6, Random(32)}}}};

  // The named secrets a keyring would hold for this profile.
  std::map<std::string, ByteVec> NamedSecrets() const {
    return {{"profile_lifecycle_marker:v1", PostcardOut().Num(1).Raw(lifecycle_id).Num(0).out},
            {"profile_admission_master_key:v1", admission_key},
            {"profile_content_vault_key:v1", vault_key}};
  }

  std::string DataDir(const std::string& root) const {
    return generation_layout
               ? root + "/profile-data-generations/" + GenerationToken(generation_id) + "/v3-payloads"
               : root;
  }

  void Write(const std::string& root) {
    kek.assign(32, 0);
    argon2id_hash_raw(iters, mem_kib, parallelism, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                      kek.data(), kek.size());
    WriteJson(root + "/vault/keyslot.json",
              {{"version", "V1"},
               {"scope", {{"profile_id", profile_id}}},
               {"salt", JsonBytes(salt)},
               {"kdf", {{"alg", "Argon2id"}, {"params", {{"mem_kib", mem_kib}, {"iters", iters}, {"parallelism", parallelism}}}}},
               {"wrapped_master_key", Seal(kek, {}, master)}});
    if (!generation_layout) return;
    if (write_secrets_file) {
      ByteVec root_key = Random(32);
      nlohmann::json secrets = nlohmann::json::object();
      for (const auto& [k, v] : NamedSecrets()) secrets[k] = JsonBytes(v);
      nlohmann::json payload = {{"format_version", 1}, {"secrets", secrets}};
      WriteJson(root + "/vault/profile-secrets-v1",
                {{"format_version", 1},
                 {"wrapped_root", Seal(kek, {}, root_key)},
                 {"encrypted_payload", Seal(root_key, B(label::kSecretPayload), B(payload.dump()))}});
    }
    ByteVec text = B("space-a");
    ByteVec a1 = Random(16), a3 = Random(16);
    auto digest = cryptoutil::Sha256(Cat({B(label::kRuntimeManifest), BE(3, 2), Field(text), a1, generation_id, a3}));
    ByteVec manifest =
        PostcardOut().Num(3).Text("space-a").Raw(a1).Raw(generation_id).Raw(a3).Raw(ByteVec(digest.begin(), digest.end())).out;
    ByteVec manifest_aad = Cat({B(label::kAdmission), lifecycle_id, Field(B("active-space-manifest-v2"))});
    WriteJson(root + "/vault/.active-space-manifest-v2", Seal(admission_key, manifest_aad, manifest));
    WriteJson(root + "/vault/profile-content-key-vault-v1.json",
              Seal(vault_key, Cat({B(label::kContentVault), lifecycle_id}), CatalogBytes(catalog)));
    std::filesystem::create_directories(DataDir(root));
  }
};

}  // namespace kivo::v1migration::testing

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

// Takes the view's full size, so a label declared with a trailing NUL keeps it; a plain string
// literal ends at its first NUL.
inline ByteVec B(std::string_view s) { return ByteVec(s.begin(), s.end()); }
// Joins parts with no lengths or separators, so callers wrap a part in Field where its boundary
// must be fixed. A part written {1} is a vector holding the single byte 1.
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

// The key must hold 32 bytes and the nonce 24: libsodium reads that many through the pointers
// whatever the vectors' sizes. The result is the ciphertext followed by its 16-byte tag, so an
// empty plaintext still gives 16 bytes.
inline ByteVec RawSeal(const ByteVec& key, const ByteVec& nonce, const ByteVec& aad, const ByteVec& plain) {
  ByteVec ct(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &n, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
  return ct;
}

// Drawn afresh for each seal, so sealing the same text twice gives different bytes.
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

// The low `bytes` bytes of v, most significant first: BE(3, 2) is 00 03. Higher bits are dropped
// without notice, and `bytes` must not exceed 8, the width of v.
inline ByteVec BE(uint64_t v, int bytes) {
  ByteVec out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
// FieldBE as a value, for use inside Cat: Field(B("ab")) is seven zero bytes, 02, then 'a' 'b'.
inline ByteVec Field(const ByteVec& b) {
  ByteVec out;
  FieldBE(out, b);
  return out;
}

// The id and epoch travel in clear in the content envelope and are also bound into its associated
// data, so an altered header no longer opens.
struct CatalogKey {
  std::string id;
  uint64_t epoch = 1;
  ByteVec key;
};
// The name salts the derivation of content keys; the space enters the catalog digest and the
// associated data of layout 2 blobs.
struct CatalogGroup {
  std::string name;
  std::string space;
  std::vector<CatalogKey> keys;
};

// A "KVP3" content envelope under a catalog key.
inline ByteVec SealContent(const CatalogGroup& g, const CatalogKey& k, const ByteVec& aad, const ByteVec& plain) {
  // Both parts are length-prefixed, so bytes cannot shift between label and purpose and still give
  // the same derived key.
  ByteVec info = Cat({Field(B(label::kContentKey)), Field(B(label::kContentPurpose))});
  SecretBytes rk = Derive(k.key, B(g.name), info);
  ByteVec epoch = BE(k.epoch, 8);
  // Order and framing here must match the opener exactly. The epoch is length-prefixed in this
  // list but bare in the header below, and the caller's own binding comes last as one nested
  // field.
  ByteVec ad = Cat({Field(B(label::kContentAAD)), Field(BE(3, 2)), Field(B("XChaCha20Poly1305")), Field(B(g.name)),
                    Field(B(k.id)), Field(epoch), Field(B(label::kContentPurpose)), Field(aad)});
  ByteVec nonce = Nonce();
  ByteVec key(rk.span().begin(), rk.span().end());
  // Header before the ciphertext: magic 4, the two-byte 3, the byte 1, id length 2, epoch 8, nonce
  // 24, then the id. For the id "k1" that is 43 bytes. The id's length goes into two bytes, so an
  // id must stay below 65536 bytes.
  return Cat({B("KVP3"), BE(3, 2), {1}, BE(k.id.size(), 2), epoch, nonce, B(k.id), RawSeal(key, nonce, ad, plain)});
}

// postcard writing
struct PostcardOut {
  // The methods append here and return the builder, so calls chain and `out` is taken at the end
  // of the chain.
  ByteVec out;
  PostcardOut& Num(uint64_t v) {
    // The loop body runs at least once, so 0 is written as the single byte 00. 300 becomes ac 02:
    // its low seven bits 2c with the continuation bit, then 300 >> 7 = 2.
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(v ? (b | 0x80) : b);
    } while (v);
    return *this;
  }
  // The length counts bytes, and Text uses the same form, which lets a test put invalid UTF-8
  // where a text is expected.
  PostcardOut& Vec(const ByteVec& b) {
    Num(b.size());
    return Raw(b);
  }
  PostcardOut& Text(std::string_view s) { return Vec(B(s)); }
  // No length is written; this suits fixed-size ids and digests, whose size the reader has to
  // know.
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
    // The digest does not cover the postcard bytes. It covers the same values in another framing,
    // with 8-byte counts and Field lengths in place of variable-length numbers, so a field added
    // to one form has to be added to the other in the same order.
    ByteVec digest_in = Cat({B(label::kGroupCatalog), Field(B(g.name)), Field(B(g.space)), BE(g.keys.size(), 8)});
    for (const auto& k : g.keys) {
      p.Text(k.id).Num(k.epoch).Vec(k.key);
      digest_in = Cat({digest_in, Field(B(k.id)), BE(k.epoch, 8), Field(k.key)});
    }
    auto d = cryptoutil::Sha256(digest_in);
    // The 32 digest bytes close their group, after its keys and with no length in front.
    p.Raw(ByteVec(d.begin(), d.end()));
  }
  return p.out;
}

inline ByteVec Random(size_t n) {
  ByteVec b(n);
  randombytes_buf(b.data(), n);
  return b;
}

// Creates missing parent directories and replaces an existing file, so a test can write a whole
// profile and then overwrite one piece. Binary mode keeps sealed bytes unchanged.
inline void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
inline void WriteJson(const std::string& path, const nlohmann::json& j) { WriteFile(path, j.dump()); }

// One earlier-version profile. Fill the fields, then Write().
struct ProfileSpec {
  std::string profile_id = "p-0001";
  // Default initialisers run for each object, so two specs have different keys unless a test
  // copies them.
  ByteVec master = Random(32);
  std::string passphrase = "correct horse";
  ByteVec salt = Random(16);
  // Small costs keep the hash quick. Argon2 needs at least 8 KiB per lane, so 64 KiB carries up to
  // 8 lanes; raise both together.
  uint32_t mem_kib = 64, iters = 1, parallelism = 2;
  ByteVec kek;  // set by Write: Argon2id of the passphrase

  // Decides where files lie and how values are sealed. DataDir, Write and OldDatabase all read it,
  // so set it before using them.
  bool generation_layout = false;
  bool write_secrets_file = true;  // else the named secrets must come from the keyring
  // Bound into the associated data of both the manifest and the key vault, and stored only in the
  // lifecycle marker; changing it after Write leaves those files unopenable with the new value.
  ByteVec lifecycle_id = Random(16);
  ByteVec generation_id = Random(16);
  ByteVec admission_key = Random(32);
  ByteVec vault_key = Random(32);
  // OldDatabase seals with the first key of the first group, here "k1" at epoch 5, so that key
  // must exist. The second key shows that lookup goes by id and epoch.
  std::vector<CatalogGroup> catalog = {{"clips", "history", {{"k1", 5, Random(32)}, {"k2", 6, Random(32)}}}};

  // The named secrets a keyring would hold for this profile.
  std::map<std::string, ByteVec> NamedSecrets() const {
    // The marker is postcard, 1 + 16 + 1 = 18 bytes, while the other two entries are bare 32-byte
    // keys.
    return {{"profile_lifecycle_marker:v1", PostcardOut().Num(1).Raw(lifecycle_id).Num(0).out},
            {"profile_admission_master_key:v1", admission_key},
            {"profile_content_vault_key:v1", vault_key}};
  }

  // The directory name is derived from generation_id, so changing that id after Write points to a
  // directory that was not created.
  std::string DataDir(const std::string& root) const {
    return generation_layout
               ? root + "/profile-data-generations/" + GenerationToken(generation_id) + "/v3-payloads"
               : root;
  }

  void Write(const std::string& root) {
    // Sized first, because the hash length is taken from kek.size().
    kek.assign(32, 0);
    argon2id_hash_raw(iters, mem_kib, parallelism, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                      kek.data(), kek.size());
    // The salt and costs stand in clear beside the wrapped key, so the passphrase is the one thing
    // a reader must bring to recompute kek and open the master key.
    WriteJson(root + "/vault/keyslot.json",
              {{"version", "V1"},
               {"scope", {{"profile_id", profile_id}}},
               {"salt", JsonBytes(salt)},
               {"kdf", {{"alg", "Argon2id"}, {"params", {{"mem_kib", mem_kib}, {"iters", iters}, {"parallelism", parallelism}}}}},
               {"wrapped_master_key", Seal(kek, {}, master)}});
    // The older layout needs nothing more: its values are sealed under the master key or keys
    // derived from it.
    if (!generation_layout) return;
    if (write_secrets_file) {
      // The chain is kek, then this root key, then the payload of named secrets. The root key is
      // not kept in the spec and survives only in its wrapped form.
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
    // As with the catalog, the digest uses its own framing: a two-byte 3 and an 8-byte text
    // length, where the postcard form below has one byte for each. The values and their order must
    // stay the same in both.
    auto digest = cryptoutil::Sha256(Cat({B(label::kRuntimeManifest), BE(3, 2), Field(text), a1, generation_id, a3}));
    ByteVec manifest =
        PostcardOut().Num(3).Text("space-a").Raw(a1).Raw(generation_id).Raw(a3).Raw(ByteVec(digest.begin(), digest.end())).out;
    // The file's name is part of the binding, so this manifest does not open if sealed content is
    // moved to a file read under another name.
    ByteVec manifest_aad = Cat({B(label::kAdmission), lifecycle_id, Field(B("active-space-manifest-v2"))});
    WriteJson(root + "/vault/.active-space-manifest-v2", Seal(admission_key, manifest_aad, manifest));
    WriteJson(root + "/vault/profile-content-key-vault-v1.json",
              Seal(vault_key, Cat({B(label::kContentVault), lifecycle_id}), CatalogBytes(catalog)));
    std::filesystem::create_directories(DataDir(root));
  }
};

}  // namespace kivo::v1migration::testing

#include <sqlite3.h>
#include <zstd.h>

#include "internal/v1migration/blake3.h"
#include "internal/v1migration/source.h"

namespace kivo::v1migration::testing {

// The earlier history database of a profile written by ProfileSpec, with
// its values sealed the way that profile's layout seals them.
class OldDatabase {
 public:
  // create_tables false: add to a database written before.
  OldDatabase(ProfileSpec& spec, std::string root, bool favorite_column = true, bool tag_tables = true,
              bool create_tables = true)
      : spec_(spec), root_(std::move(root)) {
    std::string path = spec.generation_layout ? spec.DataDir(root_) + "/profile.sqlite" : root_ + "/kivoria.db";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3_open(path.c_str(), &db_);
    // When tables exist already, the favourite and tag flags have no effect.
    if (!create_tables) return;
    // Both branches close the column list, so the optional column has to stay last.
    Exec(std::string("CREATE TABLE clipboard_entry(entry_id TEXT PRIMARY KEY, created_at_ms INTEGER, active_time_ms "
                     "INTEGER, content_category TEXT, deleted_at_ms INTEGER, event_id TEXT") +
         (favorite_column ? ", is_favorited INTEGER DEFAULT 0)" : ")"));
    // Inline and BlobRep insert into this table by position, so a change of column order must be
    // carried into their value lists.
    Exec("CREATE TABLE clipboard_snapshot_representation(id TEXT, event_id TEXT, mime_type TEXT, format_id TEXT, "
         "inline_data BLOB, blob_id TEXT, size_bytes INTEGER)");
    Exec("CREATE TABLE blob(blob_id TEXT PRIMARY KEY, storage_path TEXT, content_hash TEXT, size_bytes INTEGER)");
    Exec("CREATE TABLE entry_file_set(entry_id TEXT, line_index INTEGER, kind TEXT, blob_id TEXT, size_bytes INTEGER, "
         "content_hash TEXT, original_text_ct BLOB, relative_path_ct BLOB, root_name_ct BLOB, kind_tag TEXT, "
         "root_index INTEGER)");
    // The indexes the earlier version kept for its own lookups.
    Exec("CREATE INDEX rep_by_event ON clipboard_snapshot_representation(event_id, id)");
    Exec("CREATE INDEX entry_by_time ON clipboard_entry(created_at_ms, entry_id)");
    Exec("CREATE INDEX entry_by_event ON clipboard_entry(event_id)");
    Exec("CREATE INDEX file_by_entry ON entry_file_set(entry_id, line_index)");
    if (tag_tables) {
      Exec("CREATE TABLE history_tag(tag_id TEXT PRIMARY KEY, payload_ct BLOB)");
      Exec("CREATE TABLE history_tag_assignment(entry_id TEXT PRIMARY KEY, tags_ct BLOB)");
      Exec("CREATE TABLE search_entry_tag(profile_id TEXT, entry_id TEXT, tag_id TEXT)");
      Exec("CREATE INDEX tag_by_entry ON search_entry_tag(profile_id, entry_id)");
    }
  }
  // Closes the one handle this object owns; copying is deleted so that it is not closed twice.
  ~OldDatabase() { sqlite3_close(db_); }
  OldDatabase(const OldDatabase&) = delete;
  OldDatabase& operator=(const OldDatabase&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before it is freed, because the throw leaves no later chance to
      // release it.
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e + " in " + sql);
    }
  }
  // Runs sql with text/blob/int/NULL parameters.
  struct P {
    enum { kNull, kText, kBlob, kInt } t = kNull;
    std::string s;
    ByteVec b;
    int64_t i = 0;
    // A default P is SQL NULL; callers use it for absent optional values.
    P() = default;
    P(const char* v) : t(kText), s(v) {}
    P(std::string v) : t(kText), s(std::move(v)) {}
    P(ByteVec v) : t(kBlob), b(std::move(v)) {}
    P(int64_t v) : t(kInt), i(v) {}
    // Lets a literal 0 pick an exact match; with int64_t alone it would be ambiguous against const
    // char*.
    P(int v) : t(kInt), i(v) {}
  };
  void Run(const std::string& sql, std::vector<P> ps) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    for (size_t i = 0; i < ps.size(); ++i) {
      // SQLite numbers its parameters from 1.
      int n = int(i + 1);
      switch (ps[i].t) {
        case P::kNull: sqlite3_bind_null(st, n); break;
        case P::kText: sqlite3_bind_text(st, n, ps[i].s.data(), int(ps[i].s.size()), SQLITE_TRANSIENT); break;
        case P::kBlob: sqlite3_bind_blob(st, n, ps[i].b.data(), int(ps[i].b.size()), SQLITE_TRANSIENT); break;
        case P::kInt: sqlite3_bind_int64(st, n, ps[i].i); break;
      }
    }
    int rc = sqlite3_step(st);
    // Finalised before the result is judged, so the statement is released on the throwing path
    // too. One step is enough, as these statements return no rows; a SELECT that yields a row
    // would throw.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  // A protected value as this profile's layout writes it.
  ByteVec Protect(const ByteVec& aad, const ByteVec& plain) const {
    // The generation layout stores a binary envelope under the first catalog key; the older one
    // stores the JSON envelope's text as bytes, sealed directly under the master key.
    if (spec_.generation_layout) return SealContent(spec_.catalog[0], spec_.catalog[0].keys[0], aad, plain);
    return B(Seal(spec_.master, aad, plain).dump());
  }

  void Tag(const std::string& id, const std::string& name) {
    Run("INSERT INTO history_tag VALUES(?,?)",
        {id, Protect(Cat({B(label::kTagPayload), B(id)}), B(nlohmann::json{{"name", name}}.dump()))});
  }
  void Entry(const std::string& id, int64_t created, int64_t active = 0, const std::string& category = "text",
             bool favorite = false) {
    // Columns are named because is_favorited may not exist; deleted_at_ms stays NULL. Setting
    // `favorite` on a database made without that column throws.
    Run("INSERT INTO clipboard_entry(entry_id,created_at_ms,active_time_ms,content_category,event_id) VALUES(?,?,?,?,?)",
        {id, created, active, category, "ev-" + id});
    if (favorite) Run("UPDATE clipboard_entry SET is_favorited=1 WHERE entry_id=?", {id});
  }
  // All tags of an entry go into one sealed JSON array. The entry is the primary key, so a second
  // Assign for it throws.
  void Assign(const std::string& entry, const std::vector<std::string>& tag_ids) {
    Run("INSERT INTO history_tag_assignment VALUES(?,?)",
        {entry, Protect(Cat({B(label::kTagAssignment), B(entry)}), B(nlohmann::json(tag_ids).dump()))});
  }
  void Builtin(const std::string& entry, const std::string& tag) {
    Run("INSERT INTO search_entry_tag VALUES(?,?,?)", {spec_.profile_id, entry, tag});
  }
  void Inline(const std::string& entry, const std::string& rep, const std::string& mime, const ByteVec& data,
              std::optional<int64_t> size = std::nullopt, const std::string& format = "") {
    // For entry "e1" and representation "r1" the label is followed by "ev-e1|r1", so a value moved
    // to another row fails to open. The recorded size can be overridden to disagree with the data.
    ByteVec aad = Cat({B(label::kInline), B("ev-" + entry), B("|"), B(rep)});
    Run("INSERT INTO clipboard_snapshot_representation VALUES(?,?,?,?,?,NULL,?)",
        {rep, "ev-" + entry, mime.empty() ? P() : P(mime), format.empty() ? P() : P(format), Protect(aad, data),
         size.value_or(int64_t(data.size()))});
  }

  // A blob file in the given layout (0 legacy, 1..3 header versions) and
  // its row; gives the blob id.
  std::string Blob(const std::string& id, const ByteVec& content, int layout) {
    std::string dir = spec_.generation_layout ? spec_.DataDir(root_) + "/blobs" : root_ + "/blobs";
    std::filesystem::create_directories(dir);
    ByteVec file;
    ByteVec z(ZSTD_compressBound(content.size()));
    // Compressed into a worst-case buffer, then cut to the size actually written. Layout 0 ignores
    // z and seals the content as it is.
    z.resize(ZSTD_compress(z.data(), z.size(), content.data(), content.size(), 3));
    const ByteVec binding = Cat({B(label::kKeyedBlob), B(id)});
    switch (layout) {
      case 0: file = Protect(Cat({B(label::kLegacyBlob), B(id)}), content); break;
      case 1: {
        ByteVec n = Nonce();
        file = Cat({B("KVBL"), {1}, n, RawSeal(spec_.master, n, binding, z)});
        break;
      }
      case 2: {
        const auto& g = spec_.catalog[0];
        const auto& k = g.keys[0];
        ByteVec ad;
        // Lengths and numbers in this associated data are little-endian, unlike the big-endian
        // Field and BE used elsewhere. The epoch is added bare, the other parts with an 8-byte
        // length.
        auto le = [&](uint64_t v) { for (int i = 0; i < 8; ++i) ad.push_back(uint8_t(v >> (8 * i))); };
        auto len = [&](const ByteVec& b) { le(b.size()); ad.insert(ad.end(), b.begin(), b.end()); };
        len(B(label::kKeyEpochDomain));
        len(B(label::kBlobFormat));
        len(B(g.space));
        le(k.epoch);
        len(B(k.id));
        len(B(label::kContentPurpose));
        len(binding);
        ByteVec epoch;
        for (int i = 0; i < 8; ++i) epoch.push_back(uint8_t(k.epoch >> (8 * i)));
        ByteVec n = Nonce();
        // The catalog key seals directly here, without the derivation SealContent makes. The id's
        // length has one byte, so ids are limited to 255 bytes; with "k1" the ciphertext starts at
        // 4 + 1 + 8 + 1 + 2 + 24 = 40.
        file = Cat({B("KVBL"), {2}, epoch, {uint8_t(k.id.size())}, B(k.id), n, RawSeal(k.key, n, ad, z)});
        break;
      }
      case 3: file = Cat({B("KVBL"), {3}, Protect(Cat({B(label::kEnvelopeBlob), B(id)}), z)}); break;
    }
    WriteFile(dir + "/" + id, std::string(file.begin(), file.end()));
    // Hash and size describe the uncompressed content, so a reader can check them only after
    // opening and, for layouts 1 to 3, decompressing.
    auto d = Blake3Digest(content);
    Run("INSERT INTO blob VALUES(?,?,?,?)",
        {id, dir + "/" + id, "blake3v1:" + LowerHex(d), int64_t(content.size())});
    return id;
  }
  void BlobRep(const std::string& entry, const std::string& rep, const std::string& mime, const std::string& blob_id,
               int64_t size) {
    Run("INSERT INTO clipboard_snapshot_representation VALUES(?,?,?,NULL,NULL,?,?)",
        {rep, "ev-" + entry, mime, blob_id, size});
  }

  ByteVec FileColumn(const std::string& entry, int64_t line, std::string_view suffix, const std::string& text) const {
    ByteVec binding = Cat({B(label::kFileSet), B(entry), B("|"), B(std::to_string(line)), B(suffix)});
    if (spec_.generation_layout) return Protect(binding, B(text));
    // The older layout seals file columns under a key derived from the master key, not under the
    // master key itself.
    SecretBytes key = Derive(spec_.master, B(label::kFileSetKeySalt), B(label::kFileSetKeyInfo));
    ByteVec n = Nonce();
    return Cat({B("KVFS"), {1}, n, RawSeal(ByteVec(key.span().begin(), key.span().end()), n, binding, B(text))});
  }
  struct FileLine {
    std::string kind = "file";
    std::string original;
    std::optional<std::string> blob;
    std::optional<int64_t> size;
    std::optional<std::string> hash;
    std::optional<std::string> root, relative;
    std::string tag;
    int64_t root_index = 0;
  };
  // Absent optionals and an empty tag become NULL, but the original text is sealed even when
  // empty.
  void File(const std::string& entry, int64_t line, const FileLine& f) {
    Run("INSERT INTO entry_file_set VALUES(?,?,?,?,?,?,?,?,?,?,?)",
        {entry, line, f.kind, f.blob ? P(*f.blob) : P(), f.size ? P(*f.size) : P(), f.hash ? P(*f.hash) : P(),
         FileColumn(entry, line, label::kOriginalTextSuffix, f.original),
         f.relative ? P(FileColumn(entry, line, label::kRelativePathSuffix, *f.relative)) : P(),
         f.root ? P(FileColumn(entry, line, label::kRootNameSuffix, *f.root)) : P(),
         f.tag.empty() ? P() : P(f.tag), f.root_index});
  }

 private:
  // Held by reference: the spec must outlive this object, and later changes to its keys or layout
  // affect values sealed from then on.
  ProfileSpec& spec_;
  std::string root_;
  sqlite3* db_ = nullptr;
};

}  // namespace kivo::v1migration::testing

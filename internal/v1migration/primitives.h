// The earlier version's sealed formats and the primitives that open them.
//
// The earlier major version sealed its profile with XChaCha20-Poly1305 under
// keys derived with HKDF-SHA256, wrote its key records in postcard (the
// published compact serialisation), and kept JSON files whose byte strings
// are arrays of integers. This file reads those forms; nothing here writes
// them. Every failure is one of the three fixed errors of errors.h and
// carries no detail of which check failed.
//
// Bounds: JSON files are read whole up to 8 MiB; postcard views point into
// the caller's buffer and live as long as it does.
//
// Thread-safety: free functions; a Postcard reader is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/v1migration/secret_bytes.h"

namespace kivo::v1migration {

// Labels that bind keys, digests and associated data to their one use.
namespace label {
using namespace std::string_view_literals;
// Ours alone: it keys the source identifiers stored with imported history,
// so it never changes.
inline constexpr std::string_view kSourceID = "kivo-v1-source\0"sv;
inline constexpr std::string_view kSecretPayload = "kivoria/profile-secrets/payload/v1/aad"sv;
inline constexpr std::string_view kAdmission = "kivoria/profile-admission/active-manifest\0"sv;
inline constexpr std::string_view kRuntimeManifest = "kivoria/profile-runtime-manifest/digest\0"sv;
inline constexpr std::string_view kContentVault = "kivoria/profile-content-vault/catalog/aad\0"sv;
inline constexpr std::string_view kGroupCatalog = "kivoria/profile-content-vault/group/v01\0"sv;
inline constexpr std::string_view kGenerationPath = "kivoria/profile-data-generations/path-token/v01\0"sv;
inline constexpr std::string_view kContentKey = "kivoria/content-protection/record-key1"sv;
inline constexpr std::string_view kContentAAD = "kivoria/content-protection/record-aad1"sv;
inline constexpr std::string_view kContentPurpose = "payload"sv;
static_assert(kSourceID.size() == 15 && kSecretPayload.size() == 38 && kAdmission.size() == 42 &&
              kRuntimeManifest.size() == 40 && kContentVault.size() == 42 && kGroupCatalog.size() == 40 &&
              kGenerationPath.size() == 48 && kContentKey.size() == 38 && kContentAAD.size() == 38 &&
              kContentPurpose.size() == 7);
}  // namespace label

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The largest JSON file of the earlier profile read (8 MiB).
inline constexpr size_t kMaxJsonBytes = 8u << 20;

// Appends b preceded by its length as a 64-bit big-endian integer.
void FieldBE(std::vector<uint8_t>& out, std::span<const uint8_t> b);
inline void FieldBE(std::vector<uint8_t>& out, std::string_view s) { FieldBE(out, Bytes(s)); }

// XChaCha20-Poly1305 open: key 32 bytes, nonce 24, ciphertext at least the
// 16-byte tag (else kErrUnsupportedSource); failed authentication gives
// kErrContentMissing.
Result<SecretBytes> OpenRaw(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad);

// HKDF-SHA256 (RFC 5869) with 32 bytes of output.
SecretBytes Derive(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::span<const uint8_t> info);

// The whole file, at most `limit` bytes, else kErrContentMissing; what was
// read of a refused file is wiped.
Result<SecretBytes> ReadBounded(const std::string& path, size_t limit);

// A JSON file of at most 8 MiB, parsed; any failure is kErrUnsupportedSource.
// The file bytes are wiped before returning.
Result<nlohmann::json> ReadJSON(const std::string& path);
// The same decoding over bytes already read.
Result<nlohmann::json> ParseJSON(std::span<const uint8_t> text);

// A byte string: a JSON array of integers from 0 to 255.
Result<std::vector<uint8_t>> ByteString(const nlohmann::json& v);

// The JSON envelope of one XChaCha20-Poly1305 ciphertext.
struct Encrypted {
  std::string version;
  std::string aead;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> ciphertext;

  static Result<Encrypted> FromJson(const nlohmann::json& v);
  // The envelope from its JSON text: ParseJSON then FromJson, with the
  // same answer for every text. The form the earlier version wrote (its
  // four fields once each, strings without escapes, bytes as plain decimal
  // integers) is read directly, without a JSON value per byte.
  static Result<Encrypted> Parse(std::span<const uint8_t> text);
  Result<SecretBytes> Open(std::span<const uint8_t> key, std::span<const uint8_t> aad) const;
};

// The direct reading of Encrypted::Parse: nullopt for any text outside the
// form it reads (which the general parser then decides). Declared for its
// tests.
std::optional<Encrypted> ScanPlainEnvelope(std::span<const uint8_t> text);

// Reader of postcard: the first malformed element sets the error, after
// which every read gives zero or empty.
class Postcard {
 public:
  explicit Postcard(std::span<const uint8_t> in) : in_(in) {}
  uint64_t Number();
  std::span<const uint8_t> Vector();
  std::string Text();
  std::span<const uint8_t> Take(size_t n);
  bool Done() const { return ok_ && pos_ == in_.size(); }
  bool ok() const { return ok_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// "blake3v1:<64 hex digits>" equal to a 32-byte digest (hex in either case).
bool MatchesContentHash(std::string_view recorded, std::span<const uint8_t> digest);

// BLAKE3 of the generation-path label and the identifier, lower-case hex.
std::string GenerationToken(std::span<const uint8_t> generation_id);

std::string LowerHex(std::span<const uint8_t> b);

}  // namespace kivo::v1migration

/*
 * Reduces a fingerprint or a device's text to six small numbers for drawing a cat. Both routes
 * meet in fromLabelled, which hashes a label and the input, and CatFeaturesFromDigest then cuts
 * the first two digest bytes into bit fields. A fingerprint is normalised and hex-decoded
 * beforehand, so different spellings of it hash the same 16 bytes.
 */
#include "internal/identity/cat_features.h"

#include <vector>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/identity/labels.h"

namespace kivo::identity {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Label and body are joined with no separator or length between them, so adding one would change
// the resulting cats.
CatFeatures fromLabelled(std::string_view label, std::string_view body) {
  std::vector<uint8_t> m(label.begin(), label.end());
  m.insert(m.end(), body.begin(), body.end());
  auto d = cryptoutil::Sha256(m);
  return CatFeaturesFromDigest(d[0], d[1]);
}

}  // namespace

Result<std::string> NormalizeFingerprint(std::string_view text) {
  std::string out;
  out.reserve(32);
  for (char c : text) {
    if (isSpace(c)) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return Fail(kInvalidFingerprint);
    out.push_back(c);
    // Checked inside the loop so that an overlong text is refused at its 33rd digit instead of
    // being copied whole.
    if (out.size() > 32) return Fail(kInvalidFingerprint);
  }
  if (out.size() != 32) return Fail(kInvalidFingerprint);
  return out;
}

CatFeatures CatFeaturesFromDigest(uint8_t d0, uint8_t d1) {
  CatFeatures f;
  f.Ears = (d0 >> 6) & 3;
  f.Eyes = (d0 >> 4) & 3;
  f.Mouth = (d0 >> 2) & 3;
  f.Tail = d0 & 3;
  f.Accessory = (d1 >> 6) & 3;
  // Example: 0x28 has bits 5 and 3 set, giving 4 + 2 + 0 = 6.
  f.Coat = static_cast<uint8_t>(4 * ((d1 >> 3) & 1) + 2 * ((d1 >> 5) & 1) + ((d1 >> 4) & 1));
  return f;
}

Result<CatFeatures> CatFeaturesFromFingerprint(std::string_view text) {
  auto norm = NormalizeFingerprint(text);
  if (!norm) return Fail(kInvalidFingerprint);
  auto bytes = encoding::HexDecode(*norm);
  if (!bytes || bytes->size() != 16) return Fail(kInvalidFingerprint);
  return fromLabelled(labels::kFingerprintCat,
                      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Unlike a fingerprint, the text keeps its case and inner blanks, and both affect the result.
std::pair<CatFeatures, bool> LocalAvatarCatFeatures(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return {CatFeatures{}, false};
  return {fromLabelled(labels::kLocalAvatarCat, t), true};
}

}  // namespace kivo::identity

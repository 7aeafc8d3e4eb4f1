// Fingerprint normalisation and the features of the pairing cat.
//
// Two paired devices show the same 16-byte pair fingerprint; comparing 32
// hex digits is tedious, so the desktop draws a small pixel cat whose six
// features come from a SHA-256 digest of a fixed label and the fingerprint
// bytes. Every device that derives features this way draws the same cat for
// the same fingerprint, so the label bytes and the bit layout below are part
// of the format (golden vectors in the test pin them).
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::identity {

inline constexpr ErrorKind kInvalidFingerprint{"invalid fingerprint"};

// The six features of a cat. Ears, Eyes, Mouth, Tail and Accessory are 0-3,
// Coat is 0-7.
struct CatFeatures {
  uint8_t Ears = 0, Eyes = 0, Mouth = 0, Tail = 0, Accessory = 0, Coat = 0;
  bool operator==(const CatFeatures&) const = default;
  auto operator<=>(const CatFeatures&) const = default;
};

// Every white-space character removed, the rest upper-cased; accepted only
// as exactly 32 characters of 0-9 and A-F (hyphens and colons are not
// separators and make it invalid). Fails with kInvalidFingerprint.
Result<std::string> NormalizeFingerprint(std::string_view text);

// The features of a fingerprint: the first two bytes of SHA-256 of the
// fingerprint-cat label and the 16 fingerprint bytes. Fails with
// kInvalidFingerprint.
Result<CatFeatures> CatFeaturesFromFingerprint(std::string_view text);

// The features of the own device's avatar from a text of the device (its
// trimmed bytes hashed after the avatar label); false for a blank text.
std::pair<CatFeatures, bool> LocalAvatarCatFeatures(std::string_view text);

// The features from the two digest bytes that carry them. The coat's high
// bit is bit 3 of the second byte and its low bits are bits 5-4: that order
// is the format, not the plain field of bits 5-3.
CatFeatures CatFeaturesFromDigest(uint8_t d0, uint8_t d1);

}  // namespace kivo::identity

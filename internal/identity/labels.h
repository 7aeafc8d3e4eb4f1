// Domain-separation labels: every hash, signature and MAC made with a device
// identity starts with one of these, so a value made for one purpose can
// never be replayed as another. Each is a versioned ASCII string ending in a
// NUL byte; every device of the system must use the same bytes.
//
// Internal to the identity package.
#pragma once

#include <string_view>

namespace kivo::identity::labels {

using namespace std::string_view_literals;

inline constexpr std::string_view kDeviceID = "kivo-device-id-v1\0"sv;
inline constexpr std::string_view kFingerprint = "kivo-fingerprint-v1\0"sv;
inline constexpr std::string_view kTranscript = "kivo-transcript-v1\0"sv;
inline constexpr std::string_view kProof = "kivo-proof-v1\0"sv;
inline constexpr std::string_view kPairProof = "kivo-pair-proof-v1\0"sv;
inline constexpr std::string_view kSignedObject = "kivo-object-v1\0"sv;
inline constexpr std::string_view kRelayEnvelope = "kivo-relay-envelope-sig-v1\0"sv;
inline constexpr std::string_view kRelayAuth = "kivo-relay-auth-v1\0"sv;
inline constexpr std::string_view kRelayProfile = "kivo-relay-profile-v1\0"sv;
// The desktop's pixel cats: one drawn from a pair fingerprint, one from the
// own device's text. Both screens of a pairing must draw the same cat, so
// these bytes are as fixed as the others.
inline constexpr std::string_view kFingerprintCat = "kivo-fingerprint-cat-v1\0"sv;
inline constexpr std::string_view kLocalAvatarCat = "kivo-local-device-avatar-cat-v1\0"sv;

// The lengths are part of the format: a peer hashes exactly these bytes.
static_assert(kDeviceID.size() == 18);
static_assert(kFingerprint.size() == 20);
static_assert(kTranscript.size() == 19);
static_assert(kProof.size() == 14);
static_assert(kPairProof.size() == 19);
static_assert(kSignedObject.size() == 15);
static_assert(kRelayEnvelope.size() == 27);
static_assert(kRelayAuth.size() == 19);
static_assert(kRelayProfile.size() == 22);
static_assert(kFingerprintCat.size() == 24);
static_assert(kLocalAvatarCat.size() == 32);

}  // namespace kivo::identity::labels

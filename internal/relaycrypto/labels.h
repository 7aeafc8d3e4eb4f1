// Domain-separation labels of the relay's end-to-end format. Every hash,
// key derivation and AAD of a relay transfer starts with one of these, so a
// value made for one purpose can never stand in for another. They are
// versioned ASCII texts ending in a NUL byte, and every device must use
// exactly these bytes: changing one breaks every transfer in flight. The
// two signature labels (envelope and owner auth) live in the identity,
// which applies them when it signs.
//
// Internal to the relaycrypto package.
#pragma once

#include <string_view>

namespace kivo::relaycrypto::labels {

using namespace std::string_view_literals;

inline constexpr std::string_view kEnvelopeBody = "kivo-relay-envelope-v1\0"sv;
inline constexpr std::string_view kEnvelopeAAD = "kivo-relay-envelope-aad-v1\0"sv;
inline constexpr std::string_view kWrapSalt = "kivo-relay-wrap-salt-v1\0"sv;
inline constexpr std::string_view kWrapKey = "kivo-relay-wrap-key-v1\0"sv;
inline constexpr std::string_view kWrapNonce = "kivo-relay-wrap-nonce-v1\0"sv;
inline constexpr std::string_view kChunkSalt = "kivo-relay-chunk-salt-v1\0"sv;
inline constexpr std::string_view kChunkKey = "kivo-relay-chunk-key-v1\0"sv;
inline constexpr std::string_view kChunkNonce = "kivo-relay-chunk-nonce-v1\0"sv;
inline constexpr std::string_view kChunkAAD = "kivo-relay-chunk-aad-v1\0"sv;
inline constexpr std::string_view kMailbox = "kivo-relay-mailbox-v1\0"sv;

// The lengths are part of the format.
static_assert(kEnvelopeBody.size() == 23);
static_assert(kEnvelopeAAD.size() == 27);
static_assert(kWrapSalt.size() == 24);
static_assert(kWrapKey.size() == 23);
static_assert(kWrapNonce.size() == 25);
static_assert(kChunkSalt.size() == 25);
static_assert(kChunkKey.size() == 24);
static_assert(kChunkNonce.size() == 26);
static_assert(kChunkAAD.size() == 24);
static_assert(kMailbox.size() == 22);

}  // namespace kivo::relaycrypto::labels

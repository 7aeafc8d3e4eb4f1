// Reading the earlier version's secrets from the desktop keyring.
//
// The earlier version kept its key-encryption key (and, for some profiles,
// further named secrets) in the Secret Service of the desktop session.
// ReadSecretContext fetches one over D-Bus: a new private session-bus
// connection, one Secret Service session, the one item whose attributes
// name the service and the account, its unlock prompt when the keyring asks
// for one, and its secret. The session is always the encrypted one
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"), never "plain", so the secret does
// not cross the bus in clear. Every failure the user can act on is a
// CredentialError with a reason (errors.h), which callers answer by asking
// for the old passphrase.
//
// Bounds: 45 seconds in all (or less when the context ends first); a secret
// of at most 1 MiB.
// Thread-safety: a free function; each call has its own connection.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/v1migration/secret_bytes.h"

namespace kivo::v1migration {

inline constexpr size_t kMaxKeyringSecret = 1u << 20;
inline constexpr std::string_view kSecretSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

Result<SecretBytes> ReadSecretContext(const runtime::Context& ctx, std::string_view service, std::string_view account);

}  // namespace kivo::v1migration

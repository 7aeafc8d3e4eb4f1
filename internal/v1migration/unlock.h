// Unlocking an earlier-version profile into its key state.
//
// Unlock reads the profile's key slot, derives the key-encryption key from
// the passphrase (Argon2id, with the slot's bounded parameters) or fetches
// it from the keyring, unwraps the master key, and for profiles of the
// generation layout opens the profile secrets, the active runtime manifest
// and the content key catalog. It gives a complete CryptoState or one error
// of errors.h; nothing survives a failure, and every transient secret is
// wiped on every way out.
//
// Thread-safety: runs on the caller's thread; it may block as long as the
// keyring reader waits for the user.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/v1migration/crypto_state.h"
#include "internal/v1migration/secret_bytes.h"

namespace kivo::v1migration {

// Reads one stored secret (service, account) from the keyring. Bytes it
// gives belong to the caller.
using SecretReader = std::function<Result<SecretBytes>(std::string_view service, std::string_view account)>;

inline constexpr std::string_view kDefaultKeyringService = "Kivoria";

// The named secrets of the generation layout; also their keyring accounts.
inline constexpr std::string_view kLifecycleMarkerSecret = "profile_lifecycle_marker:v1";
inline constexpr std::string_view kAdmissionKeySecret = "profile_admission_master_key:v1";
inline constexpr std::string_view kContentVaultKeySecret = "profile_content_vault_key:v1";

// `passphrase` may be empty; `read` may be empty (no keyring offered).
Result<CryptoState> Unlock(const std::string& root, std::string_view service, std::span<const uint8_t> passphrase,
                           const SecretReader& read);

}  // namespace kivo::v1migration

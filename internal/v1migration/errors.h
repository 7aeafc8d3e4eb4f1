// The error values of the earlier-version import.
//
// Every failure of reading an earlier-version profile is one of three fixed
// errors, so callers branch on what the user can do about it: the source is
// not a profile this build can read, a piece of content is gone or failed
// authentication, or the credentials are missing or wrong. A keyring failure
// the user can act on carries its own message and still counts as
// kErrCredentialsUnavailable.
//
// Thread-safety: immutable values.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::v1migration {

inline constexpr ErrorKind kErrUnsupportedSource{"v1 migration: unsupported or damaged source format"};
inline constexpr ErrorKind kErrContentMissing{"v1 migration: content missing or failed authentication"};
inline constexpr ErrorKind kErrCredentialsUnavailable{
    "v1 migration: credentials unavailable or incorrect; supply the old passphrase"};
inline constexpr ErrorKind kErrDamagedTags{"v1 migration: unsupported or damaged tags"};

// The identity of a keyring failure with a reason (see CredentialError).
inline constexpr ErrorKind kCredentialFailure{"v1 migration: credential failure"};

// "v1 migration: <reason>; supply the old passphrase". Is() holds for both
// kCredentialFailure and kErrCredentialsUnavailable.
inline Error CredentialError(std::string_view reason) {
  return Error::New("v1 migration: " + std::string(reason) + "; supply the old passphrase")
      .WithCause(Error::Of(kCredentialFailure).WithCause(Error::Of(kErrCredentialsUnavailable)));
}

}  // namespace kivo::v1migration

// The fixed errors of the relay cryptography. Every operation of the
// package fails with one of these (compare with err.Is(kInvalidEnvelope)),
// or passes an error of the random source or a reader through unchanged.
// The texts are part of the relay's vocabulary: logs and peers see them.
#pragma once

#include "internal/base/error.h"

namespace kivo::relaycrypto {

inline constexpr ErrorKind kInvalidOrigin{"relaycrypto: invalid relay origin"};
inline constexpr ErrorKind kInvalidKey{"relaycrypto: invalid public or private key"};
inline constexpr ErrorKind kInvalidInput{"relaycrypto: invalid input"};
inline constexpr ErrorKind kInvalidEnvelope{"relaycrypto: invalid envelope"};
inline constexpr ErrorKind kExpired{"relaycrypto: envelope expired or invalid timestamps"};
inline constexpr ErrorKind kInvalidSignature{"relaycrypto: invalid signature"};
inline constexpr ErrorKind kDecryptionFailed{"relaycrypto: decryption failed"};
inline constexpr ErrorKind kChunkHashMismatch{"relaycrypto: chunk hash mismatch"};

}  // namespace kivo::relaycrypto

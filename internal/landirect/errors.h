// The fixed errors of LAN direct, compared by identity (Error::Is). Their
// texts are what the coordinator and the user see.
#pragma once

#include "internal/base/error.h"

namespace kivo::landirect {

// The endpoint could not be made: no LAN address, no certificate or no
// listener.
inline constexpr ErrorKind kErrEndpointUnavailable{"LAN direct endpoint unavailable"};
// A bundle could not be formed or a connection failed its check.
inline constexpr ErrorKind kErrConnectionUnavailable{"LAN direct connection unavailable"};
// A request failed on its connection; never retried by the transport.
inline constexpr ErrorKind kErrTransportInterrupted{"LAN direct transport interrupted"};
// The sender's answers or the arguments break the rules.
inline constexpr ErrorKind kErrInvalidPayload{"invalid LAN direct payload"};
// The transfer cannot proceed now (network, refusal, busy destination, disk
// failure other than a full disk).
inline constexpr ErrorKind kErrPayloadUnavailable{"LAN direct payload unavailable"};
// A source file changed since the offer.
inline constexpr ErrorKind kErrSourceChanged{"LAN direct source changed"};
// The destination's file system is, or would become, too full.
inline constexpr ErrorKind kErrInsufficientDiskSpace{"insufficient receive disk space"};
// A chunk or batch file did not match its digest.
inline constexpr ErrorKind kErrChecksumMismatch{"LAN direct checksum mismatch"};

}  // namespace kivo::landirect

// Pairing tickets, pairing codes and the failures of the code service.
//
// A pairing ticket is what an inviting device offers: its transport and
// sync backend, its device key, an address to reach it and a one-time
// token. It travels as the ticket text ("kivo-pair:" and the ticket JSON in
// unpadded URL-safe base64) or, through the rendezvous service, under a
// six-digit code "NNN-NNN". Both parsers here are strict: whatever they
// accept has exactly the sizes stated on Ticket.
//
// The ticket's token and every code are secrets for as long as they live:
// nothing in this package logs them, and no error text carries them.
//
// Thread-safety: pure functions and values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::rendezvous {

inline constexpr std::string_view kTicketPrefix = "kivo-pair:";
inline constexpr size_t kMaxTicketJSON = 2048;
inline constexpr size_t kMaxTicketText = 4096;  // prefix included
inline constexpr size_t kMaxBackend = 128;
inline constexpr size_t kMaxAccess = 1024;
inline constexpr size_t kDeviceKeyBytes = 32;
inline constexpr size_t kTokenBytes = 16;

struct Ticket {
  std::string transport;  // "peer_sessions" or "object_store"
  std::string backend;    // 1..128 bytes of valid UTF-8
  std::vector<uint8_t> device;  // 32 bytes
  std::vector<uint8_t> access;  // 1..1024 bytes
  std::vector<uint8_t> token;   // 16 bytes

  // The ticket JSON, members in their fixed order.
  std::string Encode() const;
  // kTicketPrefix followed by Encode() in unpadded URL-safe base64.
  std::string Text() const;

  bool operator==(const Ticket&) const = default;
};

// The ticket a ticket JSON text holds, or nullopt when it is not a valid
// one (unknown members are ignored).
std::optional<Ticket> ParseTicket(std::string_view json);
// The ticket a ticket text holds; white space anywhere in it is dropped
// first (line breaks from copying or wrapping).
std::optional<Ticket> ParseText(std::string_view text);

// 16 bytes from the system's cryptographic random source.
std::vector<uint8_t> NewToken();

// The code as "NNN-NNN" for what a person typed: the text is brought to
// NFKC (so full-width and other compatibility digits become ASCII digits),
// white space, "-" and the dashes U+2010..U+2015 are skipped, and exactly
// six ASCII digits must remain; anything else is not a code.
std::optional<std::string> NormalizeCode(std::string_view typed);

// A code the service handed out.
struct Code {
  std::string code;            // "NNN-NNN"
  runtime::TimePoint expires;  // local point after which the code is gone

  // The code with its "-" as a space, for showing.
  std::string Display() const;
};

// Why a call of the service failed.
using Reason = std::string_view;
inline constexpr Reason kExpired = "expired";
inline constexpr Reason kInvalid = "invalid";
inline constexpr Reason kIncomplete = "incomplete";
inline constexpr Reason kRateLimited = "rate-limited";
inline constexpr Reason kUnavailable = "unavailable";

// A failed service call. As a base::Error (ToBase) its text is the message
// people are shown for the reason, and ReasonOf finds it through any
// number of wrappers.
struct Error {
  std::string reason;

  // The message of the reason; "unavailable" and unknown reasons share one.
  std::string_view Message() const;
  base::Error ToBase() const;
};

// The reason of the rendezvous Error in `err`'s chain, or "" for any other
// error (a context's end among them).
std::string ReasonOf(const base::Error& err);

}  // namespace kivo::rendezvous

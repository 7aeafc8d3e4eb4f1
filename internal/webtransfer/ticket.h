// Tickets of temporary transfers: the overlay address of the sender's
// one-off listener and the token a receiver presents. A ticket travels as
// compact JSON (what the code service keeps behind a 6-digit code) or as
// the fragment of a link ("<origin>/#c=<addr>&k=<token>").
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::webtransfer {

inline constexpr std::string_view kTicketKind = "kv-web-try";
// Where links point; the parser accepts any origin.
inline constexpr std::string_view kLinkOrigin = "https://send.kivo.app";

struct Ticket {
  std::string addr;
  std::string token;

  bool Valid() const;
  // {"c":…,"k":…,"kind":"kv-web-try","v":1}; validity is not checked.
  std::string Encode() const;
  // kLinkOrigin + "/#c=" + addr + "&k=" + token.
  std::string Link() const;
};

struct ParsedTicket {
  Ticket ticket;
  bool ok = false;
};
// A ticket that decodes but fails Valid comes back with ok false.
ParsedTicket ParseTicket(std::string_view text);
ParsedTicket ParseLink(std::string_view text);

struct SourceCheck {
  std::string reason;   // empty when usable
  std::string message;
};
// Why a typed receive source is neither a 6-digit code nor a link.
SourceCheck SourceProblem(std::string_view text);

}  // namespace kivo::webtransfer

/*
 * Parses, checks and writes two JSON control records, one for hedged clips and one for LAN direct
 * transfers. Parsing and validity are separate steps: Parse reports what the JSON reader refuses,
 * and a caller must then ask Valid() before relying on the contents. LAN validity checks version
 * and transfer id first, then applies the rules of the step named by t and requires the fields of
 * other steps to hold their defaults. Addresses are reduced to binary form, so range and duplicate
 * checks do not depend on spelling. No state is kept between calls.
 */
#include "internal/wire/control_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"
#include "internal/textutil/utf8.h"

namespace kivo::wire {
namespace {

using jsonfields::FieldReader;
using jsonfields::OJson;

// An empty string passes, so callers pair this with a length check of their own.
bool IsHex(std::string_view s, bool lower_only) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}
// Both letter cases pass here, unlike in a transfer id, which LANControl::Valid accepts only in
// lower case.
bool Hex64(std::string_view s) { return s.size() == 64 && IsHex(s, false); }
bool Hex32(std::string_view s) { return s.size() == 32 && IsHex(s, false); }

// Comparison key for duplicate detection. An IPv4 address fills the first four bytes and the rest
// stay zero, so comparing the whole array is well defined, and v6 keeps it apart from an IPv6
// address that starts with the same bytes.
struct ParsedAddr {
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;
  int port = 0;
  auto operator<=>(const ParsedAddr&) const = default;
};

std::optional<ParsedAddr> ParseAddr(std::string_view ip, int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  // A zone is refused because ParsedAddr has nowhere to keep it.
  if (ip.empty() || ip.size() > 64 || ip.find('%') != std::string_view::npos) return std::nullopt;
  std::string s(ip);
  ParsedAddr a;
  a.port = port;
  // A colon decides the family: IPv6 text has at least two, dotted IPv4 has none. inet_pton
  // returns 1 only on success, so malformed text (0) and an unsupported family (-1) both end in
  // nullopt.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  } else {
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.v6 = true;
  }
  return a;
}

bool PrivateAddr(const ParsedAddr& a) {
  const auto& b = a.bytes;
  if (!a.v6) {
    // The mask keeps the upper four bits of the second byte, so 16 to 31 pass: 31 & 0xF0 is 16,
    // while 32 & 0xF0 is 32 and fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // IPv4-mapped IPv6 (::ffff:a.b.c.d) is refused: one address, one spelling.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return false;
  // Dropping the lowest bit lets first bytes 0xFC and 0xFD through, which is fc00::/7. Link-local
  // fe80:: keeps 0xFE and fails.
  return (b[0] & 0xFE) == 0xFC;
}

std::optional<ParsedAddr> ParseAddrText(std::string_view text) {
  // Splitting at the last colon leaves the colons of a bracketed IPv6 address in the host:
  // "[fd00::1]:80" gives "[fd00::1]" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  // Five digits at most keep the sum below within 99999, so it cannot overflow; ParseAddr then
  // refuses values above 65535. Leading zeros pass, so "080" and "80" both give 80.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int p = 0;
  for (char c : port) p = p * 10 + (c - '0');
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    // The host starts with '[' and ends with ']', so it has at least two characters and size() - 2
    // cannot wrap. "[]" leaves an empty host, which the next check refuses.
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets only around IPv6
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address is ambiguous with its port
  }
  return ParseAddr(host, p);
}

// "clock_skew": the offer's expiry lies outside what the receiver takes,
// answered at once so that the sender does not wait out its answer time.
constexpr std::array<std::string_view, 7> kRefusalReasons = {"sync_disabled", "files_disabled", "disk_full", "busy",
                                                             "rejected",      "unsupported",    "clock_skew"};
// "receive_failed": the receiver pulled everything but could not keep it
// (its history refused or failed), which is not a cancellation.
constexpr std::array<std::string_view, 5> kCancelReasons = {"user_cancelled", "source_changed", "lan_unreachable",
                                                            "disk_full", "receive_failed"};

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Each field is compared with its default, so a zero or empty value counts as absent.
bool AnyOfferField(const LANControl& c) {
  return !c.root_name.empty() || c.is_dir || c.file_count != 0 || c.entry_count != 0 || c.total_bytes != 0 ||
         c.chunk_size != 0 || c.small_file_threshold != 0 || !c.sender_addrs.empty() || !c.sender_cert_fp.empty() ||
         !c.session_token.empty() || c.expires_at_ms != 0;
}
// reason and status are left out because they are not tied to answers alone; Valid() checks them
// for each step.
bool AnyAnswerField(const LANControl& c) {
  return c.accept || !c.receiver_addrs.empty() || !c.receiver_cert_fp.empty();
}

bool ValidOffer(const LANControl& c) {
  if (!ValidName(c.root_name)) return false;
  // Files are counted among the entries, so 3 files need at least 3 entries, and an empty
  // directory is 0 files with 1 entry. The upper bound is the largest unsigned 32-bit value.
  if (c.file_count < 0 || c.entry_count < 1 || c.entry_count > 4294967295LL || c.entry_count < c.file_count) {
    return false;
  }
  if (!c.is_dir && c.file_count < 1) return false;
  if (c.is_dir && c.file_count == 0 && c.total_bytes != 0) return false;
  if (c.total_bytes < 0) return false;
  if (c.chunk_size != kLANChunkSize || c.small_file_threshold != kLANChunkSize) return false;
  // Only the sign is tested. No clock is read here, so an offer that has already expired still
  // passes.
  if (c.expires_at_ms <= 0) return false;
  return ValidLANAddressList(c.sender_addrs) && ValidLANSecret(c.sender_cert_fp) && ValidLANSecret(c.session_token);
}

bool ValidAnswer(const LANControl& c) {
  if (c.accept) {
    return c.reason.empty() && ValidLANAddressList(c.receiver_addrs) && ValidLANSecret(c.receiver_cert_fp);
  }
  // A refusal may carry neither addresses nor a pin, and an empty reason fails because it is not
  // in the list.
  return c.receiver_addrs.empty() && c.receiver_cert_fp.empty() && OneOf(c.reason, kRefusalReasons);
}

}  // namespace

bool HedgeControl::Valid() const {
  if (t != "relay_hedge" || id.empty() || id.size() > 96) return false;
  if (state == "query" || state == "pending" || state == "unknown") {
    return Hex64(view) && Hex32(nonce) && consumed == 0;
  }
  // The count defaults to 0, so a progress record without one fails the lower bound.
  if (state == "progress") return view.empty() && nonce.empty() && consumed >= 1 && consumed <= 32768;
  if (state == "committed" || state == "discarded") {
    // Unlike a query, a final state may leave out the nonce, but one that is present must still be
    // 32 hex digits.
    return Hex64(view) && (nonce.empty() || Hex32(nonce)) && consumed == 0;
  }
  return false;
}

OJson HedgeControl::ToJson() const {
  OJson o = OJson::object();
  o["t"] = t;
  o["id"] = id;
  jsonfields::PutString(o, "view", view);
  jsonfields::PutString(o, "nonce", nonce);
  o["state"] = state;
  jsonfields::PutInt(o, "consumed", consumed);
  return o;
}

Result<HedgeControl> HedgeControl::Parse(std::string_view json) {
  auto obj = jsonfields::ParseObject(json);
  if (!obj) return Fail(obj.error());
  HedgeControl h;
  // The member default is "relay_hedge". Without clearing it, a record lacking "t" could keep that
  // value and pass Valid().
  h.t.clear();
  FieldReader r(*obj);
  r.String("t", h.t);
  r.String("id", h.id);
  r.String("view", h.view);
  r.String("nonce", h.nonce);
  r.String("state", h.state);
  r.Int("consumed", h.consumed);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return h;
}

bool LANControl::Valid() const {
  if (v != 1 || transfer_id.size() != 32 || !IsHex(transfer_id, true)) return false;
  if (t == "lan_offer") return !AnyAnswerField(*this) && reason.empty() && status.empty() && ValidOffer(*this);
  if (t == "lan_accept") return !AnyOfferField(*this) && status.empty() && ValidAnswer(*this);
  // bare does not cover reason and status, so each of the three remaining steps checks both
  // itself.
  bool bare = !AnyOfferField(*this) && !AnyAnswerField(*this);
  if (t == "lan_cancel") return bare && status.empty() && OneOf(reason, kCancelReasons);
  if (t == "lan_complete") return bare && reason.empty() && status == "received";
  if (t == "lan_dial_fallback") return bare && reason.empty() && status.empty();
  return false;
}

OJson LANControl::ToJson() const {
  const bool offer = t == "lan_offer", answer = t == "lan_accept";
  OJson o = OJson::object();
  o["t"] = t;
  o["v"] = v;
  o["transfer_id"] = transfer_id;
  jsonfields::PutString(o, "root_name", root_name);
  // Zero and false carry meaning in an offer: an empty directory has file_count 0 and total_bytes
  // 0, which PutInt would leave out.
  if (offer) o["is_dir"] = is_dir;
  if (offer) o["file_count"] = file_count;
  jsonfields::PutInt(o, "entry_count", entry_count);
  if (offer) o["total_bytes"] = total_bytes;
  jsonfields::PutInt(o, "chunk_size", chunk_size);
  jsonfields::PutInt(o, "small_file_threshold", small_file_threshold);
  jsonfields::PutStrings(o, "sender_addrs", sender_addrs);
  jsonfields::PutString(o, "sender_cert_fp", sender_cert_fp);
  jsonfields::PutString(o, "session_token", session_token);
  jsonfields::PutInt(o, "expires_at_ms", expires_at_ms);
  if (answer) o["accept"] = accept;
  jsonfields::PutString(o, "reason", reason);
  jsonfields::PutStrings(o, "receiver_addrs", receiver_addrs);
  jsonfields::PutString(o, "receiver_cert_fp", receiver_cert_fp);
  jsonfields::PutString(o, "status", status);
  return o;
}

Result<std::string> LANControl::MarshalJSON() const { return jsonfields::Dump(ToJson()); }

Result<LANControl> LANControl::Parse(std::string_view json) {
  auto obj = jsonfields::ParseObject(json);
  if (!obj) return Fail(obj.error());
  LANControl c;
  FieldReader r(*obj);
  r.String("t", c.t);
  r.Int("v", c.v);
  r.String("transfer_id", c.transfer_id);
  r.String("root_name", c.root_name);
  r.Bool("is_dir", c.is_dir);
  r.Int("file_count", c.file_count);
  r.Int("entry_count", c.entry_count);
  r.Int("total_bytes", c.total_bytes);
  r.Int("chunk_size", c.chunk_size);
  r.Int("small_file_threshold", c.small_file_threshold);
  r.Strings("sender_addrs", c.sender_addrs);
  r.String("sender_cert_fp", c.sender_cert_fp);
  r.String("session_token", c.session_token);
  r.Int("expires_at_ms", c.expires_at_ms);
  r.Bool("accept", c.accept);
  r.String("reason", c.reason);
  r.Strings("receiver_addrs", c.receiver_addrs);
  r.String("receiver_cert_fp", c.receiver_cert_fp);
  r.String("status", c.status);
  if (auto st = r.Done(); !st) return Fail(st.error());
  return c;
}

bool ValidLANAddress(std::string_view ip, int port) {
  auto a = ParseAddr(ip, port);
  return a && PrivateAddr(*a);
}

bool ValidLANAddressText(std::string_view text) {
  auto a = ParseAddrText(text);
  return a && PrivateAddr(*a);
}

// One bad address refuses the whole list. Duplicates are judged on address and port together, so
// the same host may appear with two ports.
bool ValidLANAddressList(const std::vector<std::string>& addrs) {
  if (addrs.empty() || addrs.size() > kMaxLANAddrs) return false;
  std::set<ParsedAddr> seen;
  for (const auto& text : addrs) {
    auto a = ParseAddrText(text);
    if (!a || !PrivateAddr(*a) || !seen.insert(*a).second) return false;
  }
  return true;
}

bool ValidLANSecret(std::string_view text) {
  // 43 characters of 6 bits hold 258 bits, enough for 32 bytes with 2 bits over. The padded
  // 44-character form stops here.
  if (text.size() != 43) return false;
  auto b = encoding::Base64UrlDecode(text);
  return b && b->size() == 32;
}

bool ValidName(std::string_view name) {
  // The limit counts bytes, not characters, so 255 is the longest name.
  if (name.empty() || name == "." || name == ".." || name.size() >= 256) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(name, i, cp);
    // Zero marks a malformed sequence; going on would also leave i unchanged and loop forever.
    if (n == 0) return false;
    i += n;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    // Without the range guard the cast would cut U+012F down to 0x2F and refuse it as a slash.
    // NUL, which strchr would match at the terminator, was refused just above.
    if (cp < 0x80 && std::strchr("/\\:*?\"<>|", static_cast<char>(cp)) != nullptr) return false;
  }
  // The stem ends at the first dot, so "lpt9.tar.gz" is judged as "LPT9", since Windows reserves
  // device names with extensions too.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  // Exactly four characters are required, so "COM10" and "LPT" remain usable names.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && std::isdigit(static_cast<unsigned char>(stem[3]))) {
    return false;
  }
  return true;
}

}  // namespace kivo::wire

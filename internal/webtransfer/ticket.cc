/*
 * Turns tickets into JSON or links and back, and explains why typed text is neither a code nor a
 * link. Both parsers collect an address and a token and leave the final judgement to
 * Ticket::Valid. Text they cannot decode gives an empty ticket, while fields that decode but break
 * the rules are still returned, marked as not ok.
 */
#include "internal/webtransfer/ticket.h"


#include <nlohmann/json.hpp>

#include "internal/rendezvous/rendezvous.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::webtransfer {
namespace {

// Accepts the empty string, so callers must check lengths themselves.
bool UrlSafe(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: "%XY" and "+".
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the string. "%41" gives 4 * 16 + 1 = 65, the letter A; "%4" is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool Ticket::Valid() const {
  // The length test comes first because substr(2) throws on a string shorter than two bytes. The
  // bounds include the "nt" prefix, leaving 16 to 2048 characters after it.
  return addr.size() >= 18 && addr.size() <= 2050 && addr.starts_with("nt") && UrlSafe(addr.substr(2)) &&
         token.size() == 22 && UrlSafe(token);
}

std::string Ticket::Encode() const {
  nlohmann::json j = {{"c", addr}, {"k", token}, {"kind", kTicketKind}, {"v", 1}};
  // Invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Ticket::Link() const { return std::string(kLinkOrigin) + "/#c=" + addr + "&k=" + token; }

ParsedTicket ParseTicket(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    // An absent or null member passes and leaves the string empty; the kind comparison or Valid
    // then turns it down. Only a value of another type stops the parse here.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string kind, c, k;
  int64_t v = 0;
  if (auto it = j.find("v"); it != j.end() && !it->is_null()) {
    // Stricter than the hello's version check: 1.0 is stored as a floating-point number and is
    // refused here.
    if (!it->is_number_integer()) return {};
    v = it->get<int64_t>();
  }
  if (!str("kind", kind) || !str("c", c) || !str("k", k)) return {};
  if (v != 1 || kind != kTicketKind) return {};
  Ticket t{c, k};
  const bool ok = t.Valid();
  return {std::move(t), ok};
}

ParsedTicket ParseLink(std::string_view text) {
  text = Trim(text);
  std::string rest(text);
  if (auto u = urlparse::Parse(text); u && u->has_fragment && !u->fragment.empty()) rest = u->fragment;
  if (!rest.empty() && rest[0] == '#') rest.erase(0, 1);
  std::optional<std::string> addr, token;
  size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop; empty text makes one pass with an
  // empty pair.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    const std::string_view pair = std::string_view(rest).substr(start, amp - start);
    start = amp + 1;
    if (pair.find(';') != std::string_view::npos) return {};
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A bad escape spoils the link even in a parameter that is otherwise ignored. For repeated
    // keys the first value is kept.
    if (!key || !value) return {};
    if (*key == "c" && !addr) addr = *value;
    if (*key == "k" && !token) token = *value;
  }
  Ticket t{addr.value_or(""), token.value_or("")};
  const bool ok = t.Valid();
  return {std::move(t), ok};
}

SourceCheck SourceProblem(std::string_view text) {
  text = Trim(text);
  // Usable input is recognised first, so the prefix tests below only choose the explanation for
  // text already refused.
  if (rendezvous::NormalizeCode(text) || ParseLink(text).ok) return {};
  if (text.starts_with("kivo-pair:")) return {"pairing_code", "this is a pairing ticket; use `kivo device add`"};
  if (text.starts_with("nt")) {
    return {"invalid", "an address alone cannot start a transfer; use the link or the 6-digit code"};
  }
  return {"invalid", "expected a 6-digit code or a transfer link"};
}

}  // namespace kivo::webtransfer

#include "app/service/cmd/kivo/transfer_source.h"

#include <optional>

namespace kivo::cli {
namespace {

bool UrlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Six ASCII or full-width digits, separated only by white space, "-" and
// the hyphens U+2010..U+2015.
bool IsCode(std::string_view s) {
  int digits = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= '0' && c <= '9') {
      ++digits;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '-') {
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               static_cast<unsigned char>(s[i + 2]) >= 0x90 && static_cast<unsigned char>(s[i + 2]) <= 0x95) {
      i += 3;  // U+2010..U+2015
    } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBC &&
               static_cast<unsigned char>(s[i + 2]) >= 0x90 && static_cast<unsigned char>(s[i + 2]) <= 0x99) {
      ++digits;  // full-width digits U+FF10..U+FF19 normalise to ASCII digits
      i += 3;
    } else {
      return false;
    }
  }
  return digits == 6;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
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

bool IsLink(std::string_view text) {
  text = Trim(text);
  std::string_view rest = text;
  // A URL with a fragment: the fragment carries the ticket.
  if (auto hash = text.find('#'); hash != std::string_view::npos && hash + 1 < text.size() &&
                                  text.find("://") != std::string_view::npos) {
    rest = text.substr(hash + 1);
  }
  if (rest.starts_with("#")) rest.remove_prefix(1);
  std::optional<std::string> addr, token;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    if (amp == std::string_view::npos) amp = rest.size();
    std::string_view pair = rest.substr(start, amp - start);
    start = amp + 1;
    if (pair.find(';') != std::string_view::npos) return false;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return false;
    if (*key == "c" && !addr) addr = *value;
    if (*key == "k" && !token) token = *value;
  }
  return ValidTicket(addr.value_or(""), token.value_or(""));
}

}  // namespace

bool ValidTicket(std::string_view addr, std::string_view token) {
  if (addr.size() < 18 || addr.size() > 2050 || !addr.starts_with("nt")) return false;
  for (char c : addr.substr(2)) {
    if (!UrlSafe(c)) return false;
  }
  if (token.size() != 22) return false;
  for (char c : token) {
    if (!UrlSafe(c)) return false;
  }
  return true;
}

SourceCheck SourceProblem(std::string_view text) {
  text = Trim(text);
  if (IsCode(text) || IsLink(text)) return {};
  if (text.starts_with("kivo-pair:")) return {"pairing_code", "this is a pairing ticket; use `kivo device add`"};
  if (text.starts_with("nt")) {
    return {"invalid", "an address alone cannot start a transfer; use the link or the 6-digit code"};
  }
  return {"invalid", "expected a 6-digit code or a transfer link"};
}

}  // namespace kivo::cli

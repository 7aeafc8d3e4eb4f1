/*
 * Finds an address with a direct scan: First looks for a run of local characters joined by "@" to
 * a domain character, extends it to the right, and hands the two halves to ValidLocal and
 * ValidDomain. A candidate that fails is passed over and the search resumes behind it, so a long
 * run is not tried again from each of its positions.
 */
#include "internal/emailaddr/emailaddr.h"

namespace kivo::emailaddr {
namespace {

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool LocalChar(char c) { return Alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool DomainChar(char c) { return Alnum(c) || c == '.' || c == '-'; }
bool AtomChar(char c) { return Alnum(c) || c == '_' || c == '%' || c == '+' || c == '-'; }

// The flag starts out set, so a leading dot fails in the same way as a double one; "bob." leaves
// it set at the end and fails at the return.
bool ValidLocal(std::string_view s) {
  if (s.empty()) return false;
  bool prev_dot = true;  // no leading dot
  for (char c : s) {
    if (c == '.') {
      if (prev_dot) return false;
      prev_dot = true;
    } else if (AtomChar(c)) {
      prev_dot = false;
    } else {
      return false;
    }
  }
  return !prev_dot;
}

bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || !Alnum(l.front()) || !Alnum(l.back())) return false;
  for (char c : l) {
    if (!Alnum(c) && c != '-') return false;
  }
  return true;
}

// The part after the last dot must be letters only, the rest is checked label by label. For
// "a@.com" the rest is empty, which ValidLabel refuses.
bool ValidDomain(std::string_view d) {
  size_t last = d.rfind('.');
  if (last == std::string_view::npos) return false;
  std::string_view tld = d.substr(last + 1);
  if (tld.size() < 2 || tld.size() > 63) return false;
  for (char c : tld) {
    if (!Alpha(c)) return false;
  }
  std::string_view labels = d.substr(0, last);
  size_t start = 0;
  for (;;) {
    size_t dot = labels.find('.', start);
    if (!ValidLabel(labels.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool IsCandidateChar(char c) { return LocalChar(c) || c == '@'; }

std::string First(std::string_view text, bool complete) {
  if (!complete) {
    while (!text.empty() && IsCandidateChar(text.back())) text.remove_suffix(1);
  }
  size_t pos = 0;
  while (pos < text.size()) {
    // Leftmost match: the start of the first run of local characters that
    // ends in "@" followed by at least one domain character.
    size_t start = std::string_view::npos, at = 0;
    size_t i = pos;
    while (i < text.size()) {
      if (!LocalChar(text[i])) {
        ++i;
        continue;
      }
      size_t run = i;
      while (i < text.size() && LocalChar(text[i])) ++i;
      if (i + 1 < text.size() && text[i] == '@' && DomainChar(text[i + 1])) {
        start = run;
        at = i;
        break;
      }
    }
    if (start == std::string_view::npos) return "";
    size_t end = at + 1;
    while (end < text.size() && DomainChar(text[end])) ++end;
    // Moved before the checks below, so every `continue` resumes past this candidate and the loop
    // ends.
    pos = end;
    if ((start > 0 && text[start - 1] == '@') || (end < text.size() && text[end] == '@')) continue;
    std::string_view cand = text.substr(start, end - start);
    // With two trailing dots one stays, and the empty last label then fails ValidDomain.
    if (!cand.empty() && cand.back() == '.') cand.remove_suffix(1);
    size_t a = cand.find('@');
    // The index of "@" equals the length of the local part.
    if (cand.size() > 254 || a > 64) continue;
    if (!ValidLocal(cand.substr(0, a)) || !ValidDomain(cand.substr(a + 1))) continue;
    return std::string(cand);
  }
  return "";
}

}  // namespace kivo::emailaddr

/*
 * Decides which built-in open actions an item is offered and later turns a chosen one into an
 * effect for the caller to carry out; nothing is opened here. MatchHostQuickOpen works from
 * origin, type and tags alone and does not read the content. ExecuteHostQuickOpen fetches the
 * source path or the text, extracts the target and validates it before returning a "file",
 * "reveal" or "uri" effect. Both depend on the same action table and the same configuration
 * switches. Text is scanned only up to kQuickOpenScan bytes.
 */
#include "app/service/internal/host/desktop_quickopen.h"

#include <algorithm>
#include <array>

#include "internal/emailaddr/emailaddr.h"
#include "internal/localapi/errors.h"
#include "internal/quickopen/quickopen.h"
#include "internal/textutil/utf8.h"

namespace kivo::host {
namespace {

// The views point at string literals, so entries can be handed out by pointer for the life of the
// program. `priority` is compared directly with that of plug-in actions, where a plug-in wins a
// tie.
struct HostAction {
  std::string_view key, title, icon;
  int64_t priority;
  std::string_view tag;  // empty: none needed
};

// The titles are those of the desktop's user interface.
constexpr std::array<HostAction, 6> kActions = {{
    {"host.open/url", "打开网页", "globe", 100, "builtin:link"},
    {"host.open/app", "打开应用", "link", 95, "builtin:app_link"},
    {"host.open/reveal", "在文件夹中显示", "folder", 90, ""},
    {"host.open/file", "打开文件", "file", 85, ""},
    {"host.open/reveal_path", "在文件夹中显示", "folder", 80, "builtin:path"},
    {"host.open/email", "发送邮件", "send", 75, "builtin:email"},
}};

// Null for a key that is not in the table; ExecuteHostQuickOpen relies on this to refuse unknown
// keys.
const HostAction* Find(std::string_view key) {
  for (const auto& a : kActions)
    if (a.key == key) return &a;
  return nullptr;
}

Error Refuse(std::string message, std::string reason, int64_t status = 400) {
  return api::MakeRefusal(std::move(message), std::move(reason), status);
}

// The first `kQuickOpenScan` bytes, cut back to the start of a UTF-8 sequence.
std::string_view Head(std::string_view text) {
  if (text.size() <= kQuickOpenScan) return text;
  // text[n] is the first byte left out. If it is a continuation byte, the cut lies inside a
  // character, and n moves back to that character's first byte, so the whole character is dropped.
  size_t n = kQuickOpenScan;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Not part of a link: ASCII blanks, <, >, " and the full-width and CJK
// punctuation a link written in running text is followed by.
bool LinkChar(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '<': case '>': case '"':
    case 0xFF0C: case 0x3002: case 0xFF1B: case 0xFF01: case 0xFF1F: case 0x3001: case 0xFF08: case 0xFF09:
    case 0x3010: case 0x3011: case 0x300A: case 0x300B: case 0x201C: case 0x201D: case 0x2018: case 0x2019:
      return false;
    default:
      return true;
  }
}

// The cast matters: std::isalnum is undefined for the negative values a plain char can take in
// non-ASCII text.
bool WordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `i` must not exceed s.size(), or the unsigned subtraction would wrap round.
bool StartsFold(std::string_view s, size_t i, std::string_view prefix) {
  return s.size() - i >= prefix.size() && textutil::EqualFoldAscii(s.substr(i, prefix.size()), prefix);
}

// Where the scheme and "://" starting at `i` end, or 0.
size_t SchemeEnd(std::string_view s, size_t i, LinkKind kind) {
  if (kind == LinkKind::kWeb) {
    for (std::string_view p : {"https://", "http://"})
      if (StartsFold(s, i, p)) return i + p.size();
    return 0;
  }
  // An app scheme must not begin inside a word, or the tail of a longer word would be taken for
  // it. Web links have no such condition, so one written directly after a letter is still found.
  if (i > 0 && WordByte(s[i - 1])) return 0;
  for (std::string_view scheme : quickopen::kAppURISchemes) {
    if (StartsFold(s, i, scheme) && s.substr(i + scheme.size(), 3) == "://") return i + scheme.size() + 3;
  }
  return 0;
}

// The end of the run of link characters from `i` (an invalid byte counts
// as one character of the link).
size_t LinkEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    char32_t c = 0;
    size_t n = textutil::DecodeCodePoint(s, i, c);
    // Zero marks a byte that does not decode; stepping over it by one keeps the loop moving.
    if (n == 0) {
      ++i;
      continue;
    }
    if (!LinkChar(c)) break;
    i += n;
  }
  return i;
}

// The last character's start and value; false for an invalid ending.
bool LastChar(std::string_view s, size_t& at, char32_t& c) {
  if (s.empty()) return false;
  // A UTF-8 character has at most four bytes, so the search for its first byte goes back no
  // further. For the three bytes E3 80 82 the first two steps meet continuation bytes, and the
  // third finds E3, which must decode to exactly three.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    size_t i = s.size() - back;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    size_t n = textutil::DecodeCodePoint(s, i, c);
    if (n != back) return false;
    at = i;
    return true;
  }
  return false;
}

std::string_view SourcePathRefusal(std::string_view key) {
  return key == "host.open/file" ? "source file cannot be opened directly"
                                 : "source file or directory is not available on disk";
}

}  // namespace

// Each key has its own switch, and an unknown one is off. An action added to the table stays
// disabled until it gets a line here as well.
bool IsHostQuickOpenEnabled(std::string_view key, const localconfig::Config& c) {
  const auto& q = c.desktop.quick_open;
  if (key == "host.open/url") return q.URLOrDefault();
  if (key == "host.open/app") return q.AppOrDefault();
  if (key == "host.open/reveal") return q.RevealOrDefault();
  if (key == "host.open/file") return q.FileOrDefault();
  if (key == "host.open/reveal_path") return q.RevealPathOrDefault();
  if (key == "host.open/email") return q.EmailOrDefault();
  return false;
}

std::vector<CueCandidate> MatchHostQuickOpen(std::string_view origin_kind, std::string_view item_type,
                                             const std::vector<std::string>& tags, const localconfig::Config& c) {
  std::vector<CueCandidate> out;
  // What was copied on this device is never offered to be opened again.
  if (origin_kind != "remote_device") return out;
  std::vector<std::string_view> keys;
  if (item_type == "text") keys = {"host.open/url", "host.open/app", "host.open/reveal_path", "host.open/email"};
  else if (item_type == "files") keys = {"host.open/reveal", "host.open/file"};
  else if (item_type == "directory" || item_type == "directory_reference") keys = {"host.open/reveal"};
  // The keys listed above are all in the table, so `a` is not null.
  for (auto key : keys) {
    const HostAction* a = Find(key);
    if (!IsHostQuickOpenEnabled(key, c)) continue;
    // Only text needs the tag: a text tagged as link and email gets those two actions, while files
    // and directories are judged by type alone.
    if (item_type == "text" && std::find(tags.begin(), tags.end(), a->tag) == tags.end()) continue;
    out.push_back({{std::string(a->key), "host_open", "", std::string(a->title), std::string(a->icon)},
                   a->priority,
                   false});
  }
  return out;
}

// Drops sentence punctuation one character at a time until the end is something a link may keep.
// An empty or badly encoded ending stops the loop too.
std::string TrimTrailingURLPunctuation(std::string_view link) {
  std::string s(link);
  for (;;) {
    size_t at = 0;
    char32_t c = 0;
    if (!LastChar(s, at, c)) break;
    auto count = [&](char ch) { return std::count(s.begin(), s.end(), ch); };
    bool drop = false;
    switch (c) {
      case '!': case '"': case '\'': case ',': case '.': case ':': case ';': case '?':
      case 0x2019: case 0x201D: case 0x3001: case 0x3002: case 0x300B: case 0x3011: case 0xFF01: case 0xFF09:
      case 0xFF0C: case 0xFF1B: case 0xFF1F:
        drop = true;
        break;
      // A closing bracket goes only while it outnumbers the opening ones. From "x_(y))." the dot
      // goes, then one bracket (two against one), and "x_(y)" stays because the counts are equal.
      // The two cases below work alike.
      case ')': drop = count(')') > count('('); break;
      case ']': drop = count(']') > count('['); break;
      case '}': drop = count('}') > count('{'); break;
      default: break;
    }
    if (!drop) break;
    s.erase(at);
  }
  return s;
}

std::optional<std::string> ExtractFirstURI(std::string_view text, LinkKind kind) {
  const std::string_view s = Head(text);
  for (size_t i = 0; i < s.size();) {
    const size_t body = SchemeEnd(s, i, kind);
    if (body == 0) {
      ++i;
      continue;
    }
    const size_t end = LinkEnd(s, body);
    // A scheme with nothing usable after it; the search goes on from the next byte.
    if (end == body) {
      ++i;
      continue;
    }
    std::string link = TrimTrailingURLPunctuation(s.substr(i, end - i));
    if (!link.empty() && quickopen::ValidateURI(link)) return link;
    // A rejected candidate is skipped whole, so no second link is sought inside it. `end` lies
    // beyond `i`, so the loop advances.
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> ExtractFirstEmail(std::string_view text) {
  // The second argument tells whether the scan covers the whole text or Head may have cut it.
  const std::string addr = emailaddr::First(Head(text), text.size() <= kQuickOpenScan);
  // Validated in the form in which it will be opened, but returned without the prefix, which the
  // caller adds.
  if (addr.empty() || !quickopen::ValidateURI("mailto:" + addr)) return std::nullopt;
  return addr;
}

Result<api::HostOpenEffect> ExecuteHostQuickOpen(const runtime::Context& ctx, const std::string& history_id,
                                                 const std::string& key, const localconfig::Config& c,
                                                 const QuickOpenSources& src) {
  // Checked again at execution, since the configuration passed here need not be the one under
  // which the action was offered.
  if (Find(key) == nullptr || !IsHostQuickOpenEnabled(key, c)) {
    return Fail(Refuse("host quick open action is disabled", "unsupported"));
  }
  // These two work on the item's source path and do not read its text; the remaining actions need
  // the text and have no use for the path.
  if (key == "host.open/file" || key == "host.open/reveal") {
    if (!src.source_path) return Fail(Refuse(std::string(SourcePathRefusal(key)), "unavailable"));
    auto path = src.source_path(ctx, history_id);
    if (!path) return Fail(path.error());
    if (key == "host.open/file") {
      // Opening a file and revealing it have separate checks and separate refusals, so a path may
      // pass one and not the other.
      if (!quickopen::ValidateFilePath(*path)) {
        return Fail(Refuse("source file cannot be opened directly", "invalid_argument"));
      }
      return api::HostOpenEffect{"file", quickopen::CleanPath(*path)};
    }
    if (!quickopen::ValidateRevealPath(*path)) {
      return Fail(Refuse("source file or directory is not available on disk", "unavailable"));
    }
    return api::HostOpenEffect{"reveal", quickopen::CleanPath(*path)};
  }
  if (!src.text) return Fail(Refuse("failed to read history text", "internal", 500));
  auto text = src.text(ctx, history_id);
  if (!text) return Fail(text.error());
  if (key == "host.open/url" || key == "host.open/app") {
    const bool web = key == "host.open/url";
    auto link = ExtractFirstURI(*text, web ? LinkKind::kWeb : LinkKind::kApp);
    if (!link) return Fail(Refuse(web ? "no valid URL in history item" : "no valid app URI in history item",
                                  "invalid_argument"));
    return api::HostOpenEffect{"uri", *link};
  }
  if (key == "host.open/email") {
    auto addr = ExtractFirstEmail(*text);
    if (!addr) return Fail(Refuse("no valid email address in history item", "invalid_argument"));
    return api::HostOpenEffect{"uri", "mailto:" + *addr};
  }
  // host.open/reveal_path: the whole text names the path, perhaps quoted.
  std::string_view p = textutil::TrimSpace(Head(*text));
  while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
  // Quotes were stripped from each end independently, so they need not pair up. The check runs on
  // the stripped path, which may be empty by now.
  if (!quickopen::ValidateRevealPath(p)) return Fail(Refuse("path does not exist or is invalid", "invalid_argument"));
  return api::HostOpenEffect{"reveal", quickopen::CleanPath(p)};
}

}  // namespace kivo::host

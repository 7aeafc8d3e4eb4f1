#include "internal/plugins/builtinclassify/classifier.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/mutex.h"
#include "internal/emailaddr/emailaddr.h"
#include "internal/plugins/builtinclassify/csv.h"
#include "internal/textutil/utf8.h"
#include "plugin/item_prefix.h"

namespace kivo::builtinclassify {
namespace {

using textutil::TrimSpace;

constexpr std::string_view kPathExpr =
    R"re(^(?:(?:(?:/|\.{1,2}/|~/)(?:[^/"\p{Cc}\p{Zl}\p{Zp}]+(?:/[^/"\p{Cc}\p{Zl}\p{Zp}]+)*/?)?|(?:[A-Za-z]:[/\\]|\.{1,2}\\)(?:[^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+(?:[/\\][^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+)*[/\\]?)?|(?:\\\\|//)[\p{L}\p{N}_-][\p{L}\p{N}_.-]*[/\\][^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+(?:[/\\][^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+)*[/\\]?)|"(?:(?:/|\.{1,2}/|~/)(?:[^/"\p{Cc}\p{Zl}\p{Zp}]+(?:/[^/"\p{Cc}\p{Zl}\p{Zp}]+)*/?)?|(?:[A-Za-z]:[/\\]|\.{1,2}\\)(?:[^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+(?:[/\\][^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+)*[/\\]?)?|(?:\\\\|//)[\p{L}\p{N}_-][\p{L}\p{N}_.-]*[/\\][^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+(?:[/\\][^/\\:"<>|?*\p{Cc}\p{Zl}\p{Zp}]+)*[/\\]?)")$)re";

struct DefaultRule {
  std::string_view tag, expr;
};
constexpr DefaultRule kDefaultRules[] = {
    {"builtin:color", R"((?i)^#[0-9a-f]{6}([0-9a-f]{2})?$)"},
    {"builtin:version",
     R"(^v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)"},
    {"builtin:uuid", R"((?i)^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$)"},
    {"builtin:ipv4",
     R"(^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])$)"},
    {"builtin:path", kPathExpr},
};

constexpr std::string_view kLinkExpr = R"re((?i)https?://[^\s<>"]+)re";
constexpr std::string_view kAppLinkExpr =
    R"re((?i)\b(?:vscode|vscode-insiders|cursor|obsidian|notion|figma|linear|slack|discord|tg|zoommtg|raycast|iterm2|warp|zed|weixin)://[^\s<>"]+)re";

// Every match here asks only whether a pattern matches, never for a group:
// without capture slots a pattern compiles to a smaller program (the
// settings page checks up to 16 of 1,024 bytes on each save) and matches
// on the DFA alone.
std::shared_ptr<const re2::RE2> Compile(std::string_view expr) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_never_capture(true);
  return std::make_shared<const re2::RE2>(re2::StringPiece(expr.data(), expr.size()), o);
}

// The patterns of the last rule set compiled in this process, by their
// text. A set is checked whole on every save though a save changes one
// rule, and the service checks a saved set and then builds its classifier
// from it: each of those compiles only the patterns the last set did not
// hold. Only the last set is kept (what a live classifier holds anyway),
// so the memory held stays that of one set. The options never change, so
// a kept expression is the one compiling its text again would give.
class LastCompiled {
 public:
  std::shared_ptr<const re2::RE2> Find(std::string_view pattern) {
    base::MutexLock l(mu_);
    for (const auto& [text, re] : set_)
      if (text == pattern) return re;
    return nullptr;
  }
  void Replace(std::span<const Rule> rules, const std::vector<std::shared_ptr<const re2::RE2>>& compiled) {
    std::vector<std::pair<std::string, std::shared_ptr<const re2::RE2>>> next;
    next.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i)
      if (compiled[i]->ok()) next.emplace_back(rules[i].pattern, compiled[i]);
    base::MutexLock l(mu_);
    set_.swap(next);
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const re2::RE2>>> set_ GUARDED_BY(mu_);
};

LastCompiled& LastSet() {
  static LastCompiled* last = new LastCompiled;
  return *last;
}

// Each rule's pattern compiled, in the rules' order (an invalid pattern
// gives an expression that is not ok()). On this thread: a full set of new
// patterns (16 of 1,024 bytes) takes about 2 ms here, and split over four
// threads it took longer (a median of 3.7 ms against 2.1 ms, p99 7.7 ms
// against 2.3 ms on a loaded machine), the helpers waiting for a core.
std::vector<std::shared_ptr<const re2::RE2>> CompileAll(std::span<const Rule> rules) {
  std::vector<std::shared_ptr<const re2::RE2>> out(rules.size());
  LastCompiled& last = LastSet();
  bool compiled = false;
  for (size_t i = 0; i < rules.size(); ++i) {
    out[i] = last.Find(rules[i].pattern);
    if (out[i]) continue;
    out[i] = Compile(rules[i].pattern);
    compiled = true;
  }
  if (compiled) last.Replace(rules, out);
  return out;
}

struct Fixed {
  std::vector<std::shared_ptr<const re2::RE2>> defaults;
  std::shared_ptr<const re2::RE2> link, app_link;
};

const Fixed& FixedRules() {
  static const Fixed* f = [] {
    auto* x = new Fixed;
    for (const auto& r : kDefaultRules) x->defaults.push_back(Compile(r.expr));
    x->link = Compile(kLinkExpr);
    x->app_link = Compile(kAppLinkExpr);
    return x;
  }();
  return *f;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::function<bool(std::string_view, bool)> WholeText(bool (*m)(std::string_view)) {
  return [m](std::string_view text, bool whole) { return whole && m(text); };
}

std::function<bool(std::string_view, bool)> MatcherOf(std::string_view tag) {
  if (tag == "builtin:email")
    return [](std::string_view text, bool whole) { return !emailaddr::First(text, whole).empty(); };
  if (tag == "builtin:json") return WholeText(MatchesJSON);
  if (tag == "builtin:table_text") return WholeText(MatchesTable);
  if (tag == "builtin:ipv6") return WholeText(MatchesIPv6);
  return WholeText(MatchesDate);
}

Error Refusal(std::string message) { return Error::New(std::move(message)); }

}  // namespace

const std::vector<SelectableRule>& SelectableRules() {
  static const std::vector<SelectableRule> kRules = {
      {"builtin:email", "someone@example.com", true},
      {"builtin:json", R"({"ok":true})", false},
      {"builtin:table_text", "A,B\n1,2", false},
      {"builtin:ipv6", "2001:db8::1", false},
      {"builtin:date", "2028-02-29", false},
  };
  return kRules;
}

bool MatchesJSON(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || (t.front() != '{' && t.front() != '[') || !textutil::ValidUtf8(t)) return false;
  return nlohmann::json::accept(t.begin(), t.end());
}

bool MatchesDelimitedTable(std::string_view text, char delimiter) {
  if (text.find(delimiter) == std::string_view::npos) return false;
  CsvReader r(text, delimiter);
  std::vector<std::string> fields;
  if (r.Next(fields) != CsvReader::Status::kRecord || fields.size() < 2) return false;
  for (;;) {
    switch (r.Next(fields)) {
      case CsvReader::Status::kRecord: continue;
      case CsvReader::Status::kError: return false;
      case CsvReader::Status::kEnd: return r.records() >= 2;
    }
  }
}

bool MatchesTable(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.find('\n') == std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  return MatchesDelimitedTable(text, '\t') || MatchesDelimitedTable(text, ',');
}

bool MatchesIPv6(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.find('%') != std::string::npos) return false;  // a zone
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

bool MatchesDate(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

Classifier::~Classifier() = default;

Result<std::shared_ptr<Classifier>> Classifier::New(const std::vector<Rule>& rules,
                                                    const std::vector<std::string>& disabled_default_tags,
                                                    const std::vector<std::string>& enabled_optional_tags) {
  if (rules.size() > kMaxRules)
    return Fail(Refusal(fmt::format("at most {} classification rules are allowed", kMaxRules)));
  const auto& selectable = SelectableRules();
  for (size_t i = 0; i < disabled_default_tags.size(); ++i) {
    const auto& t = disabled_default_tags[i];
    bool known = std::any_of(std::begin(kDefaultRules), std::end(kDefaultRules), [&](auto& r) { return r.tag == t; }) ||
                 std::any_of(selectable.begin(), selectable.end(),
                             [&](auto& r) { return r.default_enabled && r.tag == t; });
    if (!known) return Fail(Refusal(fmt::format("unknown default classification tag at position {}", i + 1)));
    if (std::find(disabled_default_tags.begin(), disabled_default_tags.begin() + i, t) !=
        disabled_default_tags.begin() + i)
      return Fail(Refusal(fmt::format("duplicate default classification tag at position {}", i + 1)));
  }
  std::shared_ptr<Classifier> c(new Classifier);
  const Fixed& fixed = FixedRules();
  for (size_t i = 0; i < std::size(kDefaultRules); ++i)
    if (!Contains(disabled_default_tags, kDefaultRules[i].tag))
      c->defaults_.push_back({fixed.defaults[i], std::string(kDefaultRules[i].tag)});
  for (size_t i = 0; i < enabled_optional_tags.size(); ++i) {
    const auto& t = enabled_optional_tags[i];
    if (!std::any_of(selectable.begin(), selectable.end(), [&](auto& r) { return !r.default_enabled && r.tag == t; }))
      return Fail(Refusal(fmt::format("unknown optional classification tag at position {}", i + 1)));
    if (std::find(enabled_optional_tags.begin(), enabled_optional_tags.begin() + i, t) !=
        enabled_optional_tags.begin() + i)
      return Fail(Refusal(fmt::format("duplicate optional classification tag at position {}", i + 1)));
  }
  for (const auto& s : selectable) {
    bool on = s.default_enabled ? !Contains(disabled_default_tags, s.tag) : Contains(enabled_optional_tags, s.tag);
    if (on) c->selected_.push_back({s.tag, MatcherOf(s.tag)});
  }
  // The first rule whose tag or pattern size is refused; the rules before
  // it are compiled, and an invalid one among them is reported first, so
  // the answer is the one checking rule after rule would give.
  std::optional<Error> refused;
  size_t sized = 0;
  for (; sized < rules.size() && !refused; ++sized) {
    const Rule& r = rules[sized];
    if (TrimSpace(r.tag).empty() || r.tag.size() > kMaxTagBytes || !textutil::ValidUtf8(r.tag)) {
      refused = Refusal(fmt::format("classification rule {}: tag must contain 1 to 64 UTF-8 bytes", sized + 1));
    } else if (r.pattern.empty() || r.pattern.size() > kMaxPatternBytes) {
      refused = Refusal(
          fmt::format("classification rule {}: pattern must contain 1 to {} bytes", sized + 1, kMaxPatternBytes));
    }
  }
  if (refused) --sized;
  const std::vector<std::shared_ptr<const re2::RE2>> compiled =
      CompileAll(std::span<const Rule>(rules.data(), sized));
  for (size_t i = 0; i < sized; ++i) {
    if (!compiled[i]->ok())
      return Fail(Refusal(fmt::format("classification rule {}: invalid regular expression", i + 1)));
    c->rules_.push_back({compiled[i], rules[i].tag});
  }
  if (refused) return Fail(*refused);
  return c;
}

plugin::Spec Classifier::GetSpec() const {
  plugin::Spec s;
  s.id = std::string(kPluginID);
  s.version = "1.0.0";
  s.api_version = 1;
  s.capabilities = {"processor"};
  return s;
}

Status Classifier::Init(const plugin::Context&, plugin::Host&, const plugin::Config& config) {
  if (!config.is_null() && !config.empty()) return Fail(Error::New("builtin.classify takes no settings"));
  return Ok();
}

Status Classifier::Start(const plugin::Context&) { return Ok(); }
Status Classifier::Close(const plugin::Context&) { return Ok(); }

Status Classifier::Process(const plugin::Context& ctx, plugin::ProcessContext& pc) {
  // Only the first kScanBytes of a text are read: a context that can give
  // little more than that (a character more, to tell a longer text from a
  // whole one) is asked for that, so a large text is not copied whole.
  const auto* prefix = dynamic_cast<const plugin::ItemPrefixSource*>(&pc);
  const plugin::Item item = prefix ? prefix->GetItemPrefix(kScanBytes + 4) : pc.GetItem();
  std::string_view kind;
  if (item.type == "text") kind = "builtin:text";
  else if (item.type == "image") kind = "builtin:image";
  else if (item.type == "files") kind = "builtin:files";
  else if (item.type == "directory" || item.type == "directory_reference") kind = "builtin:folder";
  else return Ok();
  if (auto s = pc.AddTag(std::string(kind)); !s) return s;
  if (item.type != "text") return Ok();

  const bool whole = item.text.size() <= kScanBytes;
  const std::string_view scanned = std::string_view(item.text).substr(0, kScanBytes);
  auto ended = [&]() -> Status {
    if (auto e = ctx.Err()) return Fail(*e);
    return Ok();
  };
  if (whole) {
    const std::string_view trimmed = TrimSpace(scanned);
    for (const auto& r : defaults_) {
      if (auto s = ended(); !s) return s;
      if (re2::RE2::FullMatch(Piece(trimmed), *r.pattern))
        if (auto s = pc.AddTag(r.tag); !s) return s;
    }
  }
  const Fixed& fixed = FixedRules();
  if (re2::RE2::PartialMatch(Piece(scanned), *fixed.link))
    if (auto s = pc.AddTag("builtin:link"); !s) return s;
  if (scanned.find("://") != std::string_view::npos && re2::RE2::PartialMatch(Piece(scanned), *fixed.app_link))
    if (auto s = pc.AddTag("builtin:app_link"); !s) return s;
  for (const auto& r : selected_) {
    if (auto s = ended(); !s) return s;
    if (r.matches(scanned, whole))
      if (auto s = pc.AddTag(r.tag); !s) return s;
  }
  for (const auto& r : rules_) {
    if (auto s = ended(); !s) return s;
    if (re2::RE2::PartialMatch(Piece(scanned), *r.pattern))
      if (auto s = pc.AddTag(r.tag); !s) return s;
  }
  return Ok();
}

}  // namespace kivo::builtinclassify

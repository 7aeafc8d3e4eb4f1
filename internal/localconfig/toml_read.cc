#include "internal/localconfig/toml_read.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/textutil/utf8.h"

namespace kivo::localconfig {
namespace {

bool IsBareKeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One pass over the text that follows TOML's lexical structure closely
// enough to know, for every byte, whether it stands in a string, in a
// comment or in the document's structure, and how deep the structure is.
// Comments need no context in TOML (a "#" outside a string always opens
// one); strings need a little: a quote opens one except inside a bare value
// (a number, date or boolean), whose characters toml++ reads on to the next
// separator, asking of each whether it is white space; so "0\"é\"" is a bare
// value with a non-ASCII character in it, not a number and a string. The
// depth needs context too: key parts are counted only where a key or a table
// header stands. For a prefix that
// is valid TOML the screen is exact; past the first error toml++ stops
// anyway, so the screen's guess there does not matter.
class Screen {
 public:
  explicit Screen(std::string_view t) : t_(t) {}

  std::optional<TomlError> Run() {
    if (auto e = Controls()) return e;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c >= 0x80) return NonAscii(i_, "outside strings and comments");
      if (c == '#') {
        bare_value_ = false;
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
        continue;
      }
      // Nor does a bracket or a brace: only white space, "]", "}", "," and
      // "#" end a bare value, so "-[\"é\"" is one bare value too.
      if ((c == '"' || c == '\'' || c == '[' || c == '{') && bare_value_) {
        ++i_;
        continue;
      }
      if (c == '"' || c == '\'') {
        StartKeyPart();
        if (auto e = SkipString()) return e;
        continue;
      }
      if (c == '\n') {
        bare_value_ = false;
        if (stack_.empty()) {
          mode_ = Mode::kLineStart;
        }
        ++i_;
        continue;
      }
      if (IsBlank(c)) {
        bare_value_ = false;
        ++i_;
        continue;
      }
      bare_value_ = mode_ == Mode::kValue && c != '[' && c != ']' && c != '{' && c != '}' && c != ',';
      if (auto e = Structure(c)) return e;
      ++i_;
    }
    return std::nullopt;
  }

 private:
  enum class Mode { kLineStart, kHeader, kKey, kValue };
  struct Frame {
    char kind;  // '[' an inline array, '{' an inline table
    int level;
  };

  // The character at `i` as a position, columns counted in characters.
  TomlError At(size_t i, std::string message) const {
    int64_t line = 1;
    size_t line_start = 0;
    for (size_t j = 0; j < i; ++j) {
      if (t_[j] == '\n') {
        ++line;
        line_start = j + 1;
      }
    }
    int64_t column = 1;
    for (size_t j = line_start; j < i; ++j) {
      if ((static_cast<unsigned char>(t_[j]) & 0xC0) != 0x80) ++column;
    }
    return TomlError{line, column, std::move(message)};
  }

  std::optional<TomlError> Controls() const {
    for (size_t i = 0; i < t_.size(); ++i) {
      const auto c = static_cast<unsigned char>(t_[i]);
      if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) {
        return At(i, fmt::format("control character U+{:04X} is not allowed", c));
      }
    }
    return std::nullopt;
  }

  TomlError NonAscii(size_t i, std::string_view where) const {
    char32_t cp = 0;
    if (textutil::DecodeCodePoint(t_, i, cp) == 0) {
      return At(i, fmt::format("byte 0x{:02X} is not valid UTF-8", static_cast<unsigned char>(t_[i])));
    }
    return At(i, fmt::format("character U+{:04X} is not allowed {}", static_cast<uint32_t>(cp), where));
  }

  TomlError TooDeep(size_t i) const {
    return At(i, fmt::format("tables and arrays nest more than {} levels deep", kMaxTomlDepth));
  }

  // A key or table header begins with its first character.
  void StartKeyPart() {
    if (mode_ == Mode::kLineStart) {
      mode_ = Mode::kKey;
      key_base_ = table_level_;
      parts_ = 1;
      key_start_ = i_;
    } else if (mode_ == Mode::kKey && key_start_ == std::string_view::npos) {
      key_start_ = i_;
    }
  }

  void EnterKey() {
    mode_ = Mode::kKey;
    key_base_ = stack_.back().level;
    parts_ = 1;
    key_start_ = std::string_view::npos;
  }

  // After a value ends inside an inline container, or at the top level.
  void ValueEnded() {
    mode_ = Mode::kValue;
    if (!stack_.empty() && stack_.back().kind == '[') value_level_ = stack_.back().level + 1;
  }

  std::optional<TomlError> Structure(unsigned char c) {
    switch (mode_) {
      case Mode::kLineStart:
        if (c == '[') {
          key_start_ = i_;
          aot_ = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
          if (aot_) ++i_;
          mode_ = Mode::kHeader;
          parts_ = 1;
        } else if (IsBareKeyChar(c)) {
          StartKeyPart();
        } else {
          mode_ = Mode::kValue;  // not TOML; toml++ reports it
        }
        return std::nullopt;
      case Mode::kHeader:
        if (c == '.') {
          ++parts_;
        } else if (c == ']') {
          if (aot_ && i_ + 1 < t_.size() && t_[i_ + 1] == ']') ++i_;
          table_level_ = parts_ + (aot_ ? 1 : 0);
          if (table_level_ > kMaxTomlDepth) return TooDeep(key_start_);
          mode_ = Mode::kValue;
        }
        return std::nullopt;
      case Mode::kKey:
        if (key_start_ == std::string_view::npos && IsBareKeyChar(c)) key_start_ = i_;
        if (c == '.') {
          ++parts_;
        } else if (c == '=') {
          // The key's tables stand at key_base_+1 .. key_base_+parts_-1,
          // its value at key_base_+parts_.
          if (key_base_ + parts_ - 1 > kMaxTomlDepth) {
            return TooDeep(key_start_ == std::string_view::npos ? i_ : key_start_);
          }
          value_level_ = key_base_ + parts_;
          mode_ = Mode::kValue;
        } else if (c == '}' && !stack_.empty() && stack_.back().kind == '{') {
          stack_.pop_back();  // "{}" or a trailing comma
          ValueEnded();
        }
        return std::nullopt;
      case Mode::kValue:
        if (c == '[' || c == '{') {
          if (value_level_ > kMaxTomlDepth) return TooDeep(i_);
          stack_.push_back({static_cast<char>(c), value_level_});
          if (c == '{') {
            EnterKey();
          } else {
            value_level_ += 1;
          }
        } else if ((c == ']' || c == '}') && !stack_.empty() && stack_.back().kind == (c == ']' ? '[' : '{')) {
          stack_.pop_back();
          ValueEnded();
        } else if (c == ',' && !stack_.empty()) {
          if (stack_.back().kind == '{') {
            EnterKey();
          } else {
            value_level_ = stack_.back().level + 1;
          }
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Skips the string that opens at i_, leaving i_ after it (or at the line
  // feed that ends an unterminated one-line string).
  std::optional<TomlError> SkipString() {
    const char q = t_[i_];
    const bool basic = q == '"';
    const size_t n = t_.size();
    if (!(i_ + 2 < n && t_[i_ + 1] == q && t_[i_ + 2] == q)) {
      size_t j = i_ + 1;
      while (j < n && t_[j] != '\n') {
        if (t_[j] == q) {
          ++j;
          break;
        }
        j += basic && t_[j] == '\\' && j + 1 < n && t_[j + 1] != '\n' ? 2 : 1;
      }
      i_ = j;
      return std::nullopt;
    }
    size_t j = i_ + 3;
    // Right after a line-ending backslash, until the first character that
    // is not white space or a line break (toml++ asks whether it is white
    // space).
    bool trimming = false;
    while (j < n) {
      const auto c = static_cast<unsigned char>(t_[j]);
      if (c == static_cast<unsigned char>(q)) {
        size_t k = j;
        while (k < n && t_[k] == q) ++k;
        if (k - j >= 3) {
          i_ = k;
          return std::nullopt;
        }
        j = k;
        trimming = false;
      } else if (basic && c == '\\') {
        size_t m = j + 1;
        while (m < n && (t_[m] == ' ' || t_[m] == '\t')) ++m;
        if (m < n && static_cast<unsigned char>(t_[m]) >= 0x80) return NonAscii(m, "after a backslash");
        if (m < n && (t_[m] == '\n' || t_[m] == '\r')) {
          trimming = true;
          j = m;
        } else {
          // An escape (its one character skipped), or blanks that do not
          // end the line, which toml++ refuses.
          j = m > j + 1 ? m : j + 2;
          trimming = false;
        }
      } else if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
        ++j;
      } else {
        if (c >= 0x80 && trimming) return NonAscii(j, "at the start of a line continued by a backslash");
        trimming = false;
        ++j;
      }
    }
    i_ = n;
    return std::nullopt;
  }

  std::string_view t_;
  size_t i_ = 0;
  Mode mode_ = Mode::kLineStart;
  std::vector<Frame> stack_;
  int table_level_ = 0;  // of the table the last header opened
  int key_base_ = 0;     // level of the table the key is in
  int parts_ = 0;        // parts of the key or header so far
  int value_level_ = 0;  // of the next value
  bool aot_ = false;     // the header is an array of tables
  bool bare_value_ = false;  // within a number, date or boolean
  size_t key_start_ = std::string_view::npos;
};

}  // namespace

std::expected<toml::table, TomlError> ReadToml(std::string_view text) {
  if (auto e = Screen(text).Run()) return std::unexpected(std::move(*e));
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return std::unexpected(TomlError{static_cast<int64_t>(e.source().begin.line),
                                     static_cast<int64_t>(e.source().begin.column), std::string(e.description())});
  }
  return std::move(parsed).table();
}

}  // namespace kivo::localconfig

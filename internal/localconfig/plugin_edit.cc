/*
 * Edits TOML text line by line, so lines outside an edit are carried over as they were. The public
 * toggles all pass through SetPluginEnabled, which locks, reads, parses, works out the wanted
 * lists, rewrites the text, parses the result again and then writes it. RewritePluginList,
 * RewriteExternalEnabled and RewriteKey take text and return text; they touch neither the file nor
 * the lock. The text goes through SplitLines, has its headers tracked with HeaderName to know the
 * current table, and is put back together by JoinLines.
 */
#include "internal/localconfig/plugin_edit.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "internal/localconfig/parse.h"
#include "internal/localconfig/write_lock.h"

namespace kivo::localconfig {
namespace {

// Carriage return counts as a blank, so a header line with a CRLF ending still passes HeaderName
// after the split at "\n".
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether `line` starts an assignment of `key`: blanks, the key, blanks, "=".
bool AssignsKey(std::string_view line, std::string_view key) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // On a blank line `i` equals line.size(); substr accepts that and gives an empty view, which
  // differs from the key.
  if (line.substr(i, key.size()) != key) return false;
  i += key.size();
  while (i < line.size() && IsBlank(line[i])) ++i;
  // Asking for "=" after the key keeps `lua_path = 1` from matching the key `lua`.
  return i < line.size() && line[i] == '=';
}

// Text ending in a newline gives a last empty element: "a\n" becomes {"a", ""}, and empty text
// becomes {""}. JoinLines relies on that element to restore the final newline.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Exact inverse of SplitLines: newlines go between elements, with none added after the last.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// A table header in single or double brackets with an optional trailing
// comment; the table name without surrounding blanks.
std::optional<std::string> HeaderName(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  // `[x]` and `[[x]]` give the same name; a caller that must tell them apart looks at the line
  // itself, as RewriteKey does.
  if (i < line.size() && line[i] == '[') ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t name_start = i;
  while (i < line.size() && line[i] != '[' && line[i] != ']') ++i;
  if (i >= line.size() || line[i] != ']') return std::nullopt;
  size_t name_end = i;
  while (name_end > name_start && IsBlank(line[name_end - 1])) --name_end;
  if (name_end == name_start) return std::nullopt;
  ++i;
  if (i < line.size() && line[i] == ']') ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // Anything but a comment after the bracket disqualifies the line: `[plugins]  # mine` is a
  // header, `[plugins] x` is not.
  if (i < line.size() && line[i] != '#') return std::nullopt;
  return std::string(line.substr(name_start, name_end - name_start));
}

// Bracket depth change of one line: quotes toggle strings, '#' outside a
// string ends the line.
int BracketDelta(const std::string& line) {
  // `lua = [` gives 1, a closing `]` gives -1, and `"b.y]"]` also gives -1 because the quoted
  // bracket is not counted. Callers add the results until the sum is back to zero.
  int depth = 0;
  bool in_string = false;
  for (char c : line) {
    if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '#') break;
      if (c == '[') ++depth;
      if (c == ']') --depth;
    }
  }
  return depth;
}

// The names of a dotted key as written ("a", "a.b", a."b.c", 'x'); none when
// it is not one.
std::optional<std::vector<std::string>> KeyNames(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  for (;;) {
    blanks();
    // A name is due here, so empty text and a trailing dot ("a.") both give none.
    if (i >= text.size()) return std::nullopt;
    std::string name;
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        char c = text[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i >= text.size()) return std::nullopt;
          switch (text[i]) {
            case '"': name += '"'; break;
            case '\\': name += '\\'; break;
            case 'n': name += '\n'; break;
            case 't': name += '\t'; break;
            default: return std::nullopt;  // a rare escape: such a key is never matched
          }
          // The escape has already added its character; without this the raw one would be added as
          // well.
          continue;
        }
        name += c;
      }
      ++i;
    } else if (text[i] == '\'') {
      // Single-quoted names have no escapes, so the next quote ends the name and the text between
      // is taken as it is.
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      name = std::string(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-')) {
        ++i;
      }
      // No bare character at all means a stray sign or an empty part, as in "a..b".
      if (i == start) return std::nullopt;
      name = std::string(text.substr(start, i - start));
    }
    out.push_back(std::move(name));
    blanks();
    // The one successful exit: the text must end right after a name and its blanks. `a . "b.c"`
    // returns {"a", "b.c"}.
    if (i == text.size()) return out;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

// Where `what` ("=" or "#") first appears outside quotes, from `from` on;
// npos when it does not.
size_t FindOutsideQuotes(std::string_view line, char what, size_t from = 0) {
  // Holds the quote character that opened the current string, or 0 outside one, so a `'` inside
  // "..." does not close it. The scan assumes `from` lies outside a string.
  char quote = 0;
  for (size_t i = from; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      // Skips the escaped character, so the inner quote in "a\"b" does not end the string.
      // Single-quoted strings have no escapes.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    // Tested before the comment check below, so that '#' itself can be searched for.
    if (c == what) return i;
    if (c == '"' || c == '\'') quote = c;
    // The rest of the line is a comment; an "=" in there is no assignment.
    if (c == '#') return std::string_view::npos;
  }
  return std::string_view::npos;
}

// Counts without overlap. ValueEnd uses the parity: an odd number of fences on a line means a
// multi-line string opens or closes there.
size_t Occurrences(std::string_view line, std::string_view what) {
  size_t n = 0;
  for (size_t p = line.find(what); p != std::string_view::npos; p = line.find(what, p + what.size())) ++n;
  return n;
}

// The last line of the value assigned on line `i`: an array or inline
// table that spans lines, or a multi-line string.
size_t ValueEnd(const std::vector<std::string>& lines, size_t i) {
  // Fences come before brackets, since brackets inside a multi-line string say nothing about where
  // the value ends.
  for (std::string_view fence : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (Occurrences(lines[i], fence) % 2 == 1) {
      size_t end = i;
      while (end + 1 < lines.size()) {
        ++end;
        if (Occurrences(lines[end], fence) % 2 == 1) break;
      }
      return end;
    }
  }
  size_t end = i;
  int depth = BracketDelta(lines[i]);
  // For `lua = [`, `"a", # one`, `]` the depth runs 1, 1, 0, so the end is two lines below `i`. If
  // the brackets never balance, the last line of the text is the end.
  while (depth > 0 && end + 1 < lines.size()) {
    ++end;
    depth += BracketDelta(lines[end]);
  }
  return end;
}

// {"a.b", "c.d"} under `lua` gives `lua = ["a.b", "c.d"]`; an empty list gives `lua = []`, which
// keeps the key in the file.
std::string PluginLine(std::string_view key, const std::vector<std::string>& list) {
  std::string out = std::string(key) + " = [";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + list[i] + "\"";
  }
  return out + "]";
}

std::string TrimTrailingNewlines(std::string s) {
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> ReadWhole(const std::string& path) {
  auto r = fsutil::ReadFileNoFollow(path, 16 << 20);
  if (r) return r;
  // The configuration may be a link the user keeps in a dotfiles folder.
  if (fsutil::ErrnoOf(r.error()) == ELOOP) {
    char buf[4096];
    // The resolved path is again read without following links. When realpath fails, the error of
    // the first read is returned.
    if (::realpath(path.c_str(), buf) != nullptr) return fsutil::ReadFileNoFollow(buf, 16 << 20);
  }
  return r;
}

// Returns true after a write, false when the text is already as wanted, and an error otherwise.
// `lists` names the lists to edit; the ones not named still count when the instance's enabled line
// is decided.
Result<bool> SetPluginEnabled(const std::string& path, std::string_view id, bool wanted,
                              std::initializer_list<std::string_view> lists, fsutil::Fs& fs) {
  // Taken before the read, so that no other holder of this lock can change the file between the
  // read and the write.
  auto lock = LockConfigForWrite(path);
  if (!lock) return Fail(lock.error());
  auto original = ReadWhole(path);
  if (!original) return Fail(original.error());
  const std::string base = BaseName(path);
  auto cfg = Parse(*original);
  if (!cfg) return Fail(Error::New(fmt::format("{} is not valid, fix it first: {}", base, cfg.error().Text())));

  // `lua` and `order` become the target state while `text` is edited towards it; the two are
  // compared before the write.
  std::string text = *original;
  std::vector<std::string> lua = cfg->plugins.lua;
  std::vector<std::string> order = cfg->plugins.order;
  for (std::string_view name : lists) {
    auto& list = name == "lua" ? lua : order;
    const bool present = std::find(list.begin(), list.end(), id) != list.end();
    if (wanted && !present) {
      list.emplace_back(id);
    } else if (!wanted && present) {
      // Removes every occurrence, so an id listed twice is gone after one call.
      std::erase(list, std::string(id));
    } else {
      // A list that is already right is not rewritten and keeps its layout and inner comments.
      continue;
    }
    text = RewritePluginList(text, list, name);
  }

  // Keeps the instance's enabled line in step with the lists. An id in either list loses the line;
  // an id in neither gains `enabled = false` if it has no such line. Ids starting with "builtin."
  // are left out.
  if (const Instance* in = cfg->plugins.instances.Find(id); in != nullptr && !id.starts_with("builtin.")) {
    const bool listed = std::find(lua.begin(), lua.end(), id) != lua.end() ||
                        std::find(order.begin(), order.end(), id) != order.end();
    if (in->enabled.has_value() && listed) {
      text = RewriteExternalEnabled(text, id, true);
    } else if (!in->enabled.has_value() && !listed) {
      text = RewriteExternalEnabled(text, id, false);
    }
  }

  // Nothing to write, so the file is not touched and the caller learns that it did not change.
  if (text == *original) return false;
  // The line editing knows only some ways to write TOML. With `plugins.lua = [...]` at the root,
  // for example, it adds a second `lua`; parsing again catches that before anything reaches the
  // disk.
  auto check = Parse(text);
  if (!check || check->plugins.lua != lua || check->plugins.order != order) {
    return Fail(Error::New(fmt::format("cannot edit external plugin lists automatically; edit {} by hand", base)));
  }
  fsutil::WriteOptions wo;
  wo.mode = 0600;
  if (auto st = fsutil::WriteFileAtomic(path, text, wo, fs); !st) return Fail(st.error());
  return true;
}

}  // namespace

// Replaces the first assignment of `key` under [plugins], else adds one under the first such
// header, else appends a new table. Keys above the first header belong to no table here and do not
// match.
std::string RewritePluginList(const std::string& text, const std::vector<std::string>& list, std::string_view key) {
  std::vector<std::string> lines = SplitLines(text);
  std::string table;
  std::optional<size_t> plugins_header;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto h = HeaderName(lines[i])) {
      table = *h;
      if (table == "plugins" && !plugins_header) plugins_header = i;
      continue;
    }
    if (table != "plugins" || !AssignsKey(lines[i], key)) continue;
    size_t end = i;
    int depth = BracketDelta(lines[i]);
    while (depth > 0 && end + 1 < lines.size()) {
      ++end;
      depth += BracketDelta(lines[end]);
    }
    // The whole assignment goes, continuation lines and the comments in them included; one line
    // takes its place.
    lines.erase(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(end) + 1);
    lines.insert(lines.begin() + static_cast<long>(i), PluginLine(key, list));
    return JoinLines(lines);
  }
  if (plugins_header) {
    lines.insert(lines.begin() + static_cast<long>(*plugins_header) + 1, PluginLine(key, list));
    return JoinLines(lines);
  }
  // Trimming first leaves exactly one blank line before the new table, however many newlines ended
  // the text.
  return TrimTrailingNewlines(text) + "\n\n[plugins]\n" + PluginLine(key, list) + "\n";
}

// Enabling deletes the line instead of writing `enabled = true`; disabling overwrites or adds
// `enabled = false`. The header must match one of the two quoted spellings below.
std::string RewriteExternalEnabled(const std::string& text, std::string_view id, bool enabled) {
  const std::string dq = "plugins.instances.\"" + std::string(id) + "\"";
  const std::string sq = "plugins.instances.'" + std::string(id) + "'";
  std::vector<std::string> lines = SplitLines(text);
  std::optional<size_t> header;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto h = HeaderName(lines[i]);
    if (!header) {
      if (h && (*h == dq || *h == sq)) header = i;
      continue;
    }
    if (h) break;  // the next table: no enabled line inside the instance's
    if (AssignsKey(lines[i], "enabled")) {
      if (enabled) {
        lines.erase(lines.begin() + static_cast<long>(i));
      } else {
        lines[i] = "enabled = false";
      }
      return JoinLines(lines);
    }
  }
  if (enabled) return text;
  if (header) {
    lines.insert(lines.begin() + static_cast<long>(*header) + 1, "enabled = false");
    return JoinLines(lines);
  }
  return TrimTrailingNewlines(text) + "\n\n[" + dq + "]\nenabled = false\n";
}

Result<std::string> ReadConfigText(const std::string& path) { return ReadWhole(path); }

std::string TomlKeyName(std::string_view name) {
  // Starts false for an empty name, which TOML can only write quoted.
  bool bare = !name.empty();
  for (char c : name) bare = bare && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  if (bare) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      // UTF-8 bytes from 0x80 up land here. Without the unsigned cast above they would be negative
      // where char is signed, and be escaped as control characters.
      out += c;
    }
  }
  return out + "\"";
}

std::string RewriteKey(const std::string& text, const std::vector<std::string>& key,
                       const std::optional<std::string>& value) {
  // Also guards the next line, where key.end() - 1 needs at least one name.
  if (key.empty()) return text;
  const std::vector<std::string> parent(key.begin(), key.end() - 1);
  std::vector<std::string> lines = SplitLines(text);
  std::vector<std::string> table;  // the current table's names
  bool arrayTable = false;         // [[...]]: its keys are never the one sought
  std::optional<size_t> parentHeader, firstHeader;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto h = HeaderName(lines[i])) {
      // HeaderName has accepted the line, so a '[' is there to find.
      arrayTable = lines[i].compare(lines[i].find('['), 2, "[[") == 0;
      auto names = KeyNames(*h);
      table = names ? *names : std::vector<std::string>{std::string("\x01")};  // unreadable: matches nothing
      if (!firstHeader) firstHeader = i;
      if (!arrayTable && table == parent && !parentHeader) parentHeader = i;
      continue;
    }
    const size_t eq = FindOutsideQuotes(lines[i], '=');
    if (eq == std::string::npos) continue;
    // Worked out before the key is compared, because the skip below needs it too: text inside a
    // multi-line value that looks like a header or an assignment must not be read as one.
    const size_t end = ValueEnd(lines, i);
    auto names = KeyNames(std::string_view(lines[i]).substr(0, eq));
    // Under [sync], `relay.url` becomes {"sync", "relay", "url"}, so dotted and plain spellings
    // compare alike.
    std::vector<std::string> full = table;
    if (names) full.insert(full.end(), names->begin(), names->end());
    if (arrayTable || !names || full != key) {
      i = end;
      continue;
    }
    std::string line;
    if (value) {
      // Everything left of "=" is kept, so indentation and the key's own spelling survive.
      line = lines[i].substr(0, eq) + "= " + *value;
      // A comment after a one-line value stays after the new one.
      if (size_t c = FindOutsideQuotes(lines[i], '#', eq + 1); end == i && c != std::string::npos) {
        line += "  " + lines[i].substr(c);
      }
    }
    lines.erase(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(end) + 1);
    if (value) lines.insert(lines.begin() + static_cast<long>(i), line);
    return JoinLines(lines);
  }
  // Removing a key that is not there changes nothing.
  if (!value) return text;
  const std::string line = TomlKeyName(key.back()) + " = " + *value;
  if (parent.empty()) {
    // With no header in the text, the end still belongs to the root table; otherwise a key
    // appended there would fall into the last table.
    if (!firstHeader) {
      std::string head = TrimTrailingNewlines(text);
      return head + (head.empty() ? "" : "\n") + line + "\n";
    }
    // Keys of the root table come before the first header.
    lines.insert(lines.begin() + static_cast<long>(*firstHeader), {line, ""});
    return JoinLines(lines);
  }
  if (parentHeader) {
    lines.insert(lines.begin() + static_cast<long>(*parentHeader) + 1, line);
    return JoinLines(lines);
  }
  std::string header;
  // Each name is quoted on its own: {"plugins", "instances", "a.b"} gives plugins.instances."a.b".
  for (const auto& name : parent) header += (header.empty() ? "" : ".") + TomlKeyName(name);
  std::string head = TrimTrailingNewlines(text);
  return head + (head.empty() ? "" : "\n\n") + "[" + header + "]\n" + line + "\n";
}

// Edits the `lua` list alone. An id still in `order` counts as listed, so disabling it here adds
// no enabled line.
Result<bool> SetLuaEnabled(const std::string& path, std::string_view id, bool enabled, fsutil::Fs& fs) {
  return SetPluginEnabled(path, id, enabled, {"lua"}, fs);
}

Result<bool> SetOrderedPluginEnabled(const std::string& path, std::string_view id, bool enabled, fsutil::Fs& fs) {
  return SetPluginEnabled(path, id, enabled, {"order"}, fs);
}

// Clears both lists under one lock and in one write. An id in neither list can still change the
// file, when its instance table has no enabled line yet.
Result<bool> DisableExternalPlugin(const std::string& path, std::string_view id, fsutil::Fs& fs) {
  return SetPluginEnabled(path, id, false, {"lua", "order"}, fs);
}

}  // namespace kivo::localconfig

#include "internal/localconfig/plugin_edit.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/localconfig/parse.h"
#include "internal/localconfig/write_lock.h"

namespace kivo::localconfig {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether `line` starts an assignment of `key`: blanks, the key, blanks, "=".
bool AssignsKey(std::string_view line, std::string_view key) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (line.substr(i, key.size()) != key) return false;
  i += key.size();
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i < line.size() && line[i] == '=';
}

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
  if (i < line.size() && line[i] != '#') return std::nullopt;
  return std::string(line.substr(name_start, name_end - name_start));
}

// Bracket depth change of one line: quotes toggle strings, '#' outside a
// string ends the line.
int BracketDelta(const std::string& line) {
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
    if (::realpath(path.c_str(), buf) != nullptr) return fsutil::ReadFileNoFollow(buf, 16 << 20);
  }
  return r;
}

Result<bool> SetPluginEnabled(const std::string& path, std::string_view id, bool wanted,
                              std::initializer_list<std::string_view> lists, fsutil::Fs& fs) {
  auto lock = LockConfigForWrite(path);
  if (!lock) return Fail(lock.error());
  auto original = ReadWhole(path);
  if (!original) return Fail(original.error());
  const std::string base = BaseName(path);
  auto cfg = Parse(*original);
  if (!cfg) return Fail(Error::New(fmt::format("{} is not valid, fix it first: {}", base, cfg.error().Text())));

  std::string text = *original;
  std::vector<std::string> lua = cfg->plugins.lua;
  std::vector<std::string> order = cfg->plugins.order;
  for (std::string_view name : lists) {
    auto& list = name == "lua" ? lua : order;
    const bool present = std::find(list.begin(), list.end(), id) != list.end();
    if (wanted && !present) {
      list.emplace_back(id);
    } else if (!wanted && present) {
      std::erase(list, std::string(id));
    } else {
      continue;
    }
    text = RewritePluginList(text, list, name);
  }

  if (const Instance* in = cfg->plugins.instances.Find(id); in != nullptr && !id.starts_with("builtin.")) {
    const bool listed = std::find(lua.begin(), lua.end(), id) != lua.end() ||
                        std::find(order.begin(), order.end(), id) != order.end();
    if (in->enabled.has_value() && listed) {
      text = RewriteExternalEnabled(text, id, true);
    } else if (!in->enabled.has_value() && !listed) {
      text = RewriteExternalEnabled(text, id, false);
    }
  }

  if (text == *original) return false;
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
    lines.erase(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(end) + 1);
    lines.insert(lines.begin() + static_cast<long>(i), PluginLine(key, list));
    return JoinLines(lines);
  }
  if (plugins_header) {
    lines.insert(lines.begin() + static_cast<long>(*plugins_header) + 1, PluginLine(key, list));
    return JoinLines(lines);
  }
  return TrimTrailingNewlines(text) + "\n\n[plugins]\n" + PluginLine(key, list) + "\n";
}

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

Result<bool> SetLuaEnabled(const std::string& path, std::string_view id, bool enabled, fsutil::Fs& fs) {
  return SetPluginEnabled(path, id, enabled, {"lua"}, fs);
}

Result<bool> SetOrderedPluginEnabled(const std::string& path, std::string_view id, bool enabled, fsutil::Fs& fs) {
  return SetPluginEnabled(path, id, enabled, {"order"}, fs);
}

Result<bool> DisableExternalPlugin(const std::string& path, std::string_view id, fsutil::Fs& fs) {
  return SetPluginEnabled(path, id, false, {"lua", "order"}, fs);
}

}  // namespace kivo::localconfig

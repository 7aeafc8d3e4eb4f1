// The pieces of kivo migrate that kivo init uses too. Nothing here may
// reach the import itself: this file is part of every kivo command.
#include "app/service/cmd/kivo/migrate.h"

#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {

void MigrationFailure(bool json, std::FILE* w, std::string_view reason, std::string_view message,
                      std::string_view next) {
  if (json) {
    Json j{{"error", message}, {"reason", reason}};
    // The member is left out when there is no next command. The text form below shows neither it
    // nor the reason, just the message.
    if (!next.empty()) j["next_command"] = next;
    WriteJsonLine(w, j);
  } else {
    Write(w, Styled(Style::kError, "error:", StderrStyled()) + " " + std::string(message) + "\n");
  }
}

// Drops at most one leading dash, so "-limit" and "limit" both give "limit". An empty name, one
// over 32 bytes or one with other characters is refused, and *name then stays as it was.
bool ValidFlagName(std::string_view text, std::string* name) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  *name = std::string(text);
  return true;
}

std::string SanitizeFlagParseError(std::string_view command, const Error& err) {
  std::string t = err.Text();
  std::string name;
  if (t.starts_with("invalid boolean value ") || t.starts_with("invalid value ")) {
    // The skips are the lengths of the two markers. `invalid value "abc" for flag -limit: parse
    // error` leaves "limit: parse error", which the cut at the colon makes "limit". With no marker
    // the name is empty, so the general message is used.
    size_t at = t.find(" for flag -");
    size_t skip = 11;
    if (at == std::string::npos) {
      at = t.find(" for -");
      skip = 6;
    }
    std::string flag = at == std::string::npos ? "" : t.substr(at + skip);
    flag = flag.substr(0, flag.find(':'));
    if (ValidFlagName(flag, &name)) return fmt::format("invalid value for --{}; run '{} --help' for usage", name, command);
    return fmt::format("invalid flag value; run '{} --help' for usage", command);
  }
  if (t.starts_with("flag needs an argument: -")) {
    if (ValidFlagName(t.substr(25), &name)) {
      return fmt::format("flag --{} requires an argument; run '{} --help' for usage", name, command);
    }
    return fmt::format("flag requires an argument; run '{} --help' for usage", command);
  }
  if (t.starts_with("flag provided but not defined: -")) {
    if (ValidFlagName(t.substr(32), &name)) return fmt::format("unknown flag --{}; run '{} --help' for usage", name, command);
    return fmt::format("unknown flag; run '{} --help' for usage", command);
  }
  return fmt::format("invalid flags; run '{} --help' for usage", command);
}

bool SourceAbsentOrEmpty(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  // Only a missing path counts as absent; a regular file or an unreadable directory gives false.
  if (d == nullptr) return errno == ENOENT;
  bool empty = true;
  // readdir returns null both at the end and on an error, and only errno tells them apart. A
  // failed listing must not pass for an empty directory.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    empty = false;
    break;
  }
  // Read before closedir, which may change errno.
  bool clean_end = empty && errno == 0;
  ::closedir(d);
  return clean_end;
}

std::string PlainKvProfile() {
  const char* v = std::getenv("KV_PROFILE");
  if (v == nullptr) return "";
  std::string s(v);
  if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos) return "";
  return s;
}

// With a data directory of /d/app, KV_PROFILE=work gives /d/app and /d/app-work; a/b or no value
// gives only the first.
Result<std::vector<std::string>> DiscoverV1Sources() {
  auto v1 = localpaths::V1DataDir();
  if (!v1) return Fail(v1.error());
  std::vector<std::string> out{*v1};
  if (std::string kv = PlainKvProfile(); !kv.empty()) out.push_back(*v1 + "-" + kv);
  return out;
}

}  // namespace kivo::cli

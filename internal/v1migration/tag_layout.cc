/*
 * Turns the earlier profile's tag layout file into colours and sidebar flags keyed by tag name.
 * ReadTagLayout supplies the defaults when the file does not exist and otherwise passes its bytes
 * to ParseTagLayout, which refuses a malformed layout as a whole. The file refers to user tags by
 * id, so the caller's id-to-name map must be loaded first; ids it lacks are ignored.
 */
#include "internal/v1migration/tag_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

// The key is the spelling in the layout file and the tag is the name given out, so directory
// becomes builtin:folder.
struct Builtin {
  const char* key;
  const char* tag;
  const char* color;
};
constexpr Builtin kBuiltins[] = {{"link", "builtin:link", "blue"},
                                 {"code", "builtin:code", "purple"},
                                 {"image", "builtin:image", "green"},
                                 {"directory", "builtin:folder", "gray"}};

std::map<std::string, std::string> Defaults() {
  std::map<std::string, std::string> m;
  for (const auto& b : kBuiltins) m[b.tag] = b.color;
  return m;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Names must be lower case, while hex digits may be either: "#A1b2C3" passes, "Blue" and "#fff" do
// not.
bool ValidTagColor(std::string_view c) {
  static const std::set<std::string_view> kNames = {"blue", "gray", "green", "orange", "purple"};
  if (kNames.contains(c)) return true;
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

std::string MigrationColorKey(std::string_view tag_name) { return cryptoutil::Sha256Hex(tag_name); }

Result<TagLayout> ParseTagLayout(std::span<const uint8_t> text, const std::map<std::string, std::string>& tags) {
  // One object and nothing but white space after it.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(kErrDamagedTags);
  for (const auto& [k, v] : j.items()) {
    if (k != "version" && k != "sidebar" && k != "colors") return Fail(kErrDamagedTags);
  }
  auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return Fail(kErrDamagedTags);
  }
  auto sidebar = j.find("sidebar");
  auto colors = j.find("colors");
  if (sidebar == j.end() || !sidebar->is_array() || colors == j.end() || !colors->is_object()) {
    return Fail(kErrDamagedTags);
  }
  TagLayout out;
  out.colors = Defaults();
  std::map<std::string, std::string> user;
  for (const auto& [key, value] : colors->items()) {
    // The colour is checked before the id is looked up, so a bad colour fails the layout even for
    // an unknown tag.
    if (!value.is_string() || !ValidTagColor(value.get<std::string>())) return Fail(kErrDamagedTags);
    std::string color = Lower(value.get<std::string>());
    bool builtin = false;
    for (const auto& b : kBuiltins) {
      if (key == b.key) {
        out.colors[b.tag] = color;
        builtin = true;
      }
    }
    if (builtin) continue;
    auto it = tags.find(key);
    if (it == tags.end()) continue;
    // Several ids may share one name. Their colours must agree after lowering: "#ABCDEF" and
    // "#abcdef" do, blue and green fail the layout.
    auto [at, fresh] = user.emplace(it->second, color);
    if (!fresh && at->second != color) return Fail(kErrDamagedTags);
  }
  for (auto& [name, color] : user) out.colors[name] = color;
  std::set<std::string> pinned;
  for (const auto& s : *sidebar) {
    if (!s.is_string()) return Fail(kErrDamagedTags);
    pinned.insert(s.get<std::string>());
  }
  std::map<std::string, bool> side;
  for (const auto& b : kBuiltins) side[b.tag] = pinned.contains(b.key);
  // A name shared by several ids is pinned if at least one of them is.
  for (const auto& [id, name] : tags) side[name] = side[name] || pinned.contains(id);
  out.sidebar = std::move(side);
  return out;
}

Result<TagLayout> ReadTagLayout(const std::string& root, const std::map<std::string, std::string>& tags) {
  const std::string path = root + "/history-tags/layout.v1.json";
  struct stat st {};
  // The empty sidebar value tells an absent layout from one that pins nothing. Other stat failures
  // go on to the read below.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return TagLayout{Defaults(), std::nullopt};
  auto data = ReadBounded(path, kMaxTagLayoutBytes);
  if (!data) return Fail(kErrDamagedTags);
  return ParseTagLayout(data->span(), tags);
}

}  // namespace kivo::v1migration

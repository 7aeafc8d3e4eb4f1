// Decoding, checking and encoding directory manifests.
#include "internal/directory/manifest.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <climits>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/textutil/utf8.h"

namespace kivo::directory {

namespace {

using Json = nlohmann::json;

// Used when the JSON has the wrong shape; structure() is for JSON that reads well but describes a
// tree that breaks a rule.
Error invalid() { return Error::New("invalid manifest"); }
Error structure() { return Error::New("invalid directory structure"); }

// Windows reserves these names in any letter case and with any extension, so only the part before
// the first dot counts: "aux.tar.gz" is compared as "AUX". Without a dot, find gives npos and
// substr takes the whole name.
bool reservedDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The exact length matters: "COM1" is reserved, "COM10" is an ordinary name.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

// Members are read strictly: an unknown key or a value of another type
// refuses the manifest. A null leaves the field at its zero value.
bool readString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool readBool(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readInt(const Json& v, int64_t& out) {
  if (v.is_null()) return true;
  // The unsigned case comes first because is_number_integer is also true for unsigned values.
  // Without the bound, 18446744073709551615 would turn into -1.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  // Negative integers get past this line; fractions such as 1.5 are stored as floating point and
  // refused.
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

// A missing key is not an error here: the field keeps its default, and a root left without a name
// is refused later by ValidName.
bool readRoot(const Json& j, Root& r) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    bool ok = k == "name" ? readString(*it, r.Name) : k == "directory" ? readBool(*it, r.Directory) : false;
    if (!ok) return false;
  }
  return true;
}

// Checks types and keys only. Ranges are left to Validate, so a file index of -1 gets through
// here.
bool readEntry(const Json& j, Entry& e) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    // Stays false when no branch matches, which is how an unknown key refuses the entry.
    bool ok = false;
    if (k == "root") {
      ok = readInt(*it, e.Root);
    } else if (k == "path") {
      ok = readString(*it, e.Path);
    } else if (k == "directory") {
      ok = readBool(*it, e.Directory);
    } else if (k == "file") {
      ok = readInt(*it, e.File);
    } else if (k == "size") {
      ok = readInt(*it, e.Size);
    } else if (k == "sha256") {
      ok = readString(*it, e.SHA256);
    }
    if (!ok) return false;
  }
  return true;
}

bool lowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Has to come before the byte scan, which relies on C2 being a lead byte followed by a
  // continuation byte.
  if (!textutil::ValidUtf8(name)) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      // A continuation byte is at least 80, so the upper bound is enough: C2 85 is refused, C2 A0
      // (no-break space) is allowed.
      const auto d = static_cast<unsigned char>(name[i + 1]);
      if (d <= 0x9F) return false;
    }
  }
  return !reservedDeviceName(name);
}

std::string Key(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return std::string(s);  // beyond ICU's index range
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // If ICU fails, the text is folded without being normalised, so a key is still produced.
  icu::UnicodeString n = U_SUCCESS(ec) ? nfc->normalize(u, ec) : u;
  if (U_FAILURE(ec)) n = u;
  // Full folding can change the length: "ß" becomes "ss", so "Straße" and "STRASSE" get the same
  // key.
  n.foldCase();
  std::string out;
  n.toUTF8String(out);
  return out;
}

// Goes through the entries once, in order, and remembers each accepted one in `seen`. A parent is
// looked up among the earlier entries only, which is what forces parents before children. The
// flags gathered on the way then show whether each root and each declared file was covered.
Status Manifest::Validate(const std::vector<int64_t>& sizes) const {
  if (Roots.empty() || Roots.size() > kMaxRoots || Entries.empty() || Entries.size() > kMaxEntries ||
      sizes.size() > kMaxFiles) {
    return Fail(structure());
  }
  for (const auto& r : Roots) {
    if (!ValidName(r.Name)) return Fail(structure());
  }
  // Entry key ("<root>/<Key(path)>") -> whether it is a directory.
  std::unordered_map<std::string, bool> seen;
  seen.reserve(Entries.size());
  std::vector<bool> root_entry(Roots.size(), false);
  std::vector<bool> used(sizes.size(), false);
  for (const auto& e : Entries) {
    if (e.Root < 0 || static_cast<size_t>(e.Root) >= Roots.size() || e.Path.size() > kMaxPathBytes) {
      return Fail(structure());
    }
    const auto ri = static_cast<size_t>(e.Root);
    // The root index keeps equal paths of different roots apart: "x" is "0/x" in the first root
    // and "1/x" in the second.
    const std::string prefix = std::to_string(ri) + "/";
    if (!e.Path.empty()) {
      size_t components = 0;
      size_t start = 0;
      for (;;) {
        const size_t slash = e.Path.find('/', start);
        const std::string_view part =
            std::string_view(e.Path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Leading, doubled and trailing slashes yield an empty component, which ValidName refuses:
        // "d//e" splits into "d", "" and "e". The count is raised before the comparison, so 64
        // components pass and the 65th fails.
        if (++components > kMaxPathComponents || !ValidName(part)) return Fail(structure());
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    std::string key = prefix + Key(e.Path);
    if (seen.contains(key)) return Fail(structure());
    if (e.Path.empty()) {
      root_entry[ri] = true;
      if (e.Directory != Roots[ri].Directory) return Fail(structure());
    } else {
      const size_t last = e.Path.rfind('/');
      // For "d/f" this looks up "d"; for "d" it looks up the empty path, so the root's own entry
      // must come before anything below it. A parent that is a file is refused as well.
      auto parent = seen.find(prefix + Key(last == std::string::npos ? std::string_view() :
                                                                      std::string_view(e.Path).substr(0, last)));
      if (parent == seen.end() || !parent->second) return Fail(structure());
    }
    seen.emplace(std::move(key), e.Directory);
    if (e.Directory) {
      // The file index of a directory is not looked at; only size and digest must be empty.
      if (e.Size != 0 || !e.SHA256.empty()) return Fail(structure());
      continue;
    }
    if (e.File < 0 || static_cast<size_t>(e.File) >= sizes.size()) return Fail(structure());
    const auto fi = static_cast<size_t>(e.File);
    // A declared file may be claimed once. Together with the last loop below, this pairs file
    // entries and declared sizes one to one.
    if (used[fi] || e.Size < 0 || e.Size != sizes[fi] || !lowerHexDigest(e.SHA256)) return Fail(structure());
    used[fi] = true;
  }
  for (bool b : root_entry) {
    if (!b) return Fail(structure());
  }
  for (bool b : used) {
    if (!b) return Fail(structure());
  }
  return Ok();
}

Result<Manifest> Decode(std::string_view bytes, const std::vector<int64_t>& declared_sizes) {
  if (bytes.empty() || bytes.size() > kMaxManifestBytes || !textutil::ValidUtf8(bytes)) {
    return Fail(Error::New("invalid manifest size"));
  }
  // One value is read; what follows it may only be white space.
  std::istringstream in{std::string(bytes)};
  Json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return Fail(invalid());
  }
  in >> std::ws;
  // After the white space is skipped, only the end of input may remain; a second value such as
  // "{}" is caught here.
  if (in.peek() != std::char_traits<char>::eof()) return Fail(Error::New("invalid manifest suffix"));
  if (!j.is_object()) return Fail(invalid());
  Manifest m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const bool roots = it.key() == "roots";
    if (!roots && it.key() != "entries") return Fail(invalid());
    // A null list counts as an empty one, which Validate then refuses.
    if (it->is_null()) continue;
    if (!it->is_array()) return Fail(invalid());
    for (const auto& v : *it) {
      if (roots) {
        Root r;
        if (!readRoot(v, r)) return Fail(invalid());
        m.Roots.push_back(std::move(r));
      } else {
        Entry e;
        if (!readEntry(v, e)) return Fail(invalid());
        m.Entries.push_back(std::move(e));
      }
    }
  }
  // The single way to a successful result, so a decoded manifest has passed the tree rules for
  // these sizes.
  if (auto r = m.Validate(declared_sizes); !r) return Fail(r.error());
  return m;
}

std::string Encode(const Manifest& m) {
  // The ordered type writes keys as they were inserted; plain json would sort them and put
  // "entries" before "roots".
  nlohmann::ordered_json j;
  auto& roots = j["roots"] = nlohmann::ordered_json::array();
  for (const auto& r : m.Roots) roots.push_back({{"name", r.Name}, {"directory", r.Directory}});
  // Adding a key can move the members of an ordered object, so `roots` must be filled before this
  // line and not used after it.
  auto& entries = j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : m.Entries) {
    nlohmann::ordered_json o;
    o["root"] = e.Root;
    o["path"] = e.Path;
    o["directory"] = e.Directory;
    o["file"] = e.File;
    o["size"] = e.Size;
    // Leaving the key out decodes to the same empty string, so the round trip gives an equal
    // entry.
    if (!e.SHA256.empty()) o["sha256"] = e.SHA256;
    entries.push_back(std::move(o));
  }
  // dump throws on text that is not UTF-8; names that passed ValidName are.
  return j.dump();
}

}  // namespace kivo::directory

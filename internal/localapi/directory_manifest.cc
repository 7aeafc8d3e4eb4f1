/*
 * Turns manifest bytes into a Manifest, or refuses them whole. DecodeManifest first bounds and
 * parses the JSON strictly, then checks counts and root names, and then walks the entries once in
 * order, recording for each root the paths already accepted and for each file slot whether it was
 * claimed. Because parents are looked up among accepted paths, entry order matters: a directory
 * must precede its contents. Two last sweeps catch roots and slots that no entry named.
 */
#include "internal/localapi/directory_manifest.h"

#include <map>
#include <sstream>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "internal/localapi/json_codec.h"
#include "internal/textutil/utf8.h"

namespace kivo::api {
namespace {

Error Invalid() { return Error::New("invalid manifest"); }
Error Structure() { return Error::New("invalid directory structure"); }

// Gives the key under which two paths count as equal: composed first, so an accent written as a
// separate mark matches the precomposed letter, then case-folded. If ICU cannot supply its NFC
// data, the text is folded without composing.
std::string Fold(std::string_view s) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString n = U_SUCCESS(ec) ? nfc->normalize(u, ec) : u;
  n.foldCase();
  std::string out;
  n.toUTF8String(out);
  return out;
}

bool ReservedDeviceName(std::string_view name) {
  // Only the part before the first dot counts, in upper case: "con.txt" becomes "CON" and is
  // reserved, while "COM10" has five characters and passes.
  std::string base(name.substr(0, name.find('.')));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
      base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

// Strict member reading: every member must be known and of its type.
bool ReadObject(const Json& j, ManifestRoot& r) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Json& v = it.value();
    if (it.key() == "name") {
      // Null is treated like a missing member: the default stays. Any other wrong type refuses the
      // manifest.
      if (v.is_null()) continue;
      if (!v.is_string()) return false;
      r.name = v.get<std::string>();
    } else if (it.key() == "directory") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return false;
      r.directory = v.get<bool>();
    } else {
      return false;
    }
  }
  return true;
}

bool ReadInt(const Json& v, int64_t& out) {
  if (v.is_null()) return true;
  // Tested first because is_number_integer is also true for unsigned values; those above INT64_MAX
  // would turn negative in the cast. Fractions and exponents parse as floating point and are
  // refused below.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

bool ReadObject(const Json& j, ManifestEntry& e) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Json& v = it.value();
    const std::string& k = it.key();
    if (k == "root") {
      if (!ReadInt(v, e.root)) return false;
    } else if (k == "file") {
      if (!ReadInt(v, e.file)) return false;
    } else if (k == "size") {
      if (!ReadInt(v, e.size)) return false;
    } else if (k == "path" || k == "sha256") {
      if (v.is_null()) continue;
      if (!v.is_string()) return false;
      (k == "path" ? e.path : e.sha256) = v.get<std::string>();
    } else if (k == "directory") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return false;
      e.directory = v.get<bool>();
    } else {
      return false;
    }
  }
  return true;
}

bool LowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool ValidManifestName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!textutil::ValidUtf8(name)) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
    // U+0080..U+00FF are encoded as C2 80..C3 BF; the C1 controls are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      // In valid UTF-8, checked above, 0xC2 is only ever a lead byte, so d is its continuation
      // byte.
      unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return !ReservedDeviceName(name);
}

Result<Manifest> DecodeManifest(std::string_view bytes, const std::vector<int64_t>& file_sizes) {
  if (bytes.empty() || bytes.size() > kMaxManifestBytes || !textutil::ValidUtf8(bytes)) {
    return Fail(Error::New("invalid manifest size"));
  }
  Json j;
  std::istringstream in{std::string(bytes)};
  try {
    in >> j;
  } catch (const std::exception&) {
    return Fail(Invalid());
  }
  in >> std::ws;
  // Parsing stops after the first value, so a second one or stray text would otherwise go
  // unnoticed; trailing white space is allowed.
  if (in.peek() != std::char_traits<char>::eof()) return Fail(Error::New("invalid manifest suffix"));

  Manifest m;
  if (!j.is_object()) return Fail(Invalid());
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Json& v = it.value();
    if (it.key() == "roots" || it.key() == "entries") {
      if (v.is_null()) continue;
      if (!v.is_array()) return Fail(Invalid());
      for (const auto& e : v) {
        if (it.key() == "roots") {
          ManifestRoot r;
          if (!ReadObject(e, r)) return Fail(Invalid());
          m.roots.push_back(std::move(r));
        } else {
          ManifestEntry en;
          if (!ReadObject(e, en)) return Fail(Invalid());
          m.entries.push_back(std::move(en));
        }
      }
    } else {
      return Fail(Invalid());
    }
  }

  // Missing or null arrays arrive here empty and are refused as a structure error.
  if (m.roots.empty() || m.roots.size() > 128) return Fail(Structure());
  if (m.entries.empty() || m.entries.size() > 4096) return Fail(Structure());
  if (file_sizes.size() > 2048) return Fail(Structure());
  for (const auto& r : m.roots) {
    if (!ValidManifestName(r.name)) return Fail(Structure());
  }
  // Per root: folded path -> is directory.
  std::vector<std::map<std::string, bool>> seen(m.roots.size());
  std::vector<bool> root_entry(m.roots.size(), false);
  std::vector<bool> file_used(file_sizes.size(), false);
  for (const auto& e : m.entries) {
    if (e.root < 0 || static_cast<size_t>(e.root) >= m.roots.size()) return Fail(Structure());
    size_t ri = static_cast<size_t>(e.root);
    std::string folded;
    if (e.path.empty()) {
      // A second root entry is refused, and the entry must agree with its root on being a
      // directory.
      if (root_entry[ri] || e.directory != m.roots[ri].directory) return Fail(Structure());
      root_entry[ri] = true;
    } else {
      if (e.path.size() > 4096) return Fail(Structure());
      size_t segments = 0, start = 0;
      for (;;) {
        size_t slash = e.path.find('/', start);
        std::string_view seg = std::string_view(e.path).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        // Leading, trailing and doubled slashes yield an empty segment, which is no valid name, so
        // "a//b" fails here, as does "a/../b".
        if (!ValidManifestName(seg) || ++segments > 64) return Fail(Structure());
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      folded = Fold(e.path);
      // Catches paths that would collide on a case-insensitive disk: "Docs/A" after "docs/a" has
      // the same key.
      if (seen[ri].count(folded)) return Fail(Structure());
      size_t last = e.path.rfind('/');
      std::string parent = last == std::string::npos ? "" : Fold(e.path.substr(0, last));
      // A top-level path hangs from the root itself, which must be a directory whose own entry
      // came earlier. For "a/b/c" the parent is "a/b", which must already be recorded as a
      // directory, not a file.
      if (parent.empty()) {
        if (!root_entry[ri] || !m.roots[ri].directory) return Fail(Structure());
      } else {
        auto p = seen[ri].find(parent);
        if (p == seen[ri].end() || !p->second) return Fail(Structure());
      }
    }
    if (e.directory) {
      if (e.size != 0 || !e.sha256.empty()) return Fail(Structure());
    } else {
      if (e.file < 0 || static_cast<size_t>(e.file) >= file_sizes.size()) return Fail(Structure());
      size_t fi = static_cast<size_t>(e.file);
      // Each slot can be claimed once here and must be claimed by the end, which makes it exactly
      // once. Only the hash's form is checked, not the file's content.
      if (file_used[fi] || e.size != file_sizes[fi] || !LowerHex64(e.sha256)) {
        return Fail(Structure());
      }
      file_used[fi] = true;
    }
    if (!e.path.empty()) seen[ri][folded] = e.directory;
  }
  for (bool b : root_entry) {
    if (!b) return Fail(Structure());
  }
  for (bool b : file_used) {
    if (!b) return Fail(Structure());
  }
  return m;
}

}  // namespace kivo::api

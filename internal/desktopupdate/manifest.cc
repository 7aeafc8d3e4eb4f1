/*
 * Turns the manifest body into a `ReleaseManifest` and holds the pure rules on versions, URLs,
 * notes and digests. Decoding passes every field through `Member`, then through a reader that
 * checks its type; the first error ends it. Absent fields keep their defaults, so whether a
 * release is complete and acceptable is left to the caller.
 */
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/desktopupdate/manifest.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::desktopupdate {
namespace {

using jsonutil::Json;

Error Invalid(std::string_view what) {
  std::string m = "invalid update manifest: ";
  m.append(what);
  return Error::New(std::move(m));
}

// "invalid update manifest: "<field>" <what>", built by appending (the
// chained operator+ form trips a false -Wrestrict of GCC 12 at -O3).
Error FieldError(std::string_view field, std::string_view what) {
  std::string m = "\"";
  m.append(field);
  m.append("\" ");
  m.append(what);
  return Invalid(m);
}

// The member of `obj` whose name equals `field` without regard to case;
// nullptr when absent or null. Two members matching the same field would
// make the choice depend on their order, so they are refused.
Result<const Json*> Member(const Json& obj, std::string_view field) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!textutil::EqualFoldAscii(it.key(), field)) continue;
    if (found != nullptr) return Fail(FieldError(field, "given twice"));
    found = &it.value();
  }
  // Null is turned into absence only after the loop, so a null and a value under the same name
  // still count as given twice.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Status ReadString(const Json& obj, std::string_view field, std::string& out) {
  auto m = Member(obj, field);
  if (!m) return Fail(m.error());
  if (*m == nullptr) return Ok();
  if (!(*m)->is_string()) return Fail(FieldError(field, "must be a string"));
  out = (*m)->get<std::string>();
  return Ok();
}

// The JSON library stores parsed non-negative integers as unsigned, so the first branch takes the
// negative ones. The second accepts up to INT64_MAX: 18446744073709551615 is refused instead of
// becoming -1. A number such as 1.5 is neither and fails.
Status ReadInt(const Json& obj, std::string_view field, int64_t& out) {
  auto m = Member(obj, field);
  if (!m) return Fail(m.error());
  if (*m == nullptr) return Ok();
  if ((*m)->is_number_integer() && !(*m)->is_number_unsigned()) {
    out = (*m)->get<int64_t>();
    return Ok();
  }
  if ((*m)->is_number_unsigned() && (*m)->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>((*m)->get<uint64_t>());
    return Ok();
  }
  return Fail(FieldError(field, "must be an integer"));
}

Status ReadBool(const Json& obj, std::string_view field, bool& out) {
  auto m = Member(obj, field);
  if (!m) return Fail(m.error());
  if (*m == nullptr) return Ok();
  if (!(*m)->is_boolean()) return Fail(FieldError(field, "must be a boolean"));
  out = (*m)->get<bool>();
  return Ok();
}

Result<Artifact> DecodeArtifact(const Json& v) {
  if (!v.is_object()) return Fail(Invalid("an artifact must be an object"));
  Artifact a;
  // The braced list runs all readers, left to right, before the loop looks at any result. The
  // error reported is therefore the first in this order, and the partly filled artifact is
  // dropped.
  for (auto st : {ReadString(v, "platform", a.platform), ReadString(v, "format", a.format),
                  ReadString(v, "downloadUrl", a.download_url), ReadInt(v, "size", a.size),
                  ReadString(v, "sha256", a.sha256), ReadString(v, "signature", a.signature),
                  ReadBool(v, "updater", a.updater)}) {
    if (!st) return Fail(st.error());
  }
  return a;
}

// Nineteen digits always fit in 64 unsigned bits, so `from_chars` cannot overflow here. "0" passes
// and "01" does not; a sign or space stops the parse at once, and "2x" leaves the end pointer
// short of the end.
std::optional<uint64_t> Canonical(std::string_view s) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<ReleaseManifest> DecodeReleaseManifest(std::string_view body) {
  auto doc = jsonutil::ParseStrict(body, {.max_bytes = kMaxManifestBytes, .max_depth = 16});
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Invalid("expected an object"));
  ReleaseManifest m;
  for (auto st : {ReadString(*doc, "Product", m.product), ReadString(*doc, "Version", m.version),
                  ReadString(*doc, "BuildNumber", m.build_number), ReadString(*doc, "Notes", m.notes)}) {
    if (!st) return Fail(st.error());
  }
  auto arts = Member(*doc, "Artifacts");
  if (!arts) return Fail(arts.error());
  // A missing or null list is no error and gives a manifest without artifacts.
  if (*arts != nullptr) {
    if (!(*arts)->is_array()) return Fail(Invalid("\"Artifacts\" must be a list"));
    for (const auto& v : **arts) {
      auto a = DecodeArtifact(v);
      if (!a) return Fail(a.error());
      m.artifacts.push_back(std::move(*a));
    }
  }
  return m;
}

std::optional<NumberedVersion> ParseNumberedVersion(std::string_view text) {
  auto cut = text.find("-build.");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, cut), tail = text.substr(cut + 7);
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = head.find('.');
    std::string_view field = i < 2 ? head.substr(0, dot) : head;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (i == 2 && head.find('.') != std::string_view::npos) return std::nullopt;
    auto n = Canonical(field);
    // `Canonical` lets through 19-digit values up to 9999999999999999999, which is more than
    // INT64_MAX.
    if (!n || *n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    parts[i] = *n;
    if (i < 2) head.remove_prefix(dot + 1);
  }
  auto build = Canonical(tail);
  if (!build || *build < 1 || *build > 999'999'999) return std::nullopt;
  return NumberedVersion{parts[0], parts[1], parts[2], *build};
}

bool AllowedURL(std::string_view url) {
  auto u = urlparse::Parse(url);
  if (!u || u->has_userinfo || u->host.empty()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  // Compared as literal addresses. The name "localhost" is refused because what it resolves to
  // depends on the machine, and so is 127.0.0.2.
  std::string host = u->Hostname();
  return host == "127.0.0.1" || host == "::1";
}

Status CheckUpdateRedirect(std::string_view new_url, int followed) {
  // Values 0 to 4 pass, so a chain can reach six requests: the first and five redirects.
  if (followed >= 5 || !AllowedURL(new_url)) return Fail(kUnsafeRedirect);
  return Ok();
}

std::string LocalizedNotes(std::string_view notes, std::string_view language) {
  constexpr std::string_view kMarker = "<!-- zh -->";
  auto at = notes.find(kMarker);
  // Without a marker `at` is npos and `substr` yields the whole text. Only the first marker
  // splits; a later one stays in the second part.
  std::string_view before = notes.substr(0, at);
  std::string_view after = at == std::string_view::npos ? std::string_view() : notes.substr(at + kMarker.size());
  // "zh-CN" gives "zh"; a tag without a hyphen is taken whole.
  std::string_view primary = language.substr(0, language.find('-'));
  auto zh = textutil::TrimSpace(after);
  if (textutil::EqualFoldAscii(primary, "zh") && !zh.empty()) return std::string(zh);
  return std::string(textutil::TrimSpace(before));
}

bool SameDigest(std::string_view a, std::string_view b) {
  // Decoding makes letter case irrelevant, and text that is not hexadecimal never matches, even
  // when both sides are identical.
  if (a.size() != 64 || b.size() != 64) return false;
  auto x = encoding::HexDecode(a);
  auto y = encoding::HexDecode(b);
  return x && y && *x == *y;
}

}  // namespace kivo::desktopupdate

/*
 * Converts plug-in declarations to and from their wire form, checks them, checks the values an
 * action hands back, and reads in-memory parts. The checks are built from small helpers for value
 * sets, code points and media type tokens, and stop at the first violation. Declaration failures
 * name the plug-in and a reason, while the other validators return one fixed error. Text is
 * checked as UTF-8 before it is decoded, an order the helpers depend on. Nothing here keeps state
 * except the reader, which remembers its position.
 */
#include "plugin/records.h"

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/textutil/utf8.h"
#include "plugin/rpc/codec.h"

namespace kivo::plugin {
namespace {

Status Invalid() { return Fail(kInvalidArgument); }

// Exact, case-sensitive match. Listing "" in the set is how a caller lets a field stay unset.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Decodes UTF-8 (already checked valid) into code points.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  char32_t cp;
  // A decode result of 0 ends the loop and drops the remaining text, so callers must run ValidUtf8
  // first or bad bytes would go unexamined.
  for (size_t i = 0, n; i < s.size() && (n = textutil::DecodeCodePoint(s, i, cp)) != 0; i += n) out.push_back(cp);
  return out;
}

// Covers C0, DEL and C1. It has to see code points, not bytes: "À" is C3 80, and its second byte
// alone would look like a C1 control.
bool Control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool NoControl(std::string_view s) {
  for (char32_t cp : CodePoints(s))
    if (Control(cp)) return false;
  return true;
}

// A set drops repeats, so {"copy", "copy"} gives size 1 against 2. An empty list counts as
// distinct.
bool Distinct(const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()).size() == v.size(); }
// True for an empty list; callers that need at least one value test for that separately.
bool AllIn(const std::vector<std::string>& v, std::initializer_list<std::string_view> set) {
  for (const auto& s : v)
    if (!OneOf(s, set)) return false;
  return true;
}

bool ValidPercent(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must exist: in "%4" the index i + 2 equals the size, so it fails before reading
    // past the end.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    // Together with the loop's own step this passes the whole escape, so in "%2541" the "41" is
    // plain text.
    i += 2;
  }
  return true;
}

bool TokenChar(char c) {
  // The range test comes first because strchr also matches the terminating NUL. It also excludes
  // non-ASCII bytes, whether char is signed or not.
  return c > 0x20 && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?=", c);
}
bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!TokenChar(c)) return false;
  return true;
}
// Returns a view into the caller's buffer, which must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "type/subtype" then any number of "; key=value" (value a token or a
// quoted string).
bool MediaType(std::string_view s) {
  size_t semi = s.find(';');
  std::string_view main = Trim(s.substr(0, semi));
  // Splits at the first slash; a second one lands in the subtype and fails there, since "/" is not
  // a token character.
  size_t slash = main.find('/');
  if (slash == std::string_view::npos || !Token(main.substr(0, slash)) || !Token(main.substr(slash + 1)))
    return false;
  // On each pass semi is the index in s of the ";" before the next parameter, so s and semi must
  // be updated together.
  while (semi != std::string_view::npos) {
    s = s.substr(semi + 1);
    if (Trim(s).empty()) return true;  // a trailing ";" is tolerated
    size_t eq = s.find('=');
    if (eq == std::string_view::npos || !Token(Trim(s.substr(0, eq)))) return false;
    std::string_view rest = s.substr(eq + 1);
    size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i < rest.size() && rest[i] == '"') {
      // Scans to the closing quote, stepping over a backslash with the character it escapes.
      // Semicolons inside the quotes therefore do not end the parameter.
      size_t j = i + 1;
      while (j < rest.size() && rest[j] != '"') j += rest[j] == '\\' ? 2 : 1;
      // Reached without a closing quote; j may be one past the end after a final backslash, hence
      // >=.
      if (j >= rest.size()) return false;
      rest = rest.substr(j + 1);
      semi = rest.find(';');
      // Only white space may stand between the closing quote and the next ";" or the end.
      if (!Trim(rest.substr(0, semi)).empty()) return false;
      s = rest;
      continue;
    }
    semi = rest.find(';');
    if (!Token(Trim(rest.substr(0, semi)))) return false;
    s = rest;
  }
  return true;
}

// Quotes the id as given, so an empty id yields `plugin "": invalid id`.
Status Reason(const Spec& s, const std::string& why) {
  return Fail(Error::Coded("invalid_argument", "plugin \"" + s.id + "\": " + why));
}

}  // namespace

bool Spec::Has(std::string_view c) const {
  return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
}

// Copies member by member. A new field must be added here and in FromWire, or it is silently lost
// on the way.
rpc::Spec Spec::ToWire() const {
  rpc::Spec w;
  w.id = id;
  w.version = version;
  w.api_version = api_version;
  w.settings_sha256 = settings_sha256;
  w.capabilities = capabilities;
  w.processor_stage = processor_stage;
  w.transport_kind = transport_kind;
  w.external_channels = external_channels;
  w.remote_revocation = remote_revocation;
  w.actions = actions;
  w.enricher = enricher;
  return w;
}

Spec Spec::FromWire(const rpc::Spec& w) {
  Spec s;
  s.id = w.id;
  s.version = w.version;
  s.api_version = w.api_version;
  s.settings_sha256 = w.settings_sha256;
  s.capabilities = w.capabilities;
  s.processor_stage = w.processor_stage;
  s.transport_kind = w.transport_kind;
  s.external_channels = w.external_channels;
  s.remote_revocation = w.remote_revocation;
  s.actions = w.actions;
  s.enricher = w.enricher;
  return s;
}

// Returns the first violation in source order, so a declaration with several faults reports one.
// Lengths are in bytes.
Status ValidateSpec(const Spec& s) {
  if (s.id.empty() || !textutil::ValidUtf8(s.id)) return Reason(s, "invalid id");
  if (s.version.empty() || s.version.size() > 64) return Reason(s, "invalid version");
  if (s.api_version != 1) return Reason(s, "unsupported api version");
  if (!s.settings_sha256.empty() && !rpc::MatchHex64(s.settings_sha256)) return Reason(s, "invalid settings digest");
  if (!Distinct(s.capabilities) ||
      !AllIn(s.capabilities, {"processor", "action", "observer", "enricher", "sync_backend"}))
    return Reason(s, "invalid capabilities");
  if (!OneOf(s.processor_stage, {"", "guard", "annotate"})) return Reason(s, "invalid processor stage");
  if (!OneOf(s.transport_kind, {"", "peer_sessions", "object_store"})) return Reason(s, "invalid transport kind");
  // Comparing the two booleans catches both directions: a capability without actions and actions
  // without the capability.
  if (s.Has("action") != !s.actions.empty()) return Reason(s, "actions must match the action capability");
  if (s.Has("enricher") != s.enricher.has_value()) return Reason(s, "enricher must match the enricher capability");
  if (s.remote_revocation && !s.external_channels) return Reason(s, "remote revocation needs external channels");
  std::set<std::string> ids;
  for (const auto& a : s.actions) {
    // insert reports false for an id already seen, which makes ids unique within the plug-in.
    if (a.id.size() > 64 || !rpc::MatchActionID(a.id) || !ids.insert(a.id).second)
      return Reason(s, "invalid action id");
    // 64 bytes, not characters: 21 three-byte characters (63 bytes) fit, 22 do not. NoControl
    // comes after ValidUtf8 because it decodes.
    if (a.title.empty() || a.title.size() > 64 || !textutil::ValidUtf8(a.title) || !NoControl(a.title))
      return Reason(s, "invalid action title");
    if (!OneOf(a.icon, {"", "chat", "code", "devices", "download", "edit", "file", "filter", "folder", "globe",
                        "image", "link", "lock", "package", "send", "shield", "tag", "text"}))
      return Reason(s, "invalid action icon");
    if (a.accepts.empty() || a.accepts.size() > 4 || !Distinct(a.accepts) ||
        !AllIn(a.accepts, {"text", "image", "files", "directory"}))
      return Reason(s, "invalid action accepts");
    // An empty effect becomes "commit_text" here, so the post action rules below apply to the
    // default too.
    std::string effect = Effect(a);
    if (!OneOf(effect, {"commit_text", "notify", "open_url", "export_file"})) return Reason(s, "invalid action effect");
    if (a.placements.empty() || a.placements.size() > 6 || !Distinct(a.placements) ||
        !AllIn(a.placements, {"history.toolbar", "history.item_menu", "history.context_menu",
                              "history.actionbar_more", "quick_panel", "cue"}))
      return Reason(s, "invalid action placements");
    bool in_cue = std::find(a.placements.begin(), a.placements.end(), "cue") != a.placements.end();
    if (in_cue != a.cue.has_value()) return Reason(s, "cue placement must match the cue");
    const auto& p = a.post_actions;
    bool none = std::find(p.begin(), p.end(), "none") != p.end();
    // "none" must stand alone. An empty list is also accepted for every effect.
    bool post_ok = Distinct(p) && !(none && p.size() > 1);
    if (effect == "commit_text") {
      post_ok = post_ok && p.size() <= 4 && AllIn(p, {"copy", "select", "present", "notify", "none"});
    } else if (effect == "notify") {
      post_ok = post_ok && p.size() <= 1 && AllIn(p, {"none"});
    } else {
      post_ok = post_ok && p.size() <= 2 && AllIn(p, {"none", "notify"});
    }
    if (!post_ok) return Reason(s, "invalid post actions");
    // Both ends are accepted, so 0 and 300000 pass and 300001 fails.
    if (a.timeout_ms < 0 || a.timeout_ms > 300000) return Reason(s, "invalid action timeout");
    if (a.cue) {
      if (a.cue->origins.empty() || !Distinct(a.cue->origins) ||
          !AllIn(a.cue->origins, {"explicit", "external", "remote_device", "local_system"}))
        return Reason(s, "invalid cue origins");
      if (a.cue->priority < -1000 || a.cue->priority > 1000) return Reason(s, "invalid cue priority");
    }
  }
  if (s.enricher) {
    const auto& e = *s.enricher;
    // Unlike actions, enrichers cannot accept "directory".
    if (e.accepts.empty() || !Distinct(e.accepts) || !AllIn(e.accepts, {"text", "image", "files"}))
      return Reason(s, "invalid enricher accepts");
    if (e.required_tags.size() > 16) return Reason(s, "too many enricher tags");
    if (e.triggers.empty() || !Distinct(e.triggers) || !AllIn(e.triggers, {"on_commit", "on_demand", "manual"}))
      return Reason(s, "invalid enricher triggers");
    if (e.annotations.size() > 16) return Reason(s, "too many enricher annotations");
    for (const auto& t : e.annotations)
      if (!rpc::MatchAnnotationType(t)) return Reason(s, "invalid annotation type");
    if (e.timeout_ms < 0 || e.timeout_ms > 120000) return Reason(s, "invalid enricher timeout");
  }
  return Ok();
}

bool ValidSyncState(std::string_view s) { return OneOf(s, {"queued", "sending", "sent", "failed", "superseded"}); }

nlohmann::ordered_json LinkPreviewV1::ToJson() const {
  // Starting from an object makes an all-empty preview print as {} rather than null. The ordered
  // type keeps insertion order, so the put calls below fix the key order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("canonical_url", canonical_url);
  put("site_name", site_name);
  put("title", title);
  put("description", description);
  put("favicon_asset", favicon_asset);
  put("image_asset", image_asset);
  return j;
}

// Accepts http and https with a host, and mailto with an address; other schemes fail at the end.
// The cheap whole-string checks run first, so the parsing below sees no white space or control
// characters.
Status ValidatePluginOpenURL(std::string_view url) {
  if (url.empty() || url.size() > 8192 || !textutil::ValidUtf8(url)) return Invalid();
  for (char32_t cp : CodePoints(url))
    if (cp <= 0x20 || Control(cp) || textutil::IsWhiteSpace(cp)) return Invalid();
  if (!ValidPercent(url)) return Invalid();
  // The first colon ends the scheme. A relative URL without one is refused.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return Invalid();
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return Invalid();
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (rest.substr(0, 2) != "//") return Invalid();
    // The search starts after "//" and the 2 turns its index into a length. For
    // "//user@host:8080/x" the slash is at 16, giving the 14 bytes "user@host:8080". With no
    // delimiter the length is huge and substr clamps it.
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    // Drops user information up to the last "@", leaving "host:8080".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return Invalid();
      // Removes the brackets, so "[::1]" leaves "::1". Bracketed hosts take this branch because
      // their own colons would otherwise be read as a port separator.
      host = host.substr(1, close - 1);
    } else if (auto c = host.find(':'); c != std::string_view::npos) {
      // Only digits may follow the colon; an empty port passes.
      std::string_view port = host.substr(c + 1);
      for (char ch : port)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return Invalid();
      host = host.substr(0, c);
    }
    return host.empty() ? Invalid() : Ok();
  }
  if (scheme == "mailto") {
    std::string_view addr = Trim(rest.substr(0, rest.find('?')));
    size_t at = addr.find('@');
    // Finding an "@" proves addr is not empty, so back() may be called.
    if (at == std::string_view::npos || at == 0 || addr.back() == '@') return Invalid();
    if (addr.find_first_of(" \t\r\n") != std::string_view::npos) return Invalid();
    return Ok();
  }
  return Invalid();
}

Status ValidateActionNotice(std::string_view text) {
  if (text.empty() || text.size() > 256 || !textutil::ValidUtf8(text)) return Invalid();
  bool visible = false;
  for (char32_t cp : CodePoints(text)) {
    if (Control(cp)) return Invalid();
    // At least one code point must be something other than white space, so "   " is refused
    // although it has no control characters.
    if (!textutil::IsWhiteSpace(cp)) visible = true;
  }
  return visible ? Ok() : Invalid();
}

Status ValidateExportFileSpec(const ExportFileSpec& s) {
  if (s.part_index < 0) return Invalid();
  const std::string& n = s.suggested_name;
  if (n.empty() || n.size() > 255 || !textutil::ValidUtf8(n) || n == "." || n == "..") return Invalid();
  // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would stop
  // before it.
  if (n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || !NoControl(n)) return Invalid();
  // The 128-byte limit and the syntax check apply to the trimmed view; s.mime keeps its outer
  // spaces.
  std::string_view mime = Trim(s.mime);
  if (mime.empty() || mime.size() > 128 || !textutil::ValidUtf8(mime) || !MediaType(mime)) return Invalid();
  return Ok();
}

// A 5-byte part read with a 4-byte buffer gives 4, then 1, then kEndOfPart. An empty buffer gets 0
// even at the end.
Result<size_t> BytesPartReader::Read(std::span<uint8_t> p) {
  if (at_ >= b_->size() && !p.empty()) return Fail(kEndOfPart);
  // at_ never exceeds the size, so the subtraction cannot wrap.
  const size_t n = std::min(p.size(), b_->size() - at_);
  std::copy_n(b_->data() + at_, n, p.data());
  at_ += n;
  return n;
}

}  // namespace kivo::plugin

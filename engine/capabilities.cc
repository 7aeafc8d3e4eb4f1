/*
 * Turns a host's declaration into a canonical form and narrows it to what may be used now.
 * NormalizeHost validates abilities and format lists; DeriveCapabilities expects its result,
 * because it compares formats by exact bytes with the lower-case core list. Narrowing runs from
 * the core formats through the type restrictions to a final blocking step that empties whatever is
 * left. The JSON functions carry both records in and out, and reading checks only JSON types, not
 * whether an ability or format is a known one.
 */
#include "engine/capabilities.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "internal/textutil/utf8.h"

namespace kivo::engine {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;  // written keys keep the record's field order

// The position matters: CoreTextFormats takes the first two entries and CoreImageFormats the rest,
// so a text format added further down would be treated as an image format.
constexpr std::array<std::string_view, 9> kCoreFormats = {
    "text/plain", "text/html",  "image/png",  "image/tiff", "image/jpeg",
    "image/webp", "image/gif", "image/heic", "image/heif",
};

bool IsAbility(std::string_view a) {
  return a == kAbilityAvailable || a == kAbilityUnavailable || a == kAbilityUnsupported ||
         a == kAbilityPermissionRequired;
}

Result<std::string> NormalizeAbility(const std::string& a, std::string_view failure) {
  if (a.empty()) return std::string(kAbilityUnsupported);
  if (!IsAbility(a)) return Fail(NewErr(kInvalidArgument, std::string(failure)));
  return a;
}

Result<std::vector<std::string>> NormalizeFormats(const std::vector<std::string>& in,
                                                  std::string_view failure) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& f : in) {
    // Trimming comes first, so the whitespace test below rejects only inner blanks: " Image/PNG "
    // becomes "image/png", while "image/ png" fails. The length limit likewise applies to the
    // trimmed text.
    std::string m = textutil::ToLower(textutil::TrimSpace(f));
    if (m.empty() || m.size() > kMaxMimeTypeBytes || m.find('/') == std::string::npos ||
        m.find_first_of(" \t\r\n") != std::string::npos) {
      return Fail(NewErr(kInvalidArgument, std::string(failure)));
    }
    out.push_back(std::move(m));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It also makes
  // two declarations that list the same formats in different order compare equal.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Contains(std::span<const std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Keeps the entries of `list` that `keep` accepts, in their order.
template <class Pred>
void KeepIf(std::vector<std::string>& list, Pred keep) {
  std::erase_if(list, [&](const std::string& f) { return !keep(f); });
}

// A missing or null key leaves `out` as it was and succeeds. Strings are appended one by one, so a
// bad element can leave `out` partly filled; callers drop the record on failure.
Status ReadStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  auto bad = [&] {
    return Fail(Error::New(std::string("json: field \"") + key + "\" must be a list of strings"));
  };
  if (!it->is_array()) return bad();
  for (const Json& e : *it) {
    if (!e.is_string()) return bad();
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

// Follows the same rule as ReadStrings for a missing or null key, so the field keeps its default.
// Numbers are not converted: 1 is an error, not true.
Status ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) {
    return Fail(Error::New(std::string("json: field \"") + key + "\" must be a boolean"));
  }
  out = it->get<bool>();
  return Ok();
}

Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Fail(Error::New(std::string("json: field \"") + key + "\" must be a string"));
  }
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

std::span<const std::string_view> CoreFormats() { return kCoreFormats; }
std::span<const std::string_view> CoreTextFormats() {
  return std::span<const std::string_view>(kCoreFormats).subspan(0, 2);
}
std::span<const std::string_view> CoreImageFormats() {
  return std::span<const std::string_view>(kCoreFormats).subspan(2);
}

Result<HostCapabilities> NormalizeHost(const HostCapabilities& host) {
  // The result is built in a fresh value and the input is left alone, so a caller that gets an
  // error still has its earlier declaration unchanged.
  HostCapabilities out;
  auto observe = NormalizeAbility(host.observe, "unknown observe ability");
  if (!observe) return Fail(observe.error());
  auto apply = NormalizeAbility(host.apply, "unknown apply ability");
  if (!apply) return Fail(apply.error());
  auto reads = NormalizeFormats(host.read_formats, "invalid MIME type in ReadFormats");
  if (!reads) return Fail(reads.error());
  auto writes = NormalizeFormats(host.write_formats, "invalid MIME type in WriteFormats");
  if (!writes) return Fail(writes.error());
  out.observe = std::move(*observe);
  out.apply = std::move(*apply);
  out.read_formats = std::move(*reads);
  out.write_formats = std::move(*writes);
  out.read_files = host.read_files;
  out.write_files = host.write_files;
  return out;
}

Capabilities DeriveCapabilities(const HostCapabilities& host, const CapabilityConditions& cond) {
  Capabilities caps;
  caps.host = host;
  // Narrowing works on this copy, while `host` keeps the full declaration. A declared
  // application/pdf thus stays visible under `host` but is filtered from the effective lists.
  caps.effective = host;
  auto is_core = [](const std::string& f) { return Contains(CoreFormats(), f); };
  KeepIf(caps.effective.read_formats, is_core);
  KeepIf(caps.effective.write_formats, is_core);

  bool blocked = false;
  // Records a code and remembers whether a blocking one was seen. Nothing is cleared yet, so the
  // type checks below still add their codes: a stopped engine with images refused reports both
  // "not_running" and "images_disabled".
  auto add = [&](std::string_view code, bool blocking) {
    caps.restrictions.emplace_back(code);
    blocked = blocked || blocking;
  };
  if (!cond.running) add(kRestrictionNotRunning, true);
  if (cond.suspended) add(kRestrictionSuspended, true);
  if (!cond.sync_enabled) add(kRestrictionSyncDisabled, true);

  auto drop = [&](std::span<const std::string_view> formats) {
    auto keep = [&](const std::string& f) { return !Contains(formats, f); };
    KeepIf(caps.effective.read_formats, keep);
    KeepIf(caps.effective.write_formats, keep);
  };
  if (!cond.text_allowed) {
    add(kRestrictionTextDisabled, false);
    drop(CoreTextFormats());
  }
  if (!cond.images_allowed) {
    add(kRestrictionImagesDisabled, false);
    drop(CoreImageFormats());
  }
  if (!cond.files_allowed) {
    add(kRestrictionFilesDisabled, false);
    caps.effective.read_files = false;
    caps.effective.write_files = false;
  }

  // Must follow the type checks and the core filter, since it overrides what they left.
  if (blocked) {
    caps.effective.read_formats.clear();
    caps.effective.write_formats.clear();
    caps.effective.read_files = false;
    caps.effective.write_files = false;
    // Only "available" is lowered. "unsupported" and "permission_required" say something about the
    // host itself that a block does not change, so they pass through.
    if (caps.effective.observe == kAbilityAvailable) caps.effective.observe = kAbilityUnavailable;
    if (caps.effective.apply == kAbilityAvailable) caps.effective.apply = kAbilityUnavailable;
  }
  // Filled in even when blocked, because the list describes the engine and not its present state.
  caps.core_formats.assign(CoreFormats().begin(), CoreFormats().end());
  return caps;
}

OJson HostCapabilitiesToJson(const HostCapabilities& host) {
  return OJson{{"read_formats", OJson(host.read_formats)},
              {"write_formats", OJson(host.write_formats)},
              {"read_files", host.read_files},
              {"write_files", host.write_files},
              {"observe", host.observe},
              {"apply", host.apply}};
}

Result<HostCapabilities> HostCapabilitiesFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("json: host capabilities must be an object"));
  HostCapabilities h;
  // The braced list runs all six reads, in order, before the loop looks at a result. With several
  // bad fields the first in this order is the one reported.
  for (const Status& s : {ReadStrings(j, "read_formats", h.read_formats),
                          ReadStrings(j, "write_formats", h.write_formats),
                          ReadBool(j, "read_files", h.read_files),
                          ReadBool(j, "write_files", h.write_files),
                          ReadString(j, "observe", h.observe), ReadString(j, "apply", h.apply)}) {
    if (!s) return Fail(s.error());
  }
  return h;
}

OJson CapabilitiesToJson(const Capabilities& caps) {
  OJson j{{"host", HostCapabilitiesToJson(caps.host)},
         {"core_formats", OJson(caps.core_formats)},
         {"effective", HostCapabilitiesToJson(caps.effective)}};
  // An absent key and an empty list mean the same to CapabilitiesFromJson, which leaves the vector
  // empty for both.
  if (!caps.restrictions.empty()) j["restrictions"] = caps.restrictions;
  return j;
}

Result<Capabilities> CapabilitiesFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("json: capabilities must be an object"));
  Capabilities caps;
  // Pairs each key with the member it fills, so both nested records go through the same steps. A
  // missing or null one leaves its member default-constructed.
  for (auto [key, field] : {std::pair{"host", &caps.host}, std::pair{"effective", &caps.effective}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    auto h = HostCapabilitiesFromJson(*it);
    // Both nested records can fail with the same text, so the key is passed to Wrap to tell them
    // apart.
    if (!h) return Fail(h.error().Wrap(key));
    *field = std::move(*h);
  }
  if (auto s = ReadStrings(j, "core_formats", caps.core_formats); !s) return Fail(s.error());
  if (auto s = ReadStrings(j, "restrictions", caps.restrictions); !s) return Fail(s.error());
  return caps;
}

}  // namespace kivo::engine

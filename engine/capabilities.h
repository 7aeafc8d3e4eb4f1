// Clipboard capabilities: what the host's clipboard can do, and what clients
// may rely on right now.
//
// The engine never touches the system clipboard; a clipboard host does, and
// declares its abilities as HostCapabilities. The engine normalises every
// declaration (NormalizeHost) and derives Capabilities from it together with
// its own core formats, its lifecycle and runtime state, the sync switch and
// the backends' type policies (DeriveCapabilities). Restrictions say why the
// effective set is narrower than the host's.
//
// Thread-safety: plain values and pure functions. The engine keeps its one
// HostCapabilities value under its main mutex and derives while holding it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/errors.h"

namespace kivo::engine {

// Abilities of watching ("observe") and writing ("apply") the clipboard.
inline constexpr std::string_view kAbilityAvailable = "available";
inline constexpr std::string_view kAbilityUnavailable = "unavailable";
inline constexpr std::string_view kAbilityUnsupported = "unsupported";
inline constexpr std::string_view kAbilityPermissionRequired = "permission_required";

// Restriction codes, in the order DeriveCapabilities adds them. The first
// three block everything; the type restrictions only narrow.
inline constexpr std::string_view kRestrictionNotRunning = "not_running";
inline constexpr std::string_view kRestrictionSuspended = "suspended";
inline constexpr std::string_view kRestrictionSyncDisabled = "sync_disabled";
inline constexpr std::string_view kRestrictionTextDisabled = "text_disabled";
inline constexpr std::string_view kRestrictionImagesDisabled = "images_disabled";
inline constexpr std::string_view kRestrictionFilesDisabled = "files_disabled";

inline constexpr size_t kMaxMimeTypeBytes = 127;

// The formats the engine itself understands, in this order; the first two
// are the text formats, the rest the image formats.
std::span<const std::string_view> CoreFormats();
std::span<const std::string_view> CoreTextFormats();
std::span<const std::string_view> CoreImageFormats();

struct HostCapabilities {
  std::vector<std::string> read_formats;   // "read_formats": MIME types readable
  std::vector<std::string> write_formats;  // "write_formats": MIME types writable
  bool read_files = false;                 // "read_files"
  bool write_files = false;                // "write_files"
  std::string observe;                     // "observe": an ability
  std::string apply;                       // "apply": an ability
  bool operator==(const HostCapabilities&) const = default;
};

// The declaration in canonical form, or "invalid_argument" with
// "unknown observe ability", "unknown apply ability",
// "invalid MIME type in ReadFormats" or "invalid MIME type in WriteFormats"
// (checked in that order). An empty ability becomes "unsupported"; formats
// are trimmed, lower-cased, de-duplicated and sorted by bytes.
Result<HostCapabilities> NormalizeHost(const HostCapabilities& host);

struct Capabilities {
  HostCapabilities host;                  // "host": the last declaration, normalised
  std::vector<std::string> core_formats;  // "core_formats"
  HostCapabilities effective;             // "effective": what may be used now
  std::vector<std::string> restrictions;  // "restrictions", left out when empty
  bool operator==(const Capabilities&) const = default;
};

// The engine conditions that narrow the host's capabilities. The *_allowed
// flags answer "may at least one sync backend carry this type" and are true
// when no sync backend is registered at all.
struct CapabilityConditions {
  bool running = false;       // lifecycle "running"
  bool suspended = false;     // runtime state "suspended"
  bool sync_enabled = false;  // the settings' sync switch
  bool text_allowed = true;
  bool images_allowed = true;
  bool files_allowed = true;
};

// Derives the published capabilities from a normalised host declaration.
Capabilities DeriveCapabilities(const HostCapabilities& host, const CapabilityConditions& cond);

// JSON: keys in the order of the fields above; format lists are always
// arrays (never null).
nlohmann::ordered_json HostCapabilitiesToJson(const HostCapabilities& host);
Result<HostCapabilities> HostCapabilitiesFromJson(const nlohmann::json& j);
nlohmann::ordered_json CapabilitiesToJson(const Capabilities& caps);
Result<Capabilities> CapabilitiesFromJson(const nlohmann::json& j);

}  // namespace kivo::engine

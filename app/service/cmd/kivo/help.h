// Help texts of kivo: one per command or group, found by name with
// HelpForCommand, plus the exit-code table and the capabilities summary
// that status outputs show. Texts are plain English, never styled, and end
// with a line feed.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kivo::cli {

inline constexpr std::string_view kDefaultCloudOrigin = "https://cloud.kivoria.app";

// The text for a catalogue entry name or help topic; nothing when none.
std::optional<std::string> HelpForCommand(std::string_view name);

// Named texts that commands print themselves.
std::string DaemonSubHelp(std::string_view sub);  // the short daemon sub-command texts
std::string ExitCodesText();
std::string ExitCodeLabel(int code);

// The two abilities of effective capabilities and a summary of them.
struct CapabilitiesSummary {
  std::string observe;
  std::string apply;
  std::string summary;
};
CapabilitiesSummary CapabilitiesView(std::string_view observe, std::string_view apply);
// From the engine's capabilities record ({"effective": {"observe", "apply"}}).
CapabilitiesSummary CapabilitiesViewOf(const nlohmann::json& capabilities);

// Text without its trailing line feeds (the form usage errors carry).
std::string TrimTrailingNewlines(std::string text);

}  // namespace kivo::cli

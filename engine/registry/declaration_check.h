// The checks a plug-in's declaration must pass before its instance starts:
// the declaration against the instance and against the plug-in object
// itself. Each check walks its rules in a fixed order and stops at the first
// that fails, refusing with its fixed reason (refusal.h).
//
// Thread-safety: pure functions (the object is only asked which capability
// interfaces it offers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "plugin/plugin.h"

namespace kivo::engine::registry {

// What the checks read of the instance.
struct InstanceFacts {
  plugin::Plugin* object = nullptr;  // asked for its capability interfaces
  bool external = false;             // an external process plug-in
  bool image_files_as_images = false;
  std::vector<std::string> events;
  bool builtin = false;
};

// The observer event kinds, in their fixed order.
const std::vector<std::string>& ObserverEventKinds();
inline constexpr std::string_view kEventCaptured = "clipboard.captured";
inline constexpr std::string_view kEventReceived = "clipboard.received";
bool IsProcessorEvent(std::string_view kind);
bool IsObserverEvent(std::string_view kind);

// A dotted plug-in id of at most 128 bytes.
bool ValidPluginIDForm(std::string_view id);

Status ValidateSpec(const plugin::Spec& spec, const InstanceFacts& inst);
// ValidateSpec's rules for the declared actions alone (each action's, and
// their ids distinct), refusing as it would: what the installer checks of
// a process plug-in's manifest before the plug-in ever runs.
Status ValidateActionSpecs(std::string_view id, const std::vector<plugin::ActionSpec>& actions);
Status ValidateEnricherSpec(std::string_view id, const plugin::EnricherSpec& e);
Status ValidateActionCueSpec(std::string_view id, const std::vector<std::string>& accepts,
                             const plugin::ActionCueSpec& cue);

}  // namespace kivo::engine::registry

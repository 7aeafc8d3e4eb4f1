// Action Cue matching: which registered actions fit a new history item,
// best first.
//
// Thread-safety: pure functions over registered (unchanging) actions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/registry/records.h"
#include "engine/slots.h"

namespace kivo::engine::registry {

using CueMatchInput = CueMatchQuery;

// JSON forms; empty optional members are left out.
nlohmann::ordered_json CueActionToJson(const CueAction& a);
nlohmann::ordered_json CueMatchToJson(const CueMatch& m);

inline constexpr size_t kCueTextWindow = 65536;

// The part of a text a cue's pattern is matched against: its first
// kCueTextWindow bytes, cut back to a character boundary.
std::string_view CueTextWindow(std::string_view text);

bool MatchesCueMIME(const std::vector<std::string>& formats, const std::vector<std::string>& patterns);
std::vector<CueAction> MatchCueActions(const std::vector<PipelineAction>& actions, const CueMatchInput& in);

}  // namespace kivo::engine::registry

// Records of the host-facing action calls: the registered actions as the
// host lists them, the run of one action on a history item and its result.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/road_records.h"

namespace kivo::engine {

struct ActionSummary {
  std::string key;  // plug-in id "/" action id
  std::string plugin_id, title, icon;
  std::vector<std::string> accepts, placements, post_actions;
};

struct RunActionRequest {
  bool cancel_on_context = false;
  std::string request_id;
  std::string key;
  std::string history_id;
};

struct RunActionResult {
  SubmissionResult submission;
  std::optional<nlohmann::json> effect;  // the action's effect for the host, if any
  std::string history_id;                // the item the action made or changed, if any
};

}  // namespace kivo::engine

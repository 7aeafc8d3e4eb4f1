// Panel apply transactions: the records of the desktop program's Quick
// Panel and Floating Stack as the local API carries them, and their JSON.
//
// A transaction lends the desktop program the one apply slot of the
// adapter host for 8 s: begin reserves it and hands out the history item's
// content as a snapshot to write, complete reports what the program wrote
// and read back, release ends the hold on pasted files early. The host's
// side lives in AdapterHost (adapter_panel.cc).
//
// Thread-safety: plain records and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/road_records.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/clock.h"

namespace kivo::clipboardintegration {

inline constexpr runtime::Duration kPanelTxLife = std::chrono::seconds(8);
inline constexpr size_t kPanelMaxRequestID = 128;
inline constexpr size_t kPanelMaxRestores = 1024;
inline constexpr runtime::Duration kPanelRestoreKeep = std::chrono::minutes(30);
inline constexpr std::string_view kPanelEpochPrefix = "panel-";
inline constexpr std::string_view kPanelPlainPrefix = "panel-plain-";

// The service instance a transaction belongs to.
struct PanelService {
  std::string id;
  std::string directory;
  std::string mode;  // "cli-temporary" refuses transactions
  bool retiring = false;
};

struct PanelBeginRequest {
  std::string profile, service_id, request_id, history_id;
  bool plain = false, local_only = false;
  std::optional<clip::Snapshot> observed_before;
};

struct PanelGrant {
  std::string service_id, epoch, token;
  clip::Snapshot snapshot;
  bool has_files = false, replayed = false;
  std::optional<engine::RestoreSyncResult> restore;
};

struct PanelCompleteRequest {
  std::string profile, service_id, request_id, token, outcome, error_code;
  std::optional<clip::Snapshot> read_back;
};

struct PanelCompleteReply {
  bool applied = false;
  std::optional<engine::RestoreSyncResult> restore;
};

struct PanelReleaseRequest {
  std::string profile, service_id, token;
  std::vector<std::string> current_paths;
};

// Decoding of the route's members (`fields`, an object) and of the raw
// snapshot text (empty when absent); a member of the wrong type fails.
Result<PanelBeginRequest> DecodePanelBegin(const nlohmann::json& fields, std::string_view snapshot);
Result<PanelCompleteRequest> DecodePanelComplete(const nlohmann::json& fields, std::string_view snapshot);
Result<PanelReleaseRequest> DecodePanelRelease(const nlohmann::json& j);
nlohmann::ordered_json ToJson(const PanelGrant& g);
nlohmann::ordered_json ToJson(const PanelCompleteReply& r);

// Whether any path of `a`, cleaned, equals a path of `b`, cleaned (empty
// paths ignored).
bool HasAnyProtectedPath(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace kivo::clipboardintegration

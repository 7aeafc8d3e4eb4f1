// The adapter protocol's value records on the wire: what the service's own
// clipboard adapter sends with each method and how it reads each reply.
//
// Records of the engine travel without key tags (their keys are the field
// names: "Epoch", "LeaseID", ...); the local API's records use lower-case
// keys ("client_write_id", "launch_id"). Replies come from the service's
// socket and are read strictly: a member of the wrong type, a missing
// required member or a value out of range fails with the engine error
// "unavailable" "invalid desktop adapter reply", never a half-read record.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/capabilities.h"
#include <nlohmann/json_fwd.hpp>

#include "engine/content/records.h"
#include "engine/history_records.h"
#include "engine/road_records.h"
#include "engine/state_records.h"
#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/clipboardintegration/engine_port.h"

namespace kivo::clipboardintegration::adapterwire {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kInvalidReply = "invalid desktop adapter reply";

// A desktop command the service queued for the adapter ("next").
struct DesktopCommand {
  std::string id;
  std::string kind;  // "read", "copy", "apply", "restore", "external-copy"
  std::optional<clip::Snapshot> snapshot;
  std::string history_id, request_id, content_id;
};

// The adapter's answer to one command ("result").
struct DesktopResult {
  std::string id;
  std::optional<clip::Snapshot> snapshot;
  std::optional<engine::RestoreSyncResult> restore;
  uint64_t sequence = 0;
  std::optional<Error> error;  // an engine error
};

// --- values sent
Json Encode(const engine::Observation& o);
Json Encode(const ExternalClipboardObservation& o);
Json Encode(const engine::ApplyRequest& r);
Json Encode(const engine::ApplyHistoryRequest& r);
Json Encode(const engine::ApplyResult& r);
Json Encode(const engine::SubmitContentRequest& r);
Json Encode(const engine::HostCapabilities& c);
Json Encode(const DesktopResult& r);
Json EncodeRegistration(const std::string& launch_id);  // {} when empty
Json EncodePartRef(const std::string& lease, const std::string& part);
Json EncodeRestoreRef(const std::string& token, const std::string& lease);
// "import": the snapshot's own keys, then "file_image_png" (base64) when
// there is one.
Json EncodeImport(const clip::Snapshot& s);
// `time`: whole seconds since the Unix epoch.
Json EncodeEvent(const std::string& kind, const std::string& peer, const std::string& info, int64_t time);

// --- replies read
Result<engine::ObservationResult> DecodeObservationResult(const nlohmann::json& v);
Result<engine::ApplyTicket> DecodeApplyTicket(const nlohmann::json& v);
Result<engine::content::ContentHandle> DecodeContentHandle(const nlohmann::json& v);
Result<std::vector<engine::ReceivedContent>> DecodeReceivedList(const nlohmann::json& v);
Result<engine::RestoreSyncResult> DecodeRestoreSyncResult(const nlohmann::json& v);
Result<DesktopCommand> DecodeDesktopCommand(const nlohmann::json& v);
Result<std::string> DecodeString(const nlohmann::json& v);
Result<std::vector<std::string>> DecodeStrings(const nlohmann::json& v);
Result<bool> DecodeBool(const nlohmann::json& v);
Result<uint64_t> DecodeUint(const nlohmann::json& v);

}  // namespace kivo::clipboardintegration::adapterwire

namespace kivo::clipboardintegration::adapterwire {

// --- the host's side: each method's value as the adapter sent it, read
// strictly (a member of the wrong type, a missing required member, a
// negative number fails); the caller answers "invalid_argument".
// Unknown members are ignored, as the engine's records ignore them.
struct PartRef {
  std::string lease, part;
};
struct RestoreRef {
  std::string token, lease;
};
struct AdapterEvent {
  std::string kind, peer, info;
  int64_t time = 0;
};

Result<std::string> DecodeRegistration(const nlohmann::json& v);  // the launch id
Result<engine::HostCapabilities> DecodeCapabilities(const nlohmann::json& v);
Result<engine::Observation> DecodeObservation(const nlohmann::json& v);
Result<ExternalClipboardObservation> DecodeExternalObservation(const nlohmann::json& v);
Result<engine::ApplyRequest> DecodeApplyRequest(const nlohmann::json& v);
Result<engine::ApplyHistoryRequest> DecodeApplyHistoryRequest(const nlohmann::json& v);
Result<engine::ApplyResult> DecodeApplyResult(const nlohmann::json& v);
Result<engine::SubmitContentRequest> DecodeSubmitRequest(const nlohmann::json& v);
Result<DesktopResult> DecodeDesktopResult(const nlohmann::json& v);
// "import": the snapshot with its file image from "file_image_png".
Result<clip::Snapshot> DecodeImport(const nlohmann::json& v);
Result<PartRef> DecodePartRef(const nlohmann::json& v);
Result<RestoreRef> DecodeRestoreRef(const nlohmann::json& v);
Result<AdapterEvent> DecodeEvent(const nlohmann::json& v);

// --- the host's replies
Json Encode(const engine::ObservationResult& r);
Json Encode(const engine::ApplyTicket& t);
Json Encode(const engine::content::ContentHandle& h);
Json Encode(const std::vector<engine::ReceivedContent>& list);
Json Encode(const engine::RestoreSyncResult& r);
Json Encode(const DesktopCommand& c);

}  // namespace kivo::clipboardintegration::adapterwire

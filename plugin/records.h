// Records that cross the plug-in contract inside the service: a plug-in's
// declaration, what processors, actors, observers and enrichers see and
// hand back, the views sync backends receive and deliver, the bridge
// records, and the validators the engine applies to what an action hands
// back.
//
// The action, cue and enricher declarations keep the keys they have on the
// wire, so they are the wire records themselves.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "plugin/rpc/declaration.h"
#include "sourceapp/application.h"

namespace kivo::plugin {

using ActionSpec = rpc::ActionSpec;
using ActionCueSpec = rpc::ActionCueSpec;
using ActionCueMatch = rpc::ActionCueMatch;
using EnricherSpec = rpc::EnricherSpec;

// The one failure the validators give.
inline constexpr ErrorKind kInvalidArgument{"plugin: invalid argument", "invalid_argument"};
// A plug-in whose own settings cannot be acted on.
inline constexpr ErrorKind kInvalidConfig{"plugin: invalid config", "invalid_config"};

struct Spec {
  std::string id, version;
  int64_t api_version = 0;
  std::string settings_sha256;
  std::vector<std::string> capabilities;
  std::string processor_stage;  // empty means "annotate"
  std::string transport_kind;
  std::vector<ActionSpec> actions;
  std::optional<EnricherSpec> enricher;
  bool external_channels = false;
  bool remote_revocation = false;

  std::string Stage() const { return processor_stage.empty() ? "annotate" : processor_stage; }
  bool Has(std::string_view capability) const;
  // The declaration as the wire carries it in the handshake.
  rpc::Spec ToWire() const;
  static Spec FromWire(const rpc::Spec& w);
};

// The value sets and limits of a declaration; a violation is
// "invalid_argument" with the text `plugin "<id>": <reason>`.
Status ValidateSpec(const Spec& spec);
inline std::string Effect(const ActionSpec& a) { return a.effect.empty() ? "commit_text" : a.effect; }

using Config = nlohmann::json;  // an object: string keys, any JSON values

struct File {
  std::string name;
  int64_t size = 0;
};

struct Origin {
  std::string kind, device_id, plugin_id;
};

struct Item {
  std::optional<sourceapp::Application> source_application;
  std::string id, type, text;
  std::vector<std::string> formats;
  std::vector<File> files;
  Origin origin;
};

struct Policy {
  bool persist = false, sync = false;
  std::vector<std::string> tags;
  std::chrono::milliseconds expire_after{0};  // zero or less: no expiry
};

struct Event {
  std::string kind, item_id;
  int64_t at_ms = 0;
};

struct ActionPart {
  std::string mime;
  bool file = false;
  std::string name;
  int64_t size = 0;
};

struct ExportFileSpec {
  int64_t part_index = 0;
  std::string suggested_name, mime;
};

struct EnrichmentSearchDoc {
  std::string kind, text;
};
struct EnrichmentAsset {
  std::string key, mime;
  std::vector<uint8_t> data;
};
struct EnrichmentAnnotation {
  std::string type;
  std::string payload_json;
  std::vector<EnrichmentAsset> assets;
};
struct EnrichmentResult {
  std::string status;  // "ok" or "skipped"
  std::vector<EnrichmentSearchDoc> search_docs;
  std::vector<std::string> add_tags;
  std::vector<EnrichmentAnnotation> annotations;
};

// The payload of "link_preview.v1" annotations; empty members are left out.
struct LinkPreviewV1 {
  std::string canonical_url, site_name, title, description, favicon_asset, image_asset;
  nlohmann::ordered_json ToJson() const;
};

// A readable stream of one content part; the caller closes it.
class PartReader {
 public:
  virtual ~PartReader() = default;
  // Fills at most p.size() bytes; the end is an error of kind kEndOfPart.
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
  virtual Status Close() = 0;
};
inline constexpr ErrorKind kEndOfPart{"EOF"};

// A part whose bytes are already in memory, read in place (the reader shares
// them; nothing is copied).
class BytesPartReader final : public PartReader {
 public:
  explicit BytesPartReader(std::shared_ptr<const std::string> bytes) : b_(std::move(bytes)) {}
  explicit BytesPartReader(std::string bytes) : b_(std::make_shared<const std::string>(std::move(bytes))) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<const std::string> b_;
  size_t at_ = 0;
};

struct SyncPart {
  std::string mime;
  bool file = false;
  std::string name;
  int64_t size = 0;
  std::function<Result<std::unique_ptr<PartReader>>(const runtime::Context&)> open;
};

struct SyncView {
  std::optional<sourceapp::Application> source_application;
  std::string id;
  int64_t timestamp_ms = 0;
  std::vector<SyncPart> parts;
  std::vector<std::string> targets;
};

struct ReceivedPart {
  std::string mime;
  std::vector<uint8_t> data;
};
struct Received {
  std::optional<sourceapp::Application> source_application;
  std::string transfer, view;
  std::vector<ReceivedPart> parts;
};

// The state of one target of a submission.
using SyncState = std::string;
inline bool FinalSyncState(std::string_view s) { return s == "sent" || s == "failed" || s == "superseded"; }
bool ValidSyncState(std::string_view s);

struct DeviceInfo {
  std::string kind, os;
};
struct RelayProfile {
  std::string relay_origin, mailbox_id, delivery_token;
  int64_t max_bytes = 0;
  uint64_t epoch = 0;
  bool original_images = false, original_images_v2 = false;
  std::string signature;
};
struct RelayHandoffOffer {
  std::string transfer_id;
  std::string envelope_json;
  std::string relay_uploaded_bitmap;
};
struct RelayHandoffAck {
  std::string transfer_id;
  bool accept = false;
  std::string reason, have_bitmap, want_p2p_bitmap;
};
struct RelayChunkAck {
  std::string transfer_id;
  int64_t index = 0;
  std::string status, have_bitmap;
  int64_t bytes_received = 0;
};

// What an action hands back, checked before the host acts on it.
Status ValidatePluginOpenURL(std::string_view url);
Status ValidateActionNotice(std::string_view text);
Status ValidateExportFileSpec(const ExportFileSpec& spec);

}  // namespace kivo::plugin

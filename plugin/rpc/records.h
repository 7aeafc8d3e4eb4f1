// Wire records of the plug-in RPC for start-up, processing, actions,
// events and enrichment, with their record rules.
//
// Each record reads itself strictly (FromJson refuses unknown members and
// wrong types; Decode reports that as "invalid payload") and writes its
// members in declaration order (ToJson). Validate applies the record rules
// the receiving side checks before it acts: for items, processing, action
// runs, events and enrichment requests a protocol error naming the rule;
// for Patch and EnrichResult the RPC codes "invalid_argument" and
// "limit_exceeded". The rules never name the offending value.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin/rpc/codec.h"
#include "plugin/rpc/conn.h"
#include "sourceapp/application.h"

namespace kivo::rpc {

inline constexpr uint64_t kMaxPatchExpireMs = 9223372036854ull;

struct Init {
  Json config = Json::object();
  std::vector<std::string> events;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct Notify {
  std::string message;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct OpenActionPart {
  int64_t index = 0;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct Origin {
  std::string kind, device_id, plugin_id;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct File {
  std::string name;
  U64 size;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct Item {
  std::string id, type;
  std::optional<StreamDesc> text;  // null: no text
  std::vector<std::string> formats;
  Origin origin;
  std::optional<sourceapp::Application> source_application;
  std::vector<File> files;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  // The item rules with the text stream's expected purpose.
  Status ValidateText(std::string_view purpose) const;
  Status Validate() const { return ValidateText("process_text"); }
};

struct Policy {
  bool persist = false, sync = false;
  U64 expires_at_ms;
  std::vector<std::string> tags;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  Status Validate() const;
};

struct ActionPart {
  std::string mime;
  bool file = false;
  std::string name;
  U64 size;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct Process {
  std::string event;
  U64 generation;
  Item item;
  Policy policy;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  Status Validate() const;
};

struct Patch {
  U64 generation;
  std::optional<bool> persist, sync;
  std::optional<U64> expire_after_ms;
  std::optional<std::vector<std::string>> tags;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  Status Validate() const;
};

struct ActionRun {
  std::string action_id;
  U64 generation;
  Item item;
  std::vector<ActionPart> parts;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  Status Validate() const;
};

struct ActionExportFile {
  int64_t part_index = 0;
  std::string suggested_name, mime;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

// Checked by the run that receives it against the declared action.
struct ActionResult {
  U64 generation;
  std::string effect;
  std::optional<StreamDesc> text;
  std::string url, notice;
  std::optional<ActionExportFile> export_file;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct Event {
  std::string kind, item_id;
  U64 at_ms;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  Status Validate() const;
};

struct Enrich {
  std::string trigger;
  U64 generation;
  Item item;
  std::vector<ActionPart> parts;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  Status Validate() const;
};

struct EnrichSearchDoc {
  std::string kind, text;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct EnrichAssetDesc {
  std::string key, mime;
  StreamDesc stream;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct EnrichAnnotation {
  std::string type;
  std::string payload;  // raw JSON text, "" when absent
  std::vector<EnrichAssetDesc> assets;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct EnrichResult {
  U64 generation;
  std::string status;
  std::vector<EnrichSearchDoc> search_docs;
  std::vector<std::string> add_tags;
  std::vector<EnrichAnnotation> annotations;
  bool FromJson(const Json& j);
  OJson ToJson() const;
  Status Validate() const;
};

bool ValidAnnotationType(std::string_view type);
bool ValidEnrichDocKind(std::string_view kind);

}  // namespace kivo::rpc

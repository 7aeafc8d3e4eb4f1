// Registered actions as the host sees them, and the run of one action on a
// history item (`Produce`): the item must fit the action; the plug-in's
// gate is waited for within the action's time limit (10 s by default); the
// plug-in reads the offered parts through the run's lease and hands back
// exactly one result, which becomes new text content or an effect for the
// host. The clipboard road owns the submission around a run.
//
// What a run needs of the content store enters through ActionContentPort.
//
// Thread-safety: Produce may run on many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/registry/action_context.h"
#include "engine/registry/records.h"

namespace kivo::engine::registry {

inline constexpr runtime::Duration kDefaultActionTimeout = std::chrono::seconds(10);

struct ActionInfo {
  std::string key, plugin_id, id, title, icon;
  std::vector<std::string> accepts;
  std::string effect;
  std::vector<std::string> placements, post_actions;
  std::optional<plugin::ActionCueSpec> cue;
  nlohmann::ordered_json ToJson() const;
};

ActionInfo InfoOf(const PipelineAction& a);
// Every action's info, sorted by key.
std::vector<ActionInfo> ListActions(const std::vector<PipelineAction>& actions);
const PipelineAction* FindAction(const std::vector<PipelineAction>& actions, std::string_view key);

struct ActionExportFile {
  std::string history_id;
  int64_t part_index = 0;
  std::string suggested_name, mime;
};
struct ActionEffect {
  std::string kind;  // "open_url", "notify" or "export_file"
  std::string url, notice;
  std::optional<ActionExportFile> export_file;
};

// A content object with its lease.
struct RetainedContent {
  std::string lease_id;
  std::vector<ContentPart> parts;  // the full part list, in order
};

class ActionContentPort {
 public:
  virtual ~ActionContentPort() = default;
  // The stored item's content with one reference for the caller.
  virtual Result<ContentObject*> LoadHistoryContent(const std::string& history_id) = 0;
  virtual Result<RetainedContent> RetainContent(const runtime::Context& ctx, ContentObject& c) = 0;
  virtual void ReleaseContent(const std::string& lease_id) = 0;
  virtual Result<std::unique_ptr<plugin::PartReader>> ReadContent(const runtime::Context& ctx,
                                                                  const std::string& lease_id,
                                                                  const std::string& part_id) = 0;
  // New content holding `text` as "text/plain", with one reference for the caller.
  virtual Result<ContentObject*> ImportText(const runtime::Context& ctx, const std::string& text) = 0;
  // The lease under which ImportText made `c`, handed over to the caller
  // (Unref then leaves it alone); "" when `c` holds none.
  virtual std::string TakeImportLease(ContentObject& c) {
    (void)c;
    return {};
  }
};

using ActionOutput = std::variant<ContentObject*, ActionEffect>;

class ActionAudit;

// `audit` (may be null) learns the source item once it is loaded and the
// moment the plug-in is called.
Result<ActionOutput> Produce(const runtime::Context& ctx, const PipelineAction& act, const std::string& history_id,
                             const std::string& instance_id, ActionContentPort& content,
                             ActionAudit* audit = nullptr);

}  // namespace kivo::engine::registry

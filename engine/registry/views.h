// What plug-ins are shown: copies only, never the engine's own records.
//
// PluginItem converts the engine-side item to the plug-in Item, hiding the
// original-image formats from everyone but the actions allowed to see them.
// ProcessView presents a processing context to a processor; it owns no
// state and forwards every operation, the context applying its own rules.
// It also gives the item with only the first bytes of its text, for a
// processor that reads no further (the shared text is copied only that far).
//
// Thread-safety: pure functions; a ProcessView is as safe as its context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/registry/content_port.h"
#include "engine/registry/pipeline.h"
#include "plugin/item_prefix.h"
#include "plugin/plugin.h"

namespace kivo::engine::registry {

bool IsOriginalImage(std::string_view mime);
// With `max_text_bytes`, the text is cut to at most that many bytes where a
// character starts.
plugin::Item PluginItem(bool original_images, const PipelineItem& it,
                        std::optional<size_t> max_text_bytes = std::nullopt);
// The parts without original-image representations, in order.
std::vector<ContentPart> FilterOriginalImageParts(const std::vector<ContentPart>& parts);

class ProcessView final : public plugin::ProcessContext,
                          public plugin::AuditReasonSink,
                          public plugin::ItemPrefixSource {
 public:
  explicit ProcessView(ProcessingContext& c) : c_(c) {}
  Status AddTag(const std::string& tag) override { return c_.AddTag(tag); }
  std::string Event() const override { return c_.Event(); }
  plugin::Item GetItem() const override { return PluginItem(false, c_.Item()); }
  plugin::Item GetItemPrefix(size_t max_text_bytes) const override {
    return PluginItem(false, c_.ItemPrefix(max_text_bytes), max_text_bytes);
  }
  plugin::Policy GetPolicy() const override;
  Status RemoveTag(const std::string& tag) override { return c_.RemoveTag(tag); }
  Status SetExpire(std::chrono::milliseconds after) override { return c_.SetExpire(after); }
  Status SetPersist(bool v) override { return c_.SetPersist(v); }
  Status SetSync(bool v) override { return c_.SetSync(v); }
  // Beyond the contract: processors that give an audit reason ask for it.
  void SetAuditReason(const std::string& code) override { c_.SetAuditReason(code); }

 private:
  ProcessingContext& c_;
};

}  // namespace kivo::engine::registry

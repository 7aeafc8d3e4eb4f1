// What plug-ins are shown: copies only, never the engine's own records.
//
// PluginItem converts the engine-side item to the plug-in Item, hiding the
// original-image formats from everyone but the actions allowed to see them.
// ProcessView presents a processing context to a processor; it owns no
// state and forwards every operation, the context applying its own rules.
//
// Thread-safety: pure functions; a ProcessView is as safe as its context.
#pragma once

#include <string>
#include <vector>

#include "engine/registry/content_port.h"
#include "engine/registry/pipeline.h"
#include "plugin/plugin.h"

namespace kivo::engine::registry {

bool IsOriginalImage(std::string_view mime);
plugin::Item PluginItem(bool original_images, const PipelineItem& it);
// The parts without original-image representations, in order.
std::vector<ContentPart> FilterOriginalImageParts(const std::vector<ContentPart>& parts);

class ProcessView final : public plugin::ProcessContext, public plugin::AuditReasonSink {
 public:
  explicit ProcessView(ProcessingContext& c) : c_(c) {}
  Status AddTag(const std::string& tag) override { return c_.AddTag(tag); }
  std::string Event() const override { return c_.Event(); }
  plugin::Item GetItem() const override { return PluginItem(false, c_.Item()); }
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

// The registry's records of started plug-ins and the engine-side item that
// processors, enrichers and actions are shown.
//
// Thread-safety: records are built by the registry and not changed after
// registration; they are shared by pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "engine/errors.h"
#include "engine/registry/call_worker.h"
#include "engine/registry/shared_text.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "plugin/plugin.h"
#include "sourceapp/application.h"

namespace kivo::engine::registry {

struct PipelineFile {
  std::string name;
  int64_t size = 0;
};

struct PipelineOrigin {
  std::string kind, device_id, plugin_id;
};

struct PipelineItem {
  std::optional<sourceapp::Application> source_application;
  std::string id, type;
  SharedText text;  // shared by the item's copies
  std::vector<std::string> formats;
  std::vector<PipelineFile> files;
  PipelineOrigin origin;
};

struct PipelinePolicy {
  bool persist = true, sync = true;
  std::vector<std::string> tags;       // sorted, unique, at most 32
  runtime::Duration expire_after{0};   // 0: none; else whole milliseconds
};

class ProcessingContext;

struct PipelineProcessor {
  std::string id;
  std::string stage;  // "guard" or "annotate"
  std::vector<std::string> events;
  bool block_sync = false;
  std::shared_ptr<Gate> gate;  // one call at a time, across pipelines
  // Calls run on the caller's thread when the plug-in returns at its
  // deadline (`in_place`) and the thread has `min_stack` bytes of stack
  // left; otherwise on `worker`, the plug-in's own thread.
  bool in_place = false;
  size_t min_stack = 0;
  std::shared_ptr<CallWorker> worker;
  std::function<Status(const runtime::Context&, ProcessingContext&)> process;
};

struct ActionPlugin {
  std::string id;
  std::shared_ptr<Gate> gate;  // one action of this plug-in at a time
};

struct PipelineAction {
  std::shared_ptr<ActionPlugin> plugin;
  int plugin_order = 0;
  bool original_images = false;
  std::string id, title, icon;
  std::vector<std::string> accepts;
  std::string effect;
  std::vector<std::string> placements, post_actions;
  std::optional<plugin::ActionCueSpec> cue;
  std::shared_ptr<const RE2> cue_regex;
  runtime::Duration timeout{0};
  std::function<Status(const runtime::Context&, plugin::ActionContext&)> run;

  std::string Key() const { return plugin->id + "/" + id; }
};

std::optional<plugin::ActionCueSpec> CloneActionCueSpec(const std::optional<plugin::ActionCueSpec>& c);

}  // namespace kivo::engine::registry

// DesktopPort: what the desktop bridge's routes (routes_desktop.cc) need:
// adapter protocol calls and their content, the panel apply, and cues,
// records in their JSON form. See port_types.h for the rules every port
// keeps.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service/internal/server/port_types.h"

namespace kivo::server {

// A panel-apply begin or complete as the route read it from its staged
// body: every member but the snapshot decoded into `fields` (an object),
// and the snapshot ("observed_before" of a begin, "read_back" of a
// complete) as its raw JSON text, checked but not decoded, so that a
// 96 MiB snapshot is never built in memory by the route; the node decodes
// it as it reads it. The view lives for the call.
struct PanelApplyRequest {
  nlohmann::json fields = nlohmann::json::object();
  std::string_view snapshot;  // empty when absent
};

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;

  // Every operation is optional: kAdapterCall, kAdapterContent,
  // kPanelApply, kCueBackend, kDevCueBackend.
  virtual bool Offers(OptionalSet) const { return false; }
  // One adapter protocol call; refusals travel in the reply's "error".
  virtual nlohmann::json AdapterCall(const Ctx& ctx, const std::string& session, const std::string& method,
                                     const nlohmann::json& value);
  // One adapter call whose argument is still the raw JSON text of "value"
  // (checked, empty when absent) as the request staged it on disk. The
  // default decodes it and calls AdapterCall; a bridge that reads large
  // imports piece by piece overrides this to keep them out of memory.
  virtual nlohmann::json AdapterCallRaw(const Ctx& ctx, const std::string& session, const std::string& method,
                                        std::string_view raw_value);
  virtual Result<HistoryContent> AdapterContent(const Ctx& ctx, const std::string& session,
                                                const std::string& lease_id, const std::string& part_id);
  virtual Result<nlohmann::json> PanelApplyBegin(const Ctx& ctx, const PanelApplyRequest& req);
  virtual Result<nlohmann::json> PanelApplyComplete(const Ctx& ctx, const PanelApplyRequest& req);
  virtual kivo::Status PanelApplyRelease(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> Cue(const Ctx& ctx);
  virtual kivo::Status DismissCue(const Ctx& ctx, const std::string& cue_id);
  virtual Result<nlohmann::json> KeepAliveCue(const Ctx& ctx, const std::string& cue_id);
  virtual Result<nlohmann::json> TriggerCue(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> DevTriggerCue(const Ctx& ctx, const std::string& text,
                                               const nlohmann::json& actions);
};

}  // namespace kivo::server

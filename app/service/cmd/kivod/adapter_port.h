// AdapterPort: the desktop bridge's adapter routes ("POST /v1/adapter" and
// "GET /v1/adapter/content") and panel apply transactions
// ("POST /v1/desktop/panel-apply/begin|complete|release",
// desktop_panel.cc) served by the service's adapter host, and the Action
// Cue routes served by the node's cue slot (desktop_cue_port.cc).
//
// A method's failure travels inside the 200 reply's "error"; a content
// read that fails answers the status its error carries (410 for a session
// or lease that is not valid, 429 with four readers open).
//
// The host must outlive the port. Thread-safety: as the host's.
#pragma once

#include "app/service/internal/server/desktop_port.h"
#include "app/service/internal/host/desktop_cue.h"
#include "internal/clipboardintegration/adapter_host.h"

namespace kivo::kivod {

class AdapterPort final : public server::DesktopPort {
 public:
  // Without a cue slot the cue routes are not offered.
  explicit AdapterPort(clipboardintegration::AdapterHost& host, host::CueSlot* cues = nullptr)
      : host_(host), cues_(cues) {}
  bool Offers(server::OptionalSet s) const override;
  nlohmann::json AdapterCall(const server::Ctx& ctx, const std::string& session, const std::string& method,
                             const nlohmann::json& value) override;
  Result<server::HistoryContent> AdapterContent(const server::Ctx& ctx, const std::string& session,
                                                const std::string& lease_id, const std::string& part_id) override;
  // Refusals with their status; a body whose members do not decode is a
  // 400 with the route's message.
  Result<nlohmann::json> PanelApplyBegin(const server::Ctx& ctx, const server::PanelApplyRequest& req) override;
  Result<nlohmann::json> PanelApplyComplete(const server::Ctx& ctx, const server::PanelApplyRequest& req) override;
  kivo::Status PanelApplyRelease(const server::Ctx& ctx, const nlohmann::json& req) override;
  Result<nlohmann::json> Cue(const server::Ctx& ctx) override;
  kivo::Status DismissCue(const server::Ctx& ctx, const std::string& cue_id) override;
  Result<nlohmann::json> KeepAliveCue(const server::Ctx& ctx, const std::string& cue_id) override;
  Result<nlohmann::json> TriggerCue(const server::Ctx& ctx, const nlohmann::json& req) override;
  Result<nlohmann::json> DevTriggerCue(const server::Ctx& ctx, const std::string& text,
                                       const nlohmann::json& actions) override;

 private:
  clipboardintegration::AdapterHost& host_;
  host::CueSlot* const cues_;
};

}  // namespace kivo::kivod

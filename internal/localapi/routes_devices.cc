// Pairing, device, binding, channel and sync-backend routes.
#include "internal/localapi/client.h"

#include <nlohmann/json.hpp>

namespace kivo::api {
namespace {

Result<std::string> IdPath(std::string_view prefix, std::string_view id, std::string_view what,
                           std::string_view suffix = {}) {
  auto seg = SegmentOf(id, what);
  if (!seg) return seg;
  return std::string(prefix) + *seg + std::string(suffix);
}

}  // namespace

Result<DeviceStatus> Client::GetStatus(const Ctx& ctx) {
  return CallJson<DeviceStatus>(ctx, "GET", "/v1/status", std::nullopt);
}

Result<DeviceStatus> Client::RefreshDevices(const Ctx& ctx, std::string_view device_id) {
  std::optional<std::string> body;
  if (!device_id.empty()) body = JsonWriter().Str("device_id", device_id).Finish();
  return CallJson<DeviceStatus>(ctx, "POST", "/v1/devices/refresh", body);
}

Result<PairResult> Client::Pair(const Ctx& ctx, std::string_view ticket) {
  return CallJson<PairResult>(ctx, "POST", "/v1/peers", JsonWriter().Str("addr", ticket).Finish());
}

Result<PairResult> Client::PairVia(const Ctx& ctx, std::string_view ticket,
                                   std::string_view backend) {
  return CallJson<PairResult>(ctx, "POST", "/v1/peers",
                              JsonWriter().Str("addr", ticket).Str("backend_id", backend).Finish());
}

Result<Code> Client::GetCode(const Ctx& ctx) {
  return CallJson<Code>(ctx, "GET", "/v1/code", std::nullopt);
}

Result<Code> Client::NewCode(const Ctx& ctx) {
  return CallJson<Code>(ctx, "POST", "/v1/code", std::nullopt);
}

Result<Code> Client::NewCodeVia(const Ctx& ctx, std::string_view backend) {
  return CallJson<Code>(ctx, "POST", "/v1/code", JsonWriter().Str("backend_id", backend).Finish());
}

kivo::Status Client::CancelCode(const Ctx& ctx) {
  return Send(ctx, "DELETE", "/v1/code", std::nullopt);
}

Result<PairResult> Client::Join(const Ctx& ctx, std::string_view code) {
  return CallJson<PairResult>(ctx, "POST", "/v1/join", JsonWriter().Str("code", code).Finish());
}

Result<PairResult> Client::JoinVia(const Ctx& ctx, std::string_view code,
                                   std::string_view backend) {
  return CallJson<PairResult>(ctx, "POST", "/v1/join",
                              JsonWriter().Str("code", code).Str("backend_id", backend).Finish());
}

namespace {
Result<std::string> TicketOf(Result<Json> j) {
  if (!j) return Fail(j.error());
  std::string ticket;
  JsonReader r(*j);
  r.Str("ticket", ticket);
  if (!r.ok()) return Fail(r.status().error());
  return ticket;
}
}  // namespace

Result<std::string> Client::ExportTicket(const Ctx& ctx) {
  return TicketOf(CallJson<Json>(ctx, "POST", "/v1/pairing-ticket", std::nullopt));
}

Result<std::string> Client::ExportTicketVia(const Ctx& ctx, std::string_view backend) {
  return TicketOf(CallJson<Json>(ctx, "POST", "/v1/pairing-ticket",
                                 JsonWriter().Str("backend_id", backend).Finish()));
}

Result<std::vector<Candidate>> Client::Candidates(const Ctx& ctx) {
  return CallJson<std::vector<Candidate>>(ctx, "GET", "/v1/candidates", std::nullopt);
}

Result<PairResult> Client::PairCandidate(const Ctx& ctx, std::string_view candidate_id,
                                         std::string_view backend) {
  auto p = IdPath("/v1/candidates/", candidate_id, "candidate id", "/pair");
  if (!p) return Fail(p.error());
  return CallJson<PairResult>(ctx, "POST", *p, JsonWriter().Str("backend_id", backend).Finish());
}

kivo::Status Client::IgnoreCandidate(const Ctx& ctx, std::string_view candidate_id,
                                     bool ignored) {
  auto p = IdPath("/v1/candidates/", candidate_id, "candidate id", "/ignore");
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "POST", *p, JsonWriter().Bool("ignored", ignored).Finish());
}

Result<std::vector<PendingPeer>> Client::Pending(const Ctx& ctx) {
  return CallJson<std::vector<PendingPeer>>(ctx, "GET", "/v1/pending", std::nullopt);
}

Result<PeerStatus> Client::Approve(const Ctx& ctx, std::string_view device_id,
                                   const Approval& a) {
  auto p = IdPath("/v1/pending/", device_id, "device id", "/approve");
  if (!p) return Fail(p.error());
  return CallJson<PeerStatus>(ctx, "POST", *p, Encode(a));
}

kivo::Status Client::Reject(const Ctx& ctx, std::string_view device_id) {
  auto p = IdPath("/v1/pending/", device_id, "device id", "/reject");
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "POST", *p, std::nullopt);
}

Result<PeerStatus> Client::RenamePeer(const Ctx& ctx, std::string_view device_id,
                                      const PeerRename& r) {
  auto p = IdPath("/v1/peers/", device_id, "device id");
  if (!p) return Fail(p.error());
  return CallJson<PeerStatus>(ctx, "PATCH", *p, Encode(r));
}

kivo::Status Client::Unpair(const Ctx& ctx, std::string_view device_id) {
  auto p = IdPath("/v1/peers/", device_id, "device id");
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "DELETE", *p, std::nullopt);
}

kivo::Status Client::UnpairAt(const Ctx& ctx, std::string_view device_id, int64_t revision) {
  auto p = IdPath("/v1/peers/", device_id, "device id");
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "DELETE", *p + "?revision=" + std::to_string(revision), std::nullopt);
}

Result<Json> Client::SetBindingSync(const Ctx& ctx, std::string_view binding_id,
                                    const BindingEdit& e) {
  auto p = IdPath("/v1/bindings/", binding_id, "binding id");
  if (!p) return Fail(p.error());
  return CallJson<Json>(ctx, "PATCH", *p, Encode(e));
}

kivo::Status Client::RemoveBinding(const Ctx& ctx, std::string_view binding_id,
                                   int64_t revision) {
  auto p = IdPath("/v1/bindings/", binding_id, "binding id");
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "DELETE", *p + "?revision=" + std::to_string(revision), std::nullopt);
}

Result<PeerStatus> Client::AddChannel(const Ctx& ctx, const ChannelAdd& a) {
  return CallJson<PeerStatus>(ctx, "POST", "/v1/channels", Encode(a));
}

Result<PeerStatus> Client::UpdateChannel(const Ctx& ctx, std::string_view channel_id,
                                         const ChannelUpdate& u) {
  auto p = IdPath("/v1/channels/", channel_id, "channel id");
  if (!p) return Fail(p.error());
  return CallJson<PeerStatus>(ctx, "PATCH", *p, Encode(u));
}

kivo::Status Client::RemoveChannel(const Ctx& ctx, std::string_view channel_id,
                                   int64_t revision) {
  auto p = IdPath("/v1/channels/", channel_id, "channel id");
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "DELETE", *p + "?revision=" + std::to_string(revision), std::nullopt);
}

Result<PeerStatus> Client::PairChannel(const Ctx& ctx, const ChannelPairRequest& r) {
  return CallJson<PeerStatus>(ctx, "POST", "/v1/channels/pair", Encode(r));
}

Result<std::vector<SyncBackendInfo>> Client::SyncBackends(const Ctx& ctx) {
  return CallJson<std::vector<SyncBackendInfo>>(ctx, "GET", "/v1/sync-backends", std::nullopt);
}

}  // namespace kivo::api

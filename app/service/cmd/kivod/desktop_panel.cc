// The panel apply routes of the adapter port: the route's decoded members
// become the host's records, the host's answers their JSON.
#include "app/service/cmd/kivod/adapter_port.h"
#include "app/service/internal/server/reply.h"
#include "internal/localapi/errors.h"

namespace kivo::kivod {
namespace {

// The three routes share this refusal for input that does not decode, so a client sees the same
// reason and status 400 and only the message differs.
Error Invalid(const char* message) { return api::MakeRefusal(message, "invalid_argument", 400); }

}  // namespace

Result<nlohmann::json> AdapterPort::PanelApplyBegin(const server::Ctx& ctx, const server::PanelApplyRequest& req) {
  // The members and the snapshot arrive separately in the request and are decoded together; the
  // host is called only once both have become one record.
  auto in = clipboardintegration::DecodePanelBegin(req.fields, req.snapshot);
  if (!in) return Fail(Invalid("invalid panel apply begin request"));
  auto g = host_.PanelApplyBegin(ctx, *in);
  if (!g) return Fail(server::ApiErr(g.error()));
  return nlohmann::json(clipboardintegration::ToJson(*g));
}

Result<nlohmann::json> AdapterPort::PanelApplyComplete(const server::Ctx& ctx,
                                                       const server::PanelApplyRequest& req) {
  auto in = clipboardintegration::DecodePanelComplete(req.fields, req.snapshot);
  if (!in) return Fail(Invalid("invalid panel apply complete request"));
  auto r = host_.PanelApplyComplete(ctx, *in);
  // A host failure keeps its own error, mapped by ApiErr, whereas a decoding failure is replaced
  // by the fixed 400 refusal above.
  if (!r) return Fail(server::ApiErr(r.error()));
  return nlohmann::json(clipboardintegration::ToJson(*r));
}

// Release carries no snapshot, so it takes the plain JSON body, and success returns only a status.
kivo::Status AdapterPort::PanelApplyRelease(const server::Ctx& ctx, const nlohmann::json& req) {
  auto in = clipboardintegration::DecodePanelRelease(req);
  if (!in) return Fail(Invalid("invalid panel apply release request"));
  if (auto st = host_.PanelApplyRelease(ctx, *in); !st) return Fail(server::ApiErr(st.error()));
  return Ok();
}

}  // namespace kivo::kivod

// NodeAdapter's headless submissions: a snapshot or a stored item handed
// to the service explicitly, committed through the node's submission table
// and the clipboard road. Results travel in their JSON form.
#include "app/service/cmd/kivod/node_port_adapter.h"
#include "app/service/internal/server/reply.h"
#include "engine/errors.h"

namespace kivo::kivod {
namespace {

using server::Ctx;
using Json = nlohmann::json;

Json SubmissionJson(const host::SubmissionResult& r) {
  Json j = Json::object();
  j["request_id"] = r.request_id;
  j["phase"] = r.phase;
  if (!r.sync_disposition.empty()) j["sync_disposition"] = r.sync_disposition;
  if (r.error) j["error"] = Json(engine::ErrorToJson(*r.error));
  return j;
}

Result<Json> Api(Result<host::SubmissionResult> r) {
  if (!r) return Fail(server::ApiErr(r.error()));
  return SubmissionJson(*r);
}

}  // namespace

Result<Json> NodeAdapter::Submit(const Ctx& ctx, const api::SubmitInput& in) { return Api(node_.Submit(ctx, in)); }

Result<Json> NodeAdapter::Submission(const Ctx& ctx, const std::string& request_id) {
  return Api(node_.Submission(ctx, request_id));
}

kivo::Status NodeAdapter::CancelSubmission(const Ctx& ctx, const std::string& request_id) {
  auto st = node_.CancelSubmission(ctx, request_id);
  if (!st) return Fail(server::ApiErr(st.error()));
  return st;
}

}  // namespace kivo::kivod

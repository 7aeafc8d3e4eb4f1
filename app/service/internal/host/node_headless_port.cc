// The node's submissions, operations, received content and temporary
// transfers as the local API's headless port: the node's records in their
// JSON form, engine failures with the status of their code.
#include <memory>

#include "app/service/internal/host/node.h"
#include "app/service/internal/host/part_streams.h"
#include "app/service/internal/server/reply.h"
#include "engine/state.h"

namespace kivo::host {
namespace {

using Ctx = runtime::Context;
using Json = nlohmann::json;

// The port keeps nothing but a reference to the node, so the node must outlive it. Results come
// from the node, its engine or its helpers, and failures pass through ApiErr or ApiResult before
// they leave; a method added here has to do the same, or its caller gets an engine error without
// the local API's form.
class NodeHeadlessPort final : public server::HeadlessPort {
 public:
  explicit NodeHeadlessPort(Node& n) : n_(n) {}
  bool Offers(server::OptionalSet set) const override { return n_.Offers(set); }
  Result<Json> Capabilities(const Ctx& ctx) override;
  // `snapshot` is the request's, decoded once; `in.snapshot` is not read.
  Result<Json> Submit(const Ctx& ctx, const api::SubmitInput& in, clip::Snapshot snapshot) override;
  Result<Json> Submission(const Ctx& ctx, const std::string& id) override;
  kivo::Status CancelSubmission(const Ctx& ctx, const std::string& id) override {
    return server::ApiResult(n_.HeadlessSubmissions().CancelSubmission(ctx, id));
  }
  Result<Json> Operation(const Ctx& ctx, const std::string& id) override;
  Result<Json> Operations(const Ctx& ctx, const api::OperationsFilter& f) override;
  kivo::Status DiscardReceive(const Ctx& ctx, const std::string& operation_id) override {
    return server::ApiResult(n_.Engine().DiscardReceive(ctx, operation_id));
  }
  Result<Json> Received(const Ctx& ctx) override;
  kivo::Status DismissReceived(const Ctx& ctx, const std::string& receipt_id) override {
    return server::ApiResult(n_.Engine().DismissReceived(ctx, receipt_id));
  }
  Result<server::HistoryContent> ReceivedContent(const Ctx& ctx, const std::string& receipt_id, int part) override;
  // Temporary transfers: refusals are local API errors.
  Result<Json> StartTransfer(const Ctx& ctx, const Json& snapshot) override {
    return server::ApiResult(n_.TemporaryTransfers().Start(ctx, snapshot));
  }
  // Get takes no context, so the caller's cancellation or deadline does not reach the lookup; the
  // same holds for CancelTransfer below.
  Result<Json> Transfer(const Ctx&, const std::string& id) override {
    return server::ApiResult(n_.TemporaryTransfers().Get(id));
  }
  kivo::Status CancelTransfer(const Ctx&, const std::string& id) override {
    return server::ApiResult(n_.TemporaryTransfers().Cancel(id));
  }
  Result<Json> Receive(const Ctx& ctx, const std::string& source) override {
    return server::ApiResult(n_.TemporaryTransfers().Receive(ctx, source));
  }

 private:
  Node& n_;
};

Result<Json> NodeHeadlessPort::Capabilities(const Ctx& ctx) {
  auto c = n_.Engine().GetCapabilities(ctx);
  if (!c) return Fail(server::ApiErr(c.error()));
  return Json(engine::CapabilitiesToJson(*c));
}

// The snapshot is taken by value and moved on to the node, so nothing here may read it after the
// SubmitRecord call.
Result<Json> NodeHeadlessPort::Submit(const Ctx& ctx, const api::SubmitInput& in, clip::Snapshot snapshot) {
  auto r = n_.SubmitRecord(ctx, in, std::move(snapshot));
  if (!r) return Fail(server::ApiErr(r.error()));
  return SubmissionJson(*r);
}

Result<Json> NodeHeadlessPort::Submission(const Ctx& ctx, const std::string& id) {
  auto r = n_.HeadlessSubmissions().Submission(ctx, id);
  if (!r) return Fail(server::ApiErr(r.error()));
  // The same conversion as in Submit, so a submission looked up later has the shape its creation
  // returned.
  return SubmissionJson(*r);
}

// Of the filter, just the active flag and the history id are handed on; a field added to
// OperationsFilter has no effect until it is passed here too.
Result<Json> NodeHeadlessPort::Operations(const Ctx& ctx, const api::OperationsFilter& f) {
  auto ops = n_.Operations(ctx, f.active, f.history_id);
  if (!ops) return Fail(server::ApiErr(ops.error()));
  // Starting from an array matters when there are no operations: a default Json is null, while
  // this answers [].
  auto out = Json::array();
  for (const auto& op : *ops) out.push_back(Json(engine::OperationToJson(op)));
  return out;
}

Result<Json> NodeHeadlessPort::Operation(const Ctx& ctx, const std::string& id) {
  auto op = n_.OperationRecord(ctx, id);
  if (!op) return Fail(server::ApiErr(op.error()));
  return Json(engine::OperationToJson(*op));
}

Result<Json> NodeHeadlessPort::Received(const Ctx& ctx) {
  auto list = n_.ReceivedEntries(ctx);
  if (!list) return Fail(server::ApiErr(list.error()));
  auto out = Json::array();
  for (const auto& r : *list) out.push_back(Json(engine::ReceivedToJson(r)));
  return out;
}

// The part index goes to the node as given, and a refusal comes back as the node's error. The
// description is copied out first, then the reader changes owner.
Result<server::HistoryContent> NodeHeadlessPort::ReceivedContent(const Ctx& ctx, const std::string& receipt_id,
                                                                 int part) {
  auto c = n_.OpenReceivedPart(ctx, receipt_id, part);
  if (!c) return Fail(server::ApiErr(c.error()));
  server::HistoryContent out;
  out.mime = c->mime;
  out.name = c->name;
  out.size = c->size;
  // The reader moves into the stream because c ends with this call, while the bytes are read after
  // the reply object has been returned.
  out.stream = std::make_unique<ByteReaderStream>(std::move(c->reader));
  return out;
}

}  // namespace

// The caller owns the port but not the node behind it.
std::unique_ptr<server::HeadlessPort> NewNodeHeadlessPort(Node& node) {
  return std::make_unique<NodeHeadlessPort>(node);
}

}  // namespace kivo::host

// NodeAdapter's headless group: received content, submissions,
// operations and transfers, the engine's records in their JSON form. The
// node's failures go out with the HTTP status of their engine code.
#include <span>

#include "app/service/cmd/kivod/node_port_adapter.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/reply.h"
#include "engine/errors.h"
#include "engine/state.h"

namespace kivo::kivod {
namespace {

using server::Ctx;
using host::SubmissionJson;

// A received part's reader as the server's byte stream; destroying it
// releases the content lease.
class PartStream final : public server::ByteStream {
 public:
  explicit PartStream(std::unique_ptr<engine::PartByteReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override {
    // The server asks for chars and the engine's reader fills bytes, so the same memory is viewed
    // as uint8_t and nothing is copied; the reader's count or error is returned as it comes.
    return r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

 private:
  std::unique_ptr<engine::PartByteReader> r_;
};


}  // namespace

// --- received content ---
Result<nlohmann::json> NodeAdapter::Capabilities(const Ctx& ctx) {
  auto c = node_.Capabilities(ctx);
  if (!c) return Fail(server::ApiErr(c.error()));
  return nlohmann::json(engine::CapabilitiesToJson(*c));
}
Result<nlohmann::json> NodeAdapter::Received(const Ctx& ctx) {
  auto list = node_.Received(ctx);
  if (!list) return Fail(server::ApiErr(list.error()));
  // Built as an array from the start, because a default json value is null: with nothing received
  // the caller gets [] and not null.
  auto out = nlohmann::json::array();
  for (const auto& r : *list) out.push_back(nlohmann::json(engine::ReceivedToJson(r)));
  return out;
}
kivo::Status NodeAdapter::DismissReceived(const Ctx& ctx, const std::string& receipt_id) {
  // There is no value to convert here, so the node's result goes to Api whole, where Received has
  // to unpack its list first.
  return Api(node_.DismissReceived(ctx, receipt_id));
}
kivo::Status NodeAdapter::DiscardReceive(const Ctx& ctx, const std::string& operation_id) {
  return Api(node_.DiscardReceive(ctx, operation_id));
}
Result<server::HistoryContent> NodeAdapter::ReceivedContent(const Ctx& ctx, const std::string& receipt_id,
                                                            int part) {
  auto c = node_.ReceivedContent(ctx, receipt_id, part);
  if (!c) return Fail(server::ApiErr(c.error()));
  server::HistoryContent out;
  out.mime = c->mime;
  out.name = c->name;
  out.size = c->size;
  // Only the reader changes hands, so no content is loaded here: the bytes are read later, through
  // the stream. From this line the returned HistoryContent owns the reader, and the content lease
  // lasts as long as its stream does.
  out.stream = std::make_unique<PartStream>(std::move(c->reader));
  return out;
}
// --- headless submissions and operations ---
Result<nlohmann::json> NodeAdapter::Submit(const Ctx& ctx, const api::SubmitInput& in, clip::Snapshot snapshot) {
  // The snapshot comes by value and is moved on, so this layer makes no second copy of its
  // content; it must not be read after this line.
  auto r = node_.Submit(ctx, in, std::move(snapshot));
  if (!r) return Fail(server::ApiErr(r.error()));
  // Submission uses the same conversion, so the reply to a submit and a later lookup of the same
  // request have one shape.
  return SubmissionJson(*r);
}
// Submissions are looked up and cancelled by request id; Operation and DiscardReceive take an
// operation id instead, and the two must not be mixed.
Result<nlohmann::json> NodeAdapter::Submission(const Ctx& ctx, const std::string& request_id) {
  auto r = node_.Submission(ctx, request_id);
  if (!r) return Fail(server::ApiErr(r.error()));
  return SubmissionJson(*r);
}
kivo::Status NodeAdapter::CancelSubmission(const Ctx& ctx, const std::string& request_id) {
  return Api(node_.CancelSubmission(ctx, request_id));
}
Result<nlohmann::json> NodeAdapter::Operation(const Ctx& ctx, const std::string& operation_id) {
  auto op = node_.Operation(ctx, operation_id);
  if (!op) return Fail(server::ApiErr(op.error()));
  return nlohmann::json(engine::OperationToJson(*op));
}
Result<nlohmann::json> NodeAdapter::Operations(const Ctx& ctx, const api::OperationsFilter& f) {
  // The filter is only unpacked here: the node does the selecting, and the loop below keeps its
  // order and drops nothing.
  auto ops = node_.Operations(ctx, f.active, f.history_id);
  if (!ops) return Fail(server::ApiErr(ops.error()));
  auto out = nlohmann::json::array();
  for (const auto& op : *ops) out.push_back(nlohmann::json(engine::OperationToJson(op)));
  return out;
}

// --- temporary transfers ---
Result<nlohmann::json> NodeAdapter::StartTransfer(const Ctx& ctx, const nlohmann::json& snapshot) {
  return Api(node_.StartTransfer(ctx, snapshot));
}
Result<nlohmann::json> NodeAdapter::Transfer(const Ctx& ctx, const std::string& transfer_id) {
  return Api(node_.Transfer(ctx, transfer_id));
}
kivo::Status NodeAdapter::CancelTransfer(const Ctx& ctx, const std::string& transfer_id) {
  return Api(node_.CancelTransfer(ctx, transfer_id));
}
// Serves the port's Receive through the node's ReceiveTransfer; it belongs with the temporary
// transfers, not with the Received calls above.
Result<nlohmann::json> NodeAdapter::Receive(const Ctx& ctx, const std::string& source) {
  return Api(node_.ReceiveTransfer(ctx, source));
}

}  // namespace kivo::kivod

/*
 * Forwards the desktop routes to the adapter host and reshapes what comes back for the server. A
 * call's outcome becomes a JSON object, while a content reader is wrapped in Stream, so the server
 * pulls the bytes as it needs them.
 */
#include "app/service/cmd/kivod/adapter_port.h"

#include "app/service/internal/server/reply.h"
#include "engine/errors.h"

namespace kivo::kivod {
namespace {

// The engine's reader as the route's byte stream.
class Stream final : public server::ByteStream {
 public:
  explicit Stream(std::unique_ptr<wire::Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override {
    // Only the pointer type changes: the reader fills the caller's buffer directly, and the byte
    // count stays the same.
    return r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

 private:
  std::unique_ptr<wire::Reader> r_;
};

}  // namespace

bool AdapterPort::Offers(server::OptionalSet s) const {
  return s == server::OptionalSet::kAdapterCall || s == server::OptionalSet::kAdapterContent ||
         s == server::OptionalSet::kPanelApply ||
         (cues_ != nullptr && (s == server::OptionalSet::kCueBackend || s == server::OptionalSet::kDevCueBackend));
}

nlohmann::json AdapterPort::AdapterCall(const server::Ctx& ctx, const std::string& session,
                                        const std::string& method, const nlohmann::json& value) {
  auto r = host_.AdapterCall(ctx, session, method, value);
  // Stays {} when a call succeeds with null; otherwise it gets either "error" or "value", never
  // both.
  nlohmann::json reply = nlohmann::json::object();
  if (!r) {
    reply["error"] = engine::ErrorToJson(r.error());
  } else if (!r->is_null()) {
    reply["value"] = std::move(*r);
  }
  return reply;
}

Result<server::HistoryContent> AdapterPort::AdapterContent(const server::Ctx& ctx, const std::string& session,
                                                           const std::string& lease_id, const std::string& part_id) {
  auto r = host_.AdapterContent(ctx, session, lease_id, part_id);
  if (!r) return Fail(server::ApiErr(r.error()));
  server::HistoryContent c;
  // The stream takes ownership of the reader, which therefore lives until the reply's content is
  // destroyed.
  c.stream = std::make_unique<Stream>(std::move(*r));
  return c;
}

}  // namespace kivo::kivod

/*
 * Answers a channel backend's questions about its channels and hands arriving content to an
 * admission callback. ResolveChannel and AuthorizeChannel do their lookups inside the device
 * component's read gate and carry the answer out of the lambda in a local; Receive checks the
 * content directly and calls the callback last. The three calls test the shared changing flag
 * before anything else. The callback sits in Devices under mu_, and content is declined until
 * SetChannelAdmission has set one.
 */
#include "engine/devices/receiver.h"

#include "internal/store/store.h"

namespace kivo::engine::devices {
namespace {

Error Declined() { return NewErr(kUnavailable, "the content was declined"); }

}  // namespace

// An unknown context and a disabled channel both give an empty string as a success, so a caller
// can't tell them apart. Other store failures become a retryable error.
Result<std::string> Devices::ChannelByContext(std::string_view instance_id, std::span<const uint8_t> remote_context) {
  auto row = db().devices().ChannelByContext(instance_id, store::Bytes(remote_context.begin(), remote_context.end()));
  if (!row) {
    if (row.error().Is(store::kNoSuchChannel)) return std::string();
    return Fail(NewErr(kUnavailable, "the channel database failed").WithRetry(true).WithCause(row.error()));
  }
  return row->Enabled ? row->ID : std::string();
}

void Devices::SetChannelAdmission(AdmitFn fn) {
  base::MutexLock l(mu_);
  admit_ = std::move(fn);
}

bool Devices::AdmitChannelContent(const ChannelDelivery& d) {
  // Copied under the lock and run after its release, so the callback may itself use calls that
  // take mu_.
  AdmitFn fn;
  {
    base::MutexLock l(mu_);
    fn = admit_;
  }
  Engine* e = host().Owner();
  return fn && e != nullptr && fn(*e, d);
}

std::shared_ptr<plugin::Receiver> Devices::NewChannelReceiver(std::string backend_id,
                                                             std::shared_ptr<std::atomic<bool>> changing) {
  return std::make_shared<ChannelReceiver>(*this, std::move(backend_id), std::move(changing));
}

Result<std::string> ChannelReceiver::ResolveChannel(const plugin::Context& ctx,
                                                    std::span<const uint8_t> remote_context) {
  if (changing()) return std::string();
  std::string out;
  auto s = dev_.UnderReadGate(ctx, [&]() -> Status {
    if (!dev_.SyncStateFor(id_).syncing) return Ok();
    auto id = dev_.ChannelByContext(id_, remote_context);
    if (!id) return Fail(id.error());
    out = std::move(*id);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<bool> ChannelReceiver::AuthorizeChannel(const plugin::Context& ctx, const std::string& channel_id,
                                               const std::string& mime) {
  if (changing()) return false;
  bool out = false;
  auto s = dev_.UnderReadGate(ctx, [&]() -> Status {
    auto r = authorize(channel_id, mime);
    if (!r) return Fail(r.error());
    out = *r;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

// An absent policy allows the type; directories also need sync_files. With sync_files false and no
// policy, text and images pass and kDirectoryMime does not.
Result<bool> ChannelReceiver::authorize(const std::string& channel_id, const std::string& mime) {
  auto allowed = dev_.ChannelAllowed(id_, channel_id);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return false;
  const ChannelSyncState st = dev_.SyncStateFor(id_);
  if (!st.syncing) return false;
  const bool files = (!st.policy || st.policy->files) && st.sync_files;
  // An empty type asks whether the channel can carry anything now, so it comes after the channel
  // and syncing checks.
  if (mime.empty()) return true;
  if (mime == kDirectoryMime) return files;
  if (mime.starts_with("image/")) return !st.policy || st.policy->images;
  // What is neither a directory nor an image follows the text switch, application/pdf included.
  return !st.policy || st.policy->text;
}

Status ChannelReceiver::Receive(const plugin::Context&, const std::string& channel_id,
                                const plugin::Received& content) {
  if (changing()) return Fail(Declined());
  auto allowed = dev_.ChannelAllowed(id_, channel_id);
  // A failed lookup is declined like a refusal, so the plug-in never sees the store's error.
  if (!allowed || !*allowed) return Fail(Declined());
  if (content.parts.empty() || content.parts.size() > kMaxChannelParts) return Fail(Declined());
  // Each part within the representation limit, the whole within the
  // engine's receive limit: the plug-in's bytes are outside input.
  const int64_t whole_limit = dev_.SyncStateFor(id_).max_total_bytes;
  int64_t total = 0;
  for (const auto& p : content.parts) {
    const auto n = static_cast<int64_t>(p.data.size());
    if (p.mime.empty() || n == 0 || n > kMaxChannelPartBytes) return Fail(Declined());
    total += n;
  }
  // A limit of zero or less means no limit on the whole.
  if (whole_limit > 0 && total > whole_limit) return Fail(Declined());
  if (!dev_.AdmitChannelContent({id_, channel_id, &content})) return Fail(Declined());
  return Ok();
}

}  // namespace kivo::engine::devices

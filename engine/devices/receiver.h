// ChannelReceiver: what a channel backend's plug-in asks the engine through
// its receiver: which enabled channel a remote context names, whether a
// channel may carry a type now, and taking content that arrived from a
// channel into the receive admission.
//
// A backend that is changing versions is answered "no" by every call. The
// content of one Receive is bounded: at most 16 parts, each with a MIME type
// and 1 byte to 64 MiB of data, together no more than the engine's receive
// limit (limits.max_total_bytes) — a plug-in is outside input.
//
// Ownership: made per channel backend by the registry's start; it keeps a
// reference to the device component, which outlives the plug-ins.
// Thread-safety: any number of calls at once, from the plug-in's tasks.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/devices/devices.h"
#include "plugin/plugin.h"

namespace kivo::engine::devices {

inline constexpr size_t kMaxChannelParts = 16;
inline constexpr int64_t kMaxChannelPartBytes = 64LL << 20;
inline constexpr std::string_view kDirectoryMime = "application/vnd.kivo.directory+json";

class ChannelReceiver final : public plugin::Receiver,
                              public plugin::ChannelResolver,
                              public plugin::ChannelAuthorizer {
 public:
  ChannelReceiver(Devices& devices, std::string backend_id, std::shared_ptr<std::atomic<bool>> changing)
      : dev_(devices), id_(std::move(backend_id)), changing_(std::move(changing)) {}

  Result<std::string> ResolveChannel(const plugin::Context& ctx, std::span<const uint8_t> remote_context) override;
  Result<bool> AuthorizeChannel(const plugin::Context& ctx, const std::string& channel_id,
                                const std::string& mime) override;
  // Every refusal is "unavailable", "the content was declined".
  Status Receive(const plugin::Context& ctx, const std::string& channel_id, const plugin::Received& content) override;

 private:
  Result<bool> authorize(const std::string& channel_id, const std::string& mime);
  bool changing() const { return changing_ && changing_->load(); }
  Devices& dev_;
  const std::string id_;
  const std::shared_ptr<std::atomic<bool>> changing_;
};

}  // namespace kivo::engine::devices

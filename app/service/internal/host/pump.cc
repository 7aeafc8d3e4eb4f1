// Event pump, service status and network hints.
#include <algorithm>

#include <fmt/format.h>

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/reply.h"
#include "app/service/internal/host/peer_records.h"

namespace kivo::host {
namespace {

constexpr runtime::Duration kResubscribeDelay = std::chrono::seconds(1);
constexpr runtime::Duration kNotifyLimit = std::chrono::seconds(15);
constexpr runtime::Duration kRefreshLimit = std::chrono::seconds(10);

bool ImageType(std::string_view mime) {
  static constexpr std::string_view kTypes[] = {"image/png",  "image/tiff", "image/jpeg", "image/gif",
                                                "image/heic", "image/heif", "image/webp"};
  return std::find(std::begin(kTypes), std::end(kTypes), mime) != std::end(kTypes);
}

std::string ContentSummary(const engine::ContentDescriptor& c) {
  size_t files = 0;
  bool image = false;
  for (const auto& p : c.parts) {
    if (p.kind == "file") files++;
    if (ImageType(p.mime)) image = true;
  }
  if (files > 0) return fmt::format("{} files", files);
  return image ? "image" : "text";
}

// The "pending" event's info: "code" for a device that typed this device's
// pairing code. A ticket join says nothing: every reader takes any other
// non-empty info for the name of an introducer.
std::string PendingInfo(const DeviceView& d) {
  return d.Ticket() && d.PairMethod() != "ticket" ? "code" : "";
}

}  // namespace

void Node::diffDevices(const std::vector<DeviceView>& devices, PumpSets& sets, bool emitting) {
  std::map<std::string, bool> connected, pending;
  for (const auto& d : devices) {
    bool c = d.Connected();
    bool p = d.Pending();
    connected[d.id] = c;
    pending[d.id] = p;
    if (!emitting) continue;
    auto was = sets.connected.find(d.id);
    bool before = was != sets.connected.end() && was->second;
    if (c != before) hub_.Emit(c ? "peer-up" : "peer-down", d.DisplayName());
    auto pw = sets.pending.find(d.id);
    if (p && !(pw != sets.pending.end() && pw->second)) hub_.Emit("pending", d.DisplayName(), PendingInfo(d));
  }
  sets.connected = std::move(connected);
  sets.pending = std::move(pending);
  if (emitting) hub_.Emit("peers");
}

void Node::emitReceived(const runtime::Context& ctx, const std::vector<engine::ReceivedContent>& entries,
                        PumpSets& sets) {
  std::set<std::string> now;
  for (const auto& r : entries) {
    now.insert(r.receipt_id);
    if (sets.received.contains(r.receipt_id)) continue;
    // --- external api ---
    // The external event stream hears of the arrival before the local hub.
    nb_.external->Publish({.source = "received", .ref = r.receipt_id, .origin = "remote", .parts = r.content.parts});
    // The source as the user knows it: the sending device, or the channel
    // (a sync backend's) it came through.
    std::string from = r.channel_id.empty() ? peerName(ctx, r.peer_id) : channelName(ctx, r.channel_id);
    hub_.Emit("received", from, ContentSummary(r.content));
  }
  sets.received = std::move(now);
}

namespace {

// The kinds the pump acts on whoever listens: the device sets it compares
// and the received list, whose arrivals the external API hears of.
constexpr std::string_view kPumpKeeps[] = {engine::kEventDevices, engine::kEventReceived};
// And with them, while a local stream is open, those it only passes on.
constexpr std::string_view kPumpPasses[] = {engine::kEventDevices, engine::kEventReceived,   engine::kEventAudit,
                                            engine::kEventHistory, engine::kEventOperations, engine::kEventPairingCode};

}  // namespace

// Runs under the hub's lock as its first queue comes or its last one goes
// (and once as the node is made); the filter is shared with the pump's
// open subscription, so the change holds for its next event.
void Node::pumpListening(bool listening) {
  pump_events_->Set(listening ? std::span<const std::string_view>(kPumpPasses)
                              : std::span<const std::string_view>(kPumpKeeps));
}

void Node::pumpEvents(const runtime::Context& ctx) {
  PumpSets sets;
  bool first = true;
  while (!ctx.Done()) {
    auto sub = e_->SubscribeEvents(ctx, pump_events_);
    if (!sub) {
      ctx.WaitFor(kResubscribeDelay);
      continue;
    }
    std::vector<DeviceView> devices;
    for (const auto& d : (*sub)->Snapshot().devices) devices.push_back(ViewOf(d));
    diffDevices(devices, sets, !first);
    while (true) {
      auto ev = (*sub)->Next(ctx);
      if (!ev) break;
      const auto& kind = ev->kind;
      if (kind == engine::kEventAudit) {
        hub_.Emit("audit");
      } else if (kind == engine::kEventDevices) {
        if (auto list = dir_->ListDevices(ctx)) {
          devices = *list;
          diffDevices(devices, sets, true);
        }
        for (const auto& o : ev->objects) {
          if (o.type == engine::kObjectChannel) hub_.Emit("channel", "", o.id);
          if (o.type == engine::kObjectCandidate) hub_.Emit("candidates", "", o.id);
        }
      } else if (kind == engine::kEventHistory) {
        for (const auto& o : ev->objects) hub_.Emit("history", "", o.id);
      } else if (kind == engine::kEventOperations) {
        for (const auto& o : ev->objects) hub_.Emit("operations", "", o.id);
      } else if (kind == engine::kEventReceived) {
        if (auto list = dir_->ListReceived(ctx)) emitReceived(ctx, *list, sets);
      } else if (kind == engine::kEventPairingCode) {
        hub_.Emit("code");
      }
    }
    (*sub)->Close();
    first = false;
  }
}

Result<api::DeviceStatus> Node::Status(const runtime::Context& ctx) {
  auto st = e_->GetState(ctx);
  if (!st) return Fail(server::ApiErr(st.error()));
  api::DeviceStatus out;
  out.id = st->self.id;
  out.name = st->self.name;
  // The devices of the same snapshot: a second one would take the engine's
  // lock again.
  auto channels = dir_->ListChannels(ctx);
  if (!channels) return Fail(server::ApiErr(channels.error()));
  for (const auto& dev : st->devices) {
    const DeviceView d = ViewOf(dev);
    if (d.trust == "trusted") out.peers.push_back(APIPeer(d));
    if (d.Pending()) out.pending.push_back(APIPending(d));
  }
  for (const auto& c : *channels) out.peers.push_back(APIChannel(c));
  return out;
}

void Node::ScheduleNetworkChanged() { wake_.Schedule(); }

void Node::runNetworkChanged() {
  std::optional<runtime::Context> run;
  {
    base::MutexLock l(run_mu_);
    run = run_ctx_;
  }
  if (!run || run->Done()) return;
  // The timer thread is shared; the engine call gets a task of its own.
  startTask([this](const runtime::Context& c) {
    auto [ctx, cancel] = runtime::Context::WithTimeout(c, kNotifyLimit);
    (void)e_->NotifyNetworkChanged(ctx);
    cancel();
  });
}

void Node::watchHostWake(const runtime::Context& ctx) {
  auto mon = NetworkMonitor::Start([this](const NetworkChange& ch) {
    if (ch.clock_jump > runtime::Duration{0} || ch.major) {
      ScheduleNetworkChanged();
      nb_.relay->Nudge();
    }
  });
  if (!mon) return;
  ctx.Wait();
}

Result<api::DeviceStatus> Node::RefreshConnections(const runtime::Context& ctx, const std::string& device_id) {
  auto [c, cancel] = runtime::Context::WithTimeout(ctx, kRefreshLimit);
  auto r = e_->RefreshConnections(c, device_id);
  cancel();
  if (!r) return Fail(server::ApiErr(r.error()));
  return Status(ctx);
}

}  // namespace kivo::host

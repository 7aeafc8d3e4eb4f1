/*
 * Turns the engine's device and channel state into the views the host works with. `ViewOf`
 * flattens a device and its bindings, and the `DeviceView` queries answer from that result alone.
 * The directory asks the engine afresh on each call and passes its error on.
 */
#include "app/service/internal/host/directory.h"

#include "app/service/internal/host/peer_records.h"
#include "engine/engine.h"

namespace kivo::host {

bool DeviceView::Connected() const {
  // Trust comes first: a live binding does not make an untrusted device connected.
  if (trust != "trusted") return false;
  for (const auto& b : bindings)
    if (b.connection == "connected") return true;
  return false;
}

bool DeviceView::Pending() const {
  if (trust == "pending") return true;
  for (const auto& b : bindings)
    if (b.state == "pending") return true;
  return false;
}

bool DeviceView::Ticket() const {
  for (const auto& b : bindings)
    if (b.ticket) return true;
  return false;
}

std::string DeviceView::PairMethod() const {
  // The first binding with a ticket decides; empty when `Ticket()` is false.
  for (const auto& b : bindings)
    if (b.ticket) return b.pair_method;
  return {};
}

nlohmann::json BindingJson(const engine::DeviceBinding& b) {
  return nlohmann::json::parse(engine::DeviceBindingToJson(b).dump());
}

DeviceView ViewOf(const engine::Device& d) {
  DeviceView v{d.id, d.name, d.reported_name, d.fingerprint, d.trust, d.revision, d.updated_ms, {}};
  if (d.info) v.device_info = engine::DeviceInfoToJson(*d.info);
  if (d.bindings) {
    // Set for an empty list too, which keeps "no bindings" apart from "not reported".
    v.has_bindings = true;
    for (const auto& b : *d.bindings) {
      BindingView bv;
      bv.id = b.id;
      bv.revision = b.revision;
      bv.last_active_ms = b.last_active_ms;
      bv.ticket = b.ticket;
      bv.pair_method = std::string(engine::PairMethodName(b.pair_method));
      // Other states are not carried over; they show only in the JSON.
      if (b.state == "pending") bv.state = b.state;
      // A roster that reports no connection word gives its live link in
      // the state ("online").
      bv.connection = b.connection;
      // With no connection word, "online" becomes "connected", the word `Connected()` looks for; a
      // reported word is never replaced.
      if (bv.connection.empty() && (b.state == "connected" || b.state == "online")) bv.connection = "connected";
      bv.json = BindingJson(b);
      v.bindings.push_back(std::move(bv));
    }
  }
  return v;
}

namespace {

class StateDirectory final : public Directory {
 public:
  explicit StateDirectory(engine::Engine& e) : e_(e) {}
  Result<std::vector<DeviceView>> ListDevices(const runtime::Context& ctx) override {
    auto st = e_.GetState(ctx);
    if (!st) return Fail(st.error());
    std::vector<DeviceView> out;
    for (const auto& d : st->devices) out.push_back(ViewOf(d));
    return out;
  }
  Result<std::vector<ChannelView>> ListChannels(const runtime::Context& ctx) override {
    auto list = e_.ListChannels(ctx);
    if (!list) return Fail(list.error());
    std::vector<ChannelView> out;
    for (const auto& c : *list) out.push_back(ViewOf(c));
    return out;
  }
  Result<std::vector<engine::ReceivedContent>> ListReceived(const runtime::Context& ctx) override {
    auto st = e_.GetState(ctx);
    if (!st) return Fail(st.error());
    return st->received;
  }

 private:
  // Not owned: the engine must outlive the directory.
  engine::Engine& e_;
};

}  // namespace

std::unique_ptr<Directory> NewStateDirectory(engine::Engine& e) { return std::make_unique<StateDirectory>(e); }

}  // namespace kivo::host

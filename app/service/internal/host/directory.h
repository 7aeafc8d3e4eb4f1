// Directory: what the node reads of the engine's devices, external channels
// and received entries.
//
// The StateDirectory form reads what the engine's state snapshot holds
// (its device list and received entries) and the engine's channel list;
// until the device roster is installed both lists are empty.
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/state.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::engine {
class Engine;
}

namespace kivo::host {

struct BindingView {
  std::string id;
  std::string state;       // "pending" while awaiting approval
  std::string connection;  // "connected" while linked
  bool ticket = false;     // the binding came from a pairing ticket or code
  int64_t revision = 0;
  int64_t last_active_ms = 0;
  nlohmann::json json;  // the engine's binding record as clients see it
  std::string pair_method;  // with `ticket`: "code", "ticket", or empty when unknown
};

// The engine's binding record as clients see it (optional keys left out
// when empty).
nlohmann::json BindingJson(const engine::DeviceBinding& b);

struct DeviceView {
  std::string id;
  std::string name;
  std::string reported_name;
  std::string fingerprint;
  std::string trust;  // "trusted", "pending", "revoked"
  int64_t revision = 0;
  int64_t updated_ms = 0;
  std::vector<BindingView> bindings;
  bool has_bindings = false;
  std::optional<nlohmann::json> device_info;

  std::string DisplayName() const { return name.empty() ? reported_name : name; }
  bool Connected() const;
  bool Pending() const;
  bool Ticket() const;
  // How the first binding with the ticket mark held it ("code", "ticket"
  // or empty when unknown or none).
  std::string PairMethod() const;
};

struct ChannelView {
  std::string id;
  std::string backend_id;
  std::string name;
  std::string reported_name;
  bool enabled = false;
  bool auto_apply = false;
  bool remote_revocation = false;
  int64_t revision = 0;
  int64_t last_active_ms = 0;
  std::string last_error;
};

class Directory {
 public:
  virtual ~Directory() = default;
  virtual Result<std::vector<DeviceView>> ListDevices(const runtime::Context& ctx) = 0;
  virtual Result<std::vector<ChannelView>> ListChannels(const runtime::Context& ctx) = 0;
  virtual Result<std::vector<engine::ReceivedContent>> ListReceived(const runtime::Context& ctx) = 0;
};

DeviceView ViewOf(const engine::Device& d);
// Reads devices and received entries from the engine's state, channels from the engine.
std::unique_ptr<Directory> NewStateDirectory(engine::Engine& e);

}  // namespace kivo::host

// ServicePort: what the service routes (routes_service.cc), the event
// stream (events_route.cc) and the diagnostics routes need: the device
// status, the event subscription, network notifications, the
// configuration state, the file cache, the clipboard view, and the
// telemetry controller. See port_types.h for the rules every port keeps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/service/internal/server/diagnostics_port.h"
#include "app/service/internal/server/port_types.h"
#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_service.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/bounded_queue.h"

namespace kivo::server {

// A subscription to the node's local API events: a queue of 32 that the
// hub fills without waiting, and the operation that ends the subscription.
struct EventSubscription {
  std::shared_ptr<runtime::BoundedQueue<api::Event>> queue;
  std::function<void()> cancel;
};

class ServicePort {
 public:
  virtual ~ServicePort() = default;

  virtual Result<api::DeviceStatus> Status(const Ctx& ctx) = 0;
  virtual EventSubscription Subscribe() = 0;
  virtual Result<api::ClipboardView> Clipboard(const Ctx& ctx) = 0;
  virtual kivo::Status SetClipboard(const Ctx& ctx, const api::SetClipboardRequest& req) = 0;

  // --- optional sets ---
  virtual bool Offers(OptionalSet) const { return false; }
  virtual kivo::Status NotifyNetworkChanged(const Ctx& ctx);
  virtual Result<api::DeviceStatus> RefreshConnections(const Ctx& ctx, const std::string& device_id);
  // The state after a replace, and whether it replaces the manager's.
  virtual Result<std::pair<localconfig::State, bool>> AfterConfigReplace(const Ctx& ctx);
  virtual Result<localconfig::State> ConfigState(const Ctx& ctx);
  virtual Result<api::FileCacheState> FileCacheState(const Ctx& ctx);

  // The service's telemetry controller, or null when the node has none (the
  // diagnostics routes are then not registered and handler faults are not
  // reported). It lives as long as the port.
  virtual DiagnosticsPort* Diagnostics() { return nullptr; }
};

}  // namespace kivo::server

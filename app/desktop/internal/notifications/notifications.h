// Desktop notifications of the resident helper: the user's settings
// decide what is shown, a repeat of the same message id within the
// cooldown (5 s) is dropped, and each shown message remembers where a
// click on it leads. Watch follows the service's event stream (the
// helper's only follower) to keep the pending-request summary current and
// to notify when a device asks to be paired.
//
// Routes: "devices", "devices:<id>", "settings:notifications".
//
// The maps of routes and last deliveries hold at most 128 entries: when a
// new entry is due and a map is full, it is emptied first (a click on an
// older message then falls back to the route its id implies).
//
// Thread-safety: Notify, SendTest, HandleClick and ResolveRoute may be
// called from any thread (the maps are under `mu_`); the deliverer is
// called outside the lock. Watch runs on one thread the caller owns, and
// its callbacks run there.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::notifications {

inline constexpr base::ErrorKind kErrUnsupported{"unsupported operation"};
inline constexpr std::string_view kCategoryDevicePairing = "device_pairing";
inline constexpr size_t kMapLimit = 128;

struct Message {
  std::string id;  // repeat suppression and click routing; may be empty
  std::string category;
  std::string title, subtitle, body;
  std::string route;  // where a click leads
  std::string group;  // the desktop's grouping key
  bool silent = false;
  bool operator==(const Message&) const = default;
};

struct PendingSummary {
  int count = 0;
  std::string first_id, first_name;
  bool operator==(const PendingSummary&) const = default;
};

// Shows a message on the desktop.
class Deliverer {
 public:
  virtual ~Deliverer() = default;
  virtual base::Status Deliver(const runtime::Context& ctx, const Message& m) = 0;
  virtual bool Supported() = 0;
};

// The pending-request message for one device (`id` may be empty: keyed by
// the name, leading to the device list); `info` as pairnotice::Text reads
// it.
Message BuildPendingMessage(std::string_view language, std::string_view id, std::string_view name,
                            std::string_view info);
// The same for a device that joined with a pairing ticket this device
// exported.
Message BuildTicketJoinMessage(std::string_view language, std::string_view id, std::string_view name);

// Where a click on `id` leads without a recorded route: derived from the id.
std::string RouteFromID(std::string_view id);

class Service {
 public:
  struct Options {
    std::shared_ptr<Deliverer> deliverer;  // none: nothing is supported
    std::function<localconfig::Desktop()> config;  // none: the defaults
    std::function<void(const std::string& route)> on_navigate;
    std::function<void(const base::Error&)> on_error;
    std::function<void(const api::Event&)> on_event;
    // The event stream has opened, at first or again after a break.
    std::function<void()> on_stream_open;
    std::chrono::milliseconds cooldown{0};  // <= 0: 5 s
    runtime::Clock* clock = nullptr;         // none: the system clock
  };
  explicit Service(Options o);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Supported() const;
  bool Allowed(std::string_view category) const;
  // (delivered); a refused category, an unsupported desktop or a repeat
  // within the cooldown is (false) without error. A failed delivery still
  // starts the cooldown.
  base::Result<bool> Notify(const runtime::Context& ctx, const Message& m);
  // The test notification: past the settings and the cooldown.
  base::Status SendTest(const runtime::Context& ctx);
  void HandleClick(const std::string& id);
  std::string ResolveRoute(const std::string& id) const;

  // Follows `client`'s status and events until `ctx` ends; a broken
  // stream is followed again after 2 s. `on_pending` gets every changed
  // summary (the first always). With `serving`, each try first waits
  // there until the service is up (false: `ctx` ended), so a service that
  // is down for long (setup, an import) costs no tries.
  void Watch(const runtime::Context& ctx, api::Client* client,
             const std::function<void(const PendingSummary&)>& on_pending,
             const std::function<bool(const runtime::Context&)>& serving = {});

 private:
  localconfig::Desktop Config() const;

  Options o_;
  runtime::Clock& clock_;
  mutable base::Mutex mu_;
  std::map<std::string, std::string> routes_ GUARDED_BY(mu_);
  std::map<std::string, runtime::TimePoint> last_sent_ GUARDED_BY(mu_);
};

}  // namespace kivo::notifications

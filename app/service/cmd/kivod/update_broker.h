// UpdateBroker: the service checks for new versions of the desktop program
// on its behalf.
//
// The desktop program registers its version and update key; the broker
// then asks the release server (through an UpdateSource) 10 seconds later
// and once a day after each successful check (an hour after a failed one),
// and whenever a user asks. It remembers what it found, tells the desktop
// program whether a newer version is available, keeps the user's update
// preferences in updater.json, hands the verified archive over the local
// socket, and, when an automatic check finds a newer version while a
// graphical display is available, starts the desktop program's update
// role in the background.
//
// At most one check or archive transfer runs at a time (the work token). A
// retiring or temporary service refuses every route with 409 "desktop
// updates are unavailable" and never checks.
//
// The route handlers are thin: each operation here takes the request body
// and answers a BrokerReply, so tests drive the broker without a socket.
//
// Thread-safety: every public method may be called from any thread. mu_
// guards the state and is never held during a check, a download or a
// process start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/service/cmd/kivod/update_source.h"
#include "app/service/internal/server/router.h"
#include "internal/base/mutex.h"
#include "internal/localconfig/manager.h"
#include "internal/localpaths/localpaths.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::kivod {

// A reply of the broker's routes: JSON on success, a plain-text refusal
// otherwise.
struct BrokerReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

inline constexpr size_t kUpdateBodyLimit = 4096;

// The environment of the presented update role: the service's own
// (`inherited`, "KEY=value" entries) without any KIVO_HOME or KIVO_SOCK,
// then this profile's directory and socket, and, unless inherited, the
// profile kind: "default" for the default profile chosen by neither
// KIVO_HOME nor --profile, else "custom".
std::vector<std::string> PresentEnvironment(const std::vector<std::string>& inherited, const std::string& dir,
                                            const std::string& socket, const localpaths::ActiveProfileInfo& active);

class UpdateBroker : public std::enable_shared_from_this<UpdateBroker> {
 public:
  struct Options {
    localconfig::Manager* settings = nullptr;                // required
    std::function<servicelifecycle::Instance()> instance;  // mode and retiring flag
    std::string dir;                                       // the profile directory
    std::string socket;                                    // the local API socket
    runtime::Clock* clock = nullptr;                       // null: the system clock
    UpdateSourceFactory sources;                           // empty: the release server
    // Whether a graphical display is available; empty: DISPLAY or
    // WAYLAND_DISPLAY is set.
    std::function<bool()> can_present;
    // Starts the desktop program's update role; empty: kivo-desktop next
    // to this executable.
    std::function<void()> present;
  };

  // Creates the broker; unless the service is temporary, loads the
  // preferences and starts the scheduler, which ends with `run`.
  static std::shared_ptr<UpdateBroker> Start(const runtime::Context& run, Options opts);
  ~UpdateBroker();
  UpdateBroker(const UpdateBroker&) = delete;
  UpdateBroker& operator=(const UpdateBroker&) = delete;

  // The six routes.
  void AddRoutes(server::Router& r);

  BrokerReply Register(std::string_view body);
  BrokerReply Status();
  BrokerReply SetPreferences(std::string_view body);
  BrokerReply Candidate(std::string_view body);
  // None when the request ended while waiting for a running check.
  std::optional<BrokerReply> ManualCheck(const runtime::Context& ctx, std::string_view body);

  // An archive transfer: the refusal, or the verified archive with its
  // size; the work token is held until the transfer is destroyed.
  struct Transfer {
    std::optional<BrokerReply> refusal;
    std::unique_ptr<server::ByteStream> archive;
    int64_t size = 0;
    std::shared_ptr<void> work;  // releases the token when dropped
  };
  Transfer Archive(const runtime::Context& ctx, const std::string& token);

  // The scheduler's action when `next` comes (exposed for tests).
  void AutomaticCheck();
  std::optional<runtime::TimePoint> NextCheck();
  // Checks on request waiting for the work token (for tests).
  int WaitingChecks();

 private:
  struct Identity {
    std::string current_version, public_key;
    bool operator==(const Identity&) const = default;
  };
  struct Selection {
    std::string token;
    std::string manifest;  // the update document, unchanged
    Identity identity;
    std::string channel, language;
    std::string version, address;
    int64_t size = 0;
    std::shared_ptr<UpdateSource> source;
  };
  struct Preferences {
    std::optional<bool> automatic_checks, automatic_downloads;
    std::string skipped_version, last_check;
    bool checks_on() const { return automatic_checks.value_or(true); }
  };

  UpdateBroker(const runtime::Context& run, Options opts);
  bool admitted();
  BrokerReply StatusLocked() REQUIRES(mu_);
  std::shared_ptr<const Selection> CandidateLocked(const Identity& id) REQUIRES(mu_);
  bool Matches(const Selection& s, const Identity& id);
  Result<std::shared_ptr<const Selection>> Check(const runtime::Context& ctx, const Identity& id);
  void CheckedLocked(std::shared_ptr<const Selection> s) REQUIRES(mu_);
  kivo::Status SavePreferences(const Preferences& p);
  void LoadPreferences();
  void Wake() REQUIRES(mu_);
  void Schedule();
  void Present();
  bool TakeWork() REQUIRES(mu_);
  void ReleaseWork();

  runtime::Context run_;
  runtime::CancelFunc stop_;
  const Options opts_;
  runtime::Clock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;  // work released, wake-ups, the timer, the end of the run
  bool working_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
  bool wake_ GUARDED_BY(mu_) = false;
  bool due_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const Selection> manual_ GUARDED_BY(mu_);
  std::shared_ptr<const Selection> automatic_ GUARDED_BY(mu_);
  std::shared_ptr<const Selection> latest_ GUARDED_BY(mu_);
  std::optional<Identity> identity_ GUARDED_BY(mu_);
  Preferences prefs_ GUARDED_BY(mu_);
  runtime::TimePoint next_ GUARDED_BY(mu_);
  std::thread scheduler_;
};

}  // namespace kivo::kivod

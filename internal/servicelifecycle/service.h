// Service: one generation of a running kivod and the rules of its modes and
// usage leases.
//
// A generation has a fresh id, a process id, a profile directory and a mode
// ("standalone", "desktop" or "cli-temporary"). Retiring marks it retiring
// (never undone), refuses new leases and calls the retire action given to
// New; the service program passes the stop operation of its service
// context, so the whole service then shuts down in order. The retire action
// must only end a context: it is called with the mutex held.
//
// When a generation retires:
//   standalone     only through Stop (or a signal, which the program handles)
//   desktop        the owner pipe ends without the exact release line;
//                  the release line followed by the pipe's end turns it
//                  standalone instead
//   cli-temporary  its last lease ends, or its standard input ends before
//                  any lease was admitted
//
// Ownership: the service program owns the Service and shares it with the
// request handlers and the owner watchers (std::shared_ptr).
// Thread-safety: every method may be called from any thread; one mutex
// guards the leases, the retiring flag, the initial flag and the mode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/signal.h"

namespace kivo::servicelifecycle {

inline constexpr std::string_view kModeStandalone = "standalone";
inline constexpr std::string_view kModeDesktop = "desktop";
inline constexpr std::string_view kModeCLITemporary = "cli-temporary";

// At most this many leases are held at once.
inline constexpr size_t kMaxLeases = 64;
// What a desktop owner writes, then closes its end, to hand the service
// over to the user: 34 characters and a line feed.
inline constexpr std::string_view kReleaseLine = "kivo-desktop-release-standalone-v1\n";

// The public view of a generation (JSON keys in this order).
struct Instance {
  std::string id;         // "id": 32 lower-case hexadecimal digits
  int64_t pid = 0;        // "pid"
  std::string directory;  // "directory"
  std::string mode;       // "mode"
  int64_t started_at_ms = 0;  // "started_at_ms"
  int64_t leases = 0;     // "leases"
  bool retiring = false;  // "retiring"
  bool operator==(const Instance&) const = default;
};
nlohmann::ordered_json ToJson(const Instance& in);
Result<Instance> InstanceFromJson(const nlohmann::json& j);

// Fixed refusals of admit and release; the routes map them to replies.
inline constexpr ErrorKind kErrRetiring{"service is retiring", "retiring"};
inline constexpr ErrorKind kErrTooManyLeases{"too many active usages", "resource_exhausted"};
inline constexpr ErrorKind kErrNoSuchLease{"no such usage", "not_found"};

// 16 secure random bytes as 32 lower-case hexadecimal digits.
std::string NewGenerationID();

class Service {
 public:
  struct Lease {
    std::string id;
    std::shared_ptr<runtime::Signal> ended;  // fired by the DELETE route only
  };
  struct Released {
    bool last = false;  // the last lease of a temporary service: retire now
    std::shared_ptr<runtime::Signal> ended;
  };

  // Copies id, pid, directory and mode of `base`; stamps started_at_ms.
  static std::shared_ptr<Service> New(std::function<void()> retire, const Instance& base,
                                      runtime::Clock& clock = runtime::SystemClock());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Instance Info() const;
  const std::string& id() const { return base_.id; }

  // Retires unless retiring already (the stop route).
  void Retire();
  // Fails with kErrRetiring or kErrTooManyLeases.
  Result<Lease> Admit();
  // Fails with kErrNoSuchLease. A `last` result has already set retiring;
  // the caller calls RetireAction after replying.
  Result<Released> Release(std::string_view lease_id);
  // Calls the retire action (harmless when it ran before).
  void RetireAction() { retire_(); }

  // Owner watchers: each reads its stream (a file descriptor, normally
  // standard input) until it ends, on the caller's thread.
  void WatchOwner(int fd);
  void WatchInitialOwner(int fd);
  // The same decisions without the reading, for the watchers and tests:
  // what the owner pipe delivered before it ended.
  void OwnerEnded(std::string_view bytes, bool read_error);
  void InitialOwnerEnded();

 private:
  Service(std::function<void()> retire, Instance base) : retire_(std::move(retire)), base_(std::move(base)) {}
  void RetireLocked() REQUIRES(mu_);

  const std::function<void()> retire_;
  const Instance base_;  // leases, retiring and mode of the base are not used

  mutable base::Mutex mu_;
  std::string mode_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<runtime::Signal>> leases_ GUARDED_BY(mu_);
  bool retiring_ GUARDED_BY(mu_) = false;
  bool initial_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::servicelifecycle

// Start of the service at login, one systemd user unit per profile.
//
// The unit is named after a hash of the profile directory, lives in the
// user's systemd/user directory and starts the service with "--login" and
// the profile directory. This package only ever manages units it wrote
// itself for that very directory (byte-for-byte equal to what it would
// write); any other unit at that path is refused. Install puts the previous
// state back when it does not end with an enabled unit for the requested
// executable. Nothing here starts or stops a running service.
//
// The service manager is driven through `systemctl --user --no-pager`,
// found on PATH.
//
// Thread-safety: functions are thread-safe, but callers serialise service
// transitions of one profile (the command line holds the profile's
// service-transition lock around them).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/runtime/context.h"

namespace kivo::serviceautostart {

inline constexpr std::string_view kDescription = "Kivo background service";
inline constexpr std::string_view kEarlierDescription = "Kivoria background service";

struct Registration {
  bool registered = false;  // "registered"
  bool enabled = false;     // "enabled"
  std::string target;       // "target", left out when empty
  bool operator==(const Registration&) const = default;
};
nlohmann::json RegistrationToJson(const Registration& r);

// "app.kivoria.kivod." and 24 hex digits of SHA-256(directory).
std::string Label(std::string_view dir);
Result<std::string> UnitPath(std::string_view dir);
std::string UnitDefinition(std::string_view dir, std::string_view executable, std::string_view description);

struct UnitContent {
  std::string content;     // empty when there is no unit
  std::string executable;  // the executable the unit starts
};
// No unit: empty content and no error. A unit this package did not write
// for `dir`: "refusing to manage a systemd unit not created for this
// profile".
Result<UnitContent> ReadUnit(const std::string& path, std::string_view dir);

// A regular file (not followed if it is a link), read whole.
Result<std::string> ReadEntry(const std::string& path);
// Written atomically: temporary file, flushed, renamed, directory flushed.
Status WriteEntry(const std::string& path, std::string_view bytes, fsutil::Fs& fs = fsutil::DefaultFs());

// Installs or replaces the unit and confirms it is enabled for `executable`.
Result<Registration> Install(const runtime::Context& ctx, std::string_view dir, std::string_view executable);
Result<Registration> Inspect(const runtime::Context& ctx, std::string_view dir);
Status Uninstall(const runtime::Context& ctx, std::string_view dir);
Status Disable(const runtime::Context& ctx, std::string_view dir);

// The systemd back end, replaceable as a whole (for platforms without
// systemd and for tests of Install's restore logic).
struct Backend {
  std::function<Result<Registration>(const runtime::Context&, std::string_view dir)> inspect;
  std::function<Status(const runtime::Context&, std::string_view dir, std::string_view exe)> install;
  std::function<Status(const runtime::Context&, std::string_view dir)> uninstall;
  std::function<Status(const runtime::Context&, std::string_view dir)> disable;
};
Backend SystemdBackend();
// Replaces the back end while alive.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend b);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  Backend previous_;
};

// Go-style quoting of the unit's ExecStart arguments, and its inverse.
std::string QuoteArg(std::string_view s);
std::optional<std::string> UnquoteArg(std::string_view s, size_t* consumed);

}  // namespace kivo::serviceautostart

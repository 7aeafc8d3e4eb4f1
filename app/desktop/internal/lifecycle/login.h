// Start of the desktop program at login. LoginRegistration remembers what
// the desktop last asked the system for ("desktop-login.json" in the
// profile) and changes the system's registration only when that request
// changes, the record is missing, or a retry forces it, so a user who
// removed the login entry in the session's own settings is not overruled at
// every start. XdgAutostart is the system's registration on a Linux desktop
// session: the XDG autostart entry of the program.
//
// Thread-safety: Apply is serialised by the registration's mutex; an
// XdgAutostart may be used from any thread (its writes are atomic renames).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace kivo::lifecycle {

inline constexpr const char* kLoginRecordName = "desktop-login.json";
// The argument the login entry adds so the program knows it was started at
// login; the program removes it before it reads its flags.
inline constexpr const char* kOpenedAtLoginArg = "--opened-at-login";

// The record's `requested`: what the desktop last asked the system for.
Result<bool> DecodeLoginRecord(std::string_view text);
std::string EncodeLoginRecord(bool requested);

class LoginRegistration {
 public:
  // `enabled` reads the system's registration; `set_enabled` changes it.
  LoginRegistration(const std::string& profile, std::function<bool()> enabled,
                    std::function<Status(bool)> set_enabled);

  const std::string& Path() const { return path_; }

  // Brings the system in line with `desired` as described above. Returns
  // the registration the system reports afterwards, with the error of the
  // call (the record is left as it was on any error).
  std::pair<bool, Status> Apply(bool desired, bool force);

 private:
  base::Mutex mu_;
  const std::string path_;
  const std::function<bool()> enabled_;
  const std::function<Status(bool)> set_enabled_;
};

// The XDG autostart entry "<config home>/autostart/kivo-desktop.desktop"
// that starts `exec` when the user logs in. The config home is
// XDG_CONFIG_HOME when it is an absolute path, else "$HOME/.config".
class XdgAutostart {
 public:
  XdgAutostart(std::string config_home, std::string exec);
  static Result<std::string> ConfigHome();

  const std::string& Path() const { return path_; }
  // The entry exists and is not switched off (Hidden=true, or
  // X-GNOME-Autostart-enabled=false as the session settings write it).
  bool Enabled() const;
  // On: writes the entry atomically, mode 0644, creating the directory;
  // off: removes it (an absent entry is already off).
  Status SetEnabled(bool on) const;
  // The entry's text for `exec`.
  static std::string EntryText(const std::string& exec);
  // Whether an entry of this text is in force (see Enabled).
  static bool EntryInForce(std::string_view text);

 private:
  std::string dir_, path_, exec_;
};

}  // namespace kivo::lifecycle

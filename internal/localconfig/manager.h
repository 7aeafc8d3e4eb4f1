// The configuration manager: one per configuration file and process.
//
// It loads config.toml (creating it from the template when missing), hands
// out the configuration in force, describes it to clients as a `State` with
// a revision (SHA-256 of the file's bytes), reloads it after the file
// changed, and replaces the whole file under an optimistic revision check
// and the cross-process write lock. A stale revision, or a file that another
// process rewrote since this manager last read it, gives ErrConfigChanged
// ("configuration changed; read it again"); callers read the state again
// and retry.
//
// Writes go through fsutil's atomic write: a temporary file in the same
// directory is written and flushed, renamed over config.toml, and the
// directory is flushed, so a crash leaves either the old or the new file.
// A refused text changes nothing; a failed read keeps the configuration in
// force.
//
// config.toml must be a regular file or a symbolic link to one; anything
// else (a FIFO, a device) is refused like an invalid text. When a file that
// holds the relay access key can be read by others, the manager narrows it
// to 0600 as soon as it reads it, before the text is checked, and logs that
// it did; through a symbolic link it changes nothing and logs that the key
// is readable.
//
// Thread-safety: every method may be called from any thread. Lock order:
// io_mu_, then the write lock file, then mu_. mu_ is never held while a file
// is read or written, nor while the change callback or the log function
// runs; those run with io_mu_ held, so they may call Current, State and Set
// but not Reload or Replace of the same manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localconfig/config.h"

namespace kivo::localconfig {

inline constexpr ErrorKind kErrConfigChanged{"configuration changed; read it again"};

struct State {
  std::string scope = "default_directory_only";   // "scope"
  std::string revision;                           // "revision"
  std::string apply_error;                        // "apply_error", left out when empty
  std::string path;                               // "path"
  Config config;                                  // "config" (no access key)
  std::string error;                              // "error", left out when empty
  std::vector<std::string> restart_required;      // "restart_required", left out when empty
  std::string resolved_inbox;                     // "resolved_inbox", left out when empty
  std::vector<std::string> deprecation_warnings;  // "deprecation_warnings", left out when empty
};
nlohmann::json StateToJson(const State& s);

struct ManagerOptions {
  // Receives warnings as whole lines.
  std::function<void(const std::string& line)> log;
  // The file seam; tests inject failures. Null: the real file system.
  fsutil::Fs* fs = nullptr;
};

class Manager {
 public:
  using Options = ManagerOptions;
  using LogFn = std::function<void(const std::string& line)>;
  // (old configuration, new configuration, error of a failed reload or none)
  using ChangeFn = std::function<void(const Config&, const Config&, const std::optional<Error>&)>;

  static Result<std::unique_ptr<Manager>> Open(std::string path, ManagerOptions opts = ManagerOptions());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& path() const { return path_; }
  Config Current() const;
  localconfig::State State() const;

  // Re-reads and re-parses the file. On failure the configuration in force
  // stays; the state's error and (for a parse failure) revision follow the
  // file.
  Status Reload();
  // Saves a whole new file text under `revision`.
  Result<localconfig::State> Replace(std::string_view revision, std::string_view text);

  void SetOnChange(ChangeFn fn);
  // Set by the service when saved settings could not be applied.
  void SetApplyError(std::string message);
  // Keys the service knows need a restart besides the computed ones.
  void MarkRestartRequired(std::string key);
  // The service started or stopped plug-in `id` live: its order membership
  // and instance settings no longer differ from the running configuration.
  void AdoptStartedPlugin(std::string_view id);

 private:
  Manager(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {}

  struct Parsed;
  void Publish(const std::string* bytes, const Config* next, const std::vector<std::string>* warnings,
               std::optional<Error> err) REQUIRES(io_mu_);
  localconfig::State StateLocked() const REQUIRES_SHARED(mu_);
  fsutil::Fs& fs() const { return opts_.fs ? *opts_.fs : fsutil::DefaultFs(); }

  const std::string path_;
  const Options opts_;

  base::Mutex io_mu_;
  mutable base::SharedMutex mu_ ACQUIRED_AFTER(io_mu_);
  std::string raw_ GUARDED_BY(mu_);
  std::string apply_error_ GUARDED_BY(mu_);
  Config cur_ GUARDED_BY(mu_);
  Config started_ GUARDED_BY(mu_);
  std::optional<Error> err_ GUARDED_BY(mu_);
  std::set<std::string> marked_ GUARDED_BY(mu_);
  std::vector<std::string> warnings_ GUARDED_BY(mu_);
  ChangeFn on_change_ GUARDED_BY(mu_);
};

// A complete new file text in which `key` (a dotted TOML key) holds the TOML
// value `value`; reads and writes no file. The value must be exactly one
// TOML value: a text that would smuggle in a second assignment is refused.
Result<std::string> Set(std::string_view key, std::string_view value, const Config& c);

// Whether two relay URLs name the same relay (scheme and host case, default
// ports and trailing slashes aside).
bool RelayURLUnchanged(std::string_view old_url, std::string_view new_url);
std::string CanonicalRelayConfigURL(std::string_view url);

}  // namespace kivo::localconfig

// The relay authorisation providers the host gives the engine
// (Options::relay_auth): where relay clients get their access keys, and -
// for the maker's official relay fleet - the trusted relay directory and
// the per-origin credentials of its mailboxes.
//
// The engine never makes one: the service host's cloud relay controller
// implements OfficialRelayAuthProvider; a host that only knows access keys
// implements RelayAuthProvider. The engine calls them from its relay tasks
// without holding any of its locks, so an implementation may block on the
// network within the context it is given.
//
// Ownership: shared; the engine and its relay clients keep a reference.
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/context.h"

namespace kivo::engine {

class RelayAuthProvider {
 public:
  virtual ~RelayAuthProvider() = default;
  // The access key to present at `origin` (a normalised relay origin);
  // none: no request may go there now.
  virtual std::optional<std::string> AccessKey(std::string_view origin) = 0;
  // The relay at `origin` refused `rejected`; true when a new key was
  // obtained and a retry is worthwhile.
  virtual bool OnUnauthorized(const runtime::Context& ctx, std::string_view origin, std::string_view rejected) = 0;
};

// The trusted directory of official relay origins of the signed-in cloud
// account. `present` is false outside official relay discovery; present
// with an empty list: no trusted origin is known yet.
struct RelayDirectoryAnswer {
  std::string recommended;
  std::vector<std::string> trusted;
  bool present = false;
};

class OfficialRelayAuthProvider : public RelayAuthProvider {
 public:
  // Obtains a draining credential for an origin that left the directory
  // but whose mailbox is still emptied.
  virtual void EnsureDrainingRelayOrigin(const runtime::Context& ctx, std::string_view origin) = 0;
  // Obtains (or confirms) a credential for an official origin; false: no
  // relay traffic can go there now.
  virtual bool EnsureRelayOrigin(const runtime::Context& ctx, std::string_view origin) = 0;
  // `refresh` asks for a fresh copy when the held one is stale.
  virtual RelayDirectoryAnswer RelayDirectory(const runtime::Context& ctx, bool refresh) = 0;
};

}  // namespace kivo::engine

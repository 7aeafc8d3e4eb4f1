// The update source of the desktop program's update window, fed by the
// service's desktop-update broker over the local API.
//
// Thread-safety: Manifest and Open may run on different threads; only the
// selection is shared, under a mutex that is never held across a request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/desktopupdate/source.h"
#include "internal/runtime/context.h"

namespace kivo::desktopupdate {

inline constexpr ErrorKind kNoPendingUpdate{"no pending Desktop update"};

// The service's selection as the local API hands it over.
struct DaemonSelection {
  std::string token;
  std::string manifest;  // the updater manifest, exactly as received
};
// The archive stream of the service's archive route.
struct DaemonArchive {
  ReadFn read;
  std::function<void()> close;
};
// The local API operations the service-side source uses, bound to one
// client (see BindClient in daemon_source.h).
struct DaemonClient {
  std::function<Result<DaemonSelection>(const runtime::Context&, std::string_view version, std::string_view key)>
      check, candidate;
  std::function<Result<DaemonArchive>(const runtime::Context&, std::string_view token)> open;
};

// The update source of the desktop program's update window: the service's
// broker chooses, the desktop downloads (directly, or through the service's
// archive route) and verifies with its own key. Whatever the service says,
// an archive that is not newer than the running version is refused: on the
// service road its release identity is checked too, since a signed older
// archive would otherwise pass the signature check.
class DaemonSource {
 public:
  DaemonClient client;
  std::string current_version;
  std::string key;
  bool cached = false;
  std::string direct_target;
  TransferOptions options;

  Result<std::string> Manifest(const runtime::Context& ctx);
  Result<std::unique_ptr<TemporaryFile>> Open(const runtime::Context& ctx, const std::string& url);

 private:
  struct Selected {
    std::string token;
    Artifact artifact;
    std::string version;  // the manifest's version text
    std::shared_ptr<Source> direct;
  };
  Selected Current() const;
  mutable base::Mutex mu_;
  Selected sel_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktopupdate

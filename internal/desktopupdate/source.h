// The update source of the maker's release server: `Manifest` reads the
// channel's release manifest and chooses the one archive for this
// platform's updater; `Open` downloads exactly that archive (resuming with
// range requests, retrying transient failures, falling back from a failed
// mirror to the release server's own copy), verifies it and checks its
// release identity.
//
// Thread-safety: a Source may be used from several threads; only its
// choice is shared, under a mutex that is never held across I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/desktopupdate/manifest.h"
#include "internal/desktopupdate/stage.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopupdate {

inline constexpr ErrorKind kTransferInterrupted{"update archive transfer interrupted"};

// The origin-copy URL of an archive on the release server, or "".
std::string OriginFallback(std::string_view url, std::string_view base, std::string_view release_origin,
                           std::string_view version, uint64_t build);

// The knobs of the transfer; the defaults are the product's.
struct TransferOptions {
  std::string program_version = "2.4.0";  // sent as User-Agent "Kivoria/<version>"
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds retry_wait{1'000};  // doubled per attempt
  std::chrono::milliseconds download_deadline{600'000};
  std::chrono::milliseconds manifest_timeout{120'000};
  runtime::Clock* clock = nullptr;  // SystemClock when null
  std::string temp_root;            // system temporary directory when empty
};

class Source {
 public:
  std::string base;            // release server; a trailing "/" is ignored
  std::string target;          // "linux-amd64"
  std::string key;             // base64 Ed25519 public key
  std::string current_version;
  std::string release_origin;  // scheme://host of the release server
  std::function<std::string()> channel;   // "stable" when absent
  std::function<std::string()> language;  // "en" when absent
  TransferOptions options;

  // The updater manifest (JSON, six members in key order); remembers the
  // choice only when every check passed.
  Result<std::string> Manifest(const runtime::Context& ctx);
  // The chosen archive, downloaded, verified and rewound.
  Result<std::unique_ptr<TemporaryFile>> Open(const runtime::Context& ctx, const std::string& url);

  // For a choice made elsewhere (the service's selection).
  void Choose(Artifact artifact, std::string version, uint64_t build);

 private:
  struct Choice {
    Artifact selected;
    std::string version;
    uint64_t build = 0;
  };
  Choice Current() const;
  mutable base::Mutex mu_;
  Choice choice_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktopupdate

// ServiceClipboard: the Quick Panel's clipboard applier. It does not write
// the system clipboard itself but asks the service to, through the
// service's desktop clipboard adapter, in one exchange that also enables
// the adapter; only when the service says its adapter cannot run in this
// session ("clipboard_unsupported") does it write in-process through the
// fallback. The service's failure codes (api::ClipboardFailure) come back
// as the Quick Panel's own errors.
//
// Fingerprints: the service's mark, or "local:" and the fallback's own.
//
// Thread-safety: no state of its own; the client and the fallback must be
// safe to call from the controller's action thread and the UI thread.
#pragma once

#include <functional>

#include "app/desktop/internal/quickpanel/controller.h"

namespace kivo::quickpanel {

// Both abilities of an in-process applier.
class FallbackApplier : public ClipboardApplier, public LocalOnlyApplier {};

class ServiceClipboard final : public ClipboardApplier, public LocalOnlyApplier {
 public:
  // `service` and `fallback` (may be null) outlive the applier. `log`
  // receives the reason of an enable failure (may be empty).
  ServiceClipboard(api::Client* service, FallbackApplier* fallback,
                   std::function<void(const std::string&)> log = nullptr)
      : service_(service), fallback_(fallback), log_(std::move(log)) {}

  Result<std::string> Apply(const runtime::Context& ctx, api::Client* client, const std::string& id,
                            bool plain) override;
  Result<std::string> ApplyLocalOnly(const runtime::Context& ctx, api::Client* client, const std::string& id,
                                     bool plain) override;
  bool Matches(const std::string& fingerprint) override;

 private:
  Result<std::string> Write(const runtime::Context& ctx, api::Client* client, const std::string& id, bool plain,
                            bool local_only);
  api::Client* service_;
  FallbackApplier* fallback_;
  std::function<void(const std::string&)> log_;
};

// The error of a failure code (the service's reply, the helper's capture);
// none for "".
std::optional<Error> ErrorOfFailure(const std::string& failure);

}  // namespace kivo::quickpanel

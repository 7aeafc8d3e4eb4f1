// The cloud account session of `kivo cloud`: the profile's cloud session
// manager and the browser sign-in of the cloud account component. Each
// command makes its own manager over the profile directory; the running
// service sees the change through its watch of the session file.
#include <fmt/format.h>

#include "app/service/cmd/kivo/ports.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/cloudauth/login.h"
#include "internal/cloudauth/manager.h"

namespace kivo::cli {
namespace {

CloudStatus FromSnapshot(const cloudauth::StatusSnapshot& s) {
  CloudStatus out;
  out.signed_in = s.signed_in;
  out.reauth_required = s.reauth_required;
  out.state = s.state;
  out.account = s.account;
  out.cloud_url = s.cloud_url;
  out.email = s.email;
  out.device_name = s.device_name;
  out.signed_in_at_ms = s.signed_in_at_ms;
  out.relay_url = s.relay_url;
  out.credential_prefix = s.credential_prefix;
  out.credential_expires_at_ms = s.credential_expires_at_ms;
  out.credential_rotate_after_ms = s.credential_rotate_after_ms;
  return out;
}

std::shared_ptr<cloudauth::Manager> ManagerFor(const std::string& dir, const std::string& device_name) {
  return cloudauth::NewManager(dir, nullptr, nullptr, [device_name] { return device_name; });
}

class CloudauthSessions final : public CloudSessions {
 public:
  Result<CloudStatus> Status(const std::string& dir) override {
    auto s = cloudauth::NewManager(dir)->Status();
    if (!s) return Fail(s.error());
    return FromSnapshot(*s);
  }

  Result<CloudStatus> Login(const runtime::Context& ctx, const std::string& dir, const std::string& cloud_url,
                            const std::string& device_name, bool no_browser, bool json) override {
    auto handler = [no_browser, json](const std::string& url) -> kivo::Status {
      if (no_browser) {
        Write(stderr, fmt::format("Open this URL in your browser to sign in to Kivo Cloud:\n  {}\n", url));
      } else if (!cloudauth::OpenSystemBrowser(url)) {
        Write(stderr, fmt::format("Could not open browser automatically. Open this URL manually:\n  {}\n", url));
      } else if (!json) {
        Write(stderr, "Waiting for browser sign-in in Kivo Cloud...\n");
      }
      return Ok();
    };
    auto session = cloudauth::Login(
        ctx, cloudauth::LoginOptions{.CloudURL = cloud_url, .DeviceName = device_name, .OpenBrowser = handler});
    if (!session) return Fail(session.error());
    auto stored = ManagerFor(dir, device_name)->SetSession(*session);
    if (!stored) return Fail(stored.error());
    return FromSnapshot(stored->Status(true));
  }

  Result<std::string> EnsureRelayCredential(const runtime::Context& ctx, const std::string& dir,
                                            const std::string& device_name) override {
    auto c = ManagerFor(dir, device_name)->EnsureDeviceCredential(ctx);
    if (!c) return Fail(c.error());
    auto relay = cloudauth::NormalizeAdvertisedRelayURL(c->first.relay_url);
    return relay ? *relay : std::string();
  }

  Result<CloudLogoutResult> Logout(const runtime::Context& ctx, const std::string& dir) override {
    // A failure to remove the local session fails the command; one to
    // revoke at the cloud is reported beside the signed-out session.
    auto out = ManagerFor(dir, "")->Logout(ctx);
    if (!out) return Fail(out.error());
    return CloudLogoutResult{out->revoke_error};
  }
};

}  // namespace

std::unique_ptr<CloudSessions> NewCloudSessions() { return std::make_unique<CloudauthSessions>(); }

}  // namespace kivo::cli

/*
 * Wraps one local API client in the callbacks the update source calls, turning replies into the
 * source's own types and passing errors through. The callbacks hold the client by reference.
 */
#include "internal/desktopupdate/daemon_client.h"

namespace kivo::desktopupdate {
namespace {

Result<DaemonSelection> Selection(Result<api::DesktopUpdateSelection> r) {
  if (!r) return Fail(r.error());
  return DaemonSelection{std::move(r->token), std::move(r->manifest.text)};
}

}  // namespace

DaemonClient BindClient(api::Client& client) {
  DaemonClient d;
  d.check = [&client](const runtime::Context& ctx, std::string_view version, std::string_view key) {
    return Selection(client.CheckDesktopUpdate(ctx, version, key));
  };
  d.candidate = [&client](const runtime::Context& ctx, std::string_view version, std::string_view key) {
    return Selection(client.DesktopUpdateCandidate(ctx, version, key));
  };
  d.open = [&client](const runtime::Context& ctx, std::string_view token) -> Result<DaemonArchive> {
    auto resp = client.OpenDesktopUpdate(ctx, token);
    if (!resp) return Fail(resp.error());
    // Both callbacks share ownership of the response, so it lives until the last copy of either is
    // gone; std::function also needs captures that can be copied.
    std::shared_ptr<api::Response> body(std::move(*resp));
    DaemonArchive a;
    a.read = [body](std::span<char> out) { return body->Read(out.data(), out.size()); };
    a.close = [body] { body->Close(); };
    return a;
  };
  return d;
}

}  // namespace kivo::desktopupdate

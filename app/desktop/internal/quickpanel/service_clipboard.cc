#include "app/desktop/internal/quickpanel/service_clipboard.h"

#include "internal/clipboardintegration/tracked.h"
#include "internal/localapi/client.h"
#include "internal/localapi/errors.h"

namespace kivo::quickpanel {
namespace {
constexpr std::string_view kLocal = "local:";
}

std::optional<Error> ErrorOfFailure(const std::string& f) {
  if (f.empty()) return std::nullopt;
  if (f == "focus") return Error::Of(kErrFocus);
  if (f == "input") return Error::Of(kErrInput);
  if (f == "plain") return Error::Of(clipboardintegration::kErrNoPlainText);
  if (f == "clipboard") return Error::Of(clipboardintegration::kErrClipboardChanged);
  if (f == "protected") return Error::Of(kErrProtected);
  if (f == "permission") return Error::Of(kErrPermission);
  if (f == "unsupported") return Error::Of(kErrUnsupported);
  return Error::Of(kErrTarget);
}

Result<std::string> ServiceClipboard::Apply(const runtime::Context& ctx, api::Client* client, const std::string& id,
                                            bool plain) {
  return Write(ctx, client, id, plain, false);
}

Result<std::string> ServiceClipboard::ApplyLocalOnly(const runtime::Context& ctx, api::Client* client,
                                                     const std::string& id, bool plain) {
  return Write(ctx, client, id, plain, true);
}

Result<std::string> ServiceClipboard::Write(const runtime::Context& ctx, api::Client* client, const std::string& id,
                                            bool plain, bool local_only) {
  if (Status en = service_->EnableDesktopClipboard(ctx); !en) {
    if (fallback_ && api::ReasonOf(en) == "clipboard_unsupported") {
      Result<std::string> fp;
      if (!local_only) fp = fallback_->Apply(ctx, client, id, plain);
      else if (plain) return Fail(clipboardintegration::kErrNoPlainText);
      else fp = fallback_->ApplyLocalOnly(ctx, client, id, false);
      if (!fp) return fp;
      return std::string(kLocal) + *fp;
    }
    if (api::ReasonOf(en) == "clipboard_unsupported") return Fail(clipboardintegration::kErrClipboardChanged);
    // Not the clipboard changing: the service is down, busy or refused.
    // Saying so sends the user to the service, not back to retry a copy.
    if (log_) log_("quick panel: enable the service's clipboard: " + en.error().Text());
    return Fail(Error::Of(kErrServiceUnavailable).WithCause(en.error()));
  }
  auto reply = local_only ? service_->ApplyDesktopClipboardLocalOnly(ctx, id, plain)
                          : service_->ApplyDesktopClipboard(ctx, id, plain);
  if (!reply) return Fail(reply.error());
  if (auto e = ErrorOfFailure(reply->failure)) return Fail(*e);
  return reply->mark;
}

bool ServiceClipboard::Matches(const std::string& fp) {
  if (fp.size() >= kLocal.size() && fp.starts_with(kLocal)) {
    return fallback_ && fallback_->Matches(fp.substr(kLocal.size()));
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::seconds(1));
  auto r = service_->MatchDesktopClipboard(ctx, fp);
  cancel();
  return r && *r;
}

}  // namespace kivo::quickpanel

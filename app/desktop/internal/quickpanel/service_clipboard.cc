/*
 * Puts an item on the clipboard by asking the service, and writes in-process only when the service
 * answers "clipboard_unsupported". Both apply methods run through Write, which returns a
 * fingerprint for a later call to Matches. The "local:" prefix on that fingerprint is the only
 * record of which side wrote, so nothing has to be remembered between the calls.
 */
#include "app/desktop/internal/quickpanel/service_clipboard.h"

#include "internal/localapi/client.h"
#include "internal/localapi/clipboard_failure.h"
#include "internal/localapi/errors.h"

namespace kivo::quickpanel {
namespace {
// Write adds this prefix and Matches strips it, so a mark from the service must not begin with it.
constexpr std::string_view kLocal = "local:";
}

std::optional<Error> ErrorOfFailure(const std::string& f) {
  // With no default label, a compiler that warns about unhandled enumerators can point out a new
  // one. A code this side does not know, such as "what", ends as kErrTarget.
  switch (api::ClipboardFailureOfCode(f)) {
    case api::ClipboardFailure::kNone:
      return std::nullopt;
    case api::ClipboardFailure::kUnsupported:
      return Error::Of(kErrUnsupported);
    case api::ClipboardFailure::kPermission:
      return Error::Of(kErrPermission);
    case api::ClipboardFailure::kProtected:
      return Error::Of(kErrProtected);
    case api::ClipboardFailure::kFocus:
      return Error::Of(kErrFocus);
    case api::ClipboardFailure::kInput:
      return Error::Of(kErrInput);
    case api::ClipboardFailure::kPlain:
      return Error::Of(api::kErrNoPlainText);
    case api::ClipboardFailure::kClipboard:
      return Error::Of(api::kErrClipboardChanged);
    case api::ClipboardFailure::kTarget:
      break;
  }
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
  // The apply enables the service's clipboard first: one exchange, whose
  // refusals are the enable's.
  auto reply = local_only ? service_->ApplyDesktopClipboardLocalOnly(ctx, id, plain, /*enable=*/true)
                          : service_->ApplyDesktopClipboard(ctx, id, plain, /*enable=*/true);
  // An error here means the exchange failed or was refused. A clipboard write that failed arrives
  // in a good reply instead, as a failure code.
  if (!reply) {
    const Error& err = reply.error();
    if (api::ReasonOf(err) == "clipboard_unsupported") {
      if (!fallback_) return Fail(api::kErrClipboardChanged);
      Result<std::string> fp;
      // Local-only with plain is turned away before the fallback is called, which is why the last
      // branch can pass false.
      if (!local_only) fp = fallback_->Apply(ctx, client, id, plain);
      else if (plain) return Fail(api::kErrNoPlainText);
      else fp = fallback_->ApplyLocalOnly(ctx, client, id, false);
      if (!fp) return fp;
      return std::string(kLocal) + *fp;
    }
    // A request the service found malformed, or an action out of time, is
    // what it is; anything else is the service down, busy or refusing its
    // clipboard, and saying so sends the user to the service, not back to
    // retry a copy.
    const auto refusal = api::AsRefusal(err);
    if ((refusal && refusal->status == 400) || err.Is(runtime::kCanceled) || err.Is(runtime::kDeadlineExceeded)) {
      return Fail(err);
    }
    if (log_) log_("quick panel: enable the service's clipboard: " + err.Text());
    return Fail(Error::Of(kErrServiceUnavailable).WithCause(err));
  }
  // The failure is read before the mark: a reply with mark "m2" and failure "protected" is an
  // error, and "m2" is dropped.
  if (auto e = ErrorOfFailure(reply->failure)) return Fail(*e);
  return reply->mark;
}

bool ServiceClipboard::Matches(const std::string& fp) {
  if (fp.size() >= kLocal.size() && fp.starts_with(kLocal)) {
    // "local:fb" asks the fallback about "fb"; without a fallback nothing local can match.
    return fallback_ && fallback_->Matches(fp.substr(kLocal.size()));
  }
  // The caller passes no context, so the wait for the service gets its own limit of one second.
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::seconds(1));
  auto r = service_->MatchDesktopClipboard(ctx, fp);
  cancel();
  // An error or a timeout counts as no match, the same as a false answer.
  return r && *r;
}

}  // namespace kivo::quickpanel

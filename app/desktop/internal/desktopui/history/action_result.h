// Action results and links: which texts are links the window opens, which
// are worth a QR code for a phone, the QR bitmap itself, the opening of
// links for the whole window, copying a history item by id, and the dialog
// that shows what a plug-in action produced (actionResultState).
//
// Links come from plug-ins and history content, so they are outside input:
// only absolute http and https URLs with a host are ever opened, and the
// opener gets the link as its one argument (never through a shell), so
// quotes, ";" or "$(...)" inside a URL can change nothing but the URL.
//
// Thread-safety: the pure functions anywhere; openSystemURL from any
// thread; the rest on the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/mirror/live_actions.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "internal/base/error.h"

namespace kivo::desktopui {

struct historyView;

inline constexpr std::string_view kOnlyHTTPLinks = "only http and https URLs are supported";
inline constexpr size_t kQRLinkLimit = 1024;
// Up to this many bytes a link is encoded at level M; longer ones at L, so
// they stay few enough modules for a phone camera at the shown size.
inline constexpr size_t kQRLevelMLimit = 512;
inline constexpr int kQRTargetSide = 512;

// The trimmed text when it is an absolute http or https URL with a host
// and nothing blank inside, else "".
std::string validHTTPURL(std::string_view text);
// The link when a phone scanning its QR code could open it: a valid link
// of at most 1024 bytes whose host is not this machine ("localhost",
// "*.localhost", loopback or unspecified addresses), else "".
std::string qrScannableURL(std::string_view text);

enum class qrLevel { L, M, Q, H };
// Light modules around a symbol on every side.
inline constexpr int kQRQuietZone = 4;
// The QR code of `text` (its UTF-8 bytes) at `level` in the smallest
// version that holds it, with its quiet zone: N modules a side, each a
// black or white square of max(1, ceil(side / N)) pixels; none for an
// empty text, a non-positive side or a text that does not fit.
std::shared_ptr<const actionBitmap> encodeQRMatrixImage(std::string_view text, qrLevel level, int side);
// The QR code of a scannable link (level M up to 512 bytes, else L, at a
// side of 512); none for any other text.
std::shared_ptr<const actionBitmap> encodeActionQRImage(std::string_view text);

// Starts "xdg-open" with the link as its only argument; nothing waits for
// it and no zombie is left. A rejected link fails with kOnlyHTTPLinks, an
// opener that cannot be started with its reason.
Status openSystemURL(std::string_view text);
// The same check, then the host's link hook (actionHost.openExternalURL)
// when the host set one, else openSystemURL.
Status openExternalURL(const std::function<Status(const std::string& url)>& hostHook, std::string_view text);

// Puts the history item on the clipboard through the service: nothing for
// an empty id, without a mirror or while a mutation runs; on success
// "已复制" and `after`, on failure the mutation's error toast.
void copyHistoryID(const historyView& v, const std::string& id, std::function<void()> after = nullptr);

// The action result dialog, drawn by the root view while
// actionResult.open is set; closing it resets the record.
void actionResultDialog(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);

}  // namespace kivo::desktopui

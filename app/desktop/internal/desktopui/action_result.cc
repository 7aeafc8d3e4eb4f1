/*
 * Checks links, draws them as QR bitmaps, opens them outside the app and copies a history entry by
 * its id. Links pass through validHTTPURL first, and those meant for a phone also through
 * qrScannableURL, which refuses hosts that would point the phone at itself. Refused text gives an
 * empty string, a null image or a failed Status, depending on the caller's return type.
 */
#include "app/desktop/internal/desktopui/action_result.h"

#include <arpa/inet.h>
#include <qrencode.h>

#include <cstring>

#include "app/desktop/internal/desktopui/live_mutations.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/fsutil/detached_process.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/http_url.h"

namespace kivo::desktopui {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the host (no brackets, lower case) is an address literal a phone
// would take for itself: loopback or unspecified. inet_aton also reads the
// short and numeric IPv4 forms ("127.1", "2130706433") that browsers
// resolve the same way.
bool selfAddress(std::string host) {
  // Drops an IPv6 zone, so "::1%lo" is tested as "::1"; inet_pton does not accept the suffix.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  in_addr v4{};
  if (host.find(':') == std::string::npos && ::inet_aton(host.c_str(), &v4) == 1) {
    // In host order the first octet is the top byte: "127.1" becomes 0x7f000001, and shifting by
    // 24 leaves 127. The whole 127 block counts, not just one address.
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) return v6[12] == 127 || (v6[12] | v6[13] | v6[14] | v6[15]) == 0;
  for (int i = 0; i < 15; ++i) {
    if (v6[i] != 0) return false;
  }
  return v6[15] <= 1;  // "::" and "::1"
}

}  // namespace

// Surrounding white space is trimmed, but a blank inside the text refuses it. The result is the
// trimmed text, or empty when it is no http or https link with a host.
std::string validHTTPURL(std::string_view text) {
  std::string_view t = textutil::TrimSpace(text);
  if (t.empty()) return "";
  for (char c : t) {
    if (blank(c)) return "";
  }
  // ParseHttpUrl lower-cases nothing it returns: only the check is used,
  // the link goes on as written.
  auto u = urlparse::ParseHttpUrl(t);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return "";
  return std::string(t);
}

std::string qrScannableURL(std::string_view text) {
  std::string link = validHTTPURL(text);
  if (link.empty() || link.size() > kQRLinkLimit) return "";
  auto u = urlparse::Parse(link);
  if (!u) return "";
  std::string host = textutil::ToLower(u->Hostname());
  // A fully qualified "localhost." is the same name.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return "";
  if (selfAddress(host)) return "";
  return link;
}

// Returns null for empty text, a side below 1 or data that libqrencode cannot fit. The bitmap
// starts at the first module, with no quiet zone around it.
std::shared_ptr<const actionBitmap> encodeQRMatrixImage(std::string_view text, qrLevel level, int side) {
  if (text.empty() || side <= 0) return nullptr;
  QRecLevel l = level == qrLevel::L   ? QR_ECLEVEL_L
                : level == qrLevel::M ? QR_ECLEVEL_M
                : level == qrLevel::Q ? QR_ECLEVEL_Q
                                      : QR_ECLEVEL_H;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, l),
      QRcode_free);
  if (!code || code->width <= 0) return nullptr;
  const int modules = code->width;
  // Rounded up so that modules stay whole pixels and the image is at least `side` wide: for side
  // 100 and 21 modules, 120 / 21 gives 5 and the image is 105 pixels.
  const int cell = std::max(1, (side + modules - 1) / modules);
  auto img = std::make_shared<actionBitmap>();
  img->width = img->height = modules * cell;
  img->rgba.assign(static_cast<size_t>(img->width) * img->height * 4, 0xff);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit says whether a module is dark; libqrencode keeps other flags in the
      // rest of the byte.
      if ((code->data[y * modules + x] & 1) == 0) continue;
      for (int py = y * cell; py < (y + 1) * cell; ++py) {
        uint8_t* row = img->rgba.data() + (static_cast<size_t>(py) * img->width + x * cell) * 4;
        for (int px = 0; px < cell; ++px) {
          row[px * 4] = row[px * 4 + 1] = row[px * 4 + 2] = 0;  // alpha stays 0xff
        }
      }
    }
  }
  return img;
}

std::shared_ptr<const actionBitmap> encodeActionQRImage(std::string_view text) {
  std::string link = qrScannableURL(text);
  if (link.empty()) return nullptr;
  // Longer links drop to the weaker level L, which needs fewer modules for the same text and so
  // keeps them larger.
  return encodeQRMatrixImage(link, link.size() <= kQRLevelMLimit ? qrLevel::M : qrLevel::L, kQRTargetSide);
}

Status openSystemURL(std::string_view text) {
  std::string link = validHTTPURL(text);
  if (link.empty()) return Fail(Error::New(std::string(kOnlyHTTPLinks)));
  // The link is an argument of its own, not part of a shell command line.
  const std::string argv[] = {"xdg-open", link};
  return fsutil::StartDetached(argv);
}

Status openExternalURL(const viewState& v, std::string_view text) {
  std::string link = validHTTPURL(text);
  if (link.empty()) return Fail(Error::New(std::string(kOnlyHTTPLinks)));
  // The host's opener replaces xdg-open when set, and it receives only a link that passed the
  // check.
  if (v.actionHost.openExternalURL) return v.actionHost.openExternalURL(link);
  return openSystemURL(link);
}

// Does nothing for an empty id or while another mutation runs. If no request id can be made,
// nothing is sent and the error goes to both s.message and a toast; `after` is then not called.
void copyHistoryID(liveState& s, viewState& v, const std::string& id, std::function<void()> after) {
  if (id.empty() || s.busy) return;
  auto requestID = desktopRequestID(s);
  if (!requestID) {
    s.message = std::string(kCannotStart);
    if (v.toasts) v.toasts->Error(v.tr(s.message), revorir::ToastOptions{.ID = std::string(kLiveMessageToast)});
    return;
  }
  mutateWithinOnSuccess(s, v, copyHistory(s, id, *requestID), "已复制", kMutationTimeout, std::move(after));
}

}  // namespace kivo::desktopui

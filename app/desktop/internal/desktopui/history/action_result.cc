/*
 * Decides which texts count as web links, turns the ones a phone could open into QR bitmaps, opens
 * links, copies history items and draws the action result dialog. Each link function starts from
 * validHTTPURL, so opening and encoding agree on what a link is. The dialog is rebuilt every frame
 * from the actionResult record: its content callback only notes which buttons were clicked, and
 * actionResultDialog acts on them once the dialog is built. Copying goes through the window's
 * mutate call and reports back later through a continuation.
 */
#include "app/desktop/internal/desktopui/history/action_result.h"

#include <arpa/inet.h>
#include <qrencode.h>

#include <cstring>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/ui/bitmap.h"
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
  // An IPv6 zone is cut off first, since inet_pton does not accept one: "::1%lo" is checked as
  // "::1".
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  in_addr v4{};
  // A host with a colon can only be IPv6, so it skips the IPv4 reading.
  if (host.find(':') == std::string::npos && ::inet_aton(host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  unsigned char v6[16];
  // An ordinary name such as "example.com" fails both parsers and ends here as not this machine;
  // nothing is resolved through DNS.
  if (::inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) return v6[12] == 127 || (v6[12] | v6[13] | v6[14] | v6[15]) == 0;
  for (int i = 0; i < 15; ++i) {
    if (v6[i] != 0) return false;
  }
  return v6[15] <= 1;  // "::" and "::1"
}

}  // namespace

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
  // The limit counts bytes after trimming, so blanks around a link do not use it up.
  if (link.empty() || link.size() > kQRLinkLimit) return "";
  auto u = urlparse::Parse(link);
  if (!u) return "";
  // The lower-cased host serves the comparisons only; the caller gets the link with its letters
  // unchanged.
  std::string host = textutil::ToLower(u->Hostname());
  // A fully qualified "localhost." is the same name.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  // The suffix is tested with its dot, so "app.localhost" is refused while "notlocalhost" is not.
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return "";
  if (selfAddress(host)) return "";
  return link;
}

std::shared_ptr<const actionBitmap> encodeQRMatrixImage(std::string_view text, qrLevel level, int side) {
  if (text.empty() || side <= 0) return nullptr;
  QRecLevel l = level == qrLevel::L   ? QR_ECLEVEL_L
                : level == qrLevel::M ? QR_ECLEVEL_M
                : level == qrLevel::Q ? QR_ECLEVEL_Q
                                      : QR_ECLEVEL_H;
  // Version 0 lets the library pick the smallest symbol that fits, and the explicit length means
  // the text needs no terminating NUL. A text too long for any version yields null, which becomes
  // the empty result below. The deleter releases the symbol on every return path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, l),
      QRcode_free);
  if (!code || code->width <= 0) return nullptr;
  // A scanner finds the symbol by the light margin around it: four light
  // modules on every side belong to the image.
  const int symbol = code->width;
  const int modules = symbol + 2 * kQRQuietZone;
  // Rounds up, so the image is never smaller than `side` but may be larger: a symbol of 57 modules
  // makes 65 with its margin, (512 + 64) / 65 gives 8 pixels a module, and the image is 520 wide.
  const int cell = std::max(1, (side + modules - 1) / modules);
  auto img = std::make_shared<actionBitmap>();
  img->width = img->height = modules * cell;
  // Starts as opaque white, which already draws the margin and every light module; the loops only
  // have to paint the dark ones.
  img->rgba.assign(static_cast<size_t>(img->width) * img->height * 4, 0xff);
  for (int y = 0; y < symbol; ++y) {
    for (int x = 0; x < symbol; ++x) {
      // Only the lowest bit of a module's byte says dark or light; the library uses the other bits
      // for its own marks.
      if ((code->data[y * symbol + x] & 1) == 0) continue;
      const int mx = x + kQRQuietZone, my = y + kQRQuietZone;
      for (int py = my * cell; py < (my + 1) * cell; ++py) {
        // Points at the first pixel of this module in the row, four bytes a pixel: with a cell of
        // 8, the first symbol column (mx = 4) starts at pixel 32, byte 128 of the row.
        uint8_t* row = img->rgba.data() + (static_cast<size_t>(py) * img->width + mx * cell) * 4;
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
  // The level follows the length of the trimmed link, not of the text passed in: 512 bytes still
  // get M, 513 get L.
  return encodeQRMatrixImage(link, link.size() <= kQRLevelMLimit ? qrLevel::M : qrLevel::L, kQRTargetSide);
}

Status openSystemURL(std::string_view text) {
  std::string link = validHTTPURL(text);
  if (link.empty()) return Fail(Error::New(std::string(kOnlyHTTPLinks)));
  // The link is an element of its own in the argument list, so no quoting is needed or done.
  const std::string argv[] = {"xdg-open", link};
  return fsutil::StartDetached(argv);
}

Status openExternalURL(const std::function<Status(const std::string& url)>& hostHook, std::string_view text) {
  std::string link = validHTTPURL(text);
  if (link.empty()) return Fail(Error::New(std::string(kOnlyHTTPLinks)));
  // The hook receives the checked and trimmed link, never the raw text, and its status is returned
  // as it is, with no fallback to the system opener when it fails.
  if (hostHook) return hostHook(link);
  return openSystemURL(link);
}

void copyHistoryID(const historyView& v, const std::string& id, std::function<void()> after) {
  // With a mutation under way the request is dropped, not queued, and `after` is never called.
  if (id.empty() || !v.live || v.live->busy) return;
  liveState& s = *v.live;
  auto requestID = desktopRequestID(s);
  // Without a request id nothing is sent. The message stays in the live state and is also shown as
  // a toast when the frame has a toast list.
  if (!requestID) {
    s.message = std::string(kCannotStart);
    if (v.frame.toasts) v.frame.toasts->Error(v.tr(s.message), revorir::ToastOptions{.ID = std::string(kLiveMessageToast)});
    return;
  }
  v.window.mutate(copyHistory(s, id, *requestID), "已复制", kMutationTimeout, std::move(after));
  // A copy is quick: its busy mark shows no note.
  if (s.busy) s.busyText.clear();
}

namespace {

// Shared by the result card, the QR card and the white frame in it; each caller adds its own
// padding.
ui::Style cardStyle(const desktopkit::Kit& kit) {
  ui::Style s;
  s.radius = ui::Corners::All(10);
  s.background = kit.DrawerInnerSurface();
  s.border_width = 1;
  s.border_color = kit.Color("separator-border");
  return s;
}

// What the dialog's buttons asked for, acted on after the frame's dialog
// is built (an act may reset the record the dialog reads).
struct dialogActs {
  // All start false, so a button that is not drawn this frame counts as not clicked.
  bool close = false, view = false, copy = false, open = false;
};

// Builds the body from top to bottom: copied badge, result card, truncation note, QR card, footer.
// Apart from caching the QR bitmap it leaves the record alone and reports clicks through `acts`.
// Each Open needs its matching Close, or the later parts would end up inside the wrong box.
void dialogContent(const historyView& v, const desktopkit::Kit& kit, ui::Ui& ui, dialogActs& acts) {
  actionResultState& r = v.actionResult;
  auto [primary, secondary, tertiary] = kit.fgTone();
  (void)primary;
  ui::Style col;
  col.gap = 12;
  col.align_items = ui::Align::Stretch;
  ui.Key("action-result-body");
  ui.Open(ui::Kind::Box, col);
  if (r.copied) {
    auto [bg, ink] = desktopkit::TagTint(kit, "green");
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.padding = ui::Edges::XY(10, 6);
    row.radius = ui::Corners::All(8);
    row.gap = 6;
    row.align_items = ui::Align::Center;
    row.justify = ui::Align::Center;
    row.background = bg;
    ui.Key("copied-badge");
    ui.Open(ui::Kind::Box, row);
    ui.Key("ico");
    kit.Icon(ui, "copy", 13, ink);
    ui.Key("txt");
    kit.Text(ui, v.tr("已自动复制到剪贴板"));
    ui.Current().text_style.size = 12.5f;
    ui.Current().text_style.weight = 500;
    ui.Current().text_style.color = ink;
    ui.Close();
  }
  const bool withQR = r.qr != nullptr;
  ui::Style card = cardStyle(kit);
  card.padding = ui::Edges::XY(14, 12);
  // The text gives up height when a QR code has to fit below it. The scroll limit is 24 less than
  // the card's in both cases (96 of 120, 196 of 220), which leaves room for the padding of 12
  // above and below.
  card.max_height = withQR ? 120 : 220;
  ui.Key("result-card");
  ui.Open(ui::Kind::Box, card);
  ui::Style scroll;
  scroll.max_height = withQR ? 96 : 196;
  ui.Key("result-scroll");
  desktopkit::Scroll(kit, ui, scroll);
  ui.Key("result-text");
  desktopkit::TextOptions to;
  // A non-empty url means the result is a link; it is then set in monospace and in the accent
  // colour.
  to.Mono = !r.url.empty();
  kit.Text(ui, r.text.empty() ? v.tr("结果已保存到历史。") : r.text, to);
  ui.Current().text_style.size = 13;
  ui.Current().text_style.color = kit.Color(r.url.empty() ? "text-primary" : "accent-500");
  ui.Close();  // scroll
  ui.Close();  // card
  if (r.truncated) {
    ui.Key("trunc");
    kit.Text(ui, v.tr("内容较长，仅展示前段，完整内容已保存到历史。"), {.Role = desktopkit::TextCaption});
    ui.Current().text_style.color = tertiary;
  }
  if (withQR) {
    // Built on the first frame that shows it and kept in the record, so later frames reuse it;
    // resetting the record drops it together with the pixels it came from.
    if (!r.qrImage) r.qrImage = ui::Bitmap::FromRGBA(r.qr->width, r.qr->height, r.qr->rgba);
    ui::Style qcard = cardStyle(kit);
    qcard.padding = ui::Edges::XY(16, 14);
    qcard.gap = 10;
    qcard.align_items = ui::Align::Center;
    ui.Key("qr-card");
    ui.Open(ui::Kind::Box, qcard);
    ui::Style frame = cardStyle(kit);
    frame.padding = ui::Edges::All(6);
    // White in the dark theme too: a scanner needs the light surround, and the card's own
    // background follows the theme.
    frame.background = ui::Color::Rgba(255, 255, 255);
    ui.Key("qr-frame");
    ui.Open(ui::Kind::Box, frame);
    ui::Style img;
    img.width = img.height = 168;
    ui.Key("qr-image");
    ui::AddImage(ui, r.qrImage, img);
    ui.Current().role = "image";
    ui.Current().label = v.tr("链接二维码");
    ui.Close();  // frame
    ui.Key("qr-hint");
    kit.Text(ui, v.tr("使用手机扫码打开链接"), {.Role = desktopkit::TextCaption});
    ui.Current().text_style.color = secondary;
    ui.Close();  // qr card
  }
  ui::Style footer;
  footer.axis = ui::Axis::Row;
  footer.gap = 8;
  footer.align_items = ui::Align::Center;
  ui.Key("footer");
  ui.Open(ui::Kind::Box, footer);
  const bool busy = v.live && v.live->showBusy();
  if (!r.historyID.empty()) {
    ui.Key("view-item");
    acts.view = desktopkit::Button(kit, ui, v.tr("查看条目"), {.Variant = desktopkit::ButtonLink}).clicked;
  }
  // The growing spacer takes up the free width, leaving the view link at the left and the other
  // buttons at the right.
  ui::Style spacer;
  spacer.grow = 1;
  ui.Key("spacer");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  ui.Key("close");
  acts.close = desktopkit::Button(kit, ui, v.tr("关闭"), {.Variant = desktopkit::ButtonSecondary}).clicked;
  // An id is needed to copy, so a result that has none offers neither copying nor viewing.
  if (!r.historyID.empty()) {
    ui.Key("copy-result");
    // The primary look moves with the state: copying has it until the result is copied, then
    // opening the link does.
    acts.copy = desktopkit::Button(kit, ui, v.tr(r.copied ? "再次复制" : "复制"),
                                   {.Variant = r.copied ? desktopkit::ButtonSecondary : desktopkit::ButtonPrimary,
                                    .Icon = "copy",
                                    .Disabled = busy})
                    .clicked &&
                !busy;
  }
  if (!r.url.empty()) {
    ui.Key("open-link");
    acts.open = desktopkit::Button(kit, ui, v.tr("打开链接"),
                                   {.Variant = r.copied ? desktopkit::ButtonPrimary : desktopkit::ButtonSecondary,
                                    .Icon = "link"})
                    .clicked;
  }
  ui.Close();  // footer
  ui.Close();  // body
}

}  // namespace

void actionResultDialog(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  actionResultState& r = v.actionResult;
  if (!r.open) return;
  desktopkit::Kit kit{dark, colors};
  // The dialog clears this when it is dismissed by other means than the footer buttons; it is
  // treated like a click on close below.
  bool open = true;
  dialogActs acts;
  ui.Key("action-result");
  desktopkit::Dialog(kit, ui,
                     {.Open = &open,
                      .Title = r.title,
                      .Description = r.pluginLabel,
                      .Content = [&](ui::Ui& u) { dialogContent(v, kit, u, acts); },
                      .Width = 480});
  // Copied out because the reset below empties the record while focusItem still needs the id.
  const std::string id = r.historyID, url = r.url;
  if (acts.open) {
    // A failure only adds a toast; the dialog stays open so the link can be tried again or copied.
    if (Status st = v.window.openLink(url); !st && v.frame.toasts) {
      v.frame.toasts->Show(v.tr("无法打开链接。"), revorir::ToastOptions{.Status = "error"});
    }
  }
  if (acts.copy && v.live) {
    // The copy's continuation may run after the dialog closed or showed
    // another result: it marks only the result it was made for.
    copyHistoryID(v, id, [result = &v.actionResult, id] {
      if (result->open && result->historyID == id) result->copied = true;
    });
  }
  // Assigns into the same object, so a copy's continuation still pointing at it finds `open` false
  // and marks nothing.
  if (acts.view || acts.close || !open) r = actionResultState{};
  if (acts.view && v.live) v.window.focusItem(id);
}

}  // namespace kivo::desktopui

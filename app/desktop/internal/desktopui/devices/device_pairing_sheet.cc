/*
 * Draws the pairing sheet of the devices workspace anew each frame, from the current task string
 * and the live snapshot. deviceTaskSheet opens while v.deviceTask is non-empty and hands its
 * content to pairingSheetBody. That picks, in this order, a notice that no channel can pair, the
 * approval of a matching incoming request, or the invite, connect or wait step. The steps keep
 * their state in devicesView, so text, mode and notes outlast a frame. Clicks are mostly noted in
 * locals while the boxes are laid out and acted on after the layout is closed, so a frame is drawn
 * from one consistent state.
 */
#include "app/desktop/internal/desktopui/devices/device_pairing_sheet.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/devices/fingerprint_panel.h"
#include "app/desktop/internal/desktopui/devices/pairing_qr.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

namespace {

// Decides what is drawn: disabled controls and the "generating" text of the QR placeholder. It is
// separate from busy(), which is tested at the moment a pairing or a rejection is about to be
// sent. Without a live session both read false.
bool showBusy(const devicesView& v) { return v.live && v.live->showBusy(); }
bool busy(const devicesView& v) { return v.live && v.live->busy; }

// Channels that can take part in pairing: the channel must both support it and be in state
// "running". The pointers reach into v.syncChannels, so they hold for the current frame and must
// not be kept once that list may change.
std::vector<const syncChannel*> usableChannels(const devicesView& v) {
  std::vector<const syncChannel*> out;
  for (const auto& c : v.syncChannels) {
    if (c.pairing && c.state == "running") out.push_back(&c);
  }
  return out;
}

void separator(ui::Ui& ui, const desktopkit::Kit& kit) {
  ui::Style s;
  s.height = 1;
  s.background = kit.Color("separator-border");
  ui.Open(ui::Kind::Box, s);
  ui.Close();
}

// A row on the accent surface, inside its border.
ui::Style accentRow(bool dark, const desktopkit::ColorTheme* colors, float gap, ui::Edges padding, float radius) {
  const deviceSurface accent = deviceAccentSurface(dark, colors);
  ui::Style s = deviceRow(gap);
  s.padding = padding;
  return deviceFilled(s, radius, accent.fill, accent.border);
}

// The accent banner of the wait and approval steps.
void accentBanner(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const std::string& title,
                  const std::string& text) {
  const desktopkit::Kit kit{dark, colors};
  ui.Key("banner");
  ui.Open(ui::Kind::Box, accentRow(dark, colors, 10, ui::Edges::XY(14, 12), 12));
  kit.Icon(ui, "shield", 16, kit.Color("accent-500"));
  ui.Current().role = "presentation";
  ui::Style col;
  col.gap = 2;
  col.grow = 1;
  col.min_width = 0;
  ui.Open(ui::Kind::Box, col);
  ui.Key("t");
  kit.Text(ui, title, deviceText(desktopkit::TextBody, desktopkit::TonePrimary, true));
  ui.Key("s");
  kit.Text(ui, text, deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
  ui.Close();
  ui.Close();
}

void footer(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool withSeparator) {
  // Without a live session or a chosen channel this is empty, and the text falls back to a
  // sentence that names no channel. connectStep skips the footer in that case, so the fallback
  // shows in the invite step.
  const std::string backend = v.live ? v.live->snapshot.parts().pairingBackend : std::string();
  if (withSeparator) separator(ui, kit);
  ui.Key("footer");
  ui.Open(ui::Kind::Box, deviceRow(8));
  ui::Style grow;
  grow.grow = 1;
  kit.Text(ui,
           backend.empty() ? v.tr("配对全程端到端加密")
                           : fillFormat(v.tr("通过 %s · 端到端加密"), {channelDisplayName(v.context(), backend)}),
           deviceText(desktopkit::TextCaption, desktopkit::ToneTertiary), grow);
  ui.Close();
}

// A pairing code or ticket lets another device join this one: it goes to the
// clipboard with the password managers' mark, so clipboard histories (this
// one's too) leave it out and nothing syncs it.
void copyPairingSecret(const devicesView& v, const std::string& text, std::string_view note) {
  v.window.copySecret(text);
  // The note is stored untranslated; inviteStep passes it through v.tr when drawing, so it follows
  // the current language.
  v.deviceActions.deviceNote = std::string(note);
}

// Shows either the short code or the full ticket, depending on v.inviteMode; any value other than
// "ticket" means the code. `target` changes just the description, for adding a path to a device
// that is already paired. `choiceShown` tells that the sheet already has a channel select, which
// makes the footer redundant.
void inviteStep(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const device* target,
                bool choiceShown) {
  const desktopkit::Kit kit{dark, colors};
  const bool ticketMode = v.inviteMode == "ticket";
  const bool sb = showBusy(v);
  ui.Key("desc");
  kit.Text(ui,
           target ? fillFormat(v.tr("在「%s」上扫码或输入下方配对码或票据，核对指纹后将为其新增此同步路径。"),
                               {displayName(v, *target)})
           : ticketMode
               ? v.tr("使用手机端扫描下方二维码，或复制完整票据到另一台设备，随后核对指纹即可完成关联。")
               : v.tr("在另一台设备的 Kivo 中扫码或输入下方一次性配对码，随后核对指纹即可完成关联。"),
           deviceText(desktopkit::TextBody, desktopkit::ToneSecondary));
  // Set by the buttons below and acted on after the last box is closed, so a click cannot change
  // the code, ticket or mode halfway through the frame.
  bool copyCode = false, refresh = false, copyTicket = false;
  if (!ticketMode) {
    ui::Style card = deviceRow(14);
    card.padding = ui::Edges::All(14);
    card.radius = ui::Corners::All(14);
    card.background = deviceInsetBg(dark, colors, false);
    card.border_width = 1;
    card.border_color = deviceCardBorder(dark, colors);
    ui.Key("code-card");
    ui.Open(ui::Kind::Box, card);
    pairingQRFrame(v, ui, dark, colors, v.inviteCode, sb, 126, 3);
    ui::Style col;
    col.gap = 8;
    col.grow = 1;
    col.min_width = 0;
    ui.Open(ui::Kind::Box, col);
    kit.Text(ui, v.tr("6 位配对码"), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary, true));
    pairCodeBoxes(ui, dark, colors, v.inviteCode);
    kit.Text(ui, v.tr("使用手机端扫码，或手动输入配对码"), deviceText(desktopkit::TextCaption, desktopkit::ToneTertiary));
    ui.Close();
    ui.Close();

    ui.Key("code-meta");
    ui.Open(ui::Kind::Box, deviceRow(6));
    ui::Style dot;
    dot.width = dot.height = 7;
    dot.radius = ui::Corners::All(3.5f);
    dot.shrink = 0;
    dot.background = kit.Color("accent-500");
    ui.Open(ui::Kind::Box, dot);
    ui.Close();
    // Without a live session this is 0. The value also drives the redraw below: as long as it is
    // above 0 another frame is requested a second later, and at 0 the ticking stops.
    const int64_t left =
        v.live ? codeSecondsLeft(v.live->invitation.code().expires_at_ms, runtime::ToUnixMs(v.live->now())) : 0;
    ui::Style grow;
    grow.grow = 1;
    ui.Key("countdown");
    kit.Text(ui, fillFormat(v.tr("%d 秒内有效，仅可使用一次。"), {std::to_string(left)}),
             deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary), grow);
    desktopkit::ButtonProps copy;
    copy.Variant = desktopkit::ButtonQuiet;
    copy.Size = desktopkit::SizeSmall;
    copy.Icon = "copy";
    // With no code yet there is nothing to copy, and a click would put an empty text on the
    // clipboard.
    copy.Disabled = v.inviteCode.empty();
    ui.Key("copy-code");
    copyCode = desktopkit::Button(kit, ui, v.tr("复制"), copy).activated;
    desktopkit::ButtonProps r;
    r.Variant = desktopkit::ButtonQuiet;
    r.Size = desktopkit::SizeSmall;
    r.Icon = "retry";
    r.Disabled = sb;
    ui.Key("refresh-code");
    refresh = desktopkit::Button(kit, ui, v.tr("刷新"), r).activated;
    ui.Close();
    // The countdown moves once a second while a code shows, not only when
    // something else redraws the window.
    if (left > 0) ui.RequestFrameAfter(1000);
  } else {
    // Empty until the invitation has a ticket. That one case turns the QR frame into its
    // placeholder, leaves the text row blank and disables the copy button.
    const std::string ticket = v.live ? v.live->invitation.ticket() : std::string();
    ui::Style box;
    box.padding = ui::Edges::XY(14, 12);
    box.radius = ui::Corners::All(14);
    box.gap = 10;
    box.background = deviceInsetBg(dark, colors, false);
    box.border_width = 1;
    box.border_color = deviceCardBorder(dark, colors);
    ui.Key("ticket-box");
    ui.Open(ui::Kind::Box, box);
    ui::Style qr;
    qr.gap = 6;
    qr.align_items = ui::Align::Center;
    ui.Open(ui::Kind::Box, qr);
    pairingQRFrame(v, ui, dark, colors, ticket, sb, 152, 3);
    kit.Text(ui, v.tr("使用手机端扫码配对，或复制下方完整票据"), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
    // Current() here is the text just added, not the box around it, so this line has to follow
    // kit.Text directly.
    ui.Current().text_style.halign = ui::TextStyle::HAlign::Center;
    ui.Close();
    ui::Style trow = deviceRow(8);
    trow.padding = ui::Edges::XY(8, 6);
    trow.radius = ui::Corners::All(10);
    trow.background = kit.CardSurface();
    trow.border_width = 1;
    trow.border_color = deviceCardBorder(dark, colors);
    ui.Open(ui::Kind::Box, trow);
    if (ticket.empty()) {
      // Takes the place of the growing ticket text, so the copy button stays at the end of the row
      // while there is no ticket.
      ui.Spacer();
    } else {
      desktopkit::TextOptions mono = deviceText(desktopkit::TextBody, desktopkit::TonePrimary, false, true);
      mono.Mono = true;
      ui::Style grow;
      grow.grow = 1;
      grow.min_width = 0;
      ui.Key("ticket");
      kit.Text(ui, ticket, mono, grow);
    }
    desktopkit::ButtonProps copy;
    copy.Size = desktopkit::SizeSmall;
    copy.Icon = "copy";
    copy.Disabled = ticket.empty();
    ui.Key("copy-ticket");
    copyTicket = desktopkit::Button(kit, ui, v.tr("复制票据"), copy).activated;
    ui.Close();
    ui.Close();
  }
  ui::Style modeRow = deviceRow(0);
  modeRow.justify = ui::Align::Center;
  ui.Open(ui::Kind::Box, modeRow);
  desktopkit::ButtonProps link;
  link.Variant = desktopkit::ButtonLink;
  link.Size = desktopkit::SizeSmall;
  ui.Key("invite-mode");
  const bool switchMode =
      desktopkit::Button(kit, ui, v.tr(ticketMode ? "← 返回 6 位配对码" : "跨网或命令行配对？改用完整票据 →"), link)
          .activated;
  ui.Close();
  if (!v.deviceActions.deviceNote.empty()) {
    ui.Key("note");
    kit.Text(ui, v.tr(v.deviceActions.deviceNote), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
  }
  // The select above already names the channel when a choice is shown, so the footer would repeat
  // it.
  if (!choiceShown) footer(v, ui, kit, true);

  if (copyCode) copyPairingSecret(v, v.inviteCode, "已复制配对码");
  if (copyTicket && v.live) copyPairingSecret(v, v.live->invitation.ticket(), "已复制完整票据");
  if (refresh && v.live) v.window.newCode();
  if (switchMode) {
    v.inviteMode = ticketMode ? "code" : "ticket";
    // The note speaks of the form that was just copied, code or ticket, and would be misleading
    // under the other one.
    v.deviceActions.deviceNote.clear();
  }
}

// Takes the other side's code or ticket. The text is classified by connectKind, where an empty
// kind means not recognised; this blocks both the button and Enter. Pairing is sent with the
// trimmed text, so stray spaces around a pasted code do no harm.
void connectStep(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, bool choiceShown) {
  const desktopkit::Kit kit{dark, colors};
  const bool sb = showBusy(v);
  // A reference into the view's state: the field edits it in place through fp.Value, which is how
  // the typed text survives to the next frame.
  std::string& input = v.devicesUI.connectInput;
  const std::string_view kind = connectKind(input);
  ui.Key("desc");
  kit.Text(ui, v.tr("输入对方提供的配对码或完整票据。"), deviceText(desktopkit::TextBody, desktopkit::ToneSecondary));
  desktopkit::FormFieldProps fp;
  fp.Label = v.tr("配对码或票据");
  fp.Value = &input;
  fp.Placeholder = v.tr("482-913 或 kivo-pair:…");
  fp.Hint = kind.empty() ? v.tr("支持 6 位配对码（NNN-NNN）或以 kivo-pair: 开头的完整票据。")
                         : v.tr("识别为：") + v.tr(kind);
  fp.Error = v.deviceActions.fieldError.empty() ? std::string() : v.tr(v.deviceActions.fieldError);
  fp.Disabled = sb;
  fp.AutoFocus = true;
  ui.Key("connect-input");
  desktopkit::FieldResult f = desktopkit::FormField(kit, ui, fp);
  // The error was about the earlier text, so the first edit removes it.
  if (f.Changed) v.deviceActions.fieldError.clear();
  // Classified again because FormField may just have changed `input`. `kind` above belongs to the
  // text before this frame's edit and serves the hint; the button and the submission need the new
  // text.
  const std::string_view kindNow = connectKind(input);
  desktopkit::ButtonProps b;
  b.Variant = desktopkit::ButtonPrimary;
  b.Disabled = sb || kindNow.empty();
  ui.Key("connect-device");
  const bool clicked = desktopkit::Button(kit, ui, v.tr("连接设备"), b).activated;
  ui.Current().style.align_self = ui::Align::Stretch;
  if (!choiceShown && v.live && !v.live->snapshot.parts().pairingBackend.empty()) footer(v, ui, kit, false);
  // Enter reaches this line without passing the button's disabled state, so the kind and busy
  // checks are repeated here. Pressing Enter on unrecognised text, or while another action runs,
  // therefore sends nothing.
  if ((clicked || (f.Submitted && !kindNow.empty())) && !busy(v) && !kindNow.empty()) {
    v.window.pair(deviceTrimmed(input), "");
  }
}

void waitStep(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  const desktopkit::Kit kit{dark, colors};
  accentBanner(ui, dark, colors, v.tr("等待双方批准"),
               v.tr("在另一台设备核对指纹。批准本机收到的请求后，设备才会关联。"));
  // There are three ways to have no fingerprint: no live session (null pointer), no join result
  // yet (empty optional), or a result whose fingerprint is empty. The test below checks them in
  // that order, since each one guards the next dereference.
  const std::optional<api::PairResult>* join = v.live ? &v.live->snapshot.parts().join : nullptr;
  if (join && *join && !(*join)->fingerprint.empty()) {
    ui.Key("wait-fp");
    ui.Open(ui::Kind::Box, ui::Style{});
    fingerprintVisualPanel(v, ui, dark, colors, "wait", (*join)->fingerprint, 1);
    ui.Close();
  }
  separator(ui, kit);
  ui.Open(ui::Kind::Box, deviceRow(8));
  desktopkit::ButtonProps back;
  back.Variant = desktopkit::ButtonQuiet;
  back.Size = desktopkit::SizeSmall;
  back.Icon = "back";
  ui.Key("back");
  const bool clicked = desktopkit::Button(kit, ui, v.tr("返回"), back).activated;
  ui.Close();
  if (clicked) setDeviceTask(v, "connect");
}

}  // namespace

// Whole seconds left, rounded down and held at 0 once expired: 59,999 ms gives 59, 999 ms gives 0,
// and an expiry in the past gives 0 rather than a negative count.
int64_t codeSecondsLeft(int64_t expiresAtMs, int64_t nowMs) {
  const int64_t d = expiresAtMs - nowMs;
  return d > 0 ? d / 1000 : 0;
}

// Draws six fixed boxes with a dash before the fourth, whatever the length of the code. "482-913"
// loses its hyphen and becomes 482913, so box 3 holds the 9. "482" fills boxes 0 to 2 and leaves
// dots in the rest; characters past the sixth get no box. Each box takes one byte, so the code has
// to be plain ASCII.
void pairCodeBoxes(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view code) {
  const desktopkit::Kit kit{dark, colors};
  std::string digits;
  for (char c : deviceTrimmed(code)) {
    if (c != '-') digits.push_back(c);
  }
  ui.Key("code-boxes");
  ui.Open(ui::Kind::Box, deviceRow(4));
  // Gives the row one label with the digits together, instead of leaving the code to be pieced
  // together from six separate texts.
  ui.Current().label = digits;
  for (size_t i = 0; i < 6; ++i) {
    if (i == 3) {
      ui::Style dash;
      dash.padding = ui::Edges::XY(1, 0);
      ui.Key("dash");
      kit.Text(ui, "-", deviceText(desktopkit::TextBody, desktopkit::ToneTertiary, true), dash);
    }
    ui::Style box;
    box.width = 29;
    box.height = 38;
    box.radius = ui::Corners::All(8);
    box.align_items = ui::Align::Center;
    box.justify = ui::Align::Center;
    box.background = kit.CardSurface();
    box.border_width = 1;
    box.border_color = deviceCardBorderHover(dark, colors);
    if (!dark) box.shadows.push_back(ui::Shadow{0, 1, 2, 0, ui::Color::Rgba(0, 0, 0, 13)});
    ui.Key(std::to_string(i));
    ui.Open(ui::Kind::Box, box);
    ui::TextStyle t;
    t.family = "monospace";
    t.size = 17;
    t.weight = 600;
    t.color = kit.Color("text-primary");
    t.single_line = true;
    // "·" stands in for a position the code has not filled.
    ui.Text(i < digits.size() ? std::string(1, digits[i]) : std::string("\u00B7"), t);
    ui.Close();
  }
  ui.Close();
}

// Shows the QR image of `payload`, or a placeholder of matching size when pairingQRBitmap returns
// no bitmap. `busyShown` merely selects the placeholder's wording.
void pairingQRFrame(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                    std::string_view payload, bool busyShown, float size, float margin) {
  const desktopkit::Kit kit{dark, colors};
  std::shared_ptr<ui::Bitmap> bitmap = pairingQRBitmap(v.deviceActions.pairingQR, payload);
  if (bitmap) {
    ui::Style box;
    box.padding = ui::Edges::All(margin);
    box.radius = ui::Corners::All(10);
    // White in the dark theme too: QR readers rely on a light margin around the pattern, and the
    // padding of this box adds to that margin.
    box.background = ui::Color::Rgba(255, 255, 255);
    box.border_width = 1;
    box.border_color = deviceCardBorder(dark, colors);
    box.shrink = 0;
    ui.Key("qr-frame");
    ui.Open(ui::Kind::Box, box);
    ui::Style img;
    img.width = img.height = size;
    ui.Key("qr");
    ui.Open(ui::Kind::Image, img);
    ui.Current().image = bitmap->surface();
    ui.Current().role = "img";
    ui.Current().label = v.tr("配对二维码");
    ui.Close();
    ui.Close();
    return;
  }
  ui::Style ph;
  // The image plus its padding on both sides, so the layout does not jump when the code arrives:
  // with size 126 and margin 3 both squares are 132 wide, border aside.
  ph.width = ph.height = 2 * margin + size;
  ph.padding = ui::Edges::All(10);
  ph.radius = ui::Corners::All(10);
  ph.gap = 6;
  ph.align_items = ui::Align::Center;
  ph.justify = ui::Align::Center;
  ph.background = kit.CardSurface();
  ph.border_width = 1;
  ph.border_color = deviceCardBorder(dark, colors);
  ph.shrink = 0;
  ui.Key("qr-placeholder");
  ui.Open(ui::Kind::Box, ph);
  kit.Icon(ui, "phone", 18, kit.Color("text-tertiary"));
  ui.Key("t");
  kit.Text(ui, v.tr(busyShown ? "正在生成…" : "暂无二维码"), deviceText(desktopkit::TextCaption, desktopkit::ToneTertiary));
  ui.Current().text_style.halign = ui::TextStyle::HAlign::Center;
  ui.Close();
}

// Asks the user to compare the fingerprint and then accept or reject `p`. The same view serves a
// first pairing and a request for more paths from a paired device; `known` selects the wording and
// the way a rejection is sent.
void approvalTask(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                  const pendingDevice& p) {
  const desktopkit::Kit kit{dark, colors};
  const bool sb = showBusy(v);
  // True when the request's id belongs to a device already in the list. An empty id or "local"
  // does not count, even if an entry carries it.
  const bool known = !p.id.empty() && p.id != "local" &&
                     std::ranges::any_of(v.devices, [&](const device& d) { return d.id == p.id; });
  ui::Style col;
  col.gap = 14;
  ui.Key("approval");
  ui.Open(ui::Kind::Box, col);
  accentBanner(ui, dark, colors, v.tr("核对并批准"),
               p.name + " · " +
                   v.tr(known ? "请求新增同步路径，核对指纹一致后才接受。"
                              : "批准前，请扫描猫码或核对完整指纹，确认两端完全一致。"));
  if (std::string names = pendingPathNames(v.context(), p); !names.empty()) {
    ui.Key("paths");
    ui.Open(ui::Kind::Box, deviceRow(6, true));
    kit.Text(ui, v.tr("同步渠道："), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
    inlineBadge(ui, dark, colors, names, desktopkit::StatusAccent);
    ui.Close();
  }
  ui.Key("fp");
  ui.Open(ui::Kind::Box, ui::Style{});
  fingerprintVisualPanel(v, ui, dark, colors, "task-" + p.id, p.fingerprint, 0);
  ui.Close();
  kit.Text(ui, v.tr("名称由对方自报，未经验证。"), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
  ui::Style acts = deviceRow(8);
  acts.justify = ui::Align::End;
  ui.Key("acts");
  ui.Open(ui::Kind::Box, acts);
  desktopkit::ButtonProps reject;
  reject.Variant = desktopkit::ButtonDanger;
  reject.Size = desktopkit::SizeSmall;
  reject.Disabled = sb;
  ui.Key("reject");
  const bool rejected = desktopkit::Button(kit, ui, v.tr("拒绝"), reject).activated;
  desktopkit::ButtonProps accept;
  accept.Variant = desktopkit::ButtonPrimary;
  accept.Size = desktopkit::SizeSmall;
  accept.Disabled = sb;
  ui.Key("accept");
  const bool accepted = desktopkit::Button(kit, ui, v.tr("接受"), accept).activated;
  ui.Close();
  ui.Close();
  // The calls below get their own copy of the id, so they do not depend on `p` staying unchanged
  // while they run.
  const std::string id = p.id;
  if (rejected && !busy(v)) {
    // A paired device has its requested paths rejected through a call of its own, whereas a first
    // request is answered by approve with false.
    if (known) {
      v.window.rejectPendingPaths(id);
    } else {
      v.window.approve(id, false);
    }
    // Ends the task, which closes the sheet. The accept branch leaves the task alone here.
    setDeviceTask(v, "");
  } else if (accepted) {
    v.window.approve(id, true);
  }
}

// Decides what the sheet shows. The order of the early returns matters: without a usable channel
// no step could work, and a matching request takes precedence over the step the user was on.
// Segment and channel picks are collected during layout and applied at the end.
void pairingSheetBody(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  const desktopkit::Kit kit{dark, colors};
  const std::vector<const syncChannel*> usable = usableChannels(v);
  const device* target = nullptr;
  if (!v.deviceTaskForID.empty()) {
    // An id that is no longer in the list leaves `target` null, and the sheet then behaves as for
    // adding a new device.
    if (auto it = std::ranges::find(v.devices, v.deviceTaskForID, &device::id); it != v.devices.end()) target = &*it;
  }
  // A single channel leaves nothing to choose, so the select is hidden and the footer names the
  // channel instead. With a target the select shows even for one channel, because the user is
  // adding a path on a particular channel.
  const bool choiceShown = usable.size() >= 2 || target;
  if (usable.empty()) {
    std::string desc = v.tr("请先在「设置 → 插件」中启用支持设备配对的同步渠道并重启桌面端。");
    if (v.window.restartPending) desc += " " + v.tr("当前存在待重启生效的插件变更。");
    bool go = false;
    ui.Key("no-channel");
    desktopkit::ContentUnavailable(kit, ui, "package", v.tr("没有正在运行的可配对同步渠道"), desc, [&] {
      desktopkit::ButtonProps b;
      b.Variant = desktopkit::ButtonPrimary;
      ui.Key("go-plugins");
      go = desktopkit::Button(kit, ui, v.tr("前往插件设置"), b).activated;
    });
    // `go` is set inside the lambda above, so it can be read just after ContentUnavailable has run
    // it.
    if (go) v.window.openPluginSettings("");
    return;
  }
  if (const pendingDevice* match = matchingInlinePending(v)) {
    // Drops the stored QR image, as the approval view shows no code. pairingQRFrame hands the same
    // store to pairingQRBitmap when a code is shown again.
    v.deviceActions.pairingQR.clear();
    // A copy, because `match` is a pointer to data the view does not own here, and accepting or
    // rejecting may change the pending requests while approvalTask still uses this one.
    const pendingDevice p = *match;
    approvalTask(v, ui, dark, colors, p);
    return;
  }
  ui::Style col;
  col.gap = 14;
  ui.Key("pairing-body");
  ui.Open(ui::Kind::Box, col);
  if (target) {
    ui.Key("target");
    ui.Open(ui::Kind::Box, accentRow(dark, colors, 8, ui::Edges::XY(10, 8), 9));
    kit.Icon(ui, "devices", 14, kit.Color("accent-500"));
    kit.Text(ui, fillFormat(v.tr("为「%s」添加同步路径"), {displayName(v, *target)}),
             deviceText(desktopkit::TextCaption, desktopkit::TonePrimary, true));
    ui.Close();
  }
  const std::string task = v.deviceTask;
  std::string pickedTask, pickedChannel;
  if (task == "invite" || task == "connect") {
    // The control edits this local copy, not v.deviceTask, because a task change has to go through
    // setDeviceTask.
    std::string value = task;
    desktopkit::SegmentedProps sp;
    sp.Items = {{"invite", v.tr("出示配对码"), "", false}, {"connect", v.tr("输入配对码"), "", false}};
    sp.Value = &value;
    sp.Label = v.tr("添加设备");
    ui.Key("task-switch");
    if (desktopkit::SegmentedControl(kit, ui, sp).Changed && value != task) pickedTask = value;
    if (choiceShown) {
      ui::Style cs;
      cs.gap = 4;
      ui.Key("channel-select");
      ui.Open(ui::Kind::Box, cs);
      kit.Text(ui, v.tr("同步渠道"), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary, true));
      std::string backend = v.live ? v.live->snapshot.parts().pairingBackend : std::string();
      desktopkit::SelectProps sel;
      for (const syncChannel* c : usable) sel.Items.push_back({c->id, channelSelectLabel(v.context(), *c)});
      sel.Value = &backend;
      sel.Label = v.tr("同步渠道");
      sel.Disabled = showBusy(v);
      ui.Key("select");
      // `backend` began as the snapshot's value, so comparing them again filters out a pick of the
      // channel that is already chosen; without this, re-picking it would needlessly replace the
      // current invitation.
      if (desktopkit::Select(kit, ui, sel).Changed && v.live && backend != v.live->snapshot.parts().pairingBackend) {
        pickedChannel = backend;
      }
      if (task == "connect") {
        kit.Text(ui, v.tr("远端同步渠道名可以不同，但需使用相同的传输插件。"),
                 deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
      }
      ui.Close();
    }
  }
  if (task == "invite") {
    inviteStep(v, ui, dark, colors, target, choiceShown);
  } else if (task == "connect") {
    connectStep(v, ui, dark, colors, choiceShown);
  } else if (task == "wait") {
    waitStep(v, ui, dark, colors);
  }
  ui.Close();
  // The order is deliberate: a shown invitation is cancelled while the old channel is still
  // chosen, then the channel changes, then the invitation restarts on the new one. While an action
  // is running the pick is dropped, and the select shows the snapshot's channel again in the next
  // frame.
  if (!pickedChannel.empty() && v.live && !v.live->busy) {
    if (v.deviceTask == "invite") v.window.cancelInvitation();
    v.live->snapshot.choosePairingBackend(pickedChannel);
    v.live->invitation.restart();
  }
  // Comes last because the channel change above still tests v.deviceTask for "invite".
  if (!pickedTask.empty()) setDeviceTask(v, pickedTask);
}

// Binds the sheet's open state to v.deviceTask: any non-empty task opens it, and closing means
// setting the task to "". The close button, the sheet clearing `open` and OnClosed all end there,
// each first checking that a task remains, so a closing is not handled twice.
void deviceTaskSheet(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  const desktopkit::Kit kit{dark, colors};
  bool open = !v.deviceTask.empty();
  // Written by the accessory lambda through its reference capture, so it is meaningful once Sheet
  // has returned.
  bool closeClicked = false;
  desktopkit::SheetProps p;
  p.Size = desktopkit::SheetNarrow;
  p.Open = &open;
  p.Title = v.tr("添加设备");
  p.HeadingAccessory = [&] {
    ui.Spacer();
    ui::Style s;
    s.width = s.height = 28;
    s.radius = ui::Corners::All(8);
    s.align_items = ui::Align::Center;
    s.justify = ui::Align::Center;
    ui.Key("close-sheet");
    // Unlike desktopkit::Button, ButtonBase leaves its box open: the icon is added inside, and the
    // Close below ends the button. The label, tooltip and focus ring must be set before the icon,
    // while Current() is still the button.
    ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
    ui.Current().label = ui.Current().tooltip = v.tr("关闭");
    ui.Current().focus_ring_color = kit.Color("border-focus-ring");
    if (b.hovered) ui.Current().style.background = kit.Color("background-secondary-hover");
    kit.Icon(ui, "dismiss", 15, kit.Color(b.hovered ? "foreground-icon-primary" : "foreground-icon-secondary"));
    ui.Current().role = "presentation";
    ui.Close();
    closeClicked = b.activated;
  };
  p.OnClosed = [&v] {
    if (!v.deviceTask.empty()) setDeviceTask(v, "");
  };
  ui.Key("device-task-sheet");
  desktopkit::Sheet(
      kit, ui,
      [&] {
        // With an empty task the body would still draw the missing-channel notice or a pending
        // approval, so the content is skipped altogether.
        if (!v.deviceTask.empty()) pairingSheetBody(v, ui, dark, colors);
      },
      p);
  if ((closeClicked || !open) && !v.deviceTask.empty()) setDeviceTask(v, "");
}

}  // namespace kivo::desktopui

// The kit page's modal surfaces: a button for each, the sheet's close
// count (so a test can see OnClosed run once), and the modals themselves,
// which cover the whole window while up.
#include <fmt/printf.h>

#include "app/desktop/cmd/kit-gallery/gallery_kit.h"
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/tags.h"

namespace kivo::kitgallery {

using namespace desktopkit;

// Only sets flags; KitSheetsSection builds the modal the next time the page is drawn. An unknown
// name changes nothing in the state.
bool OpenKitModal(KitPageState& s, const std::string& name) {
  if (name == "sheet") {
    s.sheet_open = true;
  } else if (name == "alert") {
    s.alert_open = true;
  } else if (name == "busy-alert") {
    // Both flags are needed: alert_open brings the alert up and alert_busy gives it its busy
    // label. Nothing in the section clears alert_busy, so an alert opened later by the button is
    // busy too.
    s.alert_open = s.alert_busy = true;
  } else if (name == "dialog") {
    s.dialog_open = true;
  } else {
    return false;
  }
  return true;
}

// The buttons come first and only set flags; the modals are built further down in the same call,
// so a click shows its modal without waiting for another frame.
void KitSheetsSection(KitSectionCtx& c) {
  const Kit& k = c.kit;
  ui::Ui& ui = c.ui;
  KitPageState& s = c.s;
  OpenKitCard(ui, k, "kit-sheets", c.tr("对话框与面板"));
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 10;
  row.align_items = ui::Align::Center;
  ui.Key("modal-buttons");
  ui.Open(ui::Kind::Box, row);
  ui.Key("open-sheet");
  if (Button(k, ui, c.tr("打开面板"), {.Variant = ButtonPrimary}).activated) s.sheet_open = true;
  ui.Key("open-alert");
  if (Button(k, ui, c.tr("打开提示"), {.Variant = ButtonDanger}).activated) s.alert_open = true;
  ui.Key("open-dialog");
  if (Button(k, ui, c.tr("打开对话框"), {}).activated) s.dialog_open = true;
  ui.Close();
  ui.Key("sheet-closed");
  // Drawn before the Sheet call below, so a close counted there shows in the next frame built. A
  // translation must keep the %d.
  k.Text(ui, fmt::sprintf(c.tr("面板已关闭 %d 次"), s.sheet_closed), {.Role = TextSmall, .Tone = ToneSecondary});
  // The card is closed before any modal is built, so none of them becomes part of the card's
  // layout.
  ui.Close();

  // Names and colours pair up by index. The loop bound and the count in the footer are both
  // written as 4, so a new tag means changing both tables and both numbers.
  static const char* kTags[] = {"工作", "个人", "项目", "设计"};
  static const char* kColors[] = {"blue", "green", "orange", "#7C3AED"};
  ui.Key("tags-sheet");
  // Called in each frame, open or not. The dismissal still has to play after sheet_open turns
  // false, and OnClosed runs when it ends; calling this only while open would cut that off.
  if (Sheet(
          k, ui,
          [&] {
            ui::Style list;
            list.gap = 10;
            list.align_items = ui::Align::Start;
            ui.Key("sheet-tags");
            ui.Open(ui::Kind::Box, list);
            for (int i = 0; i < 4; ++i) {
              ui.Key(std::string("sheet-tag-") + std::to_string(i));
              Tag(k, ui, c.tr(kTags[i]), {.Color = kColors[i]});
            }
            ui.Close();
          },
          {.Size = SheetMedium,
           .Open = &s.sheet_open,
           .Title = c.tr("管理标签"),
           .HeadingAccessory =
               [&] {
                 // Takes up the free width, which pushes the close button to the far end of the
                 // heading.
                 ui.Spacer();
                 ui.Key("sheet-close");
                 if (RemoveButton(k, ui, c.tr("关闭")).activated) s.sheet_open = false;
               },
           .Footer =
               [&] {
                 ui.Key("sheet-count");
                 k.Text(ui, fmt::sprintf(c.tr("共 %d 个标签"), 4), {.Role = TextSmall, .Tone = ToneSecondary});
               },
           .DoneLabel = c.tr("完成"),
           .OnClosed = [&] { ++s.sheet_closed; }})) {
    // The heading's button clears the flag itself; a close reported through Sheet's result is
    // applied here.
    s.sheet_open = false;
  }

  // Must outlive the AlertDialog call, which gets its address. The tick itself is stored in the
  // page state, so it is still there when the alert opens again.
  AlertSuppression suppression{.Label = c.tr("不再询问"), .Checked = &s.dont_ask};
  // Confirming and cancelling both close it; the page keeps nothing else.
  ui.Key("clear-alert");
  AlertDialog(k, ui, {},
              {.Open = &s.alert_open,
                                  .Title = c.tr("清除历史记录？"),
                                  .Message = c.tr("此操作无法撤销。"),
                                  .ConfirmLabel = c.tr("清除"),
                                  .CancelLabel = c.tr("取消"),
                                  .Destructive = true,
                                  .Suppression = &suppression,
                                  .BusyLabel = s.alert_busy ? c.tr("正在清除…") : ""});

  // Unlike the sheet and the alert, this one is built only while open, so it is gone as soon as
  // the flag is false.
  if (s.dialog_open) {
    // The plain dialog sits where it is built: give it the whole window.
    ui.OpenLayer();
    ui::Style host;
    host.absolute = true;
    // Zero on all four sides stretches the host over the whole layer, which gives the dialog the
    // window as its space.
    host.left = host.top = host.right = host.bottom = 0;
    host.z = 200;
    ui.Key("kit-dialog-host");
    ui.Open(ui::Kind::Box, host);
    // Has to come straight after Open, while Current() is still the host and not something inside
    // the dialog.
    ui.Current().pass_through = true;
    Dialog(k, ui,
           {.Open = &s.dialog_open,
            .Title = c.tr("关于 Kivo"),
            .Description = c.tr("让剪贴板在你的设备之间保持同步。"),
            .Content =
                [&](ui::Ui&) {
                  ui::Style end;
                  end.axis = ui::Axis::Row;
                  end.justify = ui::Align::End;
                  ui.Key("dialog-actions");
                  ui.Open(ui::Kind::Box, end);
                  ui.Key("dialog-close");
                  // Only clears the flag: the rest of this frame is still built and closed in
                  // order, and the dialog is left out of the next one.
                  if (Button(k, ui, c.tr("关闭"), {.Variant = ButtonPrimary}).activated) s.dialog_open = false;
                  ui.Close();
                }});
    // The host closes before its layer, the reverse of the order they were opened in.
    ui.Close();
    ui.CloseLayer();
  }
}

}  // namespace kivo::kitgallery

// The gallery's device widgets, on the kit page and on the collections
// page: the action dock with three devices (inline chips) and with five
// (the searchable sheet), the transfer centre's trigger and popover, and a
// delivery card. What the user did last shows under the docks, so a test
// driving the page can read it.
#include <fmt/format.h>
#include <fmt/printf.h>

#include "app/desktop/cmd/kit-gallery/gallery_devices.h"
#include "app/desktop/cmd/kit-gallery/gallery_kit.h"
#include "app/desktop/internal/desktopkit/actionbar.h"
#include "app/desktop/internal/desktopkit/delivery.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/transfer.h"

namespace kivo::kitgallery {

using namespace desktopkit;

// Made by DeviceWidgets on its first call and kept behind the page's shared pointer. The widgets
// are handed addresses of these fields, and the text under the docks is built from last, so the
// struct has to live on from frame to frame.
struct KitDevicesState {
  bool picker3 = false, picker5 = false;
  // One flag for both docks: pinning in the dock with three devices also shows in the one with
  // five.
  bool pinned = false;
  bool transfers_open = false;
  std::string filter = "all";
  std::string last;  // the last dock or transfer action, as "send d2"
  std::string note;  // a field beside the docks: its digits are its own
};

namespace {

// What the widgets are drawn with, on either page.
struct DevCtx {
  // References only, so a DevCtx is good for one DeviceWidgets call. Nothing that runs later may
  // keep it or point into it.
  ui::Ui& ui;
  const Kit& kit;
  bool still;
  const std::function<const std::string&(const char*)>& trf;
  const std::string& tr(const char* text) const { return trf(text); }
};

// Gives the first n devices the IDs d1 to dn. n must not be above 5, the number of names. LinkTag
// holds a catalogue key here, not yet the text to show; Dock translates it.
std::vector<ActionDockTarget> GalleryDevices(int n) {
  static const char* kNames[] = {"MacBook Pro", "Pixel 8", "Studio Desktop", "iPad Air", "Office Linux Workstation"};
  std::vector<ActionDockTarget> out;
  for (int i = 0; i < n; ++i) {
    // Index 3 is d4, so the list of three is online throughout, while the list of five has one
    // offline device to show under its own heading.
    bool online = i != 3;
    out.push_back({.ID = fmt::format("d{}", i + 1),
                   .Name = kNames[i],
                   .Online = online,
                   .LinkTag = i == 1   ? "P2P"
                              : online ? "在线"
                                       : "中转待取"});
  }
  return out;
}

// Draws one dock from the shared state and then applies what the user did in it. picker is that
// dock's own flag, so opening one picker leaves the other shut.
void Dock(DevCtx& c, KitDevicesState& s, const char* key, int devices, bool* picker) {
  ActionDockProps p;
  p.Floating = true;
  p.CopyLabel = c.tr("复制");
  p.CopiedLabel = c.tr("已复制");
  p.CopyHint = "↩";
  p.SendLabel = c.tr("发送到…");
  p.AllLabel = c.tr("所有设备");
  p.OnlineLabel = c.tr("在线设备");
  p.OfflineLabel = c.tr("离线设备");
  p.CloseLabel = c.tr("关闭");
  // The process test counts on this: d2 leads the sheet as the last target and d1 follows, so
  // typing the digit 2 sends to d1.
  p.LastTargetID = "d2";
  p.Targets = GalleryDevices(devices);
  // Replaces each key from GalleryDevices with its text in the page's language, before the dock
  // sees the targets.
  for (ActionDockTarget& t : p.Targets) t.LinkTag = c.tr(t.LinkTag.c_str());
  p.PickerOpen = picker;
  p.ShowPin = true;
  p.Pinned = s.pinned;
  // The label names what a click would do, not the present state.
  p.PinLabel = c.tr(s.pinned ? "取消收藏" : "收藏");
  p.MoreIcon = "more";
  p.MoreEntries = {{.ID = "tags", .Label = c.tr("管理标签"), .Icon = "tag"},
                   {.ID = "delete", .Label = c.tr("删除"), .Icon = "delete", .Destructive = true}};
  // As wide as the dock wants, or the section where that is narrower (the
  // collections page gives it less room than the kit page).
  ui::Style box;
  box.max_width = 560;
  box.align_self = ui::Align::Stretch;
  // The picker sheet for five devices needs far more height than the row of chips: 5 devices give
  // 360, 3 give 84.
  box.height = devices > 3 ? 360 : 84;
  c.ui.Key(key);
  c.ui.Open(ui::Kind::Box, box);
  ActionDockResult r = ActionDock(c.kit, c.ui, p);
  c.ui.Close();
  // The result is read once the dock is built. DeviceWidgetsIn builds the last-action line after
  // both docks, so the new text shows in the same frame and no redraw is asked for here.
  if (r.Copy) s.last = "copy";
  // An empty SendTo means nothing was sent. A click on the third chip gives "send d3", which the
  // process test reads back.
  if (!r.SendTo.empty()) s.last = "send " + r.SendTo;
  if (r.TogglePin) {
    s.pinned = !s.pinned;
    s.last = "pin";
  }
  if (!r.MenuAction.empty()) s.last = "menu " + r.MenuAction;
}

// Builds the popover's contents anew for each frame. The figures in the header and footer are
// fixed; only the task list follows the chosen tab.
TransferCenterProps Transfers(DevCtx& c, KitDevicesState& s) {
  TransferCenterProps p;
  p.Visible = true;
  // Open and Filter are pointers into the kept state, so the widget itself can write a toggle or a
  // tab choice there.
  p.Open = &s.transfers_open;
  p.Filter = &s.filter;
  p.Title = c.tr("传输");
  p.Tooltip = c.tr("传输");
  p.CountLabel = "2";
  p.ActiveCount = 1;
  p.TotalCount = 3;
  p.DoneCount = 1;
  p.Direction = 0;
  // A still page shows the settled ring: a running one moves (and asks
  // for frames) for as long as it is shown.
  p.Tone = c.still ? StatusSuccess : StatusAccent;
  p.Progress = 64.0;
  p.Badge = "2";
  p.BadgeTone = StatusAccent;
  p.TabAllLabel = c.tr("全部");
  p.TabActiveLabel = c.tr("进行中");
  p.TabDoneLabel = c.tr("已完成");
  p.ClearFinishedLabel = c.tr("清除已完成");
  p.CloseLabel = c.tr("关闭");
  p.EmptyLabel = c.tr("暂无传输任务");
  p.FooterLeft = "2 / 3";
  p.CancelAllLabel = c.tr("全部取消");
  TransferTaskItem send{.ID = "task-send",
                        .Direction = 0,
                        .Kind = 0,
                        .State = 0,
                        .Title = "quarterly-report.pdf",
                        .StatusText = "64%",
                        .StatusTone = StatusAccent,
                        .Subtitle = "12.4 MB"};
  // d4 is the device GalleryDevices lists as offline, so it waits at 0 as queued while d1 is at
  // 80.
  send.Targets = {{.ID = "d1", .Name = "MacBook Pro", .Status = "80%", .Tone = StatusAccent, .Progress = 80},
                  {.ID = "d4",
                   .Name = "iPad Air",
                   .Status = c.tr("中转待取"),
                   .Tone = StatusNeutral,
                   .Progress = 0,
                   .Queued = true}};
  send.CanCancel = true;
  TransferTaskItem recv{.ID = "task-recv",
                        .Direction = 1,
                        .Kind = 2,
                        .State = 1,
                        .Title = "IMG_2041.HEIC",
                        .StatusText = "100%",
                        .StatusTone = StatusSuccess,
                        .Progress = 100.0,
                        .MetaLeft = "3.1 MB",
                        .MetaRight = "Pixel 8"};
  recv.CanRemove = true;
  TransferTaskItem failed{.ID = "task-failed",
                          .Direction = 1,
                          .Kind = 1,
                          .State = 2,
                          .Title = "photos",
                          .StatusText = c.tr("失败"),
                          .StatusTone = StatusError,
                          .Progress = 5.0};
  failed.CanRetry = failed.CanRemove = true;
  // The page does the filtering, not the widget. The filter is read before TransferCenter runs, so
  // a tab click changes the list the next time the page is built. The failed task belongs to
  // neither "active" nor "done" and is listed only in the remaining case, "all".
  if (s.filter == "active") {
    p.Tasks = {send};
  } else if (s.filter == "done") {
    p.Tasks = {recv};
  } else {
    p.Tasks = {send, recv, failed};
  }
  // The line showing the last action was drawn above: draw again.
  ui::Ui* ui = &c.ui;
  // The callbacks leave this function inside p, so nothing local may be captured by reference. s
  // refers to the kept state, and ui is a pointer copied by value because c is gone after
  // DeviceWidgets returns.
  auto did = [&s, ui](std::string what) {
    s.last = std::move(what);
    ui->RequestRedraw();
  };
  // Each callback only records its action, as "cancel task-send"; the sample tasks stay as they
  // are.
  p.OnCancelTask = [did](const std::string& id) { did("cancel " + id); };
  p.OnRetryTask = [did](const std::string& id) { did("retry " + id); };
  p.OnRemoveTask = [did](const std::string& id) { did("remove " + id); };
  p.OnClearFinished = [did] { did("clear"); };
  p.OnCancelAll = [did] { did("cancel all"); };
  return p;
}

// Three targets in three states: delivered, under way at 40, and failed. Only the failed one is
// marked retryable.
DeliveryCardProps Delivery(DevCtx& c) {
  DeliveryCardProps p;
  p.EntryID = "entry-1";
  p.Title = c.tr("送达情况");
  p.Summary = "2 / 3";
  p.Tone = c.still ? StatusWarning : StatusAccent;
  p.DetailLabel = c.tr("明细");
  p.CollapseLabel = c.tr("收起");
  p.Targets = {
      {.ID = "d1", .Label = "MacBook Pro", .Status = c.tr("已送达"), .Tone = StatusSuccess, .Confirmed = true},
      {.ID = "d2",
       .Label = "Pixel 8",
       .Status = "40%",
       .Tone = StatusAccent,
       .Active = true,
       .Value = 40.0,
       .Bytes = "4.1 / 10 MB"},
      {.ID = "webdav",
       .Label = "WebDAV",
       .Icon = "globe",
       .External = true,
       .ChannelLabel = "WebDAV",
       .Status = c.tr("失败"),
       .Tone = StatusError,
       .Reason = "HTTP 507",
       .Retryable = true,
       .RetryLabel = c.tr("重试"),
       .RetryTarget = "webdav"},
  };
  return p;
}

}  // namespace

namespace {

// Builds the whole card in a fixed order: docks, note field, last-action line, then transfers and
// delivery. Whatever changes s.last after that line is built must ask for a redraw, or the old
// text stays up.
void DeviceWidgetsIn(DevCtx& c, KitDevicesState& s) {
  const Kit& k = c.kit;
  ui::Ui& ui = c.ui;
  OpenKitCard(ui, k, "kit-devices", c.tr("设备组件"));
  // The two outer keys tell the docks apart. Both contain elements with the same keys, such as
  // "send-picker", and the test finds them by dock.
  Dock(c, s, "dock-3", 3, &s.picker3);
  Dock(c, s, "dock-5", 5, &s.picker5);
  ui::Style fb;
  fb.width = 260;
  ui.Key("dock-field");
  ui.Open(ui::Kind::Box, fb);
  TextField(k, ui, {.Label = c.tr("搜索"), .Value = &s.note});
  ui.Close();
  ui.Key("dock-last");
  // The translated text is the format string, so every translation must keep exactly one %s.
  k.Text(ui, fmt::sprintf(c.tr("上次操作：%s"), s.last), {.Role = TextSmall, .Tone = ToneSecondary});

  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 16;
  row.align_items = ui::Align::Start;
  ui.Key("device-widgets");
  ui.Open(ui::Kind::Box, row);
  ui.Key("transfers");
  ui.Open(ui::Kind::Box, {});
  TransferCenterProps tp = Transfers(c, s);
  TransferCenter(k, ui, tp);
  ui.Close();
  ui::Style dc;
  dc.width = 420;
  ui.Key("delivery");
  ui.Open(ui::Kind::Box, dc);
  ui.Key("delivery-card");
  DeliveryCardResult dr = DeliveryCard(k, ui, Delivery(c));
  // The last-action line is already built for this frame, hence the redraw.
  if (!dr.RetryID.empty()) {
    s.last = "retry " + dr.RetryID;
    ui.RequestRedraw();
  }
  // These three close the delivery box, the row and the card that OpenKitCard opened.
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace

// Fills the caller's pointer on the first call and reuses the state afterwards. The caller must
// keep that pointer between frames, or open pickers, the filter and the last action start over. tr
// is used only during the call.
void DeviceWidgets(ui::Ui& ui, const Kit& kit, std::shared_ptr<KitDevicesState>& state, bool still,
                   const std::function<const std::string&(const char*)>& tr) {
  if (!state) state = std::make_shared<KitDevicesState>();
  DevCtx c{ui, kit, still, tr};
  DeviceWidgetsIn(c, *state);
}

// The lambda has to spell out its reference return type. Without it, it would return a copy of the
// string, and the std::function would hand on a reference to a temporary.
void KitDevicesSection(KitSectionCtx& c) {
  DeviceWidgets(c.ui, c.kit, c.s.devices, c.s.still,
                [&c](const char* text) -> const std::string& { return c.tr(text); });
}

}  // namespace kivo::kitgallery

/*
 * Builds one frame of the gallery page from GalleryState: a heading over two columns, then the
 * toasts. GalleryView makes the kit and a Ctx for the frame, and the section functions draw
 * through it, handing controls pointers into the state so that changes last past the frame. Key
 * names the element opened or drawn next, so it comes first. Open and Close must balance across
 * functions: Section and Row open a box that their caller closes. HistoryRows supplies sample
 * labels, and History builds just the rows near the visible part.
 */
#include "app/desktop/cmd/kit-gallery/gallery.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/revorir/announcement.h"
#include "app/desktop/revorir/button.h"
#include "app/desktop/revorir/dialog.h"
#include "app/desktop/revorir/segmented.h"
#include "app/desktop/revorir/select.h"
#include "app/desktop/revorir/slider.h"
#include "app/desktop/revorir/toast.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::kitgallery {

using revorir::ButtonOptions;

// Cycles through ten fixed samples and numbers the rows from 1: i = 12 takes kParts[2] and ends in
// " #13". n must not be negative, since reserve takes an unsigned count.
std::vector<std::string> HistoryRows(int n) {
  static const char* kParts[] = {"会议纪要：下周三 10:00 讨论发布计划", "https://example.org/docs/clipboard-sync",
                                 "ファイルを同期しました", "git commit -m \"fix: wrap long labels\"",
                                 "剪贴板历史 · 已同步到 3 台设备", "Привет, это проверка строки",
                                 "Zwischenablage mit Umlauten äöü", "SELECT id, title FROM items LIMIT 50;",
                                 "价格 ¥1,299.00（含税）", "The quick brown fox jumps over the lazy dog"};
  std::vector<std::string> rows;
  rows.reserve(n);
  // The modulus has to match the number of entries in kParts.
  for (int i = 0; i < n; ++i) rows.push_back(std::string(kParts[i % 10]) + " #" + std::to_string(i + 1));
  return rows;
}

namespace {

// What the section functions share during one GalleryView call. It holds references only, so it
// must not outlive that call.
struct Ctx {
  ui::Ui& ui;
  const revorir::Kit& kit;
  GalleryState& s;
  // The Chinese source text is itself the lookup key, so editing a literal passed here also
  // changes which translation is looked up.
  std::string tr(const char* text) const { return std::string(i18n::Translate(s.language, text)); }
};

// Leaves its box open so that the caller's controls land inside it; each caller ends with the
// matching Close.
void Section(Ctx& c, const char* key, const char* title) {
  c.ui.Key(key);
  ui::Style sec;
  sec.gap = 10;
  sec.padding = ui::Edges::All(16);
  sec.radius = ui::Corners::All(16);
  sec.background = c.kit.Color("background-secondary-default");
  sec.align_items = ui::Align::Start;
  c.ui.Open(ui::Kind::Box, sec);
  c.ui.Key("title");
  c.kit.Text(c.ui, c.tr(title), "headline-semibold");
}

// Leaves the row open, as Section does; the caller closes it after the last control.
void Row(ui::Ui& ui, const char* key) {
  ui::Style r;
  r.axis = ui::Axis::Row;
  r.gap = 10;
  r.align_items = ui::Align::Center;
  ui.Key(key);
  ui.Open(ui::Kind::Box, r);
}

void Buttons(Ctx& c) {
  Section(c, "buttons", "按钮");
  const char* variants[] = {"primary", "secondary", "ghost", "danger"};
  const char* sizes[] = {"medium", "small", "xs"};
  // Draws 3 sizes by 4 variants, 12 buttons. Variant keys repeat from row to row, each time under
  // a row keyed by its size.
  for (const char* size : sizes) {
    Row(c.ui, size);
    for (const char* v : variants) {
      ButtonOptions o;
      o.Variant = v;
      o.Size = size;
      c.ui.Key(v);
      // Compared as string_view because == on two const char* would compare addresses, not text.
      const char* text = std::string_view(v) == "danger" ? "删除" : std::string_view(v) == "primary" ? "主要操作" : "次要操作";
      if (revorir::Button(c.kit, c.ui, c.tr(text), o).activated) ++c.s.clicks;
    }
    c.ui.Close();
  }
  Row(c.ui, "states");
  ButtonOptions icon;
  icon.Icon = "settings";
  icon.Label = c.tr("设置");
  c.ui.Key("icon-only");
  // With empty text, Label is the only wording this button is given.
  revorir::Button(c.kit, c.ui, "", icon);
  ButtonOptions lead;
  lead.Icon = "check";
  lead.TrailingIcon = "chevron-down";
  lead.Variant = "secondary";
  c.ui.Key("with-icons");
  revorir::Button(c.kit, c.ui, c.tr("主要操作"), lead);
  ButtonOptions busy;
  // A still gallery drops the busy look, so nothing animates, but the button stays disabled.
  busy.Busy = !c.s.still;
  busy.Disabled = true;
  c.ui.Key("busy");
  revorir::Button(c.kit, c.ui, c.tr("正在同步"), busy);
  ButtonOptions off;
  off.Disabled = true;
  c.ui.Key("disabled");
  revorir::Button(c.kit, c.ui, c.tr("已停用"), off);
  c.ui.Key("link");
  revorir::LinkButton(c.kit, c.ui, c.tr("了解更多"), {});
  for (const char* sz : {"2xs", "xs", "sm", "md"}) {
    c.ui.Key(std::string("close-") + sz);
    revorir::CloseButton(c.kit, c.ui, sz, c.tr("关闭"), false);
  }
  c.ui.Close();
  c.ui.Close();
}

void Toggles(Ctx& c) {
  Section(c, "toggles", "复选框与开关");
  Row(c.ui, "checkboxes");
  revorir::CheckboxOptions a;
  a.Label = c.tr("开机时启动");
  c.ui.Key("check-on");
  revorir::Checkbox(c.kit, c.ui, &c.s.check_on, a);
  c.ui.Key("check-off");
  revorir::Checkbox(c.kit, c.ui, &c.s.check_off, a);
  revorir::CheckboxOptions sm = a;
  sm.Size = "sm";
  c.ui.Key("check-small");
  revorir::Checkbox(c.kit, c.ui, &c.s.check_small, sm);
  revorir::CheckboxOptions dis = a;
  dis.Disabled = true;
  // The checkbox needs a bool to point at; a local one starts unchecked again on each frame, so no
  // state is kept for it.
  bool fixed = false;
  c.ui.Key("check-disabled");
  revorir::Checkbox(c.kit, c.ui, &fixed, dis);
  c.ui.Close();
  Row(c.ui, "switches");
  revorir::SwitchOptions so;
  so.Label = c.tr("同步剪贴板");
  c.ui.Key("switch-on");
  revorir::Switch(c.kit, c.ui, &c.s.switch_on, so);
  c.ui.Key("switch-off");
  revorir::Switch(c.kit, c.ui, &c.s.switch_off, so);
  revorir::SwitchOptions rect = so;
  rect.Shape = "rectangle";
  c.ui.Key("switch-rect");
  revorir::Switch(c.kit, c.ui, &c.s.switch_rect, rect);
  c.ui.Close();
  c.ui.Close();
}

void More(Ctx& c) {
  Section(c, "more", "更多控件");
  Row(c.ui, "choices");
  revorir::SegmentedControlOptions so;
  so.Value = &c.s.view;
  so.Label = c.tr("视图");
  so.Items = {{"list", c.tr("列表")}, {"grid", c.tr("网格")}, {"off", c.tr("已停用"), "", false, true}};
  c.ui.Key("segmented");
  revorir::SegmentedControl(c.kit, c.ui, so);
  ui::Style box;
  box.width = 240;
  c.ui.Key("slider-box");
  c.ui.Open(ui::Kind::Box, box);
  revorir::SliderOptions sl;
  sl.Label = c.tr("历史保留比例");
  sl.HideLabel = true;
  revorir::Slider(c.kit, c.ui, &c.s.slider, sl);
  c.ui.Close();
  c.ui.Close();
  Row(c.ui, "fields");
  revorir::SelectOptions lo;
  // The choice is written to language_choice, while tr and GalleryView read `language`, so picking
  // an entry does not by itself retranslate the page.
  lo.Value = &c.s.language_choice;
  lo.Label = c.tr("界面语言");
  for (const auto& l : i18n::SupportedLanguages()) lo.Items.push_back({std::string(l.code), std::string(l.name)});
  ui::Style sb;
  sb.width = 220;
  c.ui.Key("language");
  c.ui.Open(ui::Kind::Box, sb);
  revorir::Select(c.kit, c.ui, lo);
  c.ui.Close();
  revorir::InputOptions io;
  io.Label = c.tr("设备名称");
  io.Placeholder = c.tr("例如：我的笔记本");
  io.Hint = c.tr("其他设备上显示的名称");
  ui::Style ib;
  ib.width = 300;
  c.ui.Key("input");
  c.ui.Open(ui::Kind::Box, ib);
  revorir::Input(c.kit, c.ui, &c.s.device_name, io);
  c.ui.Close();
  c.ui.Close();
  revorir::AnnouncementOptions an;
  an.Title = c.tr("新版本可用");
  an.Description = c.tr("重启后生效");
  an.ActionLabel = c.tr("立即更新");
  an.Dismissible = true;
  an.DismissLabel = c.tr("关闭");
  c.ui.Key("announcement");
  ui::Style holder;
  // Section aligns its children to the start; this holder stretches to give the announcement the
  // section's full width.
  holder.align_self = ui::Align::Stretch;
  c.ui.Open(ui::Kind::Box, holder);
  revorir::Announcement(c.kit, c.ui, an);
  c.ui.Close();
  c.ui.Close();
}

void Scripts(Ctx& c) {
  Section(c, "scripts", "剪贴板历史");
  struct Sample {
    const char* key;
    const char* text;
    const char* lang;
  };
  const Sample samples[] = {
      {"zh", "简体中文：剪贴板同步，直达每一台设备。", "zh-cn"},
      {"ja", "日本語：クリップボードを直接同期します。", "ja"},
      {"ru", "Русский: синхронизация буфера обмена", "ru"},
      {"de", "Deutsch: Größe, Übersicht, Straße", "de"},
  };
  // These samples bypass tr: each keeps its own script and language tag whatever the page's
  // language.
  for (const Sample& s : samples) {
    c.ui.Key(s.key);
    c.kit.Text(c.ui, s.text, "body-regular");
    c.ui.Current().text_style.language = s.lang;
  }
  c.ui.Close();
}

// The scroll position picks the range [first, last) to build. This relies on each row being
// exactly kRowHeight tall, spacers included.
void History(Ctx& c) {
  ui::Style frame;
  frame.grow = 1;
  frame.shrink = 1;
  frame.radius = ui::Corners::All(16);
  frame.background = c.kit.Color("background-primary-default");
  frame.border_width = 1;
  frame.border_color = c.kit.Color("border-table");
  frame.clip = true;
  frame.min_width = 360;
  c.ui.Key("history");
  c.ui.Open(ui::Kind::Scroll, frame);
  float off = c.ui.Current().scroll_y;
  int n = static_cast<int>(c.s.rows.size());
  // Only the rows in view (and one either side) are built; spacers keep
  // the content height.
  float view_h = c.ui.Current().style.height;
  // The frame sets no height of its own, so it may be NaN here; the window's height then stands
  // in, which at worst builds some extra rows.
  if (std::isnan(view_h)) view_h = c.ui.height();
  // With off = 280, view_h = 800 and n = 1000, first is 10 - 1 = 9 and last is 38 + 2 = 40.
  // Spacers of 252 and 26,880 plus 31 rows of 28 make 28,000, the height of all 1,000 rows. The
  // clamps cover both ends and an empty list.
  int first = std::max(0, static_cast<int>(off / kRowHeight) - 1);
  int last = std::min(n, static_cast<int>((off + view_h) / kRowHeight) + 2);
  if (first > 0) {
    ui::Style sp;
    sp.height = first * kRowHeight;
    sp.shrink = 0;
    c.ui.Key("before");
    c.ui.Open(ui::Kind::Box, sp);
    c.ui.Close();
  }
  for (int i = first; i < last; ++i) {
    ui::Style row;
    row.height = kRowHeight;
    // A row squeezed by the layout would no longer match the offsets computed from kRowHeight.
    row.shrink = 0;
    row.padding = ui::Edges::XY(12, 5);
    row.axis = ui::Axis::Row;
    row.align_items = ui::Align::Center;
    // Striping and keys use the absolute index, so a row keeps its shade and key as the built
    // range moves.
    if (i % 2) row.background = c.kit.Color("background-secondary-default");
    c.ui.Key("row-" + std::to_string(i));
    c.ui.Open(ui::Kind::Box, row);
    ui::TextStyle ts;
    ts.color = c.kit.Color("text-primary");
    revorir::dressType(ts, "body-2-regular");
    ts.single_line = true;
    ts.language = "zh-cn";
    ui::Style grow;
    grow.grow = 1;
    grow.shrink = 1;
    c.ui.Text(c.s.rows[i], ts, grow);
    c.ui.Close();
  }
  if (last < n) {
    ui::Style sp;
    sp.height = (n - last) * kRowHeight;
    sp.shrink = 0;
    c.ui.Key("after");
    c.ui.Open(ui::Kind::Box, sp);
    c.ui.Close();
  }
  c.ui.Close();
}

}  // namespace

// Runs once per frame; whatever must persist between frames lives in `s`.
void GalleryView(ui::Ui& ui, GalleryState& s) {
  revorir::Kit kit{s.dark, nullptr};
  kit.Apply(ui);
  // Any language other than "ja", German or English included, gets "zh-cn" as the default. It
  // matters for Han characters, which Chinese and Japanese share but draw differently.
  ui.text().SetDefaultLanguage(s.language == "ja" ? "ja" : "zh-cn");
  Ctx c{ui, kit, s};
  ui::Style root;
  root.axis = ui::Axis::Column;
  root.padding = ui::Edges::All(24);
  root.gap = 16;
  root.background = kit.Color("background-full");
  ui.Key("gallery");
  ui.Open(ui::Kind::Box, root);
  ui.Key("heading");
  kit.Text(ui, c.tr("组件库"), "title-1-semibold");
  ui::Style body;
  body.axis = ui::Axis::Row;
  body.gap = 16;
  body.grow = 1;
  body.align_items = ui::Align::Stretch;
  ui.Key("body");
  ui.Open(ui::Kind::Box, body);
  ui::Style left;
  left.gap = 16;
  left.align_items = ui::Align::Stretch;
  ui.Key("controls");
  ui.Open(ui::Kind::Box, left);
  Buttons(c);
  Toggles(c);
  Scripts(c);
  ui.Close();
  ui::Style right;
  right.gap = 16;
  right.grow = 1;
  right.align_items = ui::Align::Stretch;
  ui.Key("texts");
  ui.Open(ui::Kind::Box, right);
  More(c);
  History(c);
  ui.Close();
  ui.Close();
  // Without this flag each frame would add two more toasts. Their texts are translated here once,
  // so a later language change leaves them as they are.
  if (!s.toasts_shown) {
    // Fixed states: the toasts stay until dismissed.
    s.toasts_shown = true;
    revorir::ToastOptions copied;
    copied.Duration = revorir::Millis(-1);
    copied.Timestamp = c.tr("刚刚");
    copied.Actions = std::vector<revorir::ToastAction>{{c.tr("撤销")}};
    s.toasts.Success(c.tr("已复制到剪贴板"), copied);
    revorir::ToastOptions sync;
    sync.Duration = revorir::Millis(-1);
    sync.Progress = 0.6f;
    sync.Description = c.tr("剪贴板历史");
    std::string synced = c.tr("已同步到 %d 台设备");
    // Each translation must keep "%d": if find fails, replace throws std::out_of_range.
    synced.replace(synced.find("%d"), 2, "3");
    s.toasts.Info(synced, sync);
  }
  // Outside the guard above, because the stored toasts have to be drawn on each frame, not just
  // the one that adds them.
  revorir::ToasterOptions to;
  to.Position = "bottom-center";
  to.Max = 3;
  to.Duration = revorir::Millis(5000);
  to.Label = c.tr("通知");
  to.CloseLabel = c.tr("关闭提示");
  revorir::Toaster(kit, ui, &s.toasts, to);
  ui.Close();
}

}  // namespace kivo::kitgallery

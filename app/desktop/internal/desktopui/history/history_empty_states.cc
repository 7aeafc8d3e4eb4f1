/*
 * Draws what stands in the history's place when it has nothing to list, and carries out what the
 * user presses there. historyEmptyState builds the scrolling frame and picks one of six bodies
 * from the search state and the sidebar scope. Buttons are drawn and read in one call, so an
 * effect runs in the frame of the press; the no-results view instead collects it in `act` and runs
 * it once everything is drawn. The sample clip is the one action that waits for the service: it is
 * submitted from a spawned task, and its outcome is posted back to be applied to the live state.
 */
#include "app/desktop/internal/desktopui/history/history_empty_states.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/history_empty.h"
#include "app/desktop/internal/desktopui/history/history_relax.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/settings/settings_shortcuts.h"
#include "app/desktop/internal/ui/painter.h"
#include "internal/localconfig/config.h"
#include "internal/localconfig/encode.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using ui::Color;

// Both strings are keys for v.tr. The sample is translated before it is submitted, so the clip is
// in the interface's language.
constexpr std::string_view kSampleText = "让每一次复制更有用 — Kivo 示例文本";
constexpr std::string_view kSampleFailed = "无法创建示例内容，请稍后重试。";

// Scales the opacity and leaves the colour alone: 255 times 0.28 is 71.4 and becomes 71. The
// factor must lie between 0 and 1, as a larger one could exceed the 8 bits that hold the alpha.
Color alphaTimes(Color c, double f) {
  c.a = static_cast<uint8_t>(std::lround(c.a * f));
  return c;
}

// A row whose children wrap and sit centred, `gap` apart, `top` below
// what comes before it.
ui::Style centredRow(float top, float gap) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.margin.top = top;
  row.gap = gap;
  row.wrap = true;
  row.justify = row.align_items = ui::Align::Center;
  return row;
}

// Leaves the row open for the caller's buttons; the caller must close it.
void openActions(ui::Ui& ui) {
  ui.Key("actions");
  ui.Open(ui::Kind::Box, centredRow(18, 8));
}

void badge(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view icon,
           std::optional<Color> dot, const emptyPalette& p, const emptyTone& tone) {
  ui.Key("badge");
  emptySquircleBadge(ui, dark, theme, icon, dot, p, tone);
}

void titleAndDesc(ui::Ui& ui, std::string_view title, std::string_view desc, const emptyPalette& p) {
  ui.Key("title");
  emptyTitleText(ui, title, p);
  ui.Key("desc");
  emptyDescText(ui, desc, p);
}

// Draws the button as well as reading it, so a call placed behind && is drawn only when the
// conditions before it hold.
bool button(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view key, std::string_view text,
            std::string_view icon, std::string_view keycap, const emptyPalette& p, emptyButtonStyle style) {
  ui.Key(std::string(key));
  return emptyActionButton(ui, dark, theme, text, icon, keycap, p, style).activated;
}

// "go-all" of the favourites, tag and device states: back to every item,
// keeping the search text and the other conditions.
void goAllButton(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme, const emptyPalette& p,
                 const historyTotal& total) {
  // The number appears only when it is known and above zero; a total not yet known gives the plain
  // label and never a "(0)".
  const std::string text = total.known && total.count > 0 ? fillD(v.tr("返回全部项目 (%d)"), total.count)
                                                           : v.tr("返回全部项目");
  if (button(ui, dark, theme, "go-all", text, "back", "", p, emptyButtonStyle::standard)) {
    v.nav = "all";
    v.tag.clear();
    v.source.clear();
  }
}

// An unknown total is not taken for an empty one, so the way back to all items stays on offer
// until the history is known to hold nothing.
bool knownEmpty(const historyTotal& t) { return t.known && t.count == 0; }

void sampleButton(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme, const emptyPalette& p) {
  if (button(ui, dark, theme, "sample-copy", v.tr("复制示例试试"), "copy", "", p, emptyButtonStyle::standard))
    trySampleCopy(v);
}

// The rounded card, `top` below what comes before it, that the first
// run's guide and the no-results relaxations sit in.
ui::Style subtleCard(const emptyPalette& p, float top) {
  ui::Style card;
  card.width_fraction = 1;
  card.max_width = 424;
  card.margin.top = top;
  card.radius = ui::Corners::All(12);
  // Rows fill their whole width when hovered; clipping keeps that fill inside the card's rounded
  // corners.
  card.clip = true;
  card.background = p[kEmptySubtleSurface];
  card.border_width = 1;
  card.border_color = p[kEmptyBorder];
  return card;
}

void separator(ui::Ui& ui, std::string_view key, const emptyPalette& p) {
  ui::Style s;
  s.width_fraction = 1;
  s.height = 1;
  // Keeps the line at its full 1 when the card runs short of height.
  s.shrink = 0;
  s.background = p[kEmptyDivider];
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, s);
  ui.Close();
}

void listenPill(ui::Ui& ui, const historyView& v, const emptyPalette& p) {
  // No live state counts as not connected, so the pill then shows the grey dot and the connecting
  // text.
  const bool connected = v.live && v.live->history.connected;
  const Color dot = p[connected ? kEmptyLiveGreen : kEmptyTertiaryText];
  ui::Style pill = rowStyle(6);
  pill.height = 24;
  pill.padding = ui::Edges::XY(10, 0);
  pill.radius = ui::Corners::All(12);
  pill.margin.bottom = 12;
  pill.background = p[kEmptySubtleSurface];
  pill.border_width = 1;
  pill.border_color = p[kEmptyBorder];
  ui.Key("listen-pill");
  ui.Open(ui::Kind::Box, pill);
  ui.Key("dot-halo");
  // The dot is nested in its halo: 7 in 11 leaves a rim of 2, in the dot's own colour at a fifth
  // of its opacity.
  ui.Open(ui::Kind::Box, desktopkit::parts::FilledTile(11, 5.5f, alphaTimes(dot, 0.2)));
  ui.Current().role = "presentation";
  ui::Style d;
  d.width = d.height = 7;
  d.radius = ui::Corners::All(3.5f);
  d.background = dot;
  ui.Key("dot");
  ui.Open(ui::Kind::Box, d);
  ui.Close();
  ui.Close();
  historyText(ui, "lbl", v.tr(connected ? "正在监听本机剪贴板" : "正在连接本地服务…"), 11.5f, 500,
              p[kEmptySecondaryText], true, false);
  ui.Close();
}

// `paired` alone decides between the two forms of the row. At zero it invites the user to pair,
// with an accent tile; otherwise it reports the devices in neutral colours. Pressing it opens the
// devices window in both.
void devicesGuideRow(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme, const emptyPalette& p,
                     uint64_t paired, uint64_t online) {
  const desktopkit::Kit kit{dark, theme};
  const std::string title = v.tr(paired ? "跨设备同步已就绪" : "关联其他设备");
  std::string subtitle = v.tr("与另一台电脑或手机配对，端到端加密同步剪贴板");
  // Filled from the inside out: paired takes the first %d and online the one left, so 3 and 1 read
  // as 3 devices, 1 of them online. A translation has to keep the two numbers in this order.
  if (paired) subtitle = fillD(fillD(v.tr("已关联 %d 台设备（%d 台在线），复制后自动同步"), paired), online);
  ui.Key("row-devices");
  ui::ButtonState b = ui::ButtonBase(ui, emptyGuideRowStyle(), "button", false);
  ui::Element& el = ui.Current();
  el.label = title;
  el.focus_ring_color = kit.Color("border-focus-ring");
  // Drawn inward, because the card around the row clips its content and would cut off a ring
  // outside the row.
  el.focus_ring_offset = -2;
  if (b.hovered) el.style.background = p[kEmptyHoverSurface];
  emptyGuideIcon(ui, kit, "devices", p[paired ? kEmptyIconTileFill : kEmptyAccentTint],
                 p[paired ? kEmptyIconTileEdge : kEmptyAccentTintBorder],
                 p[paired ? kEmptySecondaryText : kEmptyAccentText]);
  emptyGuideBody(ui, title, subtitle, p);
  ui::Style end = rowStyle(4);
  end.shrink = 0;
  ui.Key("end");
  ui.Open(ui::Kind::Box, end);
  historyText(ui, "act", v.tr(paired ? "管理" : "去关联"), 11.5f, 400, p[kEmptyTertiaryText], true, false);
  ui.Key("chev");
  kit.Icon(ui, "chevronRight", 14, p[kEmptyTertiaryText]);
  ui.ElementAt(static_cast<int>(ui.elements().size()) - 1).role = "presentation";
  ui.Close();
  ui.Close();
  // Runs after the row is closed, so the window is asked to open with the tree balanced.
  if (b.activated) v.window.openDevices();
}

void sampleFailedToast(const historyView& v) {
  // Without a toast list the failure is still kept: both callers set the live state's message
  // before they come here.
  if (!v.frame.toasts) return;
  revorir::ToastOptions o;
  o.ID = "live-message";
  o.Status = "error";
  v.frame.toasts->Show(v.tr(kSampleFailed), std::move(o));
}

// Sends the sample to the service without holding up the window. Needs a live state with a core
// and no other work in progress, which trySampleCopy checks; nothing here checks again.
void submitSample(const historyView& v, const std::string& text) {
  liveState& s = *v.live;
  auto id = newRequestID(s.randomBytes ? randomSource(s.randomBytes) : randomSource(systemRandom));
  // Failing here comes before startBusy, so there is no busy state to undo.
  if (!id) {
    // The message is stored untranslated, while the toast translates the same text for itself.
    s.message = std::string(kSampleFailed);
    sampleFailedToast(v);
    return;
  }
  // A clip added to the history changes no configuration nor plug-in: a
  // reload in flight stays good (the reload after the clip shows it).
  startBusy(s, {}, false);
  api::SubmitInput in;
  in.request_id = *id;
  // The sample is for trying the history out: it stays on this device.
  in.local_only = true;
  in.snapshot = api::PlainTextSnapshot(text);
  // The task holds its own share of the core, so the core outlives the request even if the live
  // state lets go of it meanwhile.
  std::shared_ptr<LiveCore> core = s.core;
  // A plain pointer: the live state has to outlive both the task and the callback it posts.
  liveState* sp = &s;
  // The task captures `post` by value and not the view, which belongs to this frame. The callback
  // is handed a view of its own when it runs.
  s.spawn([core, sp, post = v.window.post, in = std::move(in)] {
    // The wait for the service ends after 5 seconds, measured on the core's clock, and the context
    // descends from the core's own.
    auto [ctx, cancel] = runtime::Context::WithTimeout(core->ctx, 5s, &core->clock);
    auto res = core->client->Submit(ctx, in);
    // A 200 reply may still carry a failed submission: only a result that
    // did not fail is a sample clip.
    bool ok = res.has_value() && res->phase != "failed" && !res->error;
    // An id that is missing or not a string leaves this empty. The sample still counts as added;
    // it is just not selected afterwards.
    std::string historyID;
    if (ok && res->raw.is_object()) {
      if (auto it = res->raw.find("history_id"); it != res->raw.end() && it->is_string()) historyID = *it;
    }
    // Changes to the live state wait for this callback, as it belongs to the window's thread; the
    // task itself only computes `ok` and the id.
    post([sp, ok, historyID](const historyView& v) {
      // Comes before the outcome is looked at, so that a failure ends the busy state too and the
      // sample can be tried again.
      stopBusy(*sp);
      if (!ok) {
        sp->message = std::string(kSampleFailed);
        sampleFailedToast(v);
        return;
      }
      // A scope or filter left in place could hide the new clip, so they are cleared before it is
      // marked for selection and the history is made due for a refresh.
      v.window.clearAllFilters();
      if (!historyID.empty()) sp->history.pendingSelectID = historyID;
      sp->history.historyInvalid = true;
      sp->history.nextRefresh = {};
    });
    cancel();
  });
}

}  // namespace

void trySampleCopy(const historyView& v) {
  const std::string text = v.tr(kSampleText);
  // Quietly does nothing without a live state or core. The busy test keeps a second press from
  // sending a second sample while the first is under way.
  if (!v.live || v.live->busy || !v.live->core) return;
  submitSample(v, text);
}

void historyEmptyState(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme) {
  const desktopkit::Kit kit{dark, theme};
  const emptyPalette p = emptyPaletteFor(dark, theme);
  ui::Style scroll;
  scroll.grow = 1;
  // A minimum of zero lets the box become smaller than its content, which is what makes it scroll
  // in a low window.
  scroll.min_width = scroll.min_height = 0;
  ui.Key("empty-scroll");
  desktopkit::Scroll(kit, ui, scroll);
  ui::Style canvas;
  canvas.grow = 1;
  canvas.width_fraction = 1;
  // Together with grow, this centres the content in a tall window and keeps 420 of height in a low
  // one, where the view scrolls instead.
  canvas.min_height = 420;
  canvas.padding = {24, 28, 40, 28};
  canvas.align_items = canvas.justify = ui::Align::Center;
  ui.Key("empty-canvas");
  ui.Open(ui::Kind::Box, canvas);
  ui::Style shell;
  shell.width_fraction = 1;
  shell.max_width = 448;
  shell.align_items = ui::Align::Center;
  shell.margin.bottom = 12;
  ui.Key("empty-shell");
  ui.Open(ui::Kind::Box, shell);
  // The order of the tests matters. A search that failed is also an active one, so it is tested
  // first, or it would be shown as having no results. Conditions come before the scope for a like
  // reason: the favourites with a query typed in show the no-results view, and their own empty
  // state appears only without one.
  if (isSearchUnavailableState(v)) {
    renderEmptySearchUnavailable(ui, v, dark, theme, p);
  } else if (hasActiveSearchOrFilter(v)) {
    renderEmptySearchNoResults(ui, v, dark, theme, p);
  } else if (v.nav == "pinned") {
    renderEmptyPinned(ui, v, dark, theme, p);
  } else if (v.nav.starts_with("tag:")) {
    // substr drops the 4 characters of "tag:", so "tag:work" gives "work". It is also a copy,
    // which stays intact when the go-all button rewrites v.nav during this call.
    renderEmptyTag(ui, v, dark, theme, v.nav.substr(4), p);
  } else if (v.nav.starts_with("device:")) {
    // As for tags, a copy of what follows the 7 characters of "device:".
    renderEmptyDevice(ui, v, dark, theme, v.nav.substr(7), p);
  } else {
    renderEmptyFreshHistory(ui, v, dark, theme, p);
  }
  // Closes the shell, the canvas and the scroll box, in that order.
  ui.Close();
  ui.Close();
  ui.Close();
}

void renderEmptySearchUnavailable(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                                  const emptyPalette& p) {
  badge(ui, dark, theme, "info", std::nullopt, p,
        {p[kEmptyWarningTint], p[kEmptyWarningTintBorder], p[kEmptyWarningText]});
  // Two causes lead here. A type the service does not search will not work on a second try, so
  // that case asks for another filter and has no retry button; a failed search explains itself and
  // offers one.
  const bool filterType = v.kind == "代码" || v.kind == "链接";
  if (filterType) {
    titleAndDesc(ui, v.tr("此搜索条件暂不可用"), v.tr("请选择类型、设备、标签或时间筛选。"), p);
  } else {
    std::string desc = v.tr(
        "本地搜索索引正在修复或遇到预算限制。为避免漏检，当前暂停关键词检索；你仍可按侧栏或时间浏览完整历史。");
    // The service's own error replaces the general text unless it mentions the index ("索引"), which
    // that text already explains at more length.
    if (v.live && !v.live->history.readError.empty() && v.live->history.readError.find("索引") == std::string::npos)
      desc = v.tr(v.live->history.readError);
    titleAndDesc(ui, v.tr("搜索索引暂不可用"), desc, p);
  }
  openActions(ui);
  if (button(ui, dark, theme, "browse-all", v.tr("浏览全部历史"), "", "", p, emptyButtonStyle::primary))
    v.window.clearAllFilters();
  if (!filterType &&
      button(ui, dark, theme, "retry", v.tr("重试搜索"), "", "", p, emptyButtonStyle::standard) && v.live) {
    // The old error is dropped and the refresh made due at once, so the same query is read again
    // with its conditions untouched.
    v.live->history.readError.clear();
    v.live->history.historyInvalid = true;
    v.live->history.nextRefresh = {};
  }
  ui.Close();
}

// The Quick Panel's chord as the helper registers it, from the service's
// configuration record. A record without the setting (or none loaded yet)
// has the default's, as the helper's reading does.
namespace {

// Three outcomes: no record gives the default chord, a record without the setting gives the
// default for that setting alone, and a record that cannot be read gives "", for which the guide
// row draws no keycap.
std::string quickPanelChordOf(const historyView& v) {
  const api::Json* record = nullptr;
  if (v.live && v.live->configState.is_object()) {
    auto it = v.live->configState.find("config");
    // Points into the live state's record without copying it, which is enough because it is used
    // only within this call.
    if (it != v.live->configState.end() && it->is_object()) record = &*it;
  }
  localconfig::Config cfg = localconfig::Default();
  if (record) {
    auto read = localconfig::ConfigFromJson(*record);
    if (!read) return "";
    const auto desktop = record->find("desktop");
    // Looked up in the raw record, because once decoded, a setting that was left out can no longer
    // be told from one that was given. A chord set to an empty string counts as given and is kept.
    const bool given = desktop != record->end() && desktop->is_object() && desktop->contains("quick_panel_shortcut");
    // cfg still holds the defaults here; it is overwritten only on the next step.
    if (!given) read->desktop.quick_panel_shortcut = cfg.desktop.quick_panel_shortcut;
    cfg = std::move(*read);
  }
  return quickPanelChord(cfg);
}

}  // namespace

void renderEmptyFreshHistory(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                             const emptyPalette& p) {
  uint64_t paired = 0, online = 0;
  // This computer is in the list under the id "local" and is not a paired device. With it, a phone
  // online and a laptop offline, paired is 2 and online 1.
  for (const device& d : v.devices) {
    if (d.id == "local") continue;
    ++paired;
    if (d.online) ++online;
  }
  emptyFirstRunEmblem(ui, p);
  listenPill(ui, v, p);
  titleAndDesc(ui, v.tr("还没有剪贴板历史"), v.tr("现在复制任意文字、代码、图片或文件，这里就会自动记录。"), p);
  ui.Key("guide-card");
  ui.Open(ui::Kind::Box, subtleCard(p, 20));
  ui.Key("row-copy");
  emptyGuideStaticRow(ui, dark, theme, "copy", v.tr("复制即刻整理"), v.tr("自动归类文本、图片与文件夹，仅保存在本机"),
                      p, "Ctrl+C");
  separator(ui, "sep-1", p);
  ui.Key("row-quick");
  emptyGuideStaticRow(ui, dark, theme, "search", v.tr("随时唤起快捷面板"),
                      v.tr("无需切出当前应用，搜索后直接粘贴"), p, quickPanelChordOf(v));
  separator(ui, "sep-2", p);
  devicesGuideRow(ui, v, dark, theme, p, paired, online);
  ui.Close();
  openActions(ui);
  sampleButton(ui, v, dark, theme, p);
  // Offered only while no other device is paired. The test stands first so that the button is not
  // even drawn otherwise.
  if (paired == 0 &&
      button(ui, dark, theme, "import-v1", v.tr("从旧版导入…"), "", "", p, emptyButtonStyle::quiet)) {
    // The import opens directly if the live state provides a way to; if not, the storage settings
    // are shown instead.
    if (v.live && v.live->openMigration) {
      v.live->openMigration();
    } else {
      v.window.openStorageSettings();
    }
  }
  ui.Close();
}

void renderEmptyPinned(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                       const emptyPalette& p) {
  badge(ui, dark, theme, "pin", std::nullopt, p,
        {p[kEmptyWarningTint], p[kEmptyWarningTintBorder], p[kEmptyWarningAccent]});
  titleAndDesc(ui, v.tr("还没有收藏的内容"),
               fillS(v.tr("选中任意历史条目后点击工具栏星标，或按下 %s，即可把常用片段固定在这里。"), "Ctrl+P"), p);
  const historyTotal total = totalHistoryCount(v);
  openActions(ui);
  // Going to all items helps only if there are some. A history known to be empty gets the sample
  // button, while an unknown total still gets the way back, without a number.
  if (total.known && total.count < 1) {
    sampleButton(ui, v, dark, theme, p);
  } else {
    goAllButton(ui, v, dark, theme, p, total);
  }
  ui.Close();
}

void renderEmptyTag(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                    const std::string& tagID, const emptyPalette& p) {
  const desktopkit::Kit kit{dark, theme};
  const std::string name = v.tagLabel(tagID);
  std::string color;
  // A tag that is not in the list leaves the colour empty, and the kit's tint and swatch are then
  // worked out from the empty string.
  for (const historyTag& t : v.tags) {
    if (t.id == tagID) {
      color = t.color;
      break;
    }
  }
  const auto [bg, fg] = desktopkit::TagTint(kit, color);
  const Color swatch = desktopkit::SwatchColor(kit, color);
  // The swatch serves twice: at full strength as the status dot, and at 28% of its opacity as the
  // tile's edge.
  badge(ui, dark, theme, "tag", swatch, p, {bg, alphaTimes(swatch, 0.28), fg});
  titleAndDesc(ui, fillS(v.tr("“%s” 标签下还没有内容"), name),
               fillS(v.tr("选中任意历史条目后按 T 添加「%s」标签，相关内容会自动归集在这里。"), name), p);
  const historyTotal total = totalHistoryCount(v);
  openActions(ui);
  // Left out when the whole history is known to be empty, which leaves the tag manager as the one
  // action.
  if (!knownEmpty(total)) goAllButton(ui, v, dark, theme, p, total);
  if (button(ui, dark, theme, "manage-tags", v.tr("管理标签…"), "", "", p, emptyButtonStyle::quiet))
    v.tagsOpen = true;
  ui.Close();
}

void renderEmptyDevice(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                       const std::string& deviceID, const emptyPalette& p) {
  const std::string name = v.sourceName(deviceID);
  // A device that is no longer in the list counts as offline, with the grey dot and the offline
  // text.
  bool online = false;
  for (const device& d : v.devices) {
    if (d.id == deviceID) {
      online = d.online;
      break;
    }
  }
  badge(ui, dark, theme, "desktop", p[online ? kEmptyLiveGreen : kEmptyTertiaryText], p,
        {p[kEmptySubtleSurface], p[kEmptyBorder], p[kEmptySecondaryText]});
  // The sentence is translated first and the name filled in afterwards, so a device's name never
  // becomes part of the key that is looked up.
  titleAndDesc(ui, fillS(v.tr("还没有来自 %s 的历史"), name),
               fillS(v.tr(online ? "在 %s 上复制内容后，会自动同步到这台设备。"
                                 : "%s 当前离线。设备重新连线后，新复制的内容会自动同步到这里。"),
                     name),
               p);
  const historyTotal total = totalHistoryCount(v);
  openActions(ui);
  if (!knownEmpty(total)) goAllButton(ui, v, dark, theme, p, total);
  if (button(ui, dark, theme, "device-status", v.tr("查看设备状态…"), "", "", p, emptyButtonStyle::quiet))
    v.window.openDevices();
  ui.Close();
}

namespace {

// The no-results title: the format's text around the query, the query in
// a pill of its own; under it, what to try next.
void noResultsTitle(ui::Ui& ui, const historyView& v, std::string_view text, size_t chipCount, const emptyPalette& p) {
  const std::string shown = cutText(text, 28, 27);
  const std::string format = v.tr("没有找到匹配 %s 的内容");
  // The place of %s depends on the language, so the translated sentence is split around it. The
  // format above gives "没有找到匹配" before the pill and "的内容" after it; a side that is empty is not
  // drawn.
  const size_t at = format.find("%s");
  ui::Style row = centredRow(0, 5);
  row.max_width = 420;
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, row);
  ui.Current().role = "heading";
  // The pieces of the row are separate texts, so the heading carries the whole sentence as its
  // label.
  ui.Current().label = fillS(format, shown);
  // A translation without a placeholder is shown as it stands, without the query, and not cut at a
  // false position.
  if (at == std::string::npos) {
    historyText(ui, "full", format, 17, 600, p[kEmptyPrimaryText], false, false);
  } else {
    // Spaces around the placeholder are trimmed because the row's gap of 5 already separates the
    // pieces; the 2 added for the second part skips "%s" itself.
    const std::string_view before = textutil::TrimSpace(std::string_view(format).substr(0, at));
    const std::string_view after = textutil::TrimSpace(std::string_view(format).substr(at + 2));
    if (!before.empty()) historyText(ui, "pre", before, 17, 600, p[kEmptyPrimaryText], false, false);
    ui::Style pill;
    pill.padding = ui::Edges::XY(7, 1);
    pill.radius = ui::Corners::All(6);
    pill.background = p[kEmptySubtleSurface];
    pill.border_width = 1;
    pill.border_color = p[kEmptyDivider];
    ui.Key("q-pill");
    ui.Open(ui::Kind::Box, pill);
    historyText(ui, "q", shown, 16, 600, p[kEmptyPrimaryText], true, false);
    ui.Close();
    if (!after.empty()) historyText(ui, "suf", after, 17, 600, p[kEmptyPrimaryText], false, false);
  }
  ui.Close();
  ui.Key("desc");
  emptyDescText(ui,
                chipCount == 0 ? v.tr("请检查拼写或换用更短的关键词。搜索匹配纯文本、网页正文与文件名，不检索图片文字或文件内部内容。")
                               : fillD(v.tr("当前同时生效了 %d 项范围或筛选条件，放宽任意一项即可扩大查找范围。"),
                                       chipCount),
                p);
}

// The active conditions echoed as removable tokens; removing one sets
// `act` to its removal.
void constraintEcho(ui::Ui& ui, const historyView& v, const desktopkit::Kit& kit, const std::vector<emptyConstraintChip>& chips,
                    std::function<void()>& act) {
  ui::Style echo = centredRow(14, 6);
  echo.max_width = 424;
  ui.Key("echo");
  ui.Open(ui::Kind::Box, echo);
  for (const emptyConstraintChip& c : chips) {
    ui.Key("echo-" + c.id);
    // Removal is only noted here. Running it at once could change the conditions while the loop is
    // still going over the chips built from them.
    if (desktopkit::SearchToken(kit, ui, c.field + ":", c.value, c.kind, fillS(v.tr("清除%s筛选"), c.field)).Removed)
      act = c.remove;
  }
  ui.Close();
}

// One relaxation of the card: icon, label, the count it would list and a
// chevron; true when activated this frame.
bool relaxationRow(ui::Ui& ui, const historyView& v, const desktopkit::Kit& kit, const historyRelaxation& r,
                   const emptyPalette& p) {
  ui::Style row = rowStyle(10);
  row.width_fraction = 1;
  row.padding = ui::Edges::XY(14, 9);
  ui.Key("rel-" + r.id);
  ui::ButtonState b = ui::ButtonBase(ui, row, "button", false);
  ui::Element& el = ui.Current();
  el.label = r.label;
  el.focus_ring_color = kit.Color("border-focus-ring");
  // Inward, as the relaxation card clips its rows.
  el.focus_ring_offset = -2;
  if (b.hovered) el.style.background = p[kEmptyHoverSurface];
  ui::Style ic;
  ic.width = ic.height = 24;
  ic.radius = ui::Corners::All(6);
  ic.background = p[kEmptySurface];
  ic.border_width = 1;
  ic.border_color = p[b.hovered ? kEmptyAccentTintBorder : kEmptyDivider];
  ic.align_items = ic.justify = ui::Align::Center;
  ic.shrink = 0;
  ui.Key("ic");
  ui.Open(ui::Kind::Box, ic);
  ui.Current().role = "presentation";
  ui.Key("icon");
  kit.Icon(ui, "retry", 13, p[b.hovered ? kEmptyAccentText : kEmptySecondaryText]);
  ui.Close();
  ui::Style lbl;
  lbl.grow = 1;
  // Lets a long label give way, so that the count and the chevron stay inside the row.
  lbl.min_width = 0;
  historyText(ui, "lbl", r.label, 12.5f, 500, p[kEmptyPrimaryText], false, false, lbl);
  ui::Style cnt;
  cnt.padding = ui::Edges::XY(8, 2);
  // Far more than half the pill's height, so its ends are fully round whatever the size of the
  // text.
  cnt.radius = ui::Corners::All(999);
  cnt.background = p[kEmptyAccentTint];
  cnt.shrink = 0;
  ui.Key("cnt");
  ui.Open(ui::Kind::Box, cnt);
  historyText(ui, "text", fillD(v.tr("%d 条"), r.count), 11.5f, 600, p[kEmptyAccentText], true, false);
  ui.Close();
  ui.Key("chev");
  kit.Icon(ui, "chevronRight", 14, p[kEmptyTertiaryText]);
  ui.ElementAt(static_cast<int>(ui.elements().size()) - 1).role = "presentation";
  ui.Close();
  return b.activated;
}

// The card of relaxations; activating one sets `act` to its apply.
void relaxationCard(ui::Ui& ui, const historyView& v, const desktopkit::Kit& kit, const std::vector<historyRelaxation>& relax,
                    const emptyPalette& p, std::function<void()>& act) {
  ui.Key("relax-card");
  ui.Open(ui::Kind::Box, subtleCard(p, 18));
  ui::Style hd;
  hd.axis = ui::Axis::Row;
  hd.padding = {8, 14, 6, 14};
  hd.align_items = ui::Align::Center;
  ui.Key("hd");
  ui.Open(ui::Kind::Box, hd);
  ui::Style grow;
  grow.grow = 1;
  historyText(ui, "l", v.tr("试试放宽条件"), 11, 600, p[kEmptyTertiaryText], false, false, grow);
  historyText(ui, "r", v.tr("点击立即切换"), 11, 400, p[kEmptyTertiaryText], true, false);
  ui.Close();
  for (const historyRelaxation& r : relax) {
    // A line goes before every row, the first included, which parts it from the header and leaves
    // none under the last. The keys are made from the ids, so these must differ within one card.
    separator(ui, "sep-" + r.id, p);
    if (relaxationRow(ui, v, kit, r, p)) act = r.apply;
  }
  ui.Close();
}

// Examples of the search syntax (type, time and, when there is another
// device, source); clicking one replaces the search with that condition.
void syntaxExamples(ui::Ui& ui, const historyView& v, const desktopkit::Kit& kit, const emptyPalette& p,
                    std::function<void()>& act) {
  // Shown by the caller only when there is a query and no other condition. The chips spell a
  // condition the way it is typed, such as "/" and the type, and hold the field and value it
  // stands for.
  ui.Key("syntax");
  ui.Open(ui::Kind::Box, centredRow(20, 6));
  historyText(ui, "lbl", v.tr("按条件筛选："), 11.5f, 400, p[kEmptySecondaryText], false, false);
  struct example {
    std::string key, text, field, value;
  };
  std::vector<example> examples = {
      {"syn-img", "/" + v.tr("图片"), "type", "image"},
      {"syn-folder", "/" + v.tr("文件夹"), "type", "folder"},
      {"syn-today", "on:" + v.tr("今天"), "time", "today"},
  };
  for (const device& d : v.devices) {
    // Takes the first device that is not this one and stops; one example is enough. Its name is
    // cut to fit the chip, but the condition uses the full id.
    if (d.id == "local") continue;
    examples.push_back({"syn-dev", "@" + cutText(displayName(v, d), 12, 11), "source", d.id});
    break;
  }
  for (const example& e : examples) {
    ui::Style chip;
    chip.height = 24;
    chip.padding = ui::Edges::XY(8, 0);
    chip.radius = ui::Corners::All(6);
    chip.justify = chip.align_items = ui::Align::Center;
    ui.Key(e.key);
    ui::ButtonState b = ui::ButtonBase(ui, chip, "button", false);
    ui::Element& el = ui.Current();
    el.label = e.text;
    el.focus_ring_color = kit.Color("border-focus-ring");
    el.focus_ring_offset = 2;
    el.style.background = p[b.hovered ? kEmptySurface : kEmptySubtleSurface];
    el.style.border_width = 1;
    el.style.border_color = p[b.hovered ? kEmptyStrongBorder : kEmptyBorder];
    historyText(ui, "text", e.text, 11.5f, 400, p[kEmptyPrimaryText], true, false);
    ui.Close();
    if (b.activated) {
      // Field and value are copied because `examples` is gone by the time act runs. The view may
      // be held by reference, since the caller runs act before it returns.
      act = [&v, field = e.field, value = e.value] {
        // Clearing has to come first, or it would take the new condition away again.
        v.window.clearSearch();
        v.window.setSearchCondition(field, value);
      };
    }
  }
  ui.Close();
}

}  // namespace

void renderEmptySearchNoResults(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                                const emptyPalette& p) {
  const desktopkit::Kit kit{dark, theme};
  // A query of nothing but spaces counts as no query.
  const std::string text(textutil::TrimSpace(v.query));
  const std::vector<emptyConstraintChip> chips = activeConstraintChips(v);
  const std::vector<historyRelaxation> relax = activeRelaxations(v);
  // Separates two views. Conditions without a query get the filter badge and a plain title; with a
  // query, the title quotes it and says how many conditions also apply.
  const bool filterOnly = text.empty() && !chips.empty();
  const historyRelaxation* scope = nullptr;
  for (const historyRelaxation& r : relax) {
    if (r.id == "scope") {
      // Points into `relax`, which stays unchanged until the end of this function.
      scope = &r;
      break;
    }
  }
  // Actions run after the view is drawn: they change the fields the chips
  // and candidates were built from.
  std::function<void()> act;

  badge(ui, dark, theme, filterOnly ? "filter" : "search", std::nullopt, p,
        {p[kEmptySubtleSurface], p[kEmptyBorder], p[kEmptySecondaryText]});
  if (filterOnly) {
    titleAndDesc(ui, v.tr("当前筛选条件下没有内容"),
                 v.tr("同时满足以下条件的历史条目为空，可以移除部分条件或扩大时间范围。"), p);
  } else {
    noResultsTitle(ui, v, text, chips.size(), p);
  }
  if (!chips.empty()) constraintEcho(ui, v, kit, chips, act);
  if (!relax.empty()) relaxationCard(ui, v, kit, relax, p, act);

  openActions(ui);
  // When widening the scope would find something, that becomes the main button, with the number of
  // items it would list. It applies the same change as the scope's row in the card.
  if (scope) {
    if (button(ui, dark, theme, "expand-scope", fillD(v.tr("在全部项目中搜索 (%d)"), scope->count), "", "", p,
               emptyButtonStyle::primary))
      act = scope->apply;
    if (button(ui, dark, theme, "clear-all", v.tr("清除全部筛选"), "", "Esc", p, emptyButtonStyle::standard))
      act = [&v] { v.window.clearAllFilters(); };
  } else {
    // Only the wording differs: with a query and nothing else active, the label speaks of the
    // search text, yet both labels clear everything.
    const std::string what = !text.empty() && chips.empty() ? v.tr("清除搜索词") : v.tr("清除全部筛选");
    if (button(ui, dark, theme, "clear-all", what, "", "Esc", p, emptyButtonStyle::standard))
      act = [&v] { v.window.clearAllFilters(); };
  }
  ui.Close();

  if (!filterOnly && chips.empty()) syntaxExamples(ui, v, kit, p, act);
  // Holds at most one effect, the last one set in this frame, and nothing that was built from the
  // old conditions is drawn after it.
  if (act) act();
}

}  // namespace kivo::desktopui

/*
 * Exports the portable settings to a file and imports them again through a preview and a
 * confirmation. A click starts a spawned file action, whose continuation reports the outcome or,
 * for an import, turns the bytes read into a preview. The preview holds the complete merged
 * configuration and the revision it was computed from, and confirming saves it only while the live
 * revision is still the same. The view's backup state connects these steps: its busy flag spans
 * the file action, and its preview and dialog flags decide what the next frame draws.
 */
#include "app/desktop/internal/desktopui/settings/settings_backup.h"

#include <algorithm>
#include <charconv>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/settings/settings_backup_document.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/validate.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Five minutes for the whole action, including the time a file dialog stays open waiting for an
// answer.
constexpr runtime::Duration kFileActionLimit = 300s;

constexpr std::string_view kStateInvalid = "当前配置无效。请先修复配置。";
constexpr std::string_view kCannotExport = "无法导出当前设置。";
constexpr std::string_view kFileFailed = "配置文件操作失败。请重试。";
constexpr std::string_view kExportCanceled = "已取消导出。";
constexpr std::string_view kImportCanceled = "已取消导入。";
constexpr std::string_view kCannotImport = "无法导入此配置备份。请检查格式、版本和设置值。";
constexpr std::string_view kSame = "备份与当前可移动设置相同。";
constexpr std::string_view kChanged = "设置已更改。请重新选择备份并检查预览。";
constexpr std::string_view kImported = "配置已导入。请检查需要重启的设置。";

// Translates the title but passes the description on as it is, which suits file paths. All toasts
// from here carry the same id.
void feedback(settingsView& v, std::string_view status, std::string_view title, std::string description = {}) {
  revorir::ToastOptions o;
  o.ID = std::string(kBackupToast);
  o.Description = std::move(description);
  settingsToast(v.frame, status, v.tr(title), std::move(o));
}
// Keeps the untranslated text in the state and shows the translated one in a toast. It leaves an
// earlier notice in place, so the actions below clear both fields before they start.
void failure(settingsView& v, std::string_view status, std::string_view text) {
  v.state.backup.err = std::string(text);
  feedback(v, status, text);
}
void notice(settingsView& v, std::string_view status, std::string_view text) {
  v.state.backup.notice = std::string(text);
  feedback(v, status, text);
}

// An empty result means only that no error text was found: a state that is not an object, or one
// whose "error" is null, also gives "". Callers that need a configuration must still go through
// stateConfig.
std::string stateError(const json& state) {
  if (!state.is_object()) return {};
  auto it = state.find("error");
  return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the shape before converting, so a missing or non-object "config" becomes an ordinary
// failure.
Result<localconfig::Config> stateConfig(const json& state) {
  if (!state.is_object()) return Fail(Error::New("no configuration"));
  auto it = state.find("config");
  if (it == state.end() || !it->is_object()) return Fail(Error::New("no configuration"));
  return localconfig::ConfigFromJson(*it);
}

// The group is disabled while a file action runs, the mirror shows busy,
// or the live configuration is not there or not valid.
bool groupDisabled(const settingsFrame& f) {
  const settingsMirror& m = f.room->mirror;
  // The null test has to come before the last operand, which dereferences configState.
  return f.room->state.backup.busy || f.showBusy() || m.configState == nullptr || !m.loaded ||
         !stateError(*m.configState).empty();
}

// The file action's continuation on the UI thread.
void fileActionDone(settingsView& v, bool exportFile, Result<std::string> got, const json& state) {
  backupSettingsState& b = v.state.backup;
  // Cleared before the outcome is examined, so failure, cancellation and success all make the
  // buttons available again.
  b.busy = false;
  if (!got) {
    failure(v, "error", kFileFailed);
  } else if (exportFile && got->empty()) {
    // An empty string without an error means the user dismissed the dialog; it is reported as
    // information, not as a failure.
    notice(v, "information", kExportCanceled);
  } else if (exportFile) {
    // The path is joined on after translation, because the catalogue text covers only the fixed
    // part.
    b.notice = std::string(v.tr("配置已导出：")) + *got;
    feedback(v, "success", "配置已导出", *got);
  } else if (got->empty()) {
    notice(v, "information", kImportCanceled);
  } else {
    // For an import the string is the file's content, not a path. The state passed along is the
    // copy taken at the click, so the preview carries that revision even if the configuration has
    // changed since.
    prepareBackupImport(v, *got, state);
  }
}

void pill(settingsFrame& f, std::string_view key, const std::string& text, int tone) {
  f.ui.Key(std::string(key));
  settingsPill(f.ui, f.kit, text, tone, false, false);
}

// Fixed explanatory text. The number 25 and both lists are literals, here and in the group's pill,
// and nothing computes them from the portable settings; a change to that set needs these strings
// edited as well.
void scopeColumns(settingsFrame& f) {
  ui::Style cols;
  cols.axis = ui::Axis::Row;
  cols.wrap = true;
  cols.gap = 12;
  cols.padding = ui::Edges::All(12);
  cols.radius = ui::Corners::All(8);
  cols.background = f.kit.SubtleCardSurface();
  f.ui.Key("scope-cols");
  f.ui.Open(ui::Kind::Box, cols);
  auto column = [&](std::string_view key, std::string_view heading, bool included, std::string_view caption) {
    ui::Style c;
    c.min_width = 240;
    c.grow = 1;
    c.gap = 4;
    f.ui.Key(std::string(key));
    f.ui.Open(ui::Kind::Box, c);
    f.kit.Text(f.ui, f.tr(heading),
               {.Role = desktopkit::TextSmall, .Tone = included ? desktopkit::TonePrimary : desktopkit::ToneSecondary,
                .Strong = true});
    // Text leaves the element it drew as the current one, so its colour can be overridden here,
    // before the caption is drawn.
    if (included) f.ui.Current().text_style.color = f.kit.layStatusColor(desktopkit::StatusSuccess);
    f.kit.Text(f.ui, f.tr(caption), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
    f.ui.Close();
  };
  column("inc", "✓ 仅包含 25 项白名单偏好", true,
         "界面语言、颜色模式、托盘图标、更新渠道、系统边框、运行模式、后台启动、日志等级、遥测开关、同步开关、"
         "历史保留与缓存配额、单文件/总大小上限。");
  column("exc", "✕ 明确排除（保留本机原值）", false,
         "设备名称与身份密钥、配对凭据、插件配置与私有目录、数据/接收路径、系统登录注册、全局快捷键绑定、"
         "更新器独立偏好。");
  f.ui.Close();
}

void backupGroup(settingsFrame& f) {
  backupSettingsState& b = f.room->state.backup;
  // Shared by both rows. Each button is also disabled when its own host callback is unset, so
  // export can be offered without import and the reverse.
  const bool disabled = groupDisabled(f);
  settingsGroup(
      f, "configuration-backup", "配置备份",
      [&] {
        settingsButtonRow(f.ui, f.kit,
                          {.rowKey = "export-row",
                           .label = f.tr("导出配置"),
                           .description = f.tr("生成可跨设备迁移的 JSON 偏好文件（绝不覆盖已有目标文件）。"),
                           .buttonKey = "export-settings",
                           .buttonText = f.tr("导出配置"),
                           .button = {.Icon = "download", .Disabled = disabled || !b.exportBackup}},
                          [&] { runBackupAction(*f.room, true); });
        settingsButtonRow(f.ui, f.kit,
                          {.rowKey = "import-row",
                           .label = f.tr("导入配置"),
                           .description = f.tr("读取后严格校验并展示逐项对比预览，二次确认后按原修订版本写入。"),
                           .buttonKey = "import-settings",
                           .buttonText = f.tr("导入配置"),
                           .button = {.Icon = "update", .Disabled = disabled || !b.read}},
                          [&] { runBackupAction(*f.room, false); });
        ui::Style toggle;
        toggle.axis = ui::Axis::Row;
        toggle.justify = ui::Align::SpaceBetween;
        toggle.align_items = ui::Align::Center;
        toggle.padding = ui::Edges::XY(12, 8);
        toggle.radius = ui::Corners::All(8);
        toggle.background = f.kit.SubtleCardSurface();
        f.ui.Key("scope-toggle");
        // Always enabled: the scope can be read while an action runs or the configuration is
        // invalid.
        ui::ButtonState t = ui::ButtonBase(f.ui, toggle, "button", false);
        f.ui.Current().label = f.tr("查看备份包含与排除范围");
        f.ui.Current().expanded = b.scopeOpen;
        f.kit.Text(f.ui, f.tr("查看备份包含与排除范围"),
                   {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
        f.kit.Icon(f.ui, b.scopeOpen ? "chevronDown" : "chevronRight", 14);
        f.ui.Close();
        if (t.activated) b.scopeOpen = !b.scopeOpen;
        if (b.scopeOpen) scopeColumns(f);
      },
      [&] { pill(f, "scope-pill", f.tr("仅 25 项可移动偏好"), desktopkit::StatusNeutral); });
}

// Shows the pending import, one row per changed setting, with the buttons that drop it or ask for
// confirmation. It writes nothing to the configuration.
void previewCard(settingsFrame& f) {
  backupSettingsState& b = f.room->state.backup;
  std::shared_ptr<const backupPreview> p = b.preview;  // kept alive through the frame
  if (!p) return;
  ui::Color accent = f.kit.Color("accent-500");
  // Scales the accent's own alpha to 42 percent; an opaque 255 becomes 107. The product is
  // computed as int, so it does not wrap at 255 before the division.
  accent.a = static_cast<uint8_t>(accent.a * 42 / 100);
  ui::Style card;
  card.radius = ui::Corners::All(12);
  card.background = f.kit.CardSurface();
  card.border_width = 1.5f;
  card.border_color = accent;
  card.clip = true;
  card.margin.top = 12;
  f.ui.Key("preview-card");
  f.ui.Open(ui::Kind::Box, card);
  auto divider = [&] {
    ui::Style d;
    d.height = 1;
    d.background = f.kit.dividerColor();
    f.ui.Open(ui::Kind::Box, d);
    f.ui.Close();
  };
  ui::Style head;
  head.axis = ui::Axis::Row;
  head.justify = ui::Align::SpaceBetween;
  head.align_items = ui::Align::Center;
  head.padding = ui::Edges::XY(16, 10);
  head.background = f.kit.Color("accent-50");
  f.ui.Key("head");
  f.ui.Open(ui::Kind::Box, head);
  f.kit.Text(f.ui, f.tr("导入预览"), {.Strong = true});
  std::string count = f.tr("%d 项变更");
  // The number is put in after translation, so three changes read "3 项变更". A translation without
  // the placeholder is shown unchanged.
  if (size_t at = count.find("%d"); at != std::string::npos) count.replace(at, 2, std::to_string(p->changes.size()));
  pill(f, "count", count, desktopkit::StatusAccent);
  f.ui.Close();
  for (const backupChange& c : p->changes) {
    divider();
    // The setting's key identifies the row, and it occurs once because the changes come from the
    // keys of one JSON object.
    f.ui.Key("ch-" + c.key);
    desktopkit::SettingsRow(
        f.kit, f.ui, f.tr(portableSettingLabel(c.key)), "", false,
        c.key == "desktop.system_window_frame"
            ? desktopkit::Builder([&] { pill(f, "restart-pill", f.tr("需重启"), desktopkit::StatusWarning); })
            : desktopkit::Builder(),
        [&] {
          ui::Style diff;
          diff.axis = ui::Axis::Row;
          diff.wrap = true;
          diff.gap = 6;
          diff.align_items = ui::Align::Center;
          f.ui.Key("diff");
          f.ui.Open(ui::Kind::Box, diff);
          f.ui.Key("before");
          f.kit.Text(f.ui, backupDisplayValue(f.room->frame, c.key, c.before),
                     {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
          f.kit.Text(f.ui, "→", {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneTertiary});
          f.ui.Key("after");
          f.kit.Text(f.ui, backupDisplayValue(f.room->frame, c.key, c.after), {.Role = desktopkit::TextSmall, .Strong = true});
          ui::Element& after = f.ui.Current();
          after.text_style.size = 12.5f;
          after.text_style.color = f.kit.Color(f.kit.Dark ? "accent-400" : "accent-600");
          f.ui.Close();
        });
  }
  divider();
  // Read once before the buttons, so both are judged by the same state in this frame.
  const bool mutating = f.busy();
  settingsFooterBar(f.ui, f.kit, f.tr("预览阶段尚未写入任何配置。确认后仅替换上方列出的可移动设置。"), false, [&] {
    f.ui.Key("cancel-settings-preview");
    // Depends only on running work, unlike the apply button below, so a preview can still be
    // dropped after the live configuration has become invalid.
    if (desktopkit::Button(f.kit, f.ui, f.tr("取消导入"),
                           {.Variant = desktopkit::ButtonSecondary,
                            .Size = desktopkit::SizeSmall,
                            .Disabled = b.busy || f.showBusy()})
            .clicked &&
        !mutating) {
      // Releases the state's reference only. The local p still holds the preview, which the apply
      // button below reads in this same frame.
      b.preview.reset();
      b.confirmOpen = false;
    }
    f.ui.Key("confirm-settings-preview");
    if (desktopkit::Button(f.kit, f.ui, f.tr("应用导入"),
                           {.Variant = desktopkit::ButtonPrimary,
                            .Size = desktopkit::SizeSmall,
                            .Disabled = groupDisabled(f) || p->changes.empty()})
            .clicked &&
        !mutating) {
      // Only opens the dialog. backupSettingsContent draws confirmDialog after this card, so it
      // appears in the same frame.
      b.confirmOpen = true;
    }
  });
  f.ui.Close();
}

void confirmDialog(settingsFrame& f) {
  backupSettingsState& b = f.room->state.backup;
  if (!b.confirmOpen) return;
  // The dialog keys its own elements; a 0 x 0 box lends them this key.
  ui::Style anchor;
  anchor.absolute = true;
  anchor.left = anchor.top = 0;
  anchor.width = anchor.height = 0;
  f.ui.Key("confirm-settings-import");
  f.ui.Open(ui::Kind::Box, anchor);
  // ConfirmDisabled is worked out anew on each frame, so the confirm button goes dead if the live
  // configuration becomes busy or invalid while the dialog is open.
  auto out = desktopkit::AlertDialog(f.kit, f.ui, nullptr,
                                     {.Open = &b.confirmOpen,
                                      .Title = f.tr("导入配置？"),
                                      .Message = f.tr("导入将替换预览中的设置。部分设置需要重启。"),
                                      .ConfirmLabel = f.tr("确认导入"),
                                      .CancelLabel = f.tr("取消"),
                                      .Destructive = true,
                                      .ConfirmDisabled = groupDisabled(f)});
  f.ui.Close();
  if (out.Confirmed) {
    // Closed before the import is attempted, so an early return in confirmBackupImport does not
    // leave the dialog standing.
    b.confirmOpen = false;
    confirmBackupImport(*f.room);
  } else if (out.Cancelled) {
    b.confirmOpen = false;
  }
}

}  // namespace

// Computes a preview from a backup's bytes and a configuration state without touching either.
// Failures come back as errors, and prepareBackupImport shows one message for all of them.
Result<backupPreview> previewPortableSettings(std::string_view bytes, const json& state) {
  const std::string revision = configRevision(state);
  // A state without a revision is refused here, since confirmBackupImport later relies on the
  // revision to notice that the configuration has moved on.
  if (bytes.empty() || bytes.size() > kMaxBackupBytes || revision.empty() || !stateError(state).empty()) {
    return Fail(Error::New("settings backup or current configuration is unavailable"));
  }
  auto current = stateConfig(state);
  if (!current) return Fail(Error::New("settings backup or current configuration is unavailable"));
  auto doc = decodeBackupDocument(bytes);
  if (!doc) return Fail(doc.error());
  auto imported = portablePreferences(*doc, *current);
  if (!imported) return Fail(imported.error());
  backupPreview out;
  // The imported values are applied to the current configuration, not to a blank one, and the
  // result is validated as a whole because valid single values may still not fit together.
  out.config = applyPortableSettings(*imported, *current);
  if (!localconfig::Validate(out.config)) return Fail(Error::New("settings backup values are invalid"));
  out.revision = revision;
  const portableSettings before = portableSettingsFrom(*current);
  // Taken from the merged configuration rather than from the file, so the list shows what saving
  // would really change.
  const portableSettings after = portableSettingsFrom(out.config);
  for (auto it = after.begin(); it != after.end(); ++it) {
    // Values are compared as JSON text, so a string keeps its quotes: light to dark is stored as
    // "\"light\"" and "\"dark\"". A key absent before counts as null; the contains test is
    // required because indexing a const object with a missing key is undefined.
    std::string was = before.contains(it.key()) ? before[it.key()].dump() : std::string("null");
    std::string now = it->dump();
    if (was != now) out.changes.push_back({it.key(), std::move(was), std::move(now)});
  }
  std::sort(out.changes.begin(), out.changes.end(),
            [](const backupChange& a, const backupChange& b) { return a.key < b.key; });
  return out;
}

// Turns the JSON text of one value into display text. The checks run from special to general:
// booleans, limits where zero has its own meaning, known words, and finally the plain value.
std::string backupDisplayValue(const frameContext& v, std::string_view key, std::string_view text) {
  // The state words: "开启" and "关闭" are the catalogue's verbs ("Enable",
  // "Close"), and a translation follows its source text.
  if (text == "true") return v.tr("已开启");
  if (text == "false") return v.tr("已关闭");
  // Zero means no limit for these two keys; otherwise the number gets its unit, so "500" items
  // read "500 条".
  if (key == "history.max_items" || key == "history.retention_days") {
    if (text == "0") return v.tr("无限制");
    return std::string(text) + " " + v.tr(key == "history.max_items" ? "条" : "天");
  }
  if (key == "storage.max_bytes" || key == "sync.cross_network_file_max_bytes") {
    if (text == "0") return v.tr(key == "storage.max_bytes" ? "4 GiB（默认）" : "禁用（0）");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Formatted as a size only if the entire text was a number in range. For "1.5" parsing stops
    // at the point, and the raw text is returned further down.
    if (ec == std::errc() && end == text.data() + text.size()) return humanBytes(n);
  }
  // Parsing with exceptions off yields a discarded value for malformed text. That is not a string
  // either, so the input is returned untouched.
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_string()) return std::string(text);
  const std::string s = parsed.get<std::string>();
  // These words are matched whatever the key is. "glyph" needs its entry here because
  // trayIconOptions does not list it.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"dark", "深色"},     {"light", "浅色"},     {"system", "跟随系统"},  {"stable", "稳定版"},
      {"alpha", "内测版"},  {"normal", "常规模式"}, {"lightweight", "轻量模式"}, {"glyph", "双卡片"},
  };
  for (const auto& [value, label] : kNamed) {
    if (s == value) return v.tr(label);
  }
  if (key == "desktop.tray_icon") {
    for (const auto& o : trayIconOptions()) {
      if (o.id == s) return v.tr(o.label);
    }
  }
  return s;
}

// Starts an export or import and returns at once; the outcome arrives in fileActionDone. The call
// is silently ignored while other work runs or when the needed callback is unset.
void runBackupAction(settingsView& v, bool exportFile) {
  backupSettingsState& b = v.state.backup;
  const settingsMirror& m = v.mirror;
  if (!m || !m.loaded || m.busy() || b.busy) return;
  if (exportFile ? !b.exportBackup : !b.read) return;
  json state = *m.configState;  // the import's preview is computed against this copy
  if (!stateError(state).empty()) {
    failure(v, "warning", kStateInvalid);
    return;
  }
  auto cfg = stateConfig(state);
  Result<std::string> bytes = cfg ? encodePortableSettings(*cfg) : Fail(cfg.error());
  if (!bytes) {
    failure(v, "error", kCannotExport);
    return;
  }
  // Set only after the last early return, because fileActionDone is the one place that clears it.
  b.busy = true;
  b.err.clear();
  b.notice.clear();
  // An older preview is dropped when the action starts, so cancelling the file dialog does not
  // bring it back.
  b.preview.reset();
  b.confirmOpen = false;
  // The task owns copies of all it uses and holds no reference to the view or its state. The
  // continuation is handed the view as an argument when it runs.
  m.spawn([exportFile, bytes = std::move(*bytes), state = std::move(state), exporter = b.exportBackup,
           reader = b.read](const runtime::Context& window, runtime::Clock& clock) -> settingsContinuation {
    // Derived from the window's context, so the action is bounded by the window as well as by the
    // time limit.
    auto [ctx, cancel] = runtime::Context::WithTimeout(window, kFileActionLimit, &clock);
    Result<std::string> got = exportFile ? exporter(ctx, bytes) : reader(ctx);
    // A dialog answered after the limit counts as failed: nothing is used.
    if (ctx.Err()) got = Fail(*ctx.Err());
    cancel();
    return [exportFile, got = std::move(got), state](settingsView& v) { fileActionDone(v, exportFile, got, state); };
  });
}

// Clears the previous result first, so a file that is rejected leaves no older preview that could
// still be confirmed.
void prepareBackupImport(settingsView& v, std::string_view bytes, const json& state) {
  backupSettingsState& b = v.state.backup;
  b.preview.reset();
  b.confirmOpen = false;
  b.err.clear();
  b.notice.clear();
  auto p = previewPortableSettings(bytes, state);
  if (!p) {
    failure(v, "error", kCannotImport);
    return;
  }
  // Must be read before the next line moves the preview's contents away.
  const bool same = p->changes.empty();
  b.preview = std::make_shared<const backupPreview>(std::move(*p));
  // An identical backup still gets a preview card, with no rows and a disabled apply button, next
  // to this notice.
  if (same) notice(v, "information", kSame);
}

// Repeats the checks the buttons already made, because the mirror may have changed between drawing
// and confirming.
void confirmBackupImport(settingsView& v) {
  backupSettingsState& b = v.state.backup;
  const settingsMirror& m = v.mirror;
  if (m.configState == nullptr || m.busy() || b.busy || !b.preview) return;
  // The preview holds a full configuration, so saving it over a newer revision would undo whatever
  // changed in between. The user has to choose the file again to get a fresh comparison.
  if (configRevision(*m.configState) != b.preview->revision) {
    failure(v, "warning", kChanged);
    b.confirmOpen = false;
    return;
  }
  if (b.preview->changes.empty()) {
    b.preview.reset();
    b.confirmOpen = false;
    return;
  }
  if (!localconfig::Validate(b.preview->config)) {
    failure(v, "error", kCannotImport);
    return;
  }
  // The record must be built before the preview is reset, since the reset may free the
  // configuration it is made from.
  json record = localconfig::ToJson(b.preview->config);
  b.preview.reset();
  b.confirmOpen = false;
  b.err.clear();
  b.notice.clear();
  // The success notice travels with the save as its follow-up instead of being shown here, where
  // the save has only been requested.
  m.saveConfigThen(std::move(record), [](settingsView& v) { notice(v, "success", kImported); });
}

// The order matters: a click in an earlier part changes state that the later parts read in the
// same frame, so cancelling in the card also keeps the dialog from being drawn.
void backupSettingsContent(settingsFrame& f) {
  backupGroup(f);
  previewCard(f);
  confirmDialog(f);
}

}  // namespace kivo::desktopui

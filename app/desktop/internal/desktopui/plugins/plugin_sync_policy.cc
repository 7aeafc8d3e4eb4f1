/*
 * Draws the sync policy controls of a plug-in's page and saves what the user changes. Each frame
 * starts from a fresh copy of the stored record; the switches and a submitted threshold edit that
 * copy, and a change sends it on to savePluginConfig inside a copy of the configuration. Text
 * being typed lives in the page state instead, so it outlasts the frame. The threshold is stored
 * in bytes but shown and entered in MiB, and the two helpers convert between them.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_sync_policy.h"

#include <charconv>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/textutil/utf8.h"
#include "plugin/settings/value.h"

namespace kivo::desktopui {

std::string thresholdText(int64_t bytes) {
  // Bytes / 2^20 is exact in binary64 for every stored size, and Shortest
  // writes it without an exponent in this range.
  std::string s = settings::Shortest(static_cast<double>(bytes) / static_cast<double>(kMiB));
  // Twenty decimals suffice for the fallback below: one byte is 2^-20 MiB, or
  // 0.00000095367431640625, which has exactly twenty digits after the point.
  if (s.find_first_of("eE") == std::string::npos) return s;
  // Very small or large sizes: the plain decimal of the exact value.
  std::string plain = fmt::format("{:.20f}", static_cast<double>(bytes) / static_cast<double>(kMiB));
  while (!plain.empty() && plain.back() == '0') plain.pop_back();
  // The zeros stop at the point, so those of the whole part stay: "100.000" becomes "100." and
  // then "100".
  if (!plain.empty() && plain.back() == '.') plain.pop_back();
  return plain;
}

std::optional<int64_t> parseThreshold(std::string_view text) {
  const std::string_view t = textutil::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed, so "1.5" fails at the point and "12 MB" at the space. A
  // number too long for int64_t comes back as an error in ec.
  if (ec != std::errc() || end != t.data() + t.size() || n < 0 || n > kMaxThresholdMiB) return std::nullopt;
  // Cannot overflow after the range check: the largest result is 4096 * 1048576 = 4294967296,
  // which needs more than 32 bits.
  return n * kMiB;
}

void syncPluginPolicy(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const std::string& id,
                      const localconfig::Config& cfg) {
  builtinPluginSettings& page = v.pluginSettings;
  localconfig::Instance rec = pluginInstanceRecord(cfg, id);
  const bool builtin = id == "builtin.nettrell";
  const bool showBusy = v.live && v.live->showBusy();
  // Stricter than showBusy: that one only disables the controls, while this one refuses the edit.
  // A click on a control still drawn as enabled is dropped, and without live state nothing is
  // saved.
  const bool busy = !v.live || v.live->busy;
  if (!builtin) {
    // The fill's source: the configuration revision and the plug-in, so
    // moving to another sync plug-in's page refills the field too.
    const std::string source = (v.live ? configRevision(v.live->configState) : std::string()) + '\x1f' + id;
    // This runs every frame, so the field is refilled only when the source differs; otherwise each
    // redraw would wipe the typed text and its error.
    if (page.revision != source) {
      page.revision = source;
      page.threshold = thresholdText(rec.sync.auto_file_max_bytes);
      page.thresholdError.clear();
    }
  }
  bool changed = false;
  ui.Key("plugin-detail-" + page.id);
  desktopkit::SettingsGroup(kit, ui, v.tr("同步策略"), {}, "", [&] {
    struct row {
      const char* key;
      const char* title;
      const char* description;
      std::optional<bool>* value;
    };
    // The pointers lead into rec, so a flip written through a row lands in the record saved at the
    // end.
    row rows[] = {{"text", "同步文本", "允许此后端发送和接收文本。", &rec.sync.text},
                  {"images", "同步图片", "允许此后端发送和接收图片。", &rec.sync.images},
                  {"files", "同步文件与文件夹", "文件夹作为完整内容传输。自动同步目录仍由全局同步设置控制。", &rec.sync.files}};
    bool flipped = false;
    for (row& r : rows) {
      const std::string title = v.tr(r.title);
      ui.Key(r.key);
      desktopkit::SettingsRow(kit, ui, title, v.tr(r.description), false, {}, [&] {
        // An unset value is drawn as on.
        const bool shown = r.value->value_or(true);
        bool value = shown;
        auto st = revorir::Switch(kit.rv(), ui, &value, {.Label = title, .HideLabel = true, .Disabled = showBusy});
        if (st.changed && value != shown && !busy) {
          *r.value = value;
          flipped = true;
        }
      });
    }
    // Waits until all rows are drawn. With nothing stored and images switched off, this saves text
    // true, images false and files true.
    if (flipped) {
      // One flip writes all three, so the stored policy says what was shown.
      for (row& r : rows) *r.value = r.value->value_or(true);
      changed = true;
    }
    // Leaves only the group's body; a flip made above is already in changed and still gets saved.
    if (builtin) return;
    const std::string title = v.tr("自动文件传输阈值（MB）");
    ui.Key("threshold");
    desktopkit::SettingsRow(
        kit, ui, title,
        v.tr("0 表示不增加限制。逐个文件检查。任一文件超限时跳过整次自动发送。主动发送不受此阈值限制。") + " " +
            v.tr("输入后按回车保存。"),
        false, {}, [&] {
          ui::Style box;
          box.width = 160;
          ui.Open(ui::Kind::Box, box);
          ui.Key("threshold-field");
          desktopkit::FieldResult r = desktopkit::TextField(
              kit, ui,
              {.Label = title,
               .Value = &page.threshold,
               .Disabled = showBusy,
               .Error = page.thresholdError.empty() ? "" : v.tr(page.thresholdError)});
          ui.Close();
          if (!r.Submitted || busy) return;
          if (std::optional<int64_t> bytes = parseThreshold(page.threshold)) {
            page.thresholdError.clear();
            rec.sync.auto_file_max_bytes = *bytes;
            changed = true;
          } else {
            // Kept as the untranslated key, because the field translates it when drawn. The field
            // above is already drawn, so the message appears from the next frame.
            page.thresholdError = "请输入 0 到 4096 之间的整数。";
          }
        });
  });
  if (!changed) return;
  localconfig::Config next = cfg;
  // rec began as the stored record, so replacing the whole entry keeps its other values, such as
  // on_error.
  next.plugins.instances.Set(id, std::move(rec));
  savePluginConfig(v, next);
}

}  // namespace kivo::desktopui

/*
 * Each frame, smartPreviewSettings builds one pageFrame from the configuration copy and instance
 * record it is given, brings the domain draft up to the current revision, then draws the three
 * groups and a closing note. A changed switch or a committed draft follows the same path: copy
 * f.settings, change one field, and pass the result to pageFrame::save, which puts it in the
 * record and commits. Only previewSettingsState outlives the frame, so the draft, its error and
 * its revision are kept there.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_preview_page.h"

#include <optional>
#include <span>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_page_parts.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/plugins/builtinpreview/settings.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

using builtinpreview::Settings;

namespace {

constexpr std::string_view kExcludedError = "域名格式无效，请以逗号分隔合法主机名（最多 64 个）。";

struct switchRow {
  std::string_view id, title, description;
  // A pointer to member lets one loop read and write any switch of Settings. The field is
  // optional, and switchRows shows an unset one as on.
  std::optional<bool> Settings::*key;
};

struct pageFrame : builtinPageFrame {
  using builtinPageFrame::builtinPageFrame;
  // Read once, when the frame is built; an instance without preview settings gives a default
  // Settings. save leaves this member alone, so the rest of the frame is drawn from the values it
  // began with.
  Settings settings = inst.preview.value_or(Settings{});

  // Writes the flag and `s` into the instance and saves the copy; a commit
  // while a mutation runs is dropped.
  bool save(const Settings& s) {
    // Returning before inst is touched keeps a dropped save out of the record. The result tells
    // commitExcluded whether its draft was handed on.
    if (!canSave()) return false;
    inst.preview = s;
    commit(kPreviewPluginID);
    return true;
  }
};

void switchRows(pageFrame& f, std::span<const switchRow> rows, bool gatedByLinks) {
  const bool links = f.settings.link_preview.value_or(true);
  for (const switchRow& r : rows) {
    const std::string title = f.v.tr(r.title);
    // The link switch is exempt from its own gate, otherwise it could not be switched on again.
    // With link_preview false, the favicon and cover rows are gated while the first row still
    // responds.
    const bool gated = gatedByLinks && r.key != &Settings::link_preview && !links;
    f.ui.Key(std::string(r.id));
    desktopkit::SettingsRow(f.kit, f.ui, title, f.v.tr(r.description), false, nullptr, [&] {
      const auto next = rowSwitch(f, title, (f.settings.*r.key).value_or(true), f.showBusy || !f.enabled || gated);
      if (next && f.enabled && !gated) {
        // Starting from the full settings keeps the other switches and the domain list as they
        // are, since save replaces the whole preview value.
        Settings s = f.settings;
        s.*r.key = *next;
        f.save(s);
      }
    });
  }
}

// Saves the excluded-domains draft when the enricher accepts it.
void commitExcluded(pageFrame& f) {
  previewSettingsState& st = f.v.pluginSettings.preview;
  Settings s = f.settings;
  // An empty draft stores an empty list, not an unset field, which is how the user clears the
  // domains.
  s.excluded_domains = parseExcludedDomainsDraft(st.excludedDraft);
  // A rejected draft stays in the field with its error, and the stored list is not changed.
  // Validation covers the whole Settings value, not just the domains.
  if (!s.Validate()) {
    st.excludedError = std::string(kExcludedError);
    return;
  }
  st.excludedError.clear();
  // Committed: the saved list, as the service writes it back, may replace
  // what was typed.
  if (f.save(s)) st.excludedLoaded = st.excludedDraft;
}

void linkGroup(pageFrame& f) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  previewSettingsState& st = v.pluginSettings.preview;
  static constexpr switchRow rows[] = {
      {"link-preview", "网页链接预览", "自动抓取网页标题与摘要，并支持按标题和摘要检索。", &Settings::link_preview},
      {"fetch-favicon", "抓取网站图标", "抓取并缓存站点图标用于列表和详情页展示。", &Settings::fetch_favicon},
      {"fetch-thumbnail", "抓取网页封面图", "默认抓取网页 og:image 封面图用于链接预览卡片。", &Settings::fetch_thumbnail},
  };
  ui.Key("smart-preview-link");
  desktopkit::SettingsGroup(
      f.kit, ui, v.tr("网页链接预览"), nullptr,
      v.tr("仅处理整段为单个 HTTP/HTTPS 链接的条目，自动拦截本机与内网地址。重启桌面端后生效。"), [&] {
        switchRows(f, rows, true);
        // The domain field follows the same conditions as the gated rows above it, because it has
        // no effect on its own while link previews are off.
        const bool off = f.showBusy || !f.enabled || !f.settings.link_preview.value_or(true);
        ui.Key("excluded-domains");
        desktopkit::SettingsRow(f.kit, ui, v.tr("排除域名"),
                                v.tr("不抓取匹配的域名（支持子域名，多个域名用逗号分隔，回车保存）。"), false, nullptr,
                                [&] {
                                  enterField(f, "excluded", 260, v.tr("排除域名"), st.excludedDraft, st.excludedError,
                                             "intranet.example, printer.local", off, [&] { commitExcluded(f); });
                                });
      });
}

void textImageGroup(pageFrame& f) {
  static constexpr switchRow rows[] = {
      {"otp-preview", "验证码识别", "自动提取短信或消息中的一次性验证码，支持高亮展示与一键复制。", &Settings::otp_preview},
      {"color-preview", "颜色值预览", "识别 #RGB、#RRGGBB 与 rgb() 色值并展示色块预览。", &Settings::color_preview},
      {"json-preview", "JSON 结构化预览", "对 32 KB 以内的完整 JSON 对象或数组展示结构摘要与格式化视图。",
       &Settings::json_preview},
      {"qr-preview", "图片二维码识别", "自动解析 PNG 图片中的二维码内容，支持直接复制或打开。", &Settings::qr_preview},
  };
  f.ui.Key("smart-preview-text-image");
  desktopkit::SettingsGroup(f.kit, f.ui, f.v.tr("文本与图片智能预览"), nullptr,
                            f.v.tr("纯本地轻量解析，不发起网络请求。修改后重启桌面端生效。"),
                            [&] { switchRows(f, rows, false); });
}

void filesGroup(pageFrame& f) {
  static constexpr switchRow rows[] = {
      {"video-preview", "视频文件元数据预览",
       "展示 MP4 / MOV / WebM / MKV / AVI 时长、画幅、分辨率与编解码信息，并支持按 4K、竖屏、HEVC、无音轨 等特征检索。",
       &Settings::video_preview},
      {"archive-preview", "压缩包第一层预览", "无需解压即可查看 ZIP / TAR / TAR.GZ / TAR.ZST 压缩包第一层目录与文件列表。",
       &Settings::archive_preview},
      {"csv-preview", "CSV / TSV 表格预览", "仅读取前 64 KB 自动识别分隔符并预览表头与前 5 行数据。", &Settings::csv_preview},
      {"spreadsheet-preview", "电子表格预览 (XLSX)", "流式解析 XLSX 工作表名称、表头与前 5 行数据，不加载整表。",
       &Settings::spreadsheet_preview},
  };
  f.ui.Key("smart-preview-files");
  desktopkit::SettingsGroup(f.kit, f.ui, f.v.tr("文件智能预览"), nullptr,
                            f.v.tr("文件预览只读取文件头或流式读取，从不解压或整体载入大文件。修改后重启桌面端生效。"),
                            [&] { switchRows(f, rows, false); });
}

}  // namespace

void previewFollowRevision(previewSettingsState& st, const std::string& rev, const std::vector<std::string>& domains) {
  // Must be worked out before excludedLoaded is overwritten below. With "a.example" loaded and
  // "a.example, b.example" in the draft, the two differ and the draft is kept; on the first load
  // there is nothing typed to protect.
  const bool typing = st.loaded && st.excludedDraft != st.excludedLoaded;
  st.loaded = true;
  st.revision = rev;
  std::string text;
  // Joined with ", ", a form that parseExcludedDomainsDraft splits back into the same entries.
  for (const std::string& d : domains) text += (text.empty() ? "" : ", ") + d;
  // Updated even while the user is typing, so later comparisons are made against the newest saved
  // list.
  st.excludedLoaded = text;
  // Uncommitted typing is the user's work: another control's save keeps it.
  if (typing) return;
  st.excludedDraft = std::move(text);
  st.excludedError.clear();
}

std::vector<std::string> parseExcludedDomainsDraft(std::string_view text) {
  constexpr std::string_view kWide = "，";  // a full-width comma counts as one
  std::vector<std::string> out;
  auto take = [&](std::string_view part) {
    part = textutil::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    // Scanning byte by byte is sound in UTF-8: neither separator can match inside another
    // character. The full-width comma takes several bytes, so the step past it is its own size.
    // For "a.example，, b.example" the parts are "a.example", an empty one that is dropped, and
    // "b.example".
    const size_t sep = text[i] == ',' ? 1 : text.substr(i).starts_with(kWide) ? kWide.size() : 0;
    if (sep == 0) {
      ++i;
      continue;
    }
    take(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  // The last entry has no comma after it. After a trailing comma, or for empty text, this part is
  // empty and adds nothing.
  take(text.substr(start));
  return out;
}

void smartPreviewSettings(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config copy,
                          localconfig::Instance inst) {
  pageFrame f(v, ui, kit, copy, inst);
  previewSettingsState& st = v.pluginSettings.preview;
  // Runs before linkGroup so the field is drawn with the refreshed draft. At an unchanged revision
  // the draft is left alone from frame to frame.
  if (!st.loaded || st.revision != f.revision) {
    previewFollowRevision(st, f.revision, f.settings.excluded_domains.value_or(std::vector<std::string>{}));
  }
  linkGroup(f);
  textImageGroup(f);
  filesGroup(f);
  ui.Key("preview-ext-note");
  kit.Text(ui,
           v.tr("智能预览的异步富化与预览注解能力同时开放给第三方插件；你也可以安装外部预览插件并在高级设置中调整优先级。"),
           {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
}

}  // namespace kivo::desktopui

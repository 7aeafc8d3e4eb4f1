/*
 * Draws the about page and its two dialogs, and carries out update checks and channel changes.
 * aboutContent reads the update status once a frame and hands it to the cards, whose clicks either
 * call a host hook, save the configuration or set a flag in the shared aboutState. aboutDialogs,
 * drawn separately, picks up those flags: it confirms a move to the alpha channel or shows how to
 * update by hand. A check started while the owner is unknown stays pending until
 * CompleteUpdateCheck is called with the result.
 */
#include "app/desktop/internal/desktopui/settings/settings_about.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/image.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/localconfig/encode.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::desktopui {
namespace {

// This message and the next are held untranslated; they go through tr when shown, and updateNotice
// stores them as written here.
constexpr std::string_view kNotAvailable = "当前开发构建未启用应用内更新。";
constexpr std::string_view kCheckFailed = "无法完成更新。请重试。";
constexpr std::string_view kDownloadPage = "https://kivo.app/download";
constexpr std::string_view kRepository = "https://github.com/kivoria/kivo";

// A text of blanks alone gives an empty string, which callers treat as missing. For " 1.2 " b is 1
// and e is 3, so three characters are kept.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Replaces the first %s alone and does not interpret the value, so a percent sign in it is
// harmless. A translation without the placeholder comes back unchanged, without the value.
std::string fill(std::string text, const std::string& value) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

void infoToast(const frameContext& f, std::string_view text, std::string_view id) {
  revorir::ToastOptions o;
  o.ID = std::string(id);
  settingsToast(f, "information", f.tr(text), std::move(o));
}

// The host owns this state and must have set the pointer before the page is drawn.
aboutState& aboutOf(const settingsFrame& f) { return *f.room->host.about; }

// The configured channel as the page reads it: anything but "alpha" is
// "stable".
std::string configuredChannel(const localconfig::Config& cfg) {
  return cfg.desktop.update_channel == "alpha" ? "alpha" : "stable";
}

// Gives nothing when the state is absent, has no config entry or does not convert.
// commitUpdateChannel then saves nothing, so defaults cannot overwrite a configuration that was
// not read.
std::optional<localconfig::Config> loadedConfig(const settingsMirror& m) {
  if (m.configState == nullptr || !m.configState->is_object()) return std::nullopt;
  auto it = m.configState->find("config");
  if (it == m.configState->end()) return std::nullopt;
  auto cfg = localconfig::ConfigFromJson(*it);
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

ui::Color scaled(ui::Color c, double factor) {
  const double a = c.a / 255.0 * factor;
  c.a = a <= 0 ? 0 : a >= 1 ? 255 : static_cast<uint8_t>(a * 255 + 0.5);
  return c;
}

// The colour is set on ui.Current() right after the text is made, so it replaces what the options
// chose. Nothing may be drawn in between; aboutUpdateRadarCard relies on the same order when it
// adds its tooltips.
void text(settingsFrame& f, std::string_view key, const std::string& s, desktopkit::TextOptions o,
          std::optional<std::string_view> color = std::nullopt, const ui::Style& box = {}) {
  f.ui.Key(std::string(key));
  f.kit.Text(f.ui, s, o, box);
  if (color) f.ui.Current().text_style.color = f.kit.Color(*color);
}

// The frame shared by the cards in this code. Callers adjust the returned style before opening the
// box, adding padding or, for the blue radar card, replacing the background and border colours.
ui::Style card(settingsFrame& f, float grow, float basis, float minWidth) {
  ui::Style c;
  c.grow = grow;
  c.basis = basis;
  c.min_width = minWidth;
  c.radius = ui::Corners::All(14);
  c.background = f.kit.CardSurface();
  c.border_width = 1;
  c.border_color = f.kit.Color("separator-border");
  return c;
}

// The text is a view, so it must point at storage that outlives the badge; channelBadge uses
// literals.
struct badge {
  std::string_view text;
  int tone;
  bool mono;
};
// A channel not listed here is shown as Stable.
badge channelBadge(std::string_view channel) {
  if (channel == "alpha") return {"Alpha", desktopkit::StatusWarning, false};
  if (channel == "beta") return {"Beta", desktopkit::StatusWarning, false};
  if (channel == "rc") return {"RC", desktopkit::StatusWarning, false};
  if (channel == "dev") return {"Dev", desktopkit::StatusAccent, true};
  return {"Stable", desktopkit::StatusNeutral, false};
}

// The channel is the one parseAboutChannel works out from the version, while the preferences card
// is given the configured one. The two can differ: a "-beta" build with the stable setting shows a
// Beta badge above a control set to stable.
void aboutHeroCard(settingsFrame& f, std::string_view channel) {
  ui::Style c = card(f, 2, 380, 260);
  c.padding = ui::Edges::All(18);
  c.gap = 14;
  c.justify = ui::Align::SpaceBetween;
  f.ui.Key("about-hero");
  f.ui.Open(ui::Kind::Box, c);
  {
    ui::Style header;
    header.axis = ui::Axis::Row;
    header.gap = 14;
    header.align_items = ui::Align::Center;
    header.min_width = 0;
    f.ui.Key("about-header");
    f.ui.Open(ui::Kind::Box, header);
    ui::Style frame;
    frame.width = frame.height = 52;
    frame.radius = ui::Corners::All(12);
    frame.clip = true;
    frame.shrink = 0;
    f.ui.Key("icon-wrap");
    f.ui.Open(ui::Kind::Box, frame);
    ui::Style icon;
    icon.width = icon.height = 52;
    f.ui.Key("app-icon");
    f.ui.Open(ui::Kind::Image, icon);
    f.ui.Current().image = appIcon()->surface();
    f.ui.Current().image_contain = true;
    f.ui.Current().role = "image";
    f.ui.Current().label = "Kivo";
    f.ui.Close();
    f.ui.Close();
    ui::Style identity;
    identity.grow = 1;
    identity.min_width = 0;
    identity.gap = 4;
    f.ui.Key("identity");
    f.ui.Open(ui::Kind::Box, identity);
    const ui::Style title = settingsWrapRow(8);
    f.ui.Key("title-row");
    f.ui.Open(ui::Kind::Box, title);
    text(f, "app-name", "Kivo", {.Role = desktopkit::TextTitle, .Strong = true}, "text-primary");
    const badge b = channelBadge(channel);
    f.ui.Key("channel-badge");
    settingsPill(f.ui, f.kit, b.text, b.tone, false, b.mono);
    f.ui.Close();
    text(f, "tagline", f.tr("跨设备剪贴板同步"), {.Tone = desktopkit::ToneSecondary});
    f.ui.Close();
    f.ui.Close();
  }
  {
    ui::Style row = settingsWrapRow(8);
    row.justify = ui::Align::SpaceBetween;
    f.ui.Key("version-row");
    f.ui.Open(ui::Kind::Box, row);
    text(f, "version", fill(f.tr("版本 %s"), aboutDisplayVersion(aboutOf(f))),
         {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneTertiary, .Mono = true});
    f.ui.Key("copy-version");
    if (desktopkit::Button(f.kit, f.ui, f.tr("复制版本"),
                           {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "copy"})
            .clicked) {
      // Copies the diagnostic form, with platform and revision, not the shorter version shown
      // beside the button.
      copyAboutText(*f.room, aboutDiagnosticVersion(aboutOf(f)));
      revorir::ToastOptions o;
      o.ID = "about-copy-version";
      settingsToast(*f.room, "success", f.tr("已复制版本信息"), std::move(o));
    }
    f.ui.Close();
  }
  f.ui.Close();
}

void aboutUpdateRadarCard(settingsFrame& f, bool managed, const UpdateStatus& status) {
  aboutState& a = aboutOf(f);
  const radarLook look = aboutRadarLook(*f.room, status, managed);
  // Its title and subtitle are single lines: the card starts at their
  // whole width (200 px at least), so the top row wraps it onto a line of
  // its own before it would cut them.
  ui::Style c = card(f, 1, ui::kAuto, 200);
  c.padding = ui::Edges::All(16);
  c.gap = 12;
  c.justify = ui::Align::SpaceBetween;
  // The tint marks an available version, the one case in which aboutRadarLook sets blue; it also
  // makes the check button the primary one.
  if (look.blue) {
    c.background = scaled(f.kit.Color("status-blue-background"), 0.28);
    c.border_color = scaled(f.kit.Color("status-blue-text"), 0.32);
  }
  f.ui.Key("about-radar");
  f.ui.Open(ui::Kind::Box, c);
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 10;
  row.align_items = ui::Align::Center;
  row.min_width = 0;
  f.ui.Key("radar-status");
  f.ui.Open(ui::Kind::Box, row);
  ui::Style tile;
  tile.width = tile.height = 32;
  tile.radius = ui::Corners::All(9);
  tile.align_items = ui::Align::Center;
  tile.justify = ui::Align::Center;
  tile.shrink = 0;
  tile.background = f.kit.Color(look.tileBackground);
  f.ui.Key("pulse");
  f.ui.Open(ui::Kind::Box, tile);
  f.ui.Current().role = "presentation";
  f.ui.Key("ic");
  f.kit.Icon(f.ui, look.icon, 16, f.kit.Color(look.iconColor));
  f.ui.Close();
  ui::Style meta;
  meta.grow = 1;
  meta.min_width = 0;
  meta.gap = 2;
  f.ui.Key("meta");
  f.ui.Open(ui::Kind::Box, meta);
  text(f, "title", look.title, {.Strong = true, .SingleLine = true}, "text-primary");
  f.ui.Current().tooltip = look.title;
  text(f, "sub", look.subtitle,
       {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .SingleLine = true});
  f.ui.Current().tooltip = look.subtitle;
  f.ui.Close();
  f.ui.Close();
  f.ui.Key("check-update");
  // The look follows showBusy() while the click is tested against busy(), so a click on a button
  // that looks enabled can still be ignored. updateChecking blocks a second check while one is
  // pending.
  if (desktopkit::Button(f.kit, f.ui, f.tr("检查更新"),
                         {.Variant = look.blue ? desktopkit::ButtonPrimary : desktopkit::ButtonSecondary,
                          .Size = desktopkit::SizeSmall,
                          .Icon = "update",
                          .Disabled = f.showBusy() || a.updateChecking,
                          .Busy = a.updateChecking})
          .clicked &&
      !f.busy() && !a.updateChecking) {
    triggerAboutUpdateCheck(*f.room, status, managed);
  }
  f.ui.Close();
}

void aboutUpdatePrefsCard(settingsFrame& f, std::string_view channel, bool managed, const UpdateStatus& status) {
  aboutState& a = aboutOf(f);
  ui::Style c = card(f, 7, 360, 260);
  c.clip = true;
  f.ui.Key("updates");
  f.ui.Open(ui::Kind::Box, c);
  f.ui.Current().role = "group";
  f.ui.Current().label = f.tr("更新");
  // Without the updateSetPrefs hook a change would have nowhere to go, so the switches are locked
  // then too, as they are when the updater is unsupported.
  const bool locked = f.showBusy() || !status.Supported || !a.updateSetPrefs;
  if (managed) {
    f.ui.Key("external-owner");
    settingsNoteRow(f.ui, f.kit,
                    fill(f.tr("此安装由 %s 管理更新，应用内自动更新已关闭。"), f.tr(ownerDisplayName(status.Owner))));
  }
  // Draws one switch and returns the new value if the user changed it and it may be sent,
  // otherwise nothing. The switch edits a local copy, so the next frame shows the status again,
  // whether or not the change was taken up.
  auto switchRow = [&](std::string_view key, std::string_view title, std::string_view description, bool shown, bool dim,
                       bool disabled) -> std::optional<bool> {
    std::optional<bool> out;
    f.ui.Key(std::string(key));
    desktopkit::SettingsRow(f.kit, f.ui, f.tr(title), f.tr(description), dim, nullptr, [&] {
      bool value = shown;
      auto st = revorir::Switch(f.kit.rv(), f.ui, &value,
                                {.Label = f.tr(title), .HideLabel = true, .Disabled = disabled});
      if (st.changed && value != shown && !f.busy() && a.updateSetPrefs && !disabled) out = value;
    });
    return out;
  };
  if (auto on = switchRow("auto-check", "自动检查更新", "应用启动时自动检查是否有新版本", status.AutoCheckUpdate, false,
                          locked)) {
    // The preference that was not touched is passed as nullopt, here and in the download row
    // below.
    a.updateSetPrefs(*on, std::nullopt);
  }
  const bool checking = status.AutoCheckUpdate;
  // Downloading depends on checking: with AutoDownloadUpdate true but AutoCheckUpdate false the
  // switch shows off, dimmed and disabled. The stored preference is not rewritten by that.
  if (auto on = switchRow("auto-download", "后台下载更新",
                          checking ? "检测到新版本时静默下载安装包，点击安装时无需等待。" : "请先开启「自动检查更新」",
                          status.AutoDownloadUpdate && checking, !checking, locked || !checking)) {
    a.updateSetPrefs(std::nullopt, *on);
  }
  f.ui.Key("update-channel");
  desktopkit::SettingsRow(f.kit, f.ui, f.tr("更新渠道"), f.tr("选择接收更新的发布渠道"), false, nullptr, [&] {
    // The control edits a copy, so until a choice is saved the next frame shows the configured
    // channel again.
    std::string chosen(channel);
    f.ui.Key("channel");
    const auto seg = desktopkit::SegmentedControl(f.kit, f.ui,
                                                  {.Items = {{"stable", f.tr("稳定版")}, {"alpha", f.tr("内测版")}},
                                                   .Value = &chosen,
                                                   .Label = f.tr("更新渠道")});
    if (!seg.Changed || f.busy() || chosen == channel) return;
    // Alpha first needs the user's consent: both fields are set for aboutDialogs, which commits
    // the channel on confirmation. Going back to stable is saved at once, without a check.
    if (chosen == "alpha") {
      a.pendingChannel = "alpha";
      a.alphaWarningOpen = true;
    } else {
      commitUpdateChannel(*f.room, chosen, false);
    }
  });
  f.ui.Close();
}

void aboutFooter(settingsFrame& f) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.wrap = true;
  row.justify = ui::Align::SpaceBetween;
  row.align_items = ui::Align::Center;
  row.gap = 16;
  row.line_gap = 6;
  row.padding = ui::Edges{2, 4, 8, 4};
  row.min_width = 0;
  f.ui.Key("about-footer");
  f.ui.Open(ui::Kind::Box, row);
  ui::Style links;
  links.axis = ui::Axis::Row;
  links.wrap = true;
  links.align_items = ui::Align::Center;
  links.gap = 16;
  links.line_gap = 4;
  f.ui.Key("links");
  f.ui.Open(ui::Kind::Box, links);
  for (auto [key, label] : {std::pair{"privacy", "隐私政策"}, std::pair{"terms", "使用条款"}}) {
    f.ui.Key(key);
    if (desktopkit::Button(f.kit, f.ui, f.tr(label), {.Variant = desktopkit::ButtonLink, .Size = desktopkit::SizeSmall})
            .clicked) {
      openAboutLink(*f.room, kRepository);  // a failure to open is not shown
    }
  }
  f.ui.Close();
  text(f, "copyright", f.tr("© 2026 Kivo 开发者。保留所有权利。"),
       {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneTertiary});
  f.ui.Close();
}

// Stretch gives cards on the same line equal height, and line_gap keeps the same 12 between them
// once they wrap.
ui::Style bentoRow() {
  ui::Style r;
  r.axis = ui::Axis::Row;
  r.wrap = true;
  r.gap = 12;
  r.line_gap = 12;
  r.align_items = ui::Align::Stretch;
  r.min_width = 0;
  return r;
}

}  // namespace

// The state's values win over those built into the release, and each part falls back on its own. A
// state with version "1.4.0" and a blank build, over a release build of "57", gives "1.4.0" and
// "57".
std::pair<std::string, std::string> aboutVersionParts(const aboutState& a) {
  const releaseinfo::Release& r = releaseinfo::Current();
  std::string version = trimmed(a.version);
  if (version.empty()) version = trimmed(r.version);
  std::string build = trimmed(a.buildNumber);
  if (build.empty()) build = trimmed(r.build_number);
  return {version, build};
}

// Version "1.4.0" with build "57" gives "1.4.0 (57)", with build "0" or none just "1.4.0". A
// version that already contains a parenthesis is left alone, so no second build number is added;
// an empty one shows as dots.
std::string aboutDisplayVersionOf(std::string_view version, std::string_view build) {
  if (version.empty()) return "...";
  if (version == "dev" || build.empty() || build == "0" || version.find('(') != std::string_view::npos) {
    return std::string(version);
  }
  return fmt::format("{} ({})", version, build);
}

// Appends the platform, written here as fixed text, and the first seven characters of the
// revision: "0123456789ab" ends the line with "(0123456)". A blank or "unknown" revision is left
// out, and a shorter one is used whole.
std::string aboutDiagnosticVersionOf(std::string_view display, std::string_view revision) {
  std::string out = fmt::format("Kivo {} · {}/{}", display, "linux", "amd64");
  const std::string rev = trimmed(revision);
  if (rev.empty() || rev == "unknown") return out;
  return fmt::format("{} ({})", out, rev.substr(0, 7));
}

std::string aboutDisplayVersion(const aboutState& a) {
  auto [version, build] = aboutVersionParts(a);
  return aboutDisplayVersionOf(version, build);
}

std::string aboutDiagnosticVersion(const aboutState& a) {
  return aboutDiagnosticVersionOf(aboutDisplayVersion(a), releaseinfo::Current().source_sha);
}

// A suffix in the version wins over the setting: "1.5.0-RC.1" is "rc" even when alpha is
// configured. Without a suffix the alpha setting decides, so "1.5.0" becomes "alpha" under it and
// "stable" otherwise, and "dev" stays "dev" unless alpha is configured.
std::string parseAboutChannel(std::string_view version, std::string_view configured) {
  std::string lower(version);
  // tolower needs a value in the unsigned char range, hence the parameter type; a negative char
  // would be undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("-alpha") != std::string::npos) return "alpha";
  if (lower.find("-beta") != std::string::npos) return "beta";
  if (lower.find("-rc") != std::string::npos) return "rc";
  if (lower == "dev") return configured == "alpha" ? "alpha" : "dev";
  return configured == "alpha" ? "alpha" : "stable";
}

// The two mapped names are still source texts, which callers pass through tr. Other owners come
// back unchanged.
std::string ownerDisplayName(std::string_view owner) {
  if (owner == "portable archive") return "便携版";
  if (owner == "system package manager") return "系统包管理器";
  return std::string(owner);
}

// The owner is matched exactly, including case. An owner without a row of its own, or an empty
// one, gets the general package manager text. An empty command tells aboutDialogs to leave out the
// command box.
manualUpdateText manualUpdateDetails(std::string_view owner) {
  static constexpr std::string_view kPackageTitle = "请通过系统包管理器升级";
  struct row {
    std::string_view owner, body, command;
  };
  static constexpr row kManagers[] = {
      {"Snap", "你当前通过 Snap 安装了 Kivo，请在终端执行以下命令升级：", "sudo snap refresh kivoria"},
      {"Scoop", "你当前通过 Scoop 安装了 Kivo，请在终端执行以下命令升级：", "scoop update kivoria"},
      {"winget", "你当前通过 winget 安装了 Kivo，请在终端执行以下命令升级：", "winget upgrade Kivoria.Kivoria"},
      {"Flatpak", "你当前通过 Flatpak 安装了 Kivo，请在终端执行以下命令升级：", "flatpak update"},
      {"Homebrew", "你当前通过 Homebrew 安装了 Kivo，请在终端执行以下命令升级：", "brew upgrade --cask kivoria"},
      {"Chocolatey", "你当前通过 Chocolatey 安装了 Kivo，请在终端执行以下命令升级：", "choco upgrade kivoria"},
  };
  for (const row& r : kManagers) {
    if (r.owner == owner) return {std::string(kPackageTitle), std::string(r.body), std::string(r.command)};
  }
  if (owner == "AppImage") {
    return {"请下载新的 AppImage",
            "当前版本不支持 AppImage 原地自更新——请从发布页下载新的 AppImage 文件（你的数据目录不受影响）。", ""};
  }
  if (owner == "portable archive") {
    return {
        "请下载新的便携版",
        "你正在运行便携版，它不会原地自更新——请从发布页下载新的便携版压缩包并替换可执行文件（你的数据目录不受影响）。",
        ""};
  }
  return {std::string(kPackageTitle), "你当前通过系统包管理器安装了 Kivo，请使用安装时对应的包管理器进行升级。", ""};
}

// Without the updateRead hook the page works from a default status.
UpdateStatus aboutUpdateStatus(const aboutState& a) { return a.updateRead ? a.updateRead() : UpdateStatus{}; }

// The order of the cases decides: an available version is announced even when a package manager
// owns the installation, and the managed case comes before the unsupported one. An owner that is
// still empty falls through to the last case.
radarLook aboutRadarLook(const frameContext& v, const UpdateStatus& status, bool managed) {
  const std::string available = trimmed(status.AvailableVersion);
  if (!available.empty()) {
    return {"update",
            fill(v.tr("发现新版本 %s"), available),
            v.tr("点击下方按钮查看并更新"),
            "status-blue-background",
            "status-blue-text",
            true};
  }
  if (managed) {
    return {"package",
            v.tr(ownerDisplayName(status.Owner)),
            v.tr("由包管理器托管更新"),
            "background-tertiary-default",
            "text-secondary",
            false};
  }
  // This installation's own updater cannot update it: "up to date" would
  // claim a check that never ran.
  if (status.Owner == "direct" && !status.Supported) {
    return {
        "info", v.tr(kNotAvailable), v.tr("请通过发布页获取新版本"), "background-tertiary-default", "text-secondary",
        false};
  }
  return {"check", v.tr("已是最新"), v.tr("当前版本可正常接收更新"), "status-lime-background", "status-lime-text",
          false};
}

// Empty text is ignored, so the clipboard keeps what it had. The about state's own copyText hook
// is preferred, and the host's writeClipboard is used when that is not set.
void copyAboutText(const settingsView& s, const std::string& text) {
  if (text.empty()) return;
  const aboutState& a = *s.host.about;
  if (a.copyText) {
    (void)a.copyText(text);  // the page ignores a clipboard error
    return;
  }
  if (s.host.writeClipboard) s.host.writeClipboard(text);
}

void openAboutLink(const settingsView& s, std::string_view url) {
  if (s.host.openLink) (void)s.host.openLink(url);
}

// Ends the check that triggerAboutUpdateCheck left pending. A result that arrives when none is
// pending, such as a second one for the same check, changes nothing.
void CompleteUpdateCheck(const settingsView& v, std::string_view owner, bool supported, Status err) {
  aboutState& a = *v.host.about;
  if (!a.updateChecking) return;
  a.updateChecking = false;
  // The Status tests true on success, so !err is the failed case. A result without an owner is
  // treated as a failure too, since nothing says who should do the update.
  if (!err || owner.empty()) {
    a.updateNotice = std::string(kCheckFailed);
    infoToast(v, kCheckFailed, "about-update");
  } else if (owner == "direct") {
    if (supported) return;  // the update window has taken over
    a.updateNotice = std::string(kNotAvailable);
    infoToast(v, kNotAvailable, "about-update");
  } else {
    // Another owner updates this installation, so the manual instructions open, with the copy
    // button back at its first label.
    a.copiedCommand = false;
    a.manualUpdateOpen = true;
  }
}

// Saves the loaded configuration with the channel changed, and with check set also asks for an
// update check. It returns without saving or telling the user when the channel is neither stable
// nor alpha, a save is under way or no configuration is loaded.
void commitUpdateChannel(const settingsView& s, std::string_view channel, bool check) {
  if (channel != "stable" && channel != "alpha") return;
  // A missing busy hook counts as busy, because there is then no way to tell whether saving is
  // allowed.
  if (!s.mirror.busy || s.mirror.busy()) return;
  auto cfg = loadedConfig(s.mirror);
  if (!cfg) return;
  cfg->desktop.update_channel = std::string(channel);
  std::function<void()> followUp;
  if (check) {
    const aboutState& a = *s.host.about;
    const UpdateStatus st = aboutUpdateStatus(a);
    // The hook is copied, so the callback below does not refer back to the about state. If this
    // installation cannot update itself, the channel is saved without a check.
    if ((st.Supported || st.Owner.empty()) && a.updateCheck) followUp = a.updateCheck;
  }
  if (!followUp) {
    s.mirror.saveConfig(localconfig::ToJson(*cfg));
    return;
  }
  // The check is handed over to follow the save rather than called here, as one started earlier
  // could still look at the old channel.
  s.mirror.saveConfigThen(localconfig::ToJson(*cfg), [followUp = std::move(followUp)](settingsView&) { followUp(); });
}

// Takes one of three ways: a managed installation gets the manual instructions, a supported or
// still unknown owner gets a real check, and anything else gets the notice that in-app updates are
// not available.
void triggerAboutUpdateCheck(const settingsView& v, const UpdateStatus& status, bool managed) {
  aboutState& a = *v.host.about;
  if (managed) {
    a.copiedCommand = false;
    a.manualUpdateOpen = true;
    return;
  }
  if ((status.Supported || status.Owner.empty()) && a.updateCheck) {
    a.updateNotice.clear();
    // The page waits for a result only while the owner is unknown; a supported updater leaves the
    // flag false. It is set before the call because a hook that reported back at once would
    // otherwise find no check pending, and the flag would then stay set.
    a.updateChecking = status.Owner.empty();
    a.updateCheck();
    return;
  }
  a.updateNotice = std::string(kNotAvailable);
  infoToast(v, kNotAvailable, "about-update");
}

void aboutContent(settingsFrame& f) {
  ensureSponsorsLoaded(*f.room);
  // Read once, so the radar and preferences cards agree within the frame.
  const UpdateStatus status = aboutUpdateStatus(aboutOf(f));
  const std::string configured = configuredChannel(f.copy);
  const std::string channel = parseAboutChannel(aboutVersionParts(aboutOf(f)).first, configured);
  // An empty owner means it is not known yet and does not count as managed, so the check button
  // can still start a check.
  const bool managed = !status.Owner.empty() && status.Owner != "direct";
  f.ui.Key("about-bento-top");
  f.ui.Open(ui::Kind::Box, bentoRow());
  aboutHeroCard(f, channel);
  aboutUpdateRadarCard(f, managed, status);
  f.ui.Close();
  f.ui.Key("about-bento-mid");
  f.ui.Open(ui::Kind::Box, bentoRow());
  aboutUpdatePrefsCard(f, configured, managed, status);
  aboutResourceTilesCard(f);
  f.ui.Close();
  aboutSponsorsSection(f);
  aboutFooter(f);
}

// A dialog added to aboutDialogs needs its flag here too, or callers would take it for closed.
bool aboutDialogsOpen(const aboutState& a) { return a.alphaWarningOpen || a.manualUpdateOpen; }

// Both alerts are called on every draw and work through the Open pointers into aboutState, so that
// state must outlive the call. The button answers are handled right after each alert returns.
void aboutDialogs(const settingsView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  aboutState& a = *v.host.about;
  desktopkit::Kit kit{dark, colors};
  ui.Key("alpha-warning");
  {
    desktopkit::AlertDialogProps p;
    p.Open = &a.alphaWarningOpen;
    p.Title = v.tr("切换到内测版？");
    p.Message = v.tr("内测版可能包含未充分验证的功能和回归问题。切换后会立即检查内测版更新。");
    p.ConfirmLabel = v.tr("继续切换");
    p.CancelLabel = v.tr("取消");
    const auto out = desktopkit::AlertDialog(kit, ui, nullptr, p);
    // The pending channel is cleared before the commit, so one confirmation saves once. Closing
    // the warning in any other way drops it as well, so it cannot be applied by a later dialog.
    if (out.Confirmed && a.pendingChannel == "alpha") {
      a.pendingChannel.clear();
      a.alphaWarningOpen = false;
      commitUpdateChannel(v, "alpha", true);
    } else if (!a.alphaWarningOpen) {
      a.pendingChannel.clear();
    }
  }
  ui.Key("manual-update");
  {
    const manualUpdateText d = manualUpdateDetails(aboutUpdateStatus(a).Owner);
    desktopkit::AlertDialogProps p;
    p.Open = &a.manualUpdateOpen;
    p.Title = v.tr(d.title);
    p.Message = v.tr(d.body);
    p.ConfirmLabel = v.tr("知道了");
    p.CancelLabel = v.tr("打开发布页");
    // Set by the content callback while the alert is drawn and acted on after it returns; the
    // label changes to the copied form from the next frame.
    bool copyClicked = false;
    const auto out = desktopkit::AlertDialog(
        kit, ui,
        [&] {
          ui::Style row;
          row.axis = ui::Axis::Row;
          row.justify = ui::Align::SpaceBetween;
          row.align_items = ui::Align::Center;
          ui.Key("current-ver");
          ui.Open(ui::Kind::Box, row);
          ui.Key("l");
          kit.Text(ui, v.tr("当前版本"), {.Tone = desktopkit::ToneSecondary});
          ui.Key("v");
          kit.Text(ui, aboutDisplayVersion(a), {.Strong = true});
          ui.Close();
          // Without a command the dialog shows just the current version under its message.
          if (d.command.empty()) return;
          ui::Style box;
          box.axis = ui::Axis::Row;
          box.padding = ui::Edges::XY(10, 8);
          box.gap = 8;
          box.align_items = ui::Align::Center;
          box.radius = ui::Corners::All(8);
          box.background = kit.SubtleCardSurface();
          box.border_width = 1;
          box.border_color = kit.Color("border-button-default");
          ui.Key("cmd-box");
          ui.Open(ui::Kind::Box, box);
          ui::Style grow;
          grow.grow = 1;
          grow.min_width = 0;
          ui.Key("cmd");
          kit.Text(ui, d.command, {.Role = desktopkit::TextCaption, .Mono = true}, grow);
          ui.Key("copy-cmd");
          copyClicked = desktopkit::Button(
                            kit, ui, v.tr(a.copiedCommand ? "已复制" : "复制命令"),
                            {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "copy"})
                            .clicked;
          ui.Close();
        },
        p);
    if (copyClicked) {
      copyAboutText(v, d.command);
      a.copiedCommand = true;
    }
    // The cancel slot carries the release page button in this dialog, so Cancelled means the user
    // asked for that page.
    if (out.Cancelled) openAboutLink(v, kDownloadPage);  // a failure to open is not shown
    if (out.Confirmed || out.Cancelled) a.manualUpdateOpen = false;
    // Runs however the dialog was closed, so the next opening offers the copy label again.
    if (!a.manualUpdateOpen) a.copiedCommand = false;
  }
}

}  // namespace kivo::desktopui

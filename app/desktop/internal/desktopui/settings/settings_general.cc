// The general page: language and device name, the operating mode, login
// start, background start and the stop of the service.
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

void languageDeviceGroup(settingsFrame& f) {
  settingsGroup(f, "language-device", "语言与设备", [&] {
    // Applies and saves the language by itself.
    if (f.room->host.languageRow) f.room->host.languageRow(f.ui, f.kit.Dark, f.kit.Colors);
    const std::string& label = f.tr("设备名称");
    f.ui.Key("device-name");
    desktopkit::SettingsRow(f.kit, f.ui, label, f.tr("其他已配对设备将看到此名称，按回车保存。"), false, nullptr, [&] {
      // The field edits the host's own deviceName string rather than f.copy, so a half-typed name
      // survives from frame to frame without reaching the configuration.
      auto r = desktopkit::TextField(f.kit, f.ui,
                                     {.Label = label, .Value = f.room->host.deviceName, .Placeholder = label});
      // Only Enter saves, and never a blank name.
      if (!r.Submitted || f.busy()) return;
      // The trimmed view points into deviceName, so it is copied into the configuration below: "
      // Desk PC " is stored as "Desk PC", while the field's text is left as typed.
      std::string_view name = textutil::TrimSpace(*f.room->host.deviceName);
      if (name.empty()) return;
      f.copy.device_name = std::string(name);
      f.changed = true;
    });
  });
}

void startupGroup(settingsFrame& f) {
  const settingsHost& live = f.room->host;
  // Stays empty when the host offers no loginStatus hook; then neither the pill nor the retry bar
  // is drawn. The flag says whether start at login is registered, the string holds a problem text
  // or nothing.
  std::optional<std::pair<bool, std::string>> login;
  // Asked once per call, so the pill and the retry bar below judge the same answer.
  if (live.loginStatus) login = live.loginStatus();
  std::function<void()> pill;
  if (login) {
    // Captures login by reference, so the pill must not be kept beyond this call.
    pill = [&] {
      f.ui.Key("login-pill");
      settingsPill(f.ui, f.kit, f.tr(login->first ? "系统登录启动已开启" : "系统登录启动已关闭"),
                   login->first ? desktopkit::StatusSuccess : desktopkit::StatusNeutral, true, false);
    };
  }
  settingsGroup(
      f, "startup", "启动与运行模式",
      [&] {
        auto& desktop = f.copy.desktop;
        const std::string& modeLabel = f.tr("运行模式");
        f.ui.Key("mode");
        desktopkit::SettingsRow(
            f.kit, f.ui, modeLabel,
            f.tr("常规模式关闭主窗口后保留托盘与同步服务；轻量模式仅保留后台同步服务。"), false, nullptr, [&] {
              // Select writes into this local string, so a choice made while a mutation runs is
              // dropped and desktop.mode keeps its value.
              std::string mode = desktop.mode;
              auto r = desktopkit::Select(f.kit, f.ui,
                                          {.Items = {{"normal", f.tr("常规模式")}, {"lightweight", f.tr("轻量模式")}},
                                           .Value = &mode,
                                           .Label = modeLabel,
                                           .Disabled = f.showBusy()});
              // Choosing the mode already set does not raise f.changed, so it causes no save.
              if (r.Changed && !f.busy() && mode != desktop.mode) {
                desktop.mode = mode;
                f.changed = true;
              }
            });
        settingsSwitchRow(f, "startup", "登录时启动", "登录操作系统后自动启动 Kivo。", desktop.launch_at_login, false,
                          false);
        // Read after the mode row, so a change of mode dims it in the same frame.
        const bool lightweight = desktop.mode == "lightweight";
        // Lightweight mode dims and disables this switch but leaves start_in_background as stored,
        // so the choice is back when the mode returns to normal.
        settingsSwitchRow(f, "background", "后台启动",
                          "仅控制常规模式的登录启动；手动点击应用图标始终打开主窗口。", desktop.start_in_background,
                          lightweight, lightweight);
        // Compares with f.copy, so a flip of the login switch above counts in this same frame.
        // With {false, ""} and launch_at_login true the general mismatch text shows; with {true,
        // "some error"} the error text shows even though both sides agree.
        if (login && (login->first != desktop.launch_at_login || !login->second.empty())) {
          std::string message =
              f.tr(login->second.empty() ? "系统登录注册状态与配置不一致，可重新应用。" : login->second);
          f.ui.Key("login-retry");
          settingsFooterBar(f.ui, f.kit, message, true, [&] {
            f.ui.Key("retry-login");
            bool clicked = desktopkit::Button(f.kit, f.ui, f.tr("重新应用登录启动设置"),
                                              {.Variant = desktopkit::ButtonSecondary,
                                               .Size = desktopkit::SizeSmall,
                                               .Disabled = f.showBusy()})
                               .clicked;
            // busy() is the real gate, since showBusy() only decides how the button looks. The
            // retry leaves f.copy alone, so no save follows from it.
            if (clicked && !f.busy() && live.retryLogin) live.retryLogin();
          });
        }
        // The row exists only where the host can stop the service. The click goes straight to the
        // host and does not touch f.copy.
        if (live.stopServiceAndQuit) {
          f.ui.Key("stop-service");
          desktopkit::SettingsRow(f.kit, f.ui, f.tr("后台同步服务"), f.tr("停止后台同步服务（kivod）并退出应用。"),
                                  false, nullptr, [&] {
                                    f.ui.Key("stop");
                                    bool clicked =
                                        desktopkit::Button(f.kit, f.ui, f.tr("停止服务并退出"),
                                                           {.Variant = desktopkit::ButtonDanger,
                                                            .Size = desktopkit::SizeSmall,
                                                            .Disabled = f.showBusy() || live.stoppingService,
                                                            .Busy = live.stoppingService})
                                            .clicked;
                                    if (clicked && !f.showBusy() && !live.stoppingService) {
                                      live.stopServiceAndQuit();
                                    }
                                  });
        }
      },
      pill);
}

}  // namespace

// The call order is the order on the page.
void generalSettingsGroups(settingsFrame& f) {
  languageDeviceGroup(f);
  startupGroup(f);
  cliInstallSettingsGroup(f);
}

}  // namespace kivo::desktopui

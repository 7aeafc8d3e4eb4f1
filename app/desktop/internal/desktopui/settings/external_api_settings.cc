/*
 * Draws the settings of the HTTP clipboard interface and manages its access token.
 * liveExternalAPISettings takes the facts for the frame from the configuration copy, refreshes the
 * port draft, starts a token read if one is due, and then draws the groups and the rotation
 * dialog. Switches and address controls write into f.copy and set f.changed. Token requests go
 * through startTokenJob to the mirror's queue instead, and come back as a continuation that
 * updates externalAPISettingsState, the record that keeps the token, the drafts and the busy flags
 * between frames. The functions that mask, split, join and validate work on their arguments alone.
 */
#include "app/desktop/internal/desktopui/settings/external_api_settings.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/revorir/dialog.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBullet = "\u2022";
constexpr std::string_view kDocsOrigin = "https://docs.kivo.app";
constexpr std::string_view kPortError = "请输入 1 至 65535 之间的整数端口号。";
constexpr std::string_view kPortWarning = "1024 以下为系统保留端口，部分系统可能需要管理员权限才能监听。";

// Replaces the first "%s" only, and returns text without one unchanged. A text with two places is
// filled by two calls in order, as endpointDesc does.
std::string fill(std::string text, std::string_view with) {
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, with);
  return text;
}

void toast(const settingsView& v, std::string_view status, std::string_view source) {
  settingsToast(v.frame, status, v.tr(source));
}

// The page's record, which the window keeps beside the account's.
externalAPISettingsState& apiOf(const settingsView& v) { return *v.host.externalAPI; }

// The secret bar's and the endpoint chip's surface.
ui::Color chipSurface(const desktopkit::Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(0x17, 0x17, 0x1A) : ui::Color::Rgba(0xF6, 0xF6, 0xF9);
}

void divider(ui::Ui& ui, const desktopkit::Kit& kit) {
  ui::Style d;
  d.width = 1;
  d.height = 16;
  d.shrink = 0;
  d.background = kit.Color("separator-border");
  ui.Key("div");
  ui.Open(ui::Kind::Box, d);
  ui.Close();
}

// The right padding comes before the left one in the parameters: chipRow(kit, 36, 4, 12) leaves 4
// beside the buttons at the right end and 12 before the text.
ui::Style chipRow(const desktopkit::Kit& kit, float height, float right, float left) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.height = height;
  s.padding = ui::Edges{0, right, 0, left};
  s.gap = 4;
  s.align_items = ui::Align::Center;
  s.radius = ui::Corners::All(8);
  s.background = chipSurface(kit);
  s.border_width = 1;
  s.border_color = kit.Color("separator-border");
  s.min_width = 0;
  return s;
}

// Starts one token request; `flag` guards it.
void startTokenJob(settingsView& v, bool externalAPISettingsState::*flag,
                   Result<std::string> (api::Client::*call)(const runtime::Context&),
                   std::function<void(settingsView&, Result<std::string>)> done) {
  // Without a client nothing starts and the flag stays as it was, so a later call can try again.
  if (!v.mirror || v.mirror.client == nullptr) return;
  externalAPISettingsState& s = apiOf(v);
  // One request per flag at a time. Generating and rotating share tokenBusy and so exclude each
  // other; reading has tokenLoading to itself.
  if (s.*flag) return;
  s.*flag = true;
  api::Client* client = v.mirror.client;
  // The job captures the client and the callback but not `v`; the continuation is handed the view
  // that is current when it runs.
  bool queued = v.mirror.enqueueWithin(
      [client, call, done = std::move(done)](const runtime::Context& ctx) -> settingsContinuation {
        auto got = (client->*call)(ctx);
        return [got = std::move(got), done](settingsView& v) { done(v, got); };
      },
      15s);
  // A job that was not queued never reaches `done`, which is what clears the flag otherwise; left
  // set, it would block each later request.
  if (!queued) s.*flag = false;
}

// Shared end of generating and rotating. The busy flag is cleared on both outcomes, and a failure
// leaves the previous token on the page.
void tokenChanged(settingsView& v, const Result<std::string>& got, std::string_view ok, std::string_view failed) {
  externalAPISettingsState& s = apiOf(v);
  s.tokenBusy = false;
  if (!got) {
    toast(v, "error", failed);
    return;
  }
  s.token = *got;
  // tokenLoaded keeps the page from reading the token again, tokenVisible shows the new one in
  // clear, and tokenJustUpdated turns on the pill beside the title.
  s.tokenLoaded = s.tokenVisible = s.tokenJustUpdated = true;
  toast(v, "success", ok);
}

// An empty token is the only sign that none exists, so it selects both the caption and the button:
// generate without a token, rotate with one.
void tokenHeader(settingsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  externalAPISettingsState& s = apiOf(v);
  const bool known = !s.token.empty();
  ui::Style head;
  head.axis = ui::Axis::Row;
  head.wrap = true;
  head.align_items = ui::Align::Start;
  head.justify = ui::Align::SpaceBetween;
  head.gap = 16;
  head.line_gap = 8;
  head.min_width = 0;
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  {
    ui::Style col;
    col.basis = 224;
    col.grow = 1;
    col.shrink = 1;
    col.min_width = 0;
    col.gap = 2;
    ui.Key("text");
    ui.Open(ui::Kind::Box, col);
    ui::Style label;
    label.axis = ui::Axis::Row;
    label.wrap = true;
    label.gap = 7;
    label.align_items = ui::Align::Center;
    ui.Key("label");
    ui.Open(ui::Kind::Box, label);
    ui.Key("title");
    kit.Text(ui, v.tr("访问令牌"), {.Role = desktopkit::TextBody, .Strong = true});
    if (known && s.tokenJustUpdated) {
      ui.Key("updated");
      settingsPill(ui, kit, v.tr("已更新"), desktopkit::StatusSuccess, true, false);
    }
    ui.Close();
    ui.Key("d");
    kit.Text(ui,
             v.tr(known ? "用于 HTTP Bearer 认证，也可在终端运行 kivo api token show 查看。"
                        : "尚未生成访问令牌，生成后可用于 HTTP Bearer 身份认证。"),
             {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
    ui.Close();
  }
  ui::Style actions;
  actions.axis = ui::Axis::Row;
  actions.align_items = ui::Align::Center;
  actions.gap = 6;
  actions.shrink = 0;
  ui.Key("actions");
  ui.Open(ui::Kind::Box, actions);
  if (known) {
    ui.Key("rotate");
    bool pressed = desktopkit::Button(kit, ui, v.tr("重新生成"),
                                      {.Variant = desktopkit::ButtonQuiet,
                                       .Size = desktopkit::SizeSmall,
                                       .Icon = "retry",
                                       .Disabled = s.tokenBusy,
                                       .Busy = s.tokenBusy})
                       .clicked;
    // Only opens the dialog. The request is sent by externalAPIRotateDialog once the user
    // confirms, because the old token stops working.
    if (pressed && !s.tokenBusy) s.rotateDialogOpen = true;
  } else {
    ui.Key("generate");
    bool pressed = desktopkit::Button(kit, ui, v.tr("生成令牌"),
                                      {.Variant = desktopkit::ButtonPrimary,
                                       .Size = desktopkit::SizeSmall,
                                       .Disabled = s.tokenBusy,
                                       .Busy = s.tokenBusy})
                       .clicked;
    // Generating replaces no token known to the page, so it starts without a question.
    if (pressed && !s.tokenBusy) ensureExternalAPIToken(v);
  }
  ui.Close();
  ui.Close();
}

void tokenSecretBar(settingsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  externalAPISettingsState& s = apiOf(v);
  ui.Key("secret-bar");
  ui.Open(ui::Kind::Box, chipRow(kit, 36, 4, 12));
  ui::Style wrap;
  wrap.grow = 1;
  wrap.shrink = 1;
  wrap.min_width = 0;
  ui.Key("val-wrap");
  ui.Open(ui::Kind::Box, wrap);
  ui.Key("val");
  // The masked form is made for display alone; s.token keeps the full value.
  kit.Text(ui, s.tokenVisible ? s.token : maskExternalAPIToken(s.token),
           {.Role = desktopkit::TextCaption, .Mono = true, .SingleLine = true});
  // Painted in clear once revealed, but never written to the dump.
  ui.Current().secret = s.tokenVisible;
  ui.Close();
  ui.Key("toggle-vis");
  if (desktopkit::Button(kit, ui, v.tr(s.tokenVisible ? "隐藏" : "显示"),
                         {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
          .clicked) {
    // The text above is already drawn, so the change shows from the next frame.
    s.tokenVisible = !s.tokenVisible;
  }
  divider(ui, kit);
  ui.Key("copy-token");
  if (desktopkit::Button(kit, ui, v.tr("复制"),
                         {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "copy"})
          .clicked) {
    // Copies the full token, also while the bar shows it masked.
    if (v.host.copySecret) v.host.copySecret(s.token, v.tr("已复制访问令牌"));
  }
  ui.Close();
}

// Draws a row of the service group with the API's switch or a permission.
void switchRow(settingsFrame& f, std::string_view id, std::string_view label, const std::string& description,
               bool& key, const std::function<void()>& accessory, const std::function<void()>& flipped = nullptr) {
  const std::string& text = f.tr(label);
  f.ui.Key(std::string(id));
  desktopkit::SettingsRow(f.kit, f.ui, text, description, false, accessory, [&] {
    // The switch works on a local value, so `key`, a field of the configuration copy, changes only
    // after the checks below.
    bool value = key;
    auto st = revorir::Switch(f.kit.rv(), f.ui, &value, {.Label = text, .HideLabel = true, .Disabled = f.showBusy()});
    // Drawing follows showBusy() while acceptance follows busy(); a flip that arrives while busy()
    // holds is dropped even if the switch was not drawn as disabled.
    if (!st.changed || value == key || f.busy()) return;
    key = value;
    f.changed = true;
    // Runs after `key` is written, so the callback can read the new value, as serviceGroup does
    // with api.enabled.
    if (flipped) flipped();
  });
}

// Computed once per frame and passed to the groups, so that they agree with each other even after
// a control has changed f.copy during the same frame.
struct pageFacts {
  std::string host, port;
  bool enabled = false;  // as the frame began
  bool all = false;     // bound to all interfaces
  bool failed = false;  // enabled, and the service could not listen
};

std::string enableDesc(const settingsFrame& f, bool enabled, bool all) {
  if (!enabled) return f.tr("允许其他程序通过 HTTP 访问剪贴板。所有请求均需携带访问令牌。");
  return f.tr(all ? "允许本机及同局域网设备通过 HTTP 访问剪贴板。所有请求均需携带访问令牌。"
                  : "允许本机程序通过 HTTP 访问剪贴板。所有请求均需携带访问令牌。");
}

// The switch row edits api.enabled directly, while the pill, the description and the rows below
// follow p.enabled and so stay as the frame began.
void serviceGroup(settingsFrame& f, const pageFacts& p) {
  auto& api = f.copy.external_api;
  f.ui.Key("external-api");
  desktopkit::SettingsGroup(f.kit, f.ui, "", nullptr, "", [&] {
    std::function<void()> pill;
    if (p.enabled) {
      pill = [&] {
        f.ui.Key("status-pill");
        settingsPill(f.ui, f.kit, f.tr(p.failed ? "监听失败" : "监听中"),
                     p.failed ? desktopkit::StatusError : desktopkit::StatusSuccess, true, false);
      };
    }
    switchRow(f, "enabled", "启用外部接口", enableDesc(f, p.enabled, p.all), api.enabled, pill, [&] {
      if (api.enabled) apiOf(*f.room).tokenLoaded = false;  // read it again once on
    });
    // The permissions are only hidden while the interface is off; their values in the copy are
    // left alone.
    if (!p.enabled) return;
    switchRow(f, "read", "允许读取剪贴板", f.tr("读取剪贴板内容并通过 SSE 订阅变更通知。"), api.allow_read, nullptr);
    switchRow(f, "write", "允许写入剪贴板", f.tr("写入系统剪贴板或向历史与同步流水线提交内容。"), api.allow_write,
              nullptr);
  });
}

// Records the new address as already synced. Otherwise liveExternalAPISettings would take it for
// an outside change in the next frame and overwrite the port draft.
void writeListen(settingsFrame& f, std::string listen) {
  f.copy.external_api.listen = listen;
  apiOf(*f.room).syncedListen = std::move(listen);
  f.changed = true;
}

void portControls(settingsFrame& f, const pageFacts& p, const externalPortCheck& check) {
  externalAPISettingsState& s = apiOf(*f.room);
  // Spaces around the number do not count as an edit: " 17420 " equals a stored 17420 and shows no
  // Apply button.
  const bool edited = std::string(textutil::TrimSpace(s.portDraft)) != p.port;
  // validateExternalPort returns port 0 for text it refuses, and 0 itself is refused, so 0 can
  // stand for invalid.
  const bool invalid = check.port == 0;
  // Used by both Enter and the Apply button. It writes the validated number rather than the typed
  // text, so " 8080 " is stored and shown as 8080, and the host stays the same.
  auto apply = [&] {
    if (invalid || f.busy()) return;
    std::string port = std::to_string(check.port);
    writeListen(f, joinExternalListen(p.host, port));
    s.portDraft = port;
  };
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 6;
  row.align_items = ui::Align::Center;
  f.ui.Key("port-controls");
  f.ui.Open(ui::Kind::Box, row);
  ui::Style box;
  box.width = 96;
  box.shrink = 0;
  f.ui.Key("port-box");
  f.ui.Open(ui::Kind::Box, box);
  // Marks where the field's elements start, so that the loop below touches this field and no other
  // control.
  const int first = f.ui.CurrentIndex();
  f.ui.Key("port-input");
  const std::string& label = f.tr("监听端口");
  ui::TextInputState st = revorir::Input(
      f.kit.rv(), f.ui, &s.portDraft, {.Label = label, .Disabled = f.showBusy(), .HideLabel = true, .MaxLength = 5});
  // The field's invalid look; the reason is the row's description.
  for (int i = first; invalid && i <= f.ui.CurrentIndex(); ++i) {
    ui::Element& e = f.ui.ElementAt(i);
    if (e.id == st.id) e.invalid = true;
    if (e.key == "editor") {
      e.style.border_width = std::max(e.style.border_width, 1.0f);
      e.style.border_color = f.kit.Color("text-error-primary");
    }
  }
  // This frame drew the buttons for the draft as it began; a typed change
  // needs the next one to show (or hide) Apply and Reset.
  if (st.changed) f.ui.RequestRedraw();
  // Enter on an unchanged port does nothing, which avoids a save without a change.
  if (st.submitted && edited) apply();
  // Escape drops the typed text and shows the stored port again.
  if (f.ui.KeyPressed(st, "Escape")) s.portDraft = p.port;
  f.ui.Close();
  if (edited) {
    f.ui.Key("port-apply");
    if (desktopkit::Button(f.kit, f.ui, f.tr("应用"),
                           {.Variant = desktopkit::ButtonPrimary,
                            .Size = desktopkit::SizeSmall,
                            .Disabled = f.showBusy() || invalid})
            .clicked) {
      apply();
    }
  }
  // Also offered for an edited draft while the default port is stored, as a way back from the
  // typed text.
  if (p.port != kExternalAPIDefaultPort || edited) {
    f.ui.Key("port-reset");
    if (desktopkit::Button(f.kit, f.ui, f.tr("恢复默认"),
                           {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Disabled = f.showBusy()})
            .clicked &&
        !f.busy()) {
      // Resets the port alone; the choice between this machine and the local network stays.
      writeListen(f, joinExternalListen(p.host, kExternalAPIDefaultPort));
      s.portDraft = std::string(kExternalAPIDefaultPort);
    }
  }
  f.ui.Close();
}

void networkGroup(settingsFrame& f, const pageFacts& p) {
  f.ui.Key("external-api-network");
  desktopkit::SettingsGroup(f.kit, f.ui, f.tr("网络与监听"), nullptr, "", [&] {
    std::function<void()> lanPill;
    if (p.all) {
      lanPill = [&] {
        f.ui.Key("lan-pill");
        settingsPill(f.ui, f.kit, f.tr("局域网可访问"), desktopkit::StatusWarning, true, false);
      };
    }
    const std::string& scope = f.tr("监听范围");
    f.ui.Key("bind-scope");
    desktopkit::SettingsRow(
        f.kit, f.ui, scope,
        f.tr(p.all ? "监听所有网络接口（0.0.0.0），允许同一局域网内的其他设备访问。"
                   : "仅监听 127.0.0.1 回环地址，只接受本机程序连接。"),
        false, lanPill, [&] {
          std::string value = p.all ? "0.0.0.0" : "127.0.0.1";
          const std::string before = value;
          f.ui.Key("bind-seg");
          auto r = desktopkit::SegmentedControl(
              f.kit, f.ui,
              {.Items = {{"127.0.0.1", f.tr("仅本机 (127.0.0.1)")}, {"0.0.0.0", f.tr("局域网 (0.0.0.0)")}},
               .Value = &value,
               .Label = scope});
          if (r.Changed && value != before && !f.busy()) writeListen(f, joinExternalListen(value, p.port));
        });
    if (p.all) {
      f.ui.Key("lan-warning");
      externalAPICallout(f.ui, f.kit, 3,
                         f.tr("安全提示：接口已绑定到 0.0.0.0，同一局域网内的其他设备均可访问此端口。通信使用明文 "
                              "HTTP，请妥善保管访问令牌，仅在受信任的局域网或内网隧道中使用。"));
    }
    // The draft is checked in every frame this group is drawn, so the description follows the
    // typing.
    externalPortCheck check = validateExternalPort(apiOf(*f.room).portDraft);
    // An error takes the place of the hint, and so does a warning. A warning does not block: 80
    // shows the notice on reserved ports and can still be applied.
    std::string desc = !check.error.empty()     ? f.tr(check.error)
                       : !check.warning.empty() ? f.tr(check.warning)
                                                : f.tr("自定义 HTTP 端口（1–65535，默认 17420）。保存后自动应用新监听地址。");
    f.ui.Key("listen-port");
    desktopkit::SettingsRow(f.kit, f.ui, f.tr("监听端口"), desc, false, nullptr, [&] { portControls(f, p, check); });
    // Stays beside the port field because the remedy, another port, is entered there.
    if (p.failed) {
      f.ui.Key("port-conflict");
      externalAPICallout(
          f.ui, f.kit, 4,
          fill(f.tr("端口监听失败：无法监听 %s。请检查端口是否已被占用，或更换其他端口号后点击「应用」。"),
               f.copy.external_api.listen));
    }
  });
}

std::string endpointDesc(const settingsFrame& f, const pageFacts& p) {
  if (!p.all) return f.tr("本机 HTTP 监听地址，所有端点以 /ext/v1 开头。");
  std::string lan = detectLANIPv4();
  if (lan.empty()) return f.tr("已监听所有网络接口，可使用本机局域网 IP 访问 /ext/v1 端点。");
  std::string text = f.tr("局域网访问示例：http://%s:%s");
  text = fill(std::move(text), lan);
  return fill(std::move(text), p.port);
}

void connectGroup(settingsFrame& f, const pageFacts& p) {
  const bool enabled = p.enabled;
  auto docsTop = [&] {
    f.ui.Key("docs-top");
    if (desktopkit::Button(f.kit, f.ui, f.tr("查看完整文档 ↗"),
                           {.Variant = desktopkit::ButtonLink, .Size = desktopkit::SizeSmall})
            .clicked) {
      openExternalAPIDocs(*f.room);
    }
  };
  f.ui.Key("external-api-connect");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("连接与文档"), docsTop,
      f.tr("接口仅提供剪贴板读写与变更订阅；设备配对、历史浏览与配置管理仍通过私有控制套接字进行。"), [&] {
        // The address and the token appear only for an enabled interface; the documentation can be
        // opened in either state.
        if (enabled) {
          std::string url = "http://" + f.copy.external_api.listen;
          f.ui.Key("address");
          desktopkit::SettingsRow(f.kit, f.ui, f.tr("接口地址"), endpointDesc(f, p), false, nullptr, [&] {
            f.ui.Key("endpoint-chip");
            externalAPIEndpointChip(f.ui, f.kit, url, f.tr("复制地址"),
                                    [&] { if (f.room->host.copy) f.room->host.copy(url, fill(f.tr("已复制 %s"), url)); });
          });
          f.ui.Key("token");
          externalAPITokenRow(*f.room, f.ui, f.kit);
        }
        settingsButtonRow(f.ui, f.kit,
                          {.rowKey = "docs-row",
                           .label = f.tr("外部剪贴板接口文档"),
                           .description = f.tr("了解 HTTP 读写端点、SSE 事件订阅、权限模型与 Shell / curl 集成示例。"),
                           .buttonKey = "docs-open",
                           .buttonText = f.tr("打开文档 ↗")},
                          [&] { openExternalAPIDocs(*f.room); });
      });
}

}  // namespace

// Shows enough to recognise a token without showing it. The bullets in the middle are always 16,
// so the length of a long token stays hidden. Without the known prefix, "abcdefghijklmn" becomes
// "abcde", 16 bullets and "klmn".
std::string maskExternalAPIToken(std::string_view token) {
  std::string out;
  if (token.empty()) return out;
  // Up to 13 bytes, a visible head and tail would give away most of the token, so each byte
  // becomes a bullet.
  if (token.size() <= 13) {
    for (size_t i = 0; i < token.size(); ++i) out += kBullet;
    return out;
  }
  const size_t head = token.starts_with(kExternalAPITokenPrefix) ? kExternalAPITokenPrefix.size() : 5;
  out = std::string(token.substr(0, head));
  for (int i = 0; i < 16; ++i) out += kBullet;
  out += token.substr(token.size() - 4);
  return out;
}

// Never fails: text that is not host and port yields both defaults, and an empty half yields the
// default for that half. ":8080" gives the default host with 8080, "localhost" gives both
// defaults. The port is not checked as a number here.
std::pair<std::string, std::string> splitExternalListen(std::string_view listen) {
  std::string_view t = textutil::TrimSpace(listen);
  std::string_view host, port;
  // Brackets are how an IPv6 host keeps its colons apart from the port's: "[::1]:17420" gives
  // "::1" and "17420". The closing bracket must be followed directly by a colon.
  if (t.starts_with("[")) {
    size_t close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
      return {std::string(kExternalAPIDefaultHost), std::string(kExternalAPIDefaultPort)};
    }
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    size_t colon = t.rfind(':');
    // No colon, or several without brackets: not "host:port".
    if (colon == std::string_view::npos || t.find(':') != colon) {
      return {std::string(kExternalAPIDefaultHost), std::string(kExternalAPIDefaultPort)};
    }
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  // Catches strays that the branches above let through, such as a bracket inside the host or a
  // second colon after the bracketed form.
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]:") != std::string_view::npos) {
    return {std::string(kExternalAPIDefaultHost), std::string(kExternalAPIDefaultPort)};
  }
  return {host.empty() ? std::string(kExternalAPIDefaultHost) : std::string(host),
          port.empty() ? std::string(kExternalAPIDefaultPort) : std::string(port)};
}

// Counterpart of splitExternalListen: a host with a colon gets its brackets back, so "::1" and
// "17420" give "[::1]:17420".
std::string joinExternalListen(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Accepts whole numbers from 1 to 65535, with spaces around them allowed. On refusal the port
// stays 0 and error is set; below 1024 the port is valid and only a warning is added.
externalPortCheck validateExternalPort(std::string_view text) {
  externalPortCheck out;
  std::string_view t = textutil::TrimSpace(text);
  uint16_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars takes no sign; the round trip refuses leading zeros.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n == 0 || std::to_string(n) != t) {
    out.error = std::string(kPortError);
    return out;
  }
  out.port = n;
  if (n < 1024) out.warning = std::string(kPortWarning);
  return out;
}

// Returns the first usable address in the order given, or an empty string. Interfaces that are
// down or loopback are skipped.
std::string pickLANIPv4(const std::vector<lanInterfaceAddress>& addrs) {
  for (const auto& a : addrs) {
    if (!a.up || a.loopback) continue;
    std::array<uint8_t, 4> v4{};
    if (a.ip.size() == 4) {
      std::copy(a.ip.begin(), a.ip.end(), v4.begin());
    } else if (a.ip.size() == 16) {
      // An IPv4 address may come as 16 bytes in the mapped form ::ffff:a.b.c.d: ten zero bytes,
      // two of 0xFF, then the four that count. Other IPv6 addresses are passed over.
      bool mapped = a.ip[10] == 0xFF && a.ip[11] == 0xFF;
      for (size_t i = 0; i < 10; ++i) mapped = mapped && a.ip[i] == 0;
      if (!mapped) continue;
      std::copy(a.ip.begin() + 12, a.ip.end(), v4.begin());
    } else {
      continue;
    }
    // 127.x.x.x is reachable from this machine alone, and 169.254.x.x is the link-local range a
    // system assigns to itself when it gets no other address.
    if (v4[0] == 127 || (v4[0] == 169 && v4[1] == 254)) continue;
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "";
}

// Runs during drawing, so the interfaces are listed once per process and the answer is kept, an
// empty one included. A later change of network does not alter it.
std::string detectLANIPv4() {
  static std::once_flag once;
  static std::string found;
  std::call_once(once, [] {
    ifaddrs* list = nullptr;
    // On failure there is no list to free, and the result stays empty.
    if (getifaddrs(&list) != 0) return;
    std::vector<lanInterfaceAddress> addrs;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs may report an interface that has no address.
      if (i->ifa_addr == nullptr) continue;
      lanInterfaceAddress a;
      a.interface = i->ifa_name != nullptr ? i->ifa_name : "";
      a.up = (i->ifa_flags & IFF_UP) != 0;
      a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        // The bytes lie in network order, so the first is the leftmost number of the dotted form,
        // as pickLANIPv4 expects.
        a.ip.assign(b, b + 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        a.ip.assign(b, b + 16);
      } else {
        continue;
      }
      addrs.push_back(std::move(a));
    }
    // The names and bytes have been copied into addrs by now, so the list can go before the choice
    // is made.
    freeifaddrs(list);
    found = pickLANIPv4(addrs);
  });
  return found;
}

// Case is ignored: "en-US" and "EN" lead to the English page, and any language that does not start
// with "en" to the Chinese one.
std::string externalAPIDocsURL(const frameContext& f) {
  std::string lang = f.language;
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool en = lang.size() >= 2 && lang.starts_with("en");
  return fmt::format("{}{}", kDocsOrigin, en ? "/en/cli/external-clipboard-api" : "/zh/cli/external-clipboard-api");
}

void openExternalAPIDocs(settingsView& v) {
  // A host without the hook and a hook that reports failure end in the same toast.
  if (!v.host.openLink || !v.host.openLink(externalAPIDocsURL(v.frame))) toast(v, "error", "无法打开文档链接");
}

void loadExternalAPIToken(settingsView& v) {
  startTokenJob(v, &externalAPISettingsState::tokenLoading, &api::Client::ExternalAPIToken,
                [](settingsView& v, Result<std::string> got) {
                  externalAPISettingsState& s = apiOf(v);
                  // Set for a failed read as well; otherwise liveExternalAPISettings would send a
                  // new request frame after frame. Switching the interface on again clears it.
                  s.tokenLoaded = true;
                  s.tokenLoading = false;
                  // A failed read is silent: the page offers the generation.
                  if (got) s.token = std::move(*got);
                });
}

// Sets tokenBusy until tokenChanged runs, which disables the header's button meanwhile.
void ensureExternalAPIToken(settingsView& v) {
  startTokenJob(v, &externalAPISettingsState::tokenBusy, &api::Client::EnsureExternalAPIToken,
                [](settingsView& v, Result<std::string> got) {
                  tokenChanged(v, got, "已生成新的访问令牌", "生成访问令牌失败");
                });
}

void rotateExternalAPIToken(settingsView& v) {
  startTokenJob(v, &externalAPISettingsState::tokenBusy, &api::Client::RotateExternalAPIToken,
                [](settingsView& v, Result<std::string> got) {
                  tokenChanged(v, got, "已重新生成访问令牌，旧令牌已失效", "重新生成访问令牌失败");
                });
}

// Opens its box without a key, so the caller sets one first, as connectGroup does with "token".
// The secret bar is left out while there is no token to show.
void externalAPITokenRow(settingsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  ui::Style col;
  col.padding = ui::Edges::XY(16, 14);
  col.gap = 10;
  col.min_width = 0;
  ui.Open(ui::Kind::Box, col);
  tokenHeader(v, ui, kit);
  if (!apiOf(v).token.empty()) tokenSecretBar(v, ui, kit);
  ui.Close();
}

// Called every frame but draws only while rotateDialogOpen is set by the header's button. It is
// drawn after the groups and outside them.
void externalAPIRotateDialog(settingsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  externalAPISettingsState& s = apiOf(v);
  if (!s.rotateDialogOpen) return;
  ui.Key("rotate-token-dialog");
  auto out = desktopkit::AlertDialog(
      kit, ui, nullptr,
      {.Open = &s.rotateDialogOpen,
       .Title = v.tr("重新生成访问令牌？"),
       .Message = v.tr("生成新令牌后，旧令牌将立即失效，所有使用旧令牌的脚本与 SSE "
                       "事件流都会断开连接，需要使用新令牌重新认证。"),
       .ConfirmLabel = v.tr("确认重新生成"),
       .CancelLabel = v.tr("取消"),
       .Destructive = true});
  // Closed on either answer before the request starts; success or failure is then reported by a
  // toast, not in the dialog.
  if (out.Confirmed || out.Cancelled) s.rotateDialogOpen = false;
  if (out.Confirmed) rotateExternalAPIToken(v);
}

// The caller sets the key first. The button has no text, so copyLabel serves as both its label and
// its tooltip, and an empty onCopy makes the press do nothing.
void externalAPIEndpointChip(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view text, std::string_view copyLabel,
                             const std::function<void()>& onCopy) {
  ui.Open(ui::Kind::Box, chipRow(kit, 32, 3, 11));
  ui.Key("url");
  kit.Text(ui, std::string(text), {.Role = desktopkit::TextCaption, .Mono = true, .SingleLine = true});
  divider(ui, kit);
  ui.Key("copy");
  if (desktopkit::Button(kit, ui, "",
                         {.Variant = desktopkit::ButtonQuiet,
                          .Size = desktopkit::SizeSmall,
                          .Icon = "copy",
                          .Label = std::string(copyLabel),
                          .Tooltip = std::string(copyLabel)})
          .clicked &&
      onCopy) {
    onCopy();
  }
  ui.Close();
}

// Kind 4 gives the red look, used for the failed port; every other value gives the amber one,
// which the network warning asks for with 3. The caller sets the key first.
void externalAPICallout(ui::Ui& ui, const desktopkit::Kit& kit, int kind, std::string_view message) {
  struct look {
    ui::Color background, icon, text;
  };
  using C = ui::Color;
  const look l = kind == 4 ? (kit.Dark ? look{C::Rgba(0xEF, 0x44, 0x44, 33), C::Rgba(0xF8, 0x71, 0x71),
                                              C::Rgba(0xF8, 0x71, 0x71)}
                                       : look{C::Rgba(0xDC, 0x26, 0x26, 23), C::Rgba(0xDC, 0x26, 0x26),
                                              C::Rgba(0xB9, 0x1C, 0x1C)})
                           : (kit.Dark ? look{C::Rgba(0xF5, 0x9E, 0x0B, 31), C::Rgba(0xFB, 0xBF, 0x24),
                                              C::Rgba(0xE2, 0xC2, 0x78)}
                                       : look{C::Rgba(0xF5, 0x9E, 0x0B, 26), C::Rgba(0xB4, 0x53, 0x09),
                                              C::Rgba(0x92, 0x40, 0x0E)});
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.padding = ui::Edges::XY(16, 11);
  row.gap = 10;
  row.align_items = ui::Align::Start;
  row.background = l.background;
  row.min_width = 0;
  ui.Open(ui::Kind::Box, row);
  ui::Style iconWrap;
  iconWrap.padding.top = 2;
  iconWrap.shrink = 0;
  ui.Key("icon-wrap");
  ui.Open(ui::Kind::Box, iconWrap);
  ui.Key("ic");
  kit.Icon(ui, "warning", 15, l.icon);
  ui.Close();
  ui::Style msgWrap;
  msgWrap.grow = 1;
  msgWrap.shrink = 1;
  msgWrap.min_width = 0;
  ui.Key("msg-wrap");
  ui.Open(ui::Kind::Box, msgWrap);
  ui.Key("msg");
  kit.Text(ui, std::string(message), {.Role = desktopkit::TextCaption});
  // The text takes its colour after it is drawn, in place of the caption's own, so this has to
  // come before the box is closed.
  ui.Current().text_style.color = l.text;
  ui.Close();
  ui.Close();
}

void liveExternalAPISettings(settingsFrame& f) {
  auto& api = f.copy.external_api;
  externalAPISettingsState& s = apiOf(*f.room);
  pageFacts p;
  // An address that cannot be split shows the default host and port, while api.listen keeps its
  // text until a control writes a new one.
  std::tie(p.host, p.port) = splitExternalListen(api.listen);
  p.enabled = api.enabled;
  p.all = p.host == "0.0.0.0";
  // An error left in the configuration is not shown while the interface is off.
  p.failed = api.enabled && !api.listen_error.empty();
  // Refills the draft only when the address differs from the last one seen, so typing survives
  // from frame to frame, while an address changed elsewhere replaces the typed text.
  if (api.listen != s.syncedListen) {
    s.syncedListen = api.listen;
    s.portDraft = p.port;
  }
  // tokenLoading prevents a second request while one is under way, and tokenLoaded one after an
  // answer. If no client is there yet, both stay false and the next frame tries again.
  if (api.enabled && !s.tokenLoaded && !s.tokenLoading) loadExternalAPIToken(*f.room);
  serviceGroup(f, p);
  // Drawn from the configuration as the frame began: a switch flipped on in
  // this frame shows its groups from the next one.
  if (p.enabled) networkGroup(f, p);
  connectGroup(f, p);
  externalAPIRotateDialog(*f.room, f.ui, f.kit);
}

}  // namespace kivo::desktopui

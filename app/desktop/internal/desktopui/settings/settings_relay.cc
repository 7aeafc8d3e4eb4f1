/*
 * Builds the relay rows for one frame and turns input into edits of the page's configuration copy.
 * relaySettingsGroup first derives a summary from the copy, the device list and the account view,
 * then passes that same summary to its rows, so a later row still sees the values from before an
 * earlier row's edit. Switch, address and size changes write the copy and set f.changed, while
 * access key saves and account actions leave through callbacks. The address and key drafts outlive
 * the frame, and moving the address resets the key's editing state.
 */
#include "app/desktop/internal/desktopui/settings/settings_relay.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/localconfig/encode.h"
#include "internal/urlparse/http_url.h"

namespace kivo::desktopui {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// Shown when the stored limit is 0. It equals 26214400 bytes, which is also the string value of
// that select option.
constexpr int64_t kDefaultRelayBytes = 25 * kMiB;
// Compared with std::string::size() after trimming, so it counts bytes, not characters: 512 bytes
// pass and 513 are refused.
constexpr size_t kMaxAccessKey = 512;

// Strips ASCII whitespace at both ends and keeps what is inside: for "  a b " the first kept index
// is 2 and the last is 4, which gives the three characters "a b".
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Needed before substr, which would throw for npos; blank text becomes an empty string.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Puts each value in place of the next %d or %s, whichever it is, so a translation must keep the
// order of the values. With 2 and 3, "%d/%d" becomes "2/%d" and then "2/3".
std::string filled(std::string text, std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    size_t at = text.find_first_of('%');
    // Steps over a percent sign that is followed by something else, so literal text such as "50% "
    // is kept.
    while (at != std::string::npos && at + 1 < text.size() && text[at + 1] != 'd' && text[at + 1] != 's') {
      at = text.find('%', at + 1);
    }
    // Surplus values are ignored when the text has no placeholder left, and a percent sign at the
    // very end cannot start one.
    if (at == std::string::npos || at + 1 >= text.size()) break;
    text.replace(at, 2, v);
  }
  return text;
}

// What the frame works from.
struct relayFrame {
  // relayOff includes syncOff, so a row that depends on the relay need test only that one. These
  // four have no initialiser of their own and rely on derive() to fill them.
  bool syncOff, relayOff, official, keyConfigured;
  // Both count devices, and a ready device is also a peer, so ready never exceeds peers.
  int peers = 0, ready = 0;
  relayAccountView account;
  // Tells a missing account callback apart from an account that is merely signed out; in both
  // cases `account` may look the same.
  bool accountKnown = false;
};

relayFrame derive(const settingsFrame& f) {
  const auto& r = f.copy.sync.relay;
  relayFrame out{};
  out.syncOff = !f.copy.sync.enabled;
  out.relayOff = out.syncOff || !r.enabled;
  // Judged after trimming, so an address of spaces alone also counts as the official service.
  out.official = trimmed(r.url).empty();
  // Any one source of a key is enough: one already stored, one from the environment flag, or one
  // present in the copy.
  out.keyConfigured = r.access_key_set || r.env_access_key_set || !trimmed(r.access_key).empty();
  // Counts devices rather than bindings. A device with two authorized bindings, one of them with a
  // ready route, adds one to each total; a ready route on a binding that is not authorized adds
  // nothing.
  for (const device& d : *f.room->host.devices) {
    bool peer = false, ready = false;
    for (const auto& b : d.bindings) {
      if (b.instanceID != "builtin.nettrell" || b.state != "authorized") continue;
      peer = true;
      ready = ready || b.relayRouteReady;
    }
    out.peers += peer ? 1 : 0;
    out.ready += ready ? 1 : 0;
  }
  const relayGroupState& g = f.room->state.relay;
  // Without the callback the view keeps its defaults and accountKnown stays false, which
  // accountRow reports as unavailable.
  if (g.account) {
    out.account = g.account();
    out.accountKnown = true;
  }
  return out;
}

void pill(settingsFrame& f, std::string_view key, const std::string& text, int tone, bool dot) {
  f.ui.Key(std::string(key));
  settingsPill(f.ui, f.kit, text, tone, dot, false);
}

// Paused sync comes first and hides the relay's own state. An enabled relay without peers gets a
// plain "on" pill instead of "0/0"; with three peers, none ready gives "0/3" as a warning, and a
// single ready one already turns it to success.
void headerPill(settingsFrame& f, const relayFrame& r) {
  if (r.syncOff) {
    pill(f, "relay-status-pill", f.tr("同步已暂停"), desktopkit::StatusNeutral, false);
  } else if (f.copy.sync.relay.enabled && r.peers == 0) {
    pill(f, "relay-status-pill", f.tr("已开启"), desktopkit::StatusSuccess, true);
  } else if (f.copy.sync.relay.enabled) {
    pill(f, "relay-status-pill",
         filled(f.tr("%d/%d 台已就绪"), {std::to_string(r.ready), std::to_string(r.peers)}),
         r.ready > 0 ? desktopkit::StatusSuccess : desktopkit::StatusWarning, true);
  } else {
    pill(f, "relay-status-pill", f.tr("已关闭"), desktopkit::StatusNeutral, false);
  }
}

// The address takes effect in the copy (and the drafts follow it).
void applyAddress(settingsFrame& f, const relayFrame& r, const std::string& address) {
  relaySettingsState& d = *f.room->host.relay;
  relayGroupState& g = f.room->state.relay;
  auto& relay = f.copy.sync.relay;
  // A copy, not a reference, because relay.url is overwritten before the comparison.
  const std::string previous = relay.url;
  d.urlErr.clear();
  // Making both equal marks the draft as unedited, so it follows later changes of the configured
  // address again.
  d.urlDraft = d.urlSynced = address;
  relay.url = address;
  // Submitting the same address again must not discard a key being typed or the stored-key flag,
  // so only a real move resets them.
  if (address != previous) {
    g.editingKey = false;
    g.accessKeyDraft.clear();
    g.accessKeyErr.clear();
    if (g.resetCloudUsage) g.resetCloudUsage();
    // The stored key belonged to the previous relay; the service drops it
    // when a save moves the address without naming a key.
    relay.access_key_set = false;
    // Back on the official service with neither a signed-in account nor an environment key, the
    // relay would have no credential to use, so it is switched off along with the move.
    if (address.empty() && !r.account.signedIn && !relay.env_access_key_set) relay.enabled = false;
  }
  f.changed = true;
}

void submitAddress(settingsFrame& f, const relayFrame& r) {
  relaySettingsState& d = *f.room->host.relay;
  // Tests the optional, not the string: a blank draft yields an empty address, which is valid and
  // selects the official service. Only unusable text takes the error path, which leaves both the
  // draft and the copy as they are.
  auto address = relayAddressOf(d.urlDraft);
  if (!address) {
    d.urlErr = f.tr("请输入有效的 http(s) 地址");
    return;
  }
  // The key, signatures and delivery tokens would cross the network in
  // clear: the service takes plain http only for a relay on this machine,
  // so the page says so instead of sending a save it would refuse.
  if (relaySendsKeyInClear(*address)) {
    d.urlErr = f.tr("自建中转须使用 https 地址（http 仅限本机地址）");
    return;
  }
  applyAddress(f, r, *address);
}

void relaySwitch(settingsFrame& f, const relayFrame& r) {
  const std::string& label = f.tr("启用混合中转");
  f.ui.Key("relay-enabled");
  desktopkit::SettingsRow(
      f.kit, f.ui, label, f.tr("设备在线时优先直连，离线时自动加密暂存转发。"), r.syncOff, nullptr, [&] {
        auto& relay = f.copy.sync.relay;
        // The switch toggles this local; relay.enabled changes only after the checks below.
        bool value = relay.enabled;
        const bool disabled = f.showBusy() || r.syncOff || r.account.showBusy;
        auto st = revorir::Switch(f.kit.rv(), f.ui, &value, {.Label = label, .HideLabel = true, .Disabled = disabled});
        // The unchanged, busy and paused cases all end here. The account's busy flag counts too,
        // because an account job may itself be about to save the relay's state.
        if (!st.changed || value == relay.enabled || f.busy() || r.syncOff || r.account.busy) return;
        relayGroupState& g = f.room->state.relay;
        // Concerns only turning on, and only the official address with no active credential and no
        // key. Turning off, a self-hosted address or an existing key goes straight to the
        // assignment below.
        if (value && r.official && !r.account.activeCredential && !r.keyConfigured) {
          // The official service needs the account's credentials first; the
          // account job saves the relay as on once it has them.
          if (r.account.signedIn && g.provisionCloudRelay) {
            // A signed-in account only lacks the relay credential, so no new login is started. The
            // copy goes along, since the job continues from the settings as they stand on the
            // page.
            g.provisionCloudRelay(f.copy);
          } else if (!r.account.signedIn && g.startCloudLogin) {
            g.startCloudLogin(f.copy, true);
          }
          // relay.enabled is left alone, so the switch is drawn off again until the account job
          // has done its part.
          return;
        }
        relay.enabled = value;
        f.changed = true;
      });
}

void addressRow(settingsFrame& f, const relayFrame& r) {
  relaySettingsState& d = *f.room->host.relay;
  const std::string& label = f.tr("服务地址");
  f.ui.Key("relay-url");
  desktopkit::SettingsRow(f.kit, f.ui, label, f.tr("留空使用官方服务，也可填写自建地址。"), r.syncOff, nullptr, [&] {
    const std::string configured = f.copy.sync.relay.url;
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 6;
    row.align_items = ui::Align::Start;
    f.ui.Key("relay-url-controls");
    f.ui.Open(ui::Kind::Box, row);
    const bool disabled = r.syncOff || f.showBusy();
    f.ui.Key("relay-url-field");
    auto field = desktopkit::TextField(f.kit, f.ui,
                                       {.Label = label,
                                        .Value = &d.urlDraft,
                                        .Placeholder = "https://",
                                        .Disabled = disabled,
                                        .Error = d.urlErr});
    // Enter in the field and the button lead to the same check. The button is disabled while the
    // draft equals the configured address, but Enter does not go through that test.
    bool submit = field.Submitted;
    f.ui.Key("relay-url-save");
    // `|=` evaluates the button even when Enter was already pressed; a short-circuiting `||` would
    // leave the button out of that frame.
    submit |= desktopkit::Button(f.kit, f.ui, f.tr("保存"),
                                 {.Variant = desktopkit::ButtonSecondary,
                                  .Size = desktopkit::SizeSmall,
                                  .Disabled = disabled || trimmed(d.urlDraft) == configured})
                  .clicked;
    bool reset = false;
    // Resetting makes sense only while an own address is configured, so the button is absent on
    // the official service.
    if (!trimmed(configured).empty()) {
      f.ui.Key("relay-url-reset");
      reset = desktopkit::Button(f.kit, f.ui, f.tr("恢复默认"),
                                 {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall, .Disabled = disabled})
                  .clicked;
    }
    // The box is closed before the early return below, because each Open needs its Close whether
    // or not the input is accepted.
    f.ui.Close();
    if (f.busy() || r.syncOff) return;
    // Reset wins over a submit in the same frame and skips the address check, since it does not
    // use the draft.
    if (reset) {
      applyAddress(f, r, "");
    } else if (submit) {
      submitAddress(f, r);
    }
  });
}

void sizeRow(settingsFrame& f, const relayFrame& r) {
  int64_t& stored = f.copy.sync.relay.max_bytes;
  // 0 stands for "not set". It is resolved for display only, so it stays 0 in the copy until
  // another size is picked; choosing 25 MiB later stores the explicit byte count.
  const int64_t current = stored == 0 ? kDefaultRelayBytes : stored;
  std::vector<int64_t> values{10 * kMiB, 25 * kMiB, 50 * kMiB, 100 * kMiB};
  // A configured size outside the presets gets an entry of its own, so the select can show it. 30
  // MiB, for example, is sorted in between 25 and 50.
  if (std::find(values.begin(), values.end(), current) == values.end()) {
    values.push_back(current);
    std::sort(values.begin(), values.end());
  }
  std::vector<desktopkit::SelectItem> items;
  // Whole mebibytes are shown as such and anything else in bytes, so the text is never rounded:
  // 31457280 reads "30 MiB", 1500000 reads "1500000 B".
  for (int64_t b : values) {
    std::string text = b == kDefaultRelayBytes ? f.tr("25 MiB（默认）")
                       : b % kMiB == 0         ? fmt::format("{} MiB", b / kMiB)
                                               : fmt::format("{} B", b);
    items.push_back({std::to_string(b), std::move(text)});
  }
  const std::string& label = f.tr("单次大小上限");
  f.ui.Key("relay-max-bytes");
  desktopkit::SettingsRow(f.kit, f.ui, label, f.tr("超出后仅在设备在线时直连发送。"), r.relayOff, nullptr, [&] {
    std::string value = std::to_string(current);
    f.ui.Key("relay-max-select");
    auto res = desktopkit::Select(f.kit, f.ui,
                                  {.Items = items, .Value = &value, .Label = label, .Disabled = r.relayOff || f.showBusy()});
    if (!res.Changed || f.busy() || r.relayOff) return;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Accepts the text only if all of it parsed; otherwise the stored size is kept.
    if (ec != std::errc() || end != value.data() + value.size()) return;
    stored = n;
    f.changed = true;
  });
}

// Drawn only for the official address. The description and the buttons take signed in before
// expired login, so the two parts of the row agree.
void accountRow(settingsFrame& f, const relayFrame& r) {
  relayGroupState& g = f.room->state.relay;
  const relayAccountView& a = r.account;
  std::string description;
  if (!r.accountKnown) {
    // The cloud account settings are not in this window: no sign-in.
    description = f.tr("此设置暂不可用");
  } else if (a.signedIn) {
    description = filled(f.tr("已登录 %s"), {a.user});
  } else if (a.reauthRequired) {
    description = f.tr("登录已失效，请重新登录。");
  } else {
    description = r.keyConfigured ? f.tr("当前使用手动配置的接入密钥，也可登录云账号。") : f.tr("官方服务需登录账号后使用。");
  }
  f.ui.Key("relay-cloud-account");
  desktopkit::SettingsRow(f.kit, f.ui, f.tr("云服务账号"), description, r.syncOff, nullptr, [&] {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 6;
    row.align_items = ui::Align::Center;
    f.ui.Key("relay-cloud-actions");
    f.ui.Open(ui::Kind::Box, row);
    // `disabled` governs the look and `refused` the effect. They use different busy flags, so a
    // click on a button that still looks enabled is dropped while work is running.
    const bool disabled = f.showBusy() || r.syncOff || a.showBusy;
    const bool refused = f.busy() || r.syncOff || a.busy;
    // Returns true only if the click may act and its callback exists, which is why the branches
    // below call the callback without testing it again. The button is drawn in any case, merely
    // disabled when unavailable.
    auto button = [&](std::string_view key, std::string_view text, int variant, bool available) {
      f.ui.Key(std::string(key));
      return desktopkit::Button(f.kit, f.ui, f.tr(text),
                                {.Variant = variant, .Size = desktopkit::SizeSmall, .Disabled = disabled || !available})
                 .clicked &&
             !refused && available;
    };
    if (a.signedIn) {
      pill(f, "relay-cloud-pill", f.tr("已登录"), desktopkit::StatusSuccess, true);
      if (button("relay-cloud-logout", "退出登录", desktopkit::ButtonQuiet, bool(g.startCloudLogout))) {
        g.startCloudLogout(f.copy);
      }
    } else if (a.reauthRequired) {
      pill(f, "relay-cloud-pill", f.tr("需重新登录"), desktopkit::StatusWarning, true);
      if (button("relay-cloud-reauth", "重新登录", desktopkit::ButtonPrimary, bool(g.startCloudLogin))) {
        g.startCloudLogin(f.copy, true);
      }
    } else if (a.showBusy) {
      // Progress replaces the login button only here; a signed-in or expired account keeps its own
      // pill and shows a running job through disabled buttons.
      pill(f, "relay-cloud-pill", a.busyLabel, desktopkit::StatusWarning, true);
    } else if (button("relay-cloud-login", "登录", desktopkit::ButtonPrimary, bool(g.startCloudLogin))) {
      g.startCloudLogin(f.copy, true);
    }
    f.ui.Close();
  });
  // Placed after the row has ended, so the error becomes a note of its own below it and appears in
  // any account state.
  if (!a.err.empty()) {
    f.ui.Key("relay-cloud-err");
    settingsNoteRow(f.ui, f.kit, a.err);
  }
}

void accessKeyRow(settingsFrame& f, const relayFrame& r) {
  relayGroupState& g = f.room->state.relay;
  const auto& relay = f.copy.sync.relay;
  // Pausing sync hides the field without leaving edit mode: the flag and the draft stay in the
  // state, and the field returns once sync is on again.
  const bool editing = g.editingKey && !r.syncOff;
  std::string description = f.tr("用于自建中转服务鉴权（仅写入不回显）。");
  if (editing) description += " " + f.tr("输入后按回车或点击保存。");
  f.ui.Key("relay-access-key");
  desktopkit::SettingsRow(
      f.kit, f.ui, f.tr("接入密钥"), description, r.syncOff,
      [&] {
        if (relay.access_key_set) {
          pill(f, "relay-key-pill", f.tr("已配置"), desktopkit::StatusSuccess, true);
        } else {
          pill(f, "relay-key-pill", f.tr("未配置"), desktopkit::StatusNeutral, false);
        }
      },
      [&] {
        ui::Style row;
        row.axis = ui::Axis::Row;
        row.gap = 6;
        row.align_items = ui::Align::Center;
        if (!editing) {
          f.ui.Key("relay-key-actions");
          f.ui.Open(ui::Kind::Box, row);
          const bool disabled = r.syncOff || f.showBusy();
          f.ui.Key("relay-key-edit-btn");
          const bool edit = desktopkit::Button(f.kit, f.ui, f.tr(relay.access_key_set ? "更换" : "填写密钥"),
                                               {.Variant = desktopkit::ButtonSecondary,
                                                .Size = desktopkit::SizeSmall,
                                                .Disabled = disabled})
                                .clicked;
          bool clear = false;
          if (relay.access_key_set) {
            f.ui.Key("relay-key-clear");
            clear = desktopkit::Button(f.kit, f.ui, f.tr("清除"),
                                       {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Disabled = disabled})
                        .clicked;
          }
          f.ui.Close();
          // Evaluated after both buttons are drawn and the box is closed, so a refused click does
          // not alter the layout.
          if (f.busy() || r.syncOff) return;
          if (edit) {
            // Takes effect on the next build, because `editing` was computed at the top of this
            // one. The draft starts empty; a stored key is never loaded into it.
            g.editingKey = true;
            g.accessKeyDraft.clear();
            g.accessKeyErr.clear();
          } else if (clear && f.room->mirror.saveConfigClearingRelayKey) {
            g.editingKey = false;
            g.accessKeyDraft.clear();
            g.accessKeyErr.clear();
            // Clearing needs a call of its own rather than f.changed. The whole copy is
            // serialised, so other edits already made to it go along.
            f.room->mirror.saveConfigClearingRelayKey(localconfig::ToJson(f.copy));
          }
          return;
        }
        f.ui.Key("relay-key-edit");
        f.ui.Open(ui::Kind::Box, row);
        ui::Style box;
        box.width = 220;
        f.ui.Key("relay-key-box");
        f.ui.Open(ui::Kind::Box, box);
        f.ui.Key("relay-key-field");
        auto field = desktopkit::TextField(f.kit, f.ui,
                                           {.Label = f.tr("接入密钥"),
                                            .Value = &g.accessKeyDraft,
                                            .Placeholder = f.tr("输入接入密钥"),
                                            .Password = true,
                                            .AutoFocus = true,
                                            .Disabled = f.showBusy(),
                                            .Error = g.accessKeyErr});
        // Closes the fixed-width box around the field, so the two buttons become its neighbours in
        // the row.
        f.ui.Close();
        f.ui.Key("relay-key-save");
        // The button is off for a blank draft, but Enter is not, so submitRelayAccessKey checks
        // for an empty key itself.
        const bool save = desktopkit::Button(f.kit, f.ui, f.tr("保存"),
                                             {.Variant = desktopkit::ButtonPrimary,
                                              .Size = desktopkit::SizeSmall,
                                              .Disabled = f.showBusy() || trimmed(g.accessKeyDraft).empty()})
                              .clicked;
        f.ui.Key("relay-key-cancel");
        const bool cancel = desktopkit::Button(f.kit, f.ui, f.tr("取消"),
                                               {.Variant = desktopkit::ButtonQuiet,
                                                .Size = desktopkit::SizeSmall,
                                                .Disabled = f.showBusy()})
                                .clicked;
        f.ui.Close();
        if (f.busy()) return;
        // Cancel is tested before saving, so it wins if both arrive in one frame, and the typed
        // key is wiped rather than kept in the state.
        if (cancel) {
          g.editingKey = false;
          g.accessKeyDraft.clear();
          g.accessKeyErr.clear();
        } else if (save || field.Submitted) {
          submitRelayAccessKey(*f.room, f.copy);
        }
      });
  // submitAddress refuses such an address, so this note is for one that reached the configuration
  // by another way.
  if (relaySendsKeyInClear(relay.url)) {
    f.ui.Key("relay-clear-text-note");
    settingsNoteRow(f.ui, f.kit, f.tr("此地址未加密：接入密钥与数据将以明文经过网络。请使用 https 地址。"));
  }
}

}  // namespace

std::optional<std::string> relayAddressOf(std::string_view draft) {
  std::string text = trimmed(draft);
  // Blank text is a valid choice and is answered before the normaliser, so the caller can tell it
  // from unusable input, which gives nullopt.
  if (text.empty()) return std::string();
  auto origin = urlparse::NormalizeRelayOrigin(text);
  if (!origin) return std::nullopt;
  return *origin;
}

bool relaySendsKeyInClear(std::string_view origin) {
  // False is not a sign of a valid address: text that does not parse and any scheme other than
  // http also give false. submitAddress therefore calls this only on an origin that relayAddressOf
  // has accepted.
  auto url = urlparse::Parse(origin);
  if (!url || url->scheme != "http") return false;
  // The service's own rule for which hosts are this machine.
  return !urlparse::IsLoopbackHost(url->Hostname());
}

void submitRelayAccessKey(settingsView& s, localconfig::Config copy) {
  relayGroupState& g = s.state.relay;
  // A trimmed copy of its own, because the draft is cleared before the key is sent.
  const std::string key = trimmed(g.accessKeyDraft);
  if (key.empty()) {
    g.accessKeyErr = s.tr("请输入密钥");
    return;
  }
  // The explicit length 3 is needed because the set contains a NUL, at which a plain C string
  // would end. Line breaks at the ends are already trimmed off, so those found here lie inside the
  // key.
  if (key.size() > kMaxAccessKey || key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    g.accessKeyErr = s.tr("密钥格式无效");
    return;
  }
  // Only a key that passed both checks ends edit mode; after an error the field stays open with
  // the draft, so the user can correct it.
  g.accessKeyErr.clear();
  g.editingKey = false;
  g.accessKeyDraft.clear();
  if (!s.mirror.saveConfigWithRelayKey) return;
  // The key travels as a separate argument next to the serialised copy, never inside it.
  s.mirror.saveConfigWithRelayKey(key, localconfig::ToJson(copy));
}

void relaySettingsGroup(settingsFrame& f) {
  // Derived once, before any row handles input. Edits made during this build show up in the
  // summary only on the next one.
  const relayFrame r = derive(f);
  // The draft follows the configured address until the user edits it.
  relaySettingsState& d = *f.room->host.relay;
  // A draft equal to urlSynced means nothing was typed. If both are A and the configuration moves
  // to B, both become B; if the user has already typed A2, the draft stays and only a submit or
  // reset brings the two together.
  if (f.copy.sync.relay.url != d.urlSynced && d.urlDraft == d.urlSynced) d.urlDraft = d.urlSynced = f.copy.sync.relay.url;
  settingsGroup(
      f, "relay", "混合中转",
      [&] {
        relaySwitch(f, r);
        addressRow(f, r);
        sizeRow(f, r);
        // This test uses the summary and the next one reads the live copy. In the frame that moves
        // a blank address to a self-hosted one, both rows are drawn; the next build settles on the
        // key row alone.
        if (r.official) accountRow(f, r);
        if (!trimmed(f.copy.sync.relay.url).empty()) accessKeyRow(f, r);
        relayQuotaRows(f);
        // Shown only while the relay is on and some authorized device has no route yet: 2 ready of
        // 3 shows it, 3 of 3 or no peers at all does not.
        if (!r.relayOff && r.peers > 0 && r.ready < r.peers) {
          f.ui.Key("relay-route-note");
          settingsNoteRow(f.ui, f.kit, f.tr("部分设备尚未同步配置，双方在线连接一次后自动生效。"));
        }
      },
      [&] { headerPill(f, r); });
}

}  // namespace kivo::desktopui

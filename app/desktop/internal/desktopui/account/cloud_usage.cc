/*
 * Fetches the signed-in account's relay usage, turns the snapshot into display figures and draws
 * the services group. Drawing starts the work: cloudServicesGroup calls ensureCloudUsageLoaded,
 * which applies the time limits and hands over to refreshCloudUsage, while the refresh button
 * calls the latter directly. The request runs in a spawned task on copies, and its continuation
 * writes into cloudAccountState only if that state still belongs to the same try. usageLastTryAt
 * is both the retry clock and the token of the running fetch. cloudWakeDue repeats these time
 * rules so a frame comes when the next step is due.
 */
#include "app/desktop/internal/desktopui/account/cloud_usage.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/account/cloud_settings.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "internal/cloudauth/manager.h"
#include "internal/runtime/rfc3339.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultCloudOrigin = "https://cloud.kivoria.app";
// In bytes, 25 * 1024 * 1024; used when neither the snapshot nor the device credential gives a
// limit of at least 1.
constexpr int64_t kDefaultMaxTransfer = 26'214'400;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so a UTF-8 byte held in a signed char goes
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The sign-in time is compared as well, so signing out and back in to the same account counts as a
// different sign-in.
bool sameSignIn(const cloudauth::Session& a, const cloudauth::Session& b) {
  return a.cloud_url == b.cloud_url && a.user.clerk_user_id == b.user.clerk_user_id &&
         a.signed_in_at_ms == b.signed_in_at_ms;
}

// Zeroing usageLastTryAt also disowns a fetch still under way: its start time no longer matches,
// so its result is dropped.
void usageReset(cloudAccountState& c) {
  c.usageLoaded = c.usageLoading = c.usageStale = false;
  c.usage = {};
  c.usageErr.clear();
  c.usageFetchedAt = c.usageLastTryAt = runtime::TimePoint{};
}

// An access key from the config or the environment is enough on its own; without one, the account
// must be signed in with a credential that is active at `now`.
bool relayActive(const accountView& v, const localconfig::Config& cfg, runtime::TimePoint now) {
  const auto& r = cfg.sync.relay;
  if (!officialRelayInUse(cfg) || !r.enabled) return false;
  if (r.access_key_set || r.env_access_key_set || !textutil::TrimSpace(r.access_key).empty()) return true;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return v.cloud.signedIn && v.cloud.session.HasActiveCredential(ms);
}

void goToSync(const accountView& v) { v.pickSection("sync"); }

}  // namespace

std::string relayPercentLabel(double p) {
  if (p > 0 && p < 1) return "<1%";
  // Whole values get no decimal, 42.0 giving "42%". Others are cut at one place: 99.96 * 10 floors
  // to 999 and shows as "99.9%".
  if (p == std::floor(p)) return fmt::format("{}%", static_cast<int64_t>(p));
  // One decimal, cut rather than rounded: 99.96 % used is not "100.0%".
  return fmt::format("{:.1f}%", std::floor(p * 10) / 10);
}

std::string relayResetLabel(std::string_view periodEnd, std::string_view language) {
  std::string_view t = textutil::TrimSpace(periodEnd);
  if (t.empty()) return "—";
  auto parsed = runtime::ParseRfc3339(t);
  if (!parsed) return std::string(t);
  const time_t at = static_cast<time_t>(parsed->UnixSeconds());
  std::tm local{};
  localtime_r(&at, &local);
  const std::string lang = lower(language);
  // An unset language takes the Chinese form. tm_mon counts from 0, hence the + 1 here, while the
  // English branch uses it directly as the index into kMonths.
  if (lang.empty() || lang.starts_with("zh")) {
    return fmt::format("{} 月 {} 日 {:02}:{:02}", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  }
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {}, {:02}:{:02}", kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min);
}

relayUsageFigures relayUsageMetrics(const cloudAccountState& c, const frameContext& v, runtime::TimePoint now) {
  const cloudauth::RelayUsage& u = c.usage;
  relayUsageFigures f;
  const int64_t q = u.quota_bytes, used = u.used_bytes;
  int64_t r = u.remaining_bytes;
  // Capped at 100 when usage overshoots the quota. Without a quota the percentage stays 0, which
  // also avoids dividing by zero.
  if (q >= 1) f.usedPercent = std::min(static_cast<double>(used) * 100.0 / static_cast<double>(q), 100.0);
  // A remaining count of 0 that the other two numbers contradict is derived again: quota 1000 and
  // used 800 give 200 left, 80 % and the tone "warn". Negative counts become 0 below.
  if (r == 0 && used < q) r = q - used;
  f.remainingBytes = std::max<int64_t>(r, 0);
  // This test comes first because without a quota remainingBytes may well be 0, which would
  // otherwise read as exhausted.
  if (q < 1) {
    f.tone = "ok";
  } else if (f.usedPercent >= 100 || f.remainingBytes == 0) {
    f.tone = "err";
  } else if (f.usedPercent >= 80) {
    f.tone = "warn";
  } else {
    f.tone = "ok";
  }
  f.percentLabel = relayPercentLabel(f.usedPercent);
  f.resetLabel = relayResetLabel(u.period_end, v.language);
  f.maxTransferBytes = u.max_transfer_bytes;
  // The limit comes from the snapshot, then from the device credential, then from the constant; a
  // value below 1 counts as absent at each step.
  if (f.maxTransferBytes < 1 && c.session.device_credential) {
    f.maxTransferBytes = c.session.device_credential->max_transfer_bytes;
  }
  if (f.maxTransferBytes < 1) f.maxTransferBytes = kDefaultMaxTransfer;
  const std::string tier(textutil::TrimSpace(u.tier));
  const std::string t = lower(tier);
  // "default" is shown as the free plan; an unknown tier appears trimmed but in its own spelling,
  // and a blank one stays blank.
  f.planLabel = t == "pro" ? "Pro" : (t == "free" || t == "default") ? "Free" : tier;
  const auto age = now - c.usageFetchedAt;
  // A snapshot never fetched also lands here, as does a negative age after the clock moved back.
  // Later ages are cut to whole units, so 119 s reads as 1 minute.
  if (c.usageFetchedAt == runtime::TimePoint{} || age < 1min) {
    f.freshnessLabel = v.tr("刚刚更新");
  } else if (age >= 1h) {
    std::string text = v.tr("%d 小时前更新");
    if (size_t at = text.find("%d"); at != std::string::npos) {
      text.replace(at, 2, std::to_string(std::chrono::duration_cast<std::chrono::hours>(age).count()));
    }
    f.freshnessLabel = text;
  } else {
    std::string text = v.tr("%d 分钟前更新");
    if (size_t at = text.find("%d"); at != std::string::npos) {
      text.replace(at, 2, std::to_string(std::chrono::duration_cast<std::chrono::minutes>(age).count()));
    }
    f.freshnessLabel = text;
  }
  return f;
}

bool officialRelayInUse(const localconfig::Config& cfg) {
  // A URL of nothing but white space counts as unset.
  return textutil::TrimSpace(cfg.sync.relay.url).empty() && cfg.sync.relay.official_mode.value_or(true);
}

std::optional<runtime::TimePoint> cloudWakeDue(const cloudAccountState& c, std::string_view page,
                                               std::string_view section, runtime::TimePoint now) {
  const runtime::TimePoint zero{};
  if (page != "settings" || c.busy) return std::nullopt;
  std::optional<runtime::TimePoint> due;
  auto take = [&](runtime::TimePoint t) {
    // Keeps the earliest candidate that is still ahead of `now`.
    if (t > now && (!due || t < *due)) due = t;
  };
  if (section == "cloud" && c.lastStatAt != zero && !cloudSessionWatched(c)) take(c.lastStatAt + 400ms);
  if ((section == "cloud" || section == "sync") && c.signedIn && !c.usageLoading && c.usageLastTryAt != zero) {
    // As ensureCloudUsageLoaded decides: not within 3 s of the last try,
    // and then at once unless a good snapshot is younger than 30 s.
    const bool fresh = c.usageLoaded && !c.usageStale && c.usageFetchedAt != zero;
    // The later of the two limits wins. With a try at second 0 and a good result at second 1 the
    // wake comes at second 31; after a failed first fetch it comes at second 3.
    take(std::max(c.usageLastTryAt + 3s, fresh ? c.usageFetchedAt + 30s : zero));
  }
  return due;
}

// Meant to be called on each frame: the guards make repeated calls cheap, and usageLoading and the
// 3 s limit keep them from starting overlapping or rapid fetches.
void ensureCloudUsageLoaded(const accountView& v, const localconfig::Config& cfg) {
  const cloudAccountState& c = v.cloud;
  if (v.live == nullptr || !v.live->core || !officialRelayInUse(cfg)) return;
  if (!c.signedIn || c.busy || c.usageLoading) return;
  const runtime::TimePoint now = v.live->now();
  const runtime::TimePoint zero{};
  if (c.usageLastTryAt != zero && now - c.usageLastTryAt < 3s) return;
  const bool due = !c.usageLoaded || c.usageStale || c.usageFetchedAt == zero || now - c.usageFetchedAt >= 30s;
  if (due) refreshCloudUsage(v, cfg);
}

// Ignores the 3 s and 30 s limits, so a click fetches at once, but still refuses while another
// fetch or an account operation runs.
void refreshCloudUsage(const accountView& v, const localconfig::Config& cfg) {
  cloudAccountState& c = v.cloud;
  if (v.live == nullptr || !v.live->core || !officialRelayInUse(cfg) || !c.signedIn || c.busy || c.usageLoading) {
    return;
  }
  std::shared_ptr<LiveCore> core = v.live->core;
  const runtime::TimePoint started = v.live->now();
  c.usageLoading = true;
  // `started` identifies this fetch. The continuation compares it with usageLastTryAt to see
  // whether it is still the current one.
  c.usageLastTryAt = started;
  const std::string dir = cloudProfileDir(v);
  const std::string device(textutil::TrimSpace(cfg.device_name));
  auto manager = cloudauth::NewManager(dir, c.httpClient, nullptr, [device] { return device; });
  // The task runs off the UI thread, so it gets the session by value and must not touch `c`.
  const cloudauth::Session copy = c.session;
  v.live->spawn([core, manager, dir, copy, started, resume = v.resume] {
    auto [ctx, cancel] = runtime::Context::WithTimeout(core->ctx, 15s, &core->clock);
    // Without a profile folder the session lives only in memory, so the manager has to be given it
    // before it can ask for usage.
    if (dir.empty()) (void)manager->SetSession(copy);
    cloudauth::Manager::UsageResult got = manager->GetRelayUsage(ctx);
    (void)postWithin(*core, core->ctx, resume([dir, copy, started, got](const accountView& v) {
      cloudAccountState& c = v.cloud;
      if (c.usageLastTryAt != started || cloudProfileDir(v) != dir) return;  // a newer fetch or a reset
      if (!sameSignIn(c.session, copy)) return;
      c.usageLoading = false;
      // The config is read again because the user may have chosen a custom relay during the fetch;
      // the old figures then no longer apply.
      if (v.live == nullptr || !officialRelayInUse(pluginWorkingConfig(*v.live))) {
        usageReset(c);
        return;
      }
      const std::string state = got.session.EffectiveState();
      // The manager came back with a different sign-in than the one the fetch began with, so its
      // figures belong to another account or session.
      if (!state.empty() && !sameSignIn(got.session, copy)) {
        usageReset(c);
        return;
      }
      if (!dir.empty()) {
        // The fetch may have refreshed or marked the session in the file.
        c.lastStatAt = runtime::TimePoint{};
        ensureCloudSessionLoaded(v);
        // Reloading the session can itself change the account state, so the token and the sign-in
        // are tested again before anything is stored.
        if (c.usageLastTryAt != started || !c.signedIn) return;
      }
      // The snapshot is kept here: cloudServicesGroup still draws the meter for an expired sign-in
      // when a quota is cached. The flags are set by hand only for an in-memory session, since the
      // reload above covers the file.
      if (state == cloudauth::kStateReauthRequired) {
        if (dir.empty()) {
          c.signedIn = false;
          c.reauthRequired = true;
          c.session = got.session;
        }
        c.usageErr.clear();
        return;
      }
      if (got.error) {
        // A failure leaves the old figures and usageFetchedAt alone, so the text depends on
        // whether there is a snapshot to fall back on.
        c.usageErr = c.usageLoaded ? "无法连接到云服务，当前显示上次缓存的用量快照。" : "暂无法获取混合中转用量，请稍后重试。";
        return;
      }
      // Keeps a session the manager may have renewed, as there is no file to read it back from.
      if (dir.empty() && state == cloudauth::kStateActive) c.session = got.session;
      c.usage = got.usage;
      c.usageLoaded = true;
      c.usageStale = false;
      c.usageErr.clear();
      c.usageFetchedAt = v.live->now();
    }));
    cancel();
  });
}

std::string cloudUsageManageURL(const cloudAccountState& c) {
  std::string origin;
  if (auto r = cloudauth::ResolveCloudURL(c.session.cloud_url); r && !r->empty()) origin = *r;
  if (origin.empty()) origin = std::string(kDefaultCloudOrigin);
  while (origin.ends_with('/')) origin.pop_back();
  return origin + "/account/usage";
}

void cloudServicesGroup(const accountPage& f) {
  cloudAccountState& c = f.room.cloud;
  const bool official = officialRelayInUse(f.copy);
  // Runs before anything reads usageLoading, so a fetch started in this frame already shows the
  // refresh button as busy.
  if (official && c.signedIn) ensureCloudUsageLoaded(f.room, f.copy);
  const bool active = relayActive(f.room, f.copy, f.now());
  const relayUsageFigures figures = relayUsageMetrics(f.room.cloud, f.room.frame, f.now());
  // This callback and the `control` ones below capture locals by reference, so they may run only
  // while this function is still drawing.
  std::function<void()> refresh;
  if (official && c.signedIn) {
    refresh = [&] {
      f.ui.Key("cloud-refresh-usage");
      if (desktopkit::Button(f.kit, f.ui, f.tr(c.usageLoading ? "刷新中…" : "刷新用量"),
                             {.Variant = desktopkit::ButtonQuiet,
                              .Size = desktopkit::SizeSmall,
                              .Icon = "retry",
                              .Disabled = c.usageLoading,
                              .Busy = c.usageLoading})
              .clicked &&
          !c.usageLoading) {
        refreshCloudUsage(f.room, f.copy);
      }
    };
  }
  const std::string footer =
      f.tr(official ? "所有登录同一账号的设备共享月度额度，按月（UTC）自动重置；用量统计可能存在短暂结算延迟；设备在线时优先 "
                      "P2P 直连，不消耗额度。"
                    : "自建中转服务独立于 Kivo Cloud 账号与月度配额体系。");
  // `blocked` is the real state and `disabled` the one shown. They can differ, so a click on a
  // button that still looks enabled is dropped while an operation runs.
  const bool blocked = f.busy() || c.busy;
  const bool disabled = f.showBusy() || c.showBusy(f.now());
  f.ui.Key("cloud-services");
  desktopkit::SettingsGroup(f.kit, f.ui, f.tr("可用服务"), refresh, footer, [&] {
    const std::string& title = f.tr("混合中转");
    std::string desc;
    bool dim = false;
    std::function<void()> control;
    auto openSync = [&](std::string_view label) {
      f.ui.Key("cloud-svc-relay-open");
      if (desktopkit::Button(f.kit, f.ui, f.tr(label),
                             {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall})
              .clicked) {
        goToSync(f.room);
      }
    };
    if (!official) {
      desc = f.tr("当前使用自建服务，可在同步设置中调整。");
      control = [&] { openSync("前往同步"); };
    } else if (active) {
      desc = f.tr("设备离线时加密暂存，上线后自动接收。");
      control = [&] {
        ui::Style row;
        row.axis = ui::Axis::Row;
        row.gap = 8;
        row.align_items = ui::Align::Center;
        f.ui.Key("cloud-svc-relay-actions");
        f.ui.Open(ui::Kind::Box, row);
        std::string pill = "已开启";
        int tone = desktopkit::StatusSuccess;
        if (c.usageLoaded && c.usage.quota_bytes > 0 && figures.tone == "err") {
          pill = "额度已用完";
          tone = desktopkit::StatusError;
        } else if (c.usageLoaded && c.usage.quota_bytes > 0 && figures.tone == "warn") {
          pill = "即将用完";
          tone = desktopkit::StatusWarning;
        }
        f.ui.Key("cloud-svc-relay-pill");
        settingsPill(f.ui, f.kit, f.tr(pill), tone, true, false);
        openSync("设置");
        f.ui.Close();
      };
    } else if (c.signedIn) {
      desc = f.tr("设备离线时加密暂存，上线后自动接收。");
      control = [&] {
        f.ui.Key("cloud-svc-relay-enable");
        if (desktopkit::Button(f.kit, f.ui, f.tr("开启"),
                               {.Variant = desktopkit::ButtonPrimary, .Size = desktopkit::SizeSmall, .Disabled = disabled})
                .clicked &&
            !blocked) {
          provisionCloudRelay(f.room, f.copy);
        }
      };
    } else if (c.reauthRequired) {
      desc = f.tr("登录已失效，请重新登录。");
      dim = true;
      control = [&] {
        f.ui.Key("cloud-svc-relay-pill");
        settingsPill(f.ui, f.kit, f.tr("需重新登录"), desktopkit::StatusWarning, true, false);
      };
    } else {
      desc = f.tr("设备离线时加密暂存，登录后即可开启。");
      dim = true;
      control = [&] {
        f.ui.Key("cloud-svc-relay-pill");
        settingsPill(f.ui, f.kit, f.tr("需登录"), desktopkit::StatusNeutral, false, false);
      };
    }
    f.ui.Key("cloud-svc-relay");
    desktopkit::SettingsRow(f.kit, f.ui, title, desc, dim, nullptr, control);
    // An expired sign-in keeps the meter only with a loaded snapshot that has a quota; a signed-in
    // account gets it even before the first result.
    if (official && (c.signedIn || (c.reauthRequired && c.usageLoaded && c.usage.quota_bytes > 0))) {
      f.ui.Key("cloud-quota-meter");
      ui::Style box;
      box.min_width = 0;
      f.ui.Open(ui::Kind::Box, box);
      cloudQuotaMeterBlock(f);
      f.ui.Close();
    }
  });
}

}  // namespace kivo::desktopui

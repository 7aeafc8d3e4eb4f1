// The diagnostics page: telemetry switches beside the service's live state
// of each signal, the persisted log levels with a 15-minute debug override
// kept in the service's memory, and the diagnostic file actions.
#include <fmt/format.h>
#include <fmt/printf.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// Shared by all toasts of this page, which go through toast() below.
constexpr std::string_view kToastID = "diagnostics-feedback";
constexpr std::string_view kNotStarted = "诊断请求未启动，请重试。";
constexpr std::string_view kServiceDown = "Kivo 服务未运行。";

void toast(const frameContext& v, std::string_view status, const std::string& text, std::string description = "") {
  revorir::ToastOptions o;
  o.ID = std::string(kToastID);
  o.Description = std::move(description);
  settingsToast(v, status, text, std::move(o));
}

// The expiry of one target's override in Unix milliseconds, or 0 for none. Given {"local":
// {"expires_at_ms": 5000}}, "local" yields 5000 and "remote" 0. A missing, null or non-integer
// value also reads as 0, so an odd reply shows no override instead of throwing.
int64_t expiryOf(const api::Json& levels, const char* target) {
  if (!levels.is_object()) return 0;
  auto it = levels.find(target);
  if (it == levels.end() || !it->is_object()) return 0;
  auto e = it->find("expires_at_ms");
  return e != it->end() && e->is_number_integer() ? e->get<int64_t>() : 0;
}

// Reads j[a][b] as a string. A missing step or a wrong type gives "", so callers can draw a
// partial reply without checking it first.
std::string stringAt(const api::Json& j, const char* a, const char* b) {
  if (!j.is_object()) return "";
  auto it = j.find(a);
  if (it == j.end() || !it->is_object()) return "";
  auto s = it->find(b);
  return s != it->end() && s->is_string() ? s->get<std::string>() : "";
}

// Stores a levels reply and the two expiries derived from it. Go through here whenever levels
// change, or the countdowns and the effective levels would come from different replies.
void takeLevels(const settingsView& v, api::Json levels) {
  v.state.diagnostics.levels = std::move(levels);
  // Reads the stored copy, because the parameter has been moved from by now.
  v.host.diagnostics->localLevelExpiresMs = expiryOf(v.state.diagnostics.levels, "local");
  v.host.diagnostics->remoteLevelExpiresMs = expiryOf(v.state.diagnostics.levels, "remote");
}

// Undoes the busy flag that the caller set before queueing. No continuation will run to clear it,
// and a flag left set would block further reads and actions and keep the controls disabled.
void notStarted(const settingsView& v) {
  v.host.diagnostics->busy = false;
  v.state.diagnostics.err = v.tr(kNotStarted);
  toast(v, "warning", v.tr(kNotStarted));
}

// A stopped service answers nothing, so the mirror's generic "completion is
// unconfirmed" would send the user refreshing a page no service can fill:
// say the service is not running instead.
std::string diagnosticsError(const Error& e) {
  // The text is a translation key; both callers pass it through tr() for the toast.
  if (e.Is(api::kServiceNotRunning)) return std::string(kServiceDown);
  return liveErrorMessage(e);
}

// Queues a read of log levels and telemetry. The job gathers both replies, and page state changes
// only in the continuation it returns, which receives the view to update.
void refreshDiagnostics(const settingsView& v) {
  if (!v.mirror.enqueueWithin || v.host.diagnostics->busy) return;
  // Set before queueing, so a second call in the same frame or the next one returns at the check
  // above.
  v.host.diagnostics->busy = true;
  api::Client* client = v.mirror.client;
  bool queued = v.mirror.enqueueWithin(
      [client](const runtime::Context& ctx) -> settingsContinuation {
        // A missing client becomes the same error as a stopped service, so both end in the same
        // message.
        Result<api::Json> levels = client ? client->LogLevels(ctx) : Result<api::Json>(Fail(Error::Of(api::kServiceNotRunning)));
        Result<api::Json> telemetry = Fail(Error::New("not read"));
        // Asked only after the levels arrived. This also covers a null client, since levels has
        // then failed and the pointer is never used.
        if (levels) telemetry = client->Telemetry(ctx);
        return [levels = std::move(levels), telemetry = std::move(telemetry)](settingsView& v) {
          v.host.diagnostics->busy = false;
          // Set on failure as well, so a stopped service is asked again after 5 seconds and not on
          // each frame.
          v.host.diagnostics->nextRead = v.now() + 5s;
          diagnosticsPageState& d = v.state.diagnostics;
          // Both replies are needed. If either fails, the old values stay stored but loaded =
          // false keeps the page from presenting them as current.
          if (!levels || !telemetry) {
            v.host.diagnostics->loaded = false;
            // Levels come first, because the "not read" placeholder in telemetry is no real cause
            // when levels failed.
            d.err = diagnosticsError(!levels ? levels.error() : telemetry.error());
            toast(v, "warning", v.tr(d.err));
            return;
          }
          takeLevels(v, *levels);
          d.telemetry = *telemetry;
          v.host.diagnostics->loaded = true;
          d.err.clear();
        };
      },
      15s);
  if (!queued) notStarted(v);
}

// Starts or clears the temporary debug override of one target, "local" or "remote". The saved
// level in the settings is not touched.
void setDiagnosticsOverride(const settingsView& v, const std::string& target, bool clear) {
  if (!v.mirror.enqueueWithin || v.host.diagnostics->busy || v.mirror.busy()) return;
  v.host.diagnostics->busy = true;
  v.state.diagnostics.notice.clear();
  api::Client* client = v.mirror.client;
  bool queued = v.mirror.enqueueWithin(
      [client, target, clear](const runtime::Context& ctx) -> settingsContinuation {
        Result<api::Json> got = !client ? Result<api::Json>(Fail(Error::Of(api::kServiceNotRunning)))
                                : clear ? client->ResetLogLevel(ctx, target)
                                        : client->SetLogLevel(ctx, target, "debug", 900);
        return [got = std::move(got)](settingsView& v) {
          v.host.diagnostics->busy = false;
          diagnosticsPageState& d = v.state.diagnostics;
          // After a failure it is unclear which level is in force, so loaded is dropped and the
          // override buttons stay disabled until a read succeeds.
          if (!got) {
            d.err = diagnosticsError(got.error());
            v.host.diagnostics->loaded = false;
            toast(v, "error", v.tr(d.err));
            return;
          }
          // The reply is taken as a full levels object, so the pill and countdown can change
          // before the follow-up read.
          takeLevels(v, *got);
          v.host.diagnostics->loaded = true;
          d.err.clear();
          // A zero time is already past, so the next draw of the page starts a read. That read
          // also brings telemetry, which this reply lacks.
          v.host.diagnostics->nextRead = {};  // read both again at once
        };
      },
      15s);
  if (!queued) notStarted(v);
}

// Runs the log export or opens the logs folder through the host's hooks. Neither needs a
// diagnostics reply, so both work while the service is down.
void runDiagnosticsAction(const settingsView& v, bool exportLogs) {
  if (!v.mirror.busy || v.host.diagnostics->busy || v.mirror.busy()) return;
  diagnosticsPageState& d = v.state.diagnostics;
  // The buttons are disabled without their hook; this check covers a call that arrives anyway.
  if (exportLogs ? !d.exportLogs : !d.openLogs) {
    d.err = v.tr("当前宿主不支持此操作。");
    toast(v, "warning", d.err);
    return;
  }
  v.host.diagnostics->busy = true;
  d.err.clear();
  d.notice.clear();
  // Carries the exported file's path from the hook to the completion callback. It stays empty for
  // the folder action and for a cancelled save dialog.
  auto path = std::make_shared<std::string>();
  std::function<Status(const runtime::Context&)> hook;
  if (exportLogs) {
    hook = [run = d.exportLogs, path](const runtime::Context& ctx) -> Status {
      auto got = run(ctx);
      // The path is written on success only, so a failed export reports its error and leaves no
      // path behind.
      if (!got) return Fail(got.error());
      *path = *got;
      return Ok();
    };
  } else {
    hook = d.openLogs;
  }
  // A task of its own: a save dialog waiting for the user holds up no job.
  runSettingsHook(v, 300s, std::move(hook), [exportLogs, path](settingsView& v, Status st) {
    v.host.diagnostics->busy = false;
    diagnosticsPageState& d = v.state.diagnostics;
    if (!st) {
      d.err = v.tr("诊断操作失败，请重试。");
      toast(v, "error", d.err);
    } else if (!exportLogs) {
      d.notice = v.tr("已请求打开日志目录。");
      toast(v, "information", d.notice);
    } else if (!path->empty()) {
      d.notice = v.tr("日志已导出：") + *path;
      toast(v, "success", v.tr("日志已导出"), *path);
    } else {
      d.notice = v.tr("已取消导出。");
      toast(v, "information", d.notice);
    }
  });
}

// A switch row bound to `key`, with a pill in its label line.
void signalRow(settingsFrame& f, std::string_view id, std::string_view label, std::string_view description,
               bool& key, bool dim, bool disabled, const std::function<void()>& pill) {
  const std::string& text = f.tr(label);
  f.ui.Key(std::string(id));
  desktopkit::SettingsRow(f.kit, f.ui, text, f.tr(description), dim, pill, [&] {
    // The switch edits a copy. Writing to `key` directly would change the settings draft even when
    // the page is busy and the change must be dropped.
    bool value = key;
    auto st = revorir::Switch(f.kit.rv(), f.ui, &value, {.Label = text, .HideLabel = true, .Disabled = disabled});
    // f.changed reports the edited draft, so it is set only for a real difference made while the
    // page is not busy.
    if (st.changed && value != key && !f.busy()) {
      key = value;
      f.changed = true;
    }
  });
}

// The privacy and telemetry group: the master switch and its four signals
// with the service's reported state.
void telemetrySignalsGroup(settingsFrame& f, bool disabled) {
  const settingsView& v = *f.room;
  // Two sources meet in this group: `tel` is the user's draft behind the switches, d.telemetry is
  // what the service last reported. They can differ until the service has taken up a change.
  diagnosticsState& ds = *v.host.diagnostics;
  const diagnosticsPageState& d = v.state.diagnostics;
  auto& tel = f.copy.telemetry;

  f.ui.Key("diagnostic-signals");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("隐私与遥测"),
      [&] {
        f.ui.Key("tel-state");
        // Tested before d.telemetry is used, because that value is left over from the last good
        // read when a later one fails.
        if (!ds.loaded) {
          settingsPill(f.ui, f.kit, f.tr("诊断状态不可用"), desktopkit::StatusWarning, true, false);
        } else if (d.telemetry.value("effective_enabled", false)) {
          settingsPill(f.ui, f.kit, f.tr("当前上传：已启用"), desktopkit::StatusSuccess, true, false);
        } else {
          settingsPill(f.ui, f.kit, f.tr("当前上传：未启用"), desktopkit::StatusNeutral, true, false);
        }
        f.ui.Key("refresh-diagnostic-status");
        if (desktopkit::Button(f.kit, f.ui, f.tr("刷新诊断状态"),
                               {.Variant = desktopkit::ButtonQuiet,
                                .Size = desktopkit::SizeSmall,
                                .Icon = "retry",
                                .Disabled = disabled,
                                .Busy = ds.busy})
                .clicked) {
          refreshDiagnostics(v);
        }
      },
      "",
      [&] {
        signalRow(f, "telemetry", "发送使用数据与诊断", "总开关关闭后立即停止遥测上传，并保留下方各信号的选择。",
                  tel.enabled, false, disabled, nullptr);
        // Passed to the rows below as dim, not as disabled: the four choices can still be edited
        // while the master switch is off.
        const bool off = !tel.enabled;
        if (off) {
          f.ui.Key("master-off");
          settingsNoteRow(f.ui, f.kit, f.tr("总开关已关闭：以下 4 项信号当前均暂停上传，但你的偏好开关已被保留。"));
        }
        // `key` refers into the draft, so a switch changes the setting itself, while `state` is
        // the name of the signal's section in the service's telemetry reply.
        struct signal {
          std::string_view id, label, description;
          bool& key;
          const char* state;
        };
        for (const signal& s : {signal{"upload-logs", "诊断日志", "上传达到设定等级的脱敏运行日志", tel.logs.enabled, "logs"},
                                signal{"upload-metrics", "性能指标", "同步耗时、传输成功率与连接恢复指标",
                                       tel.metrics.enabled, "metrics"},
                                signal{"upload-traces", "采样追踪", "低频采样的流水线与同步调用链", tel.traces.enabled,
                                       "traces"},
                                signal{"upload-analytics", "匿名使用事件", "使用独立随机档案标识，不含剪贴板内容",
                                       tel.analytics.enabled, "analytics"}}) {
          signalRow(f, s.id, s.label, s.description, s.key, off, disabled, [&] {
            f.ui.Key("st");
            if (!ds.loaded) {
              settingsPill(f.ui, f.kit, f.tr("状态不可用"), desktopkit::StatusNeutral, false, false);
              return;
            }
            std::string state = stringAt(d.telemetry, s.state, "state");
            int64_t dropped = 0;
            // A missing section counts as 0 dropped records.
            if (auto it = d.telemetry.find(s.state); it != d.telemetry.end() && it->is_object()) {
              dropped = it->value("dropped_records", int64_t{0});
            }
            // State "active" with 3 dropped records reads "active · 3 丢弃". Any state other than
            // "active" gets the neutral colour.
            settingsPill(f.ui, f.kit, fmt::sprintf("%s · %d %s", state, dropped, f.tr("丢弃")),
                         state == "active" ? desktopkit::StatusSuccess : desktopkit::StatusNeutral, false, true);
          });
        }
      });
}

// The log level group: the saved levels and the temporary debug override.
void logLevelsGroup(settingsFrame& f, bool disabled, runtime::TimePoint now) {
  const settingsView& v = *f.room;
  diagnosticsState& ds = *v.host.diagnostics;
  const diagnosticsPageState& d = v.state.diagnostics;
  auto& tel = f.copy.telemetry;

  f.ui.Key("diagnostic-levels");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("诊断日志"), nullptr,
      f.tr("临时调试覆盖仅在服务内存中生效 15 分钟，不改写配置文件，到期后自动恢复已保存等级。"), [&] {
        if (!ds.loaded) {
          f.ui.Key("levels-unavail");
          settingsNoteRow(f.ui, f.kit, f.tr("无法读取服务当前有效日志等级，临时调试操作暂不可用。"));
        }
        // `key` refers to the saved level in the draft, while `expires` is a copy of the service's
        // override expiry, 0 when there is none.
        struct level {
          std::string target, id, label, description;
          std::string& key;
          int64_t expires;
        };
        for (const level& l :
             {level{"local", "local-log-level", "本机日志等级", "写入本机日志目录的持久化日志级别，独立于上传日志等级。",
                    f.copy.logging.level, ds.localLevelExpiresMs},
              level{"remote", "remote-log-level", "上传日志等级", "随遥测上传的日志级别，受上方遥测总开关与日志开关控制。",
                    tel.logs.level, ds.remoteLevelExpiresMs}}) {
          // An expiry from before a failed read doesn't count, hence the test of loaded.
          const bool active = ds.loaded && l.expires != 0;
          const std::string& label = f.tr(l.label);
          f.ui.Key(l.id);
          desktopkit::SettingsRow(
              f.kit, f.ui, label, f.tr(l.description), false,
              [&] {
                if (!ds.loaded) return;
                std::string effective = stringAt(d.levels, l.target.c_str(), "effective_level");
                f.ui.Key("eff");
                // During an override the effective level is the temporary one, so the pill adds
                // the time left. The select beside it still shows the saved level.
                if (active) {
                  settingsPill(f.ui, f.kit,
                               fmt::format("{} {} · {} {}", f.tr("临时调试"), effective, f.tr("剩余"),
                                           formatOverrideRemaining(l.expires, runtime::ToUnixMs(now))),
                               desktopkit::StatusWarning, true, true);
                } else {
                  settingsPill(f.ui, f.kit, f.tr("有效：") + effective, desktopkit::StatusNeutral, false, true);
                }
              },
              [&] {
                f.ui.Key("sel");
                // As in signalRow, the control edits a copy and the draft changes only when the
                // page is not busy.
                std::string value = l.key;
                auto r = desktopkit::Select(
                    f.kit, f.ui,
                    {.Items = {{"debug", "debug"}, {"info", "info"}, {"warn", "warn"}, {"error", "error"}},
                     .Value = &value,
                     .Label = label,
                     .Disabled = disabled});
                if (r.Changed && !f.busy() && value != l.key) {
                  l.key = value;
                  f.changed = true;
                }
                // The key changes with the button's role, so starting and resetting an override
                // are separate buttons to the UI, for example "debug-local" and "reset-local".
                f.ui.Key((active ? "reset-" : "debug-") + l.target);
                if (desktopkit::Button(f.kit, f.ui, f.tr(active ? "恢复默认" : "临时调试 15m"),
                                       {.Variant = desktopkit::ButtonSecondary,
                                        .Size = desktopkit::SizeSmall,
                                        .Disabled = disabled || !ds.loaded})
                        .clicked) {
                  // `active` is passed as `clear`: a running override is reset, otherwise one is
                  // started. While nothing is loaded, active is false whatever the service is
                  // doing, which is why the button is disabled then.
                  setDiagnosticsOverride(v, l.target, active);
                }
              });
        }
      });
}

// The diagnostic files group: the archive export and the logs folder.
void diagnosticFilesGroup(settingsFrame& f, bool disabled) {
  const settingsView& v = *f.room;
  const diagnosticsPageState& d = v.state.diagnostics;

  // Each button is tied to its own hook, so a host that supports just one of the actions still
  // offers that one.
  settingsGroup(f, "diagnostic-files", "诊断文件", [&] {
    settingsButtonRow(
        f.ui, f.kit,
        {.rowKey = "export-row",
         .label = f.tr("导出诊断日志"),
         .description = f.tr("仅导出本机保留的脱敏日志、状态摘要与校验清单（.zip），不含配置、凭据或剪贴板历史。"),
         .buttonKey = "export-diagnostic-logs",
         .buttonText = f.tr("导出诊断日志"),
         .button = {.Icon = "download", .Disabled = disabled || !d.exportLogs}},
        [&] { runDiagnosticsAction(v, true); });
    settingsButtonRow(f.ui, f.kit,
                      {.rowKey = "open-row",
                       .label = f.tr("本机日志目录"),
                       .description = f.tr("在系统文件管理器中打开当前配置档案的日志目录。"),
                       .buttonKey = "open-diagnostic-logs",
                       .buttonText = f.tr("打开日志目录"),
                       .button = {.Icon = "folder", .Disabled = disabled || !d.openLogs}},
                      [&] { runDiagnosticsAction(v, false); });
  });
}

}  // namespace

void diagnosticsSettings(settingsFrame& f) {
  const settingsView& v = *f.room;
  diagnosticsState& ds = *v.host.diagnostics;
  const runtime::TimePoint now = f.now();
  // Drawing the page drives the polling: a read starts once nextRead has passed. It comes before
  // `disabled` is computed, so the controls of this frame already reflect the busy flag it sets.
  if (!ds.busy && now >= ds.nextRead) refreshDiagnostics(v);
  const bool disabled = f.showBusy() || ds.busy;
  telemetrySignalsGroup(f, disabled);
  logLevelsGroup(f, disabled, now);
  diagnosticFilesGroup(f, disabled);
}

// Formats the time left as minutes and seconds, dropping part seconds: 899500 ms left gives 899 s
// and "14:59". Minutes don't roll over into hours, so 3661000 ms gives "61:01".
std::string formatOverrideRemaining(int64_t expiresMs, int64_t nowMs) {
  // An expiry already past is clamped to "00:00", which can show until the next read brings the
  // new state.
  int64_t s = std::max<int64_t>(0, expiresMs - nowMs) / 1000;
  return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
}

}  // namespace kivo::desktopui

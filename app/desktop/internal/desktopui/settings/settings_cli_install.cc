// The command-line install group of the general page: whether kivo and
// kivlet are linked into the user's bin directory, and installing,
// repairing and removing them through the session's installer hooks.
#include <fmt/format.h>
#include <fmt/printf.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// A non-empty problem is a condition the installer reports, such as "conflict" or "restricted",
// and is shown as state. With r.err, which tests true on success, it splits results three ways:
// success, status problem, and plain failure, where err tests false and problem is empty.
bool isStatusProblem(const cliInstallResult& r) { return !r.problem.empty(); }

// A path as one shell word.
std::string shellWord(std::string_view s) {
  // Single quotes keep the shell from expanding anything inside, so spaces, $ and a leading ~ stay
  // literal. An empty path still gives one word, ''.
  std::string out = "'";
  for (char c : s) {
    // No escape works inside single quotes, so the word is closed, an escaped quote added and the
    // word reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs one installer hook under a deadline and hands `done` a single result. The result sits in a
// shared_ptr because the hook fills it and the completion callback reads it later.
void runCLIHook(const settingsView& v, cliInstallState::Hook hook, runtime::Duration deadline,
                std::function<void(settingsView&, const cliInstallResult&)> done) {
  auto result = std::make_shared<cliInstallResult>();
  // Taken at the start and compared on completion. On a mismatch the result is dropped and `done`
  // is not called, so an old answer can't overwrite state that belongs to newer hooks.
  const uint64_t generation = v.state.cli.generation;
  runSettingsHook(
      v, deadline,
      [hook = std::move(hook), result](const runtime::Context& ctx) -> Status {
        *result = hook(ctx);
        // Ok even when the hook failed: the hook's own error travels in result->err, which leaves
        // a failing `st` below to mean that the run itself was cut short.
        return Ok();
      },
      [generation, result, done = std::move(done)](settingsView& v, Status st) {
        if (v.state.cli.generation != generation) return;  // other hooks meanwhile
        if (!st) {
          // The deadline passed or the window closed: that error stands.
          result->err = st;
          // With no problem left, callers treat this as a plain failure whatever the hook had
          // written: a read keeps the previous status, a mutation sets writeFailed.
          result->problem.clear();
        }
        done(v, *result);
      });
}

}  // namespace

// Starts a status read. Both times are start points for busy indicators, and a zero `manual` marks
// an automatic read.
void refreshCLIInstall(const settingsView& v, runtime::TimePoint first, runtime::TimePoint manual) {
  cliInstallState& c = v.state.cli;
  if (!v.mirror || v.mirror.closing()) return;
  // A read never starts during a mutation, since its answer could describe the half-changed
  // directory. A busy mirror refuses a manual read but not an automatic one.
  if (!c.read || c.mutating || (manual != runtime::TimePoint{} && v.mirror.busy())) return;
  if (c.loading) {
    // A press during a running read starts no second one. It records its own time on the running
    // read, unless an earlier press already did, so the refresh button can show that read as busy.
    if (manual != runtime::TimePoint{} && c.manualReadAt == runtime::TimePoint{}) c.manualReadAt = manual;
    return;
  }
  c.loading = true;
  // Set once, so a repeated attempt before the first result doesn't restart the first-read
  // indicator.
  if (!c.loaded && c.firstReadAt == runtime::TimePoint{}) c.firstReadAt = first;
  c.manualReadAt = manual;
  runCLIHook(v, c.read, 5s, [](settingsView& v, const cliInstallResult& r) {
    cliInstallState& c = v.state.cli;
    c.loading = false;
    c.manualReadAt = {};
    // Turns the copy button's label back, because the new status may change the command that was
    // copied.
    c.copiedFallback = false;
    // A status problem counts as a read that worked. This branch replaces the whole status and
    // clears writeFailed, so the manual card left by a failed install goes away.
    if (r.err || isStatusProblem(r)) {
      c.loaded = true;
      c.known = true;
      c.status = r.status;
      c.err = r.err;
      c.problem = r.problem;
      c.detail = r.detail;
      c.writeFailed = false;
      return;
    }
    // A failed read: the state stays as it was, and a first one shows
    // "Unknown" rather than claiming nothing is installed.
    if (!c.loaded) {
      // Loaded but not known: this stops the automatic first read, which runs only while !loaded,
      // and cliViewOf then shows the unknown label. Another try needs the refresh button.
      c.loaded = true;
      c.err = r.err;
    }
    revorir::ToastOptions o;
    o.ID = "cli-install";
    settingsToast(v, "warning", v.tr("命令行状态读取失败，请重试。"), std::move(o));
  });
}

// Installs or removes the links. A call that can't run now returns silently, with no toast and no
// state change.
void mutateCLIInstall(const settingsView& v, runtime::TimePoint at, bool remove) {
  cliInstallState& c = v.state.cli;
  if (!v.mirror || v.mirror.closing() || v.mirror.busy()) return;
  // A finished read is required first, and with the matching check in refreshCLIInstall this keeps
  // reads and mutations from overlapping.
  if (!c.loaded || c.loading || c.mutating) return;
  // A copy, since the hook is moved into the run below while c.remove and c.install must stay
  // usable for the next click.
  cliInstallState::Hook hook = remove ? c.remove : c.install;
  if (!hook) return;
  c.mutating = true;
  // Tells cliViewOf which of the two buttons is the busy one.
  c.mutatingKind = remove ? "remove" : "install";
  c.mutatingAt = at;
  runCLIHook(v, std::move(hook), 10s, [remove](settingsView& v, const cliInstallResult& r) {
    cliInstallState& c = v.state.cli;
    c.mutating = false;
    c.mutatingKind.clear();
    c.mutatingAt = {};
    c.copiedFallback = false;
    // A failed run may return an empty status. Taking it would wipe the last known one, so on
    // failure the status is replaced only if it names a bin directory.
    if (!r.status.bin.empty() || r.err) c.status = r.status;
    if (r.err || isStatusProblem(r)) c.known = true;
    c.err = r.err;
    c.problem = r.problem;
    c.detail = r.detail;
    // Neither success nor a status problem, which includes a passed deadline. This flag is what
    // brings up the manual command card.
    c.writeFailed = !r.err && !isStatusProblem(r);
    revorir::ToastOptions o;
    o.ID = "cli-install";
    if (r.err) {
      settingsToast(v, "success", v.tr(remove ? "已移除 kivo 与 kivlet。" : "已安装 kivo 与 kivlet。"), std::move(o));
    } else if (!isStatusProblem(r)) {
      // A status problem shows in the group itself.
      settingsToast(v, "error", v.tr("命令行操作失败，请检查目标目录权限后重试。"), std::move(o));
    }
  });
}

namespace {

// What the group shows this frame, derived from the installer's state.
struct cliView {
  // One timestamp for the whole frame, so busy indicators and the start times of clicked actions
  // agree.
  runtime::TimePoint now;
  bool restricted, conflict, missingPair, unsupported, known;
  std::string bin;
  bool firstBusy, refreshBusy, installBusy, removeBusy, mirrorBusy;
  std::string label, description, footer;
  int tone = desktopkit::StatusNeutral;
};

cliView cliViewOf(settingsFrame& f, runtime::TimePoint now) {
  const cliInstallState& c = f.room->state.cli;
  const bool restricted = c.loaded && c.problem == "restricted";
  const bool conflict = c.loaded && c.problem == "conflict";
  const bool missingPair = c.loaded && c.problem == "missing-pair";
  const bool unsupported = restricted || missingPair;
  // Until a read succeeds the state is unknown, not "not installed".
  const bool known = c.loaded && c.known;
  // The fallback is for display. cliManualInstallCard checks c.status.bin itself, because a quoted
  // ~ would not expand.
  const std::string bin = c.status.bin.empty() ? "~/.local/bin" : c.status.bin;
  const bool firstBusy = delayedActionBusy(f.ui, now, c.firstReadAt, !c.loaded && c.loading);
  const bool refreshBusy = delayedActionBusy(f.ui, now, c.manualReadAt, c.loading);
  const bool installBusy = delayedActionBusy(f.ui, now, c.mutatingAt, c.mutating && c.mutatingKind == "install");
  const bool removeBusy = delayedActionBusy(f.ui, now, c.mutatingAt, c.mutating && c.mutatingKind == "remove");
  const bool mirrorBusy = f.showBusy();

  // The translated text is the format string, so each translation must keep its %s.
  const std::string linkText = fmt::sprintf(f.tr("将 kivo 与 kivlet 链接到 %s。"), bin);
  const std::string hint =
      f.tr("将在 ~/.local/bin 创建符号链接；如 shell 找不到命令，请把 ~/.local/bin 加入 PATH。移动或卸载 Kivo 前请先移除。");
  std::string label, description = linkText, footer = hint;
  int tone = desktopkit::StatusNeutral;
  // The order of the cases matters: problems are tested before complete and installed, so a
  // conflict is reported even if the status also says the links exist.
  if (!known) {
    label = "状态未知";
  } else if (restricted) {
    label = "不支持自动安装";
    tone = desktopkit::StatusWarning;
    // The footer explains the symbolic links about to be created, which doesn't apply where
    // linking is unsupported.
    footer.clear();
  } else if (conflict) {
    label = "检测到命令冲突";
    tone = desktopkit::StatusWarning;
  } else if (missingPair) {
    label = "未随附命令行";
  } else if (c.status.complete) {
    label = "已安装";
    tone = desktopkit::StatusSuccess;
    description = fmt::sprintf(f.tr("已将 kivo 与 kivlet 链接到 %s。"), bin);
  } else if (!c.status.installed) {
    label = "未安装";
  } else {
    label = "部分安装";
    tone = desktopkit::StatusWarning;
    description = fmt::sprintf(f.tr("%s 中的部分命令行条目缺失，可重新安装或移除。"), bin);
  }

  // Filled by position: the many bools must stay in the order cliView declares them, as the
  // compiler would accept two swapped ones.
  return {now,        restricted,  conflict,    missingPair, unsupported, known,       bin,
          firstBusy,  refreshBusy, installBusy, removeBusy,  mirrorBusy,  label,       description,
          footer,     tone};
}

// The group header's status pill and refresh button.
void cliGroupHeader(settingsFrame& f, const cliView& s) {
  const settingsView& v = *f.room;
  cliInstallState& c = v.state.cli;
  const runtime::TimePoint now = s.now;
  const bool firstBusy = s.firstBusy, refreshBusy = s.refreshBusy, mirrorBusy = s.mirrorBusy;
  const std::string& label = s.label;
  const int tone = s.tone;
  // No pill until there is a result or the first read shows as busy.
  if (c.loaded || firstBusy) {
    f.ui.Key("status-pill");
    settingsPill(f.ui, f.kit, f.tr(label), tone, true, false);
  }
  f.ui.Key("refresh");
  const std::string& tip = f.tr("刷新命令行状态");
  if (desktopkit::Button(f.kit, f.ui, f.tr("刷新"),
                         {.Variant = desktopkit::ButtonQuiet,
                          .Size = desktopkit::SizeSmall,
                          .Icon = "retry",
                          .Label = tip,
                          .Tooltip = tip,
                          .Disabled = mirrorBusy,
                          .Busy = refreshBusy})
          .clicked) {
    refreshCLIInstall(v, now, now);
  }
}

// The row with the install and remove buttons.
void cliCommandsRow(settingsFrame& f, const cliView& s) {
  const settingsView& v = *f.room;
  cliInstallState& c = v.state.cli;
  const runtime::TimePoint now = s.now;
  const bool restricted = s.restricted, unsupported = s.unsupported;
  const bool firstBusy = s.firstBusy, installBusy = s.installBusy, removeBusy = s.removeBusy;
  const bool mirrorBusy = s.mirrorBusy;
  const std::string& description = s.description;
  const std::string& rowLabel = f.tr("安装 kivo 到本机 bin 目录");
  f.ui.Key("cli-commands");
  desktopkit::SettingsRow(f.kit, f.ui, rowLabel, description, unsupported && !c.status.installed, nullptr, [&] {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 8;
    f.ui.Open(ui::Kind::Box, row);
    // A partial install qualifies too, so leftovers can be removed. With status.installed set and
    // complete unset, both this button and the install button appear.
    if (c.loaded && !restricted && (c.status.complete || c.status.installed)) {
      f.ui.Key("remove");
      if (desktopkit::Button(f.kit, f.ui, f.tr("移除"),
                             {.Variant = desktopkit::ButtonSecondary,
                              .Size = desktopkit::SizeSmall,
                              .Disabled = !c.remove || firstBusy || mirrorBusy,
                              .Busy = removeBusy})
              .clicked) {
        mutateCLIInstall(v, now, true);
      }
    }
    // Hidden once the install is complete. An unsupported setup still shows it, but disabled, so
    // the row keeps an explanation of what is unavailable.
    if (!(c.loaded && c.status.complete) || unsupported) {
      f.ui.Key("install");
      if (desktopkit::Button(f.kit, f.ui, f.tr("安装"),
                             {.Variant = desktopkit::ButtonPrimary,
                              .Size = desktopkit::SizeSmall,
                              .Label = rowLabel,
                              .Tooltip = rowLabel,
                              .Disabled = unsupported || !c.install || firstBusy || mirrorBusy,
                              .Busy = installBusy})
              .clicked &&
          !unsupported) {
        mutateCLIInstall(v, now, false);
      }
    }
    f.ui.Close();
  });
}

// The note and, where a manual step works for this installation, the
// command for it: for a package that cannot expose its command line
// nothing can be linked; a missing pair has nothing to link; a failed write
// can be done by hand.
void cliManualInstallCard(settingsFrame& f, const cliView& s) {
  const settingsView& v = *f.room;
  cliInstallState& c = v.state.cli;
  const bool restricted = s.restricted, missingPair = s.missingPair;
  const std::string& bin = s.bin;
  std::string note;
  std::string command;
  if (restricted) {
    note = fmt::sprintf(f.tr("当前通过 %s 运行，沙箱或只读包环境无法自动写入用户命令行目录。请使用该软件包提供的命令行。"),
                        c.detail);
  } else if (missingPair) {
    note = f.tr("当前构建未包含随附的 kivo / kivod 可执行文件，请安装包含命令行的版本。");
  } else {
    note = f.tr("无法写入用户命令行目录或 PATH，请检查目录权限后重试，或在终端中手动创建链接：");
    if (!c.programDir.empty()) {
      const std::string kivo = shellWord(c.programDir + "/kivo");
      // Both names link to the same kivo executable. -f replaces an existing entry, which is
      // acceptable here because the conflict case takes another branch and never shows this
      // command.
      command = fmt::format("mkdir -p {0} && ln -sf {1} {0}/kivo && ln -sf {1} {0}/kivlet", shellWord(bin), kivo);
      // With no reported directory, bin holds "~/.local/bin", and shellWord would make that ~
      // literal. This form leaves it unquoted so the shell expands it.
      if (c.status.bin.empty()) {
        command = fmt::format("mkdir -p ~/.local/bin && ln -sf {0} ~/.local/bin/kivo && ln -sf {0} ~/.local/bin/kivlet",
                              kivo);
      }
    }
  }
  ui::Style card;
  card.padding = ui::Edges::XY(16, 10);
  card.gap = 8;
  card.background = f.kit.SubtleCardSurface();
  f.ui.Key("manual-install");
  f.ui.Open(ui::Kind::Box, card);
  f.ui.Key("note");
  settingsNoteRow(f.ui, f.kit, note);
  if (!command.empty()) {
    ui::Style box;
    box.axis = ui::Axis::Row;
    box.align_items = ui::Align::Center;
    box.gap = 8;
    box.padding = ui::Edges::XY(10, 6);
    box.radius = ui::Corners::All(8);
    box.background = f.kit.CardSurface();
    box.border_width = 1;
    box.border_color = f.kit.Color("border-button-default");
    f.ui.Key("cmd-box");
    f.ui.Open(ui::Kind::Box, box);
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    f.ui.Key("cmd");
    f.kit.Text(f.ui, command, {.Role = desktopkit::TextCaption, .Mono = true}, grow);
    f.ui.Key("copy-cmd");
    if (desktopkit::Button(f.kit, f.ui, f.tr(c.copiedFallback ? "已复制" : "复制命令"),
                           {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "copy"})
            .clicked) {
      if (v.host.copy) v.host.copy(command, "");
      c.copiedFallback = true;
    }
    f.ui.Close();
  }
  f.ui.Close();
}

}  // namespace

void cliInstallSettingsGroup(settingsFrame& f) {
  const settingsView& v = *f.room;
  cliInstallState& c = v.state.cli;
  // Without a read hook there is no state to show, so the whole group is left out.
  if (!c.read) return;
  const runtime::TimePoint now = f.now();
  // Runs before cliViewOf so that this frame already sees c.loading and firstReadAt. If the read
  // is refused, the next frame tries again.
  if (!c.loading && !c.loaded) refreshCLIInstall(v, now, {});
  const cliView s = cliViewOf(f, now);

  f.ui.Key("cli-install");
  desktopkit::SettingsGroup(f.kit, f.ui, f.tr("命令行工具"), [&] { cliGroupHeader(f, s); }, s.footer, [&] {
    cliCommandsRow(f, s);
    // The notes below depend on a result, so until one arrives the group ends with the buttons
    // row.
    if (!c.loaded) return;
    if (s.conflict) {
      f.ui.Key("conflict-note");
      settingsFooterBar(f.ui, f.kit,
                        fmt::sprintf(f.tr("已保留现有命令：%s。解决冲突后，可刷新状态并重新安装。"),
                                     c.detail.empty() ? s.bin : c.detail),
                        true, nullptr);
    } else if (s.restricted || s.missingPair || c.writeFailed) {
      cliManualInstallCard(f, s);
    }
  });
}

}  // namespace kivo::desktopui

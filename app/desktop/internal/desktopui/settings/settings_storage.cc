// The storage page's own groups: the storage budget and the folder for
// received files, the local data folder and migration, and the received
// file cache figures read from the service.
#include <charconv>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_backup.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// The operand is widened to 64 bits before the shift because 4 << 30 = 4294967296 does not fit a
// 32-bit int. budgetGroup shows this value for a stored 0, so it must equal the value of the item
// labelled as the default.
constexpr int64_t kDefaultBudget = int64_t{4} << 30;
// Source texts, not display texts: the state records keep them as they stand, while the toasts
// pass them through v.tr first.
constexpr std::string_view kUsageFailed = "无法刷新缓存用量。请重试。";
constexpr std::string_view kOpenFailed = "无法打开数据目录。请重试。";

// Expects `text` already translated; the id names the kind of failure, so repeated failures of one
// action carry the same id.
void toast(const settingsView& v, std::string_view status, const std::string& text, std::string_view id) {
  revorir::ToastOptions o;
  o.ID = std::string(id);
  settingsToast(v.frame, status, text, std::move(o));
}

// The mirror's configuration state (none without a mirror).
bool restartRequired(const api::Json* state, std::string_view key) {
  // Absent or malformed state counts as "no restart needed", so the caller then goes on to use the
  // resolved folder.
  if (state == nullptr || !state->is_object()) return false;
  auto it = state->find("restart_required");
  if (it == state->end() || !it->is_array()) return false;
  for (const auto& k : *it) {
    // The type is tested before get<std::string>(), which throws on a non-string entry; such
    // entries are skipped.
    if (k.is_string() && k.get<std::string>() == key) return true;
  }
  return false;
}

// Gives the receive folder reported in the configuration state, or "" when the state, the key or a
// string value is missing, which lets budgetGroup fall through to its fixed text.
std::string resolvedInbox(const api::Json* state) {
  if (state == nullptr || !state->is_object()) return "";
  auto it = state->find("resolved_inbox");
  return it != state->end() && it->is_string() ? it->get<std::string>() : "";
}

// Records the failure and raises a warning toast. With `hadFigures` the toast adds a second
// sentence saying that the figures below are from the last successful read; this holds because a
// failure leaves the stored figures and `loaded` untouched.
void usageFailed(settingsView& v, bool hadFigures) {
  storageSettingsState& s = v.state.storage;
  s.message = std::string(kUsageFailed);
  std::string text = v.tr(kUsageFailed);
  if (hadFigures) text += " " + v.tr("下方显示上次成功读取的用量。");
  toast(v, "warning", text, "storage-usage");
}

void budgetGroup(settingsFrame& f) {
  settingsGroup(f, "app-storage", "应用存储", [&] {
    // A reference into the page's configuration copy: assigning it below edits that copy, and
    // f.changed reports the edit.
    int64_t& budget = f.copy.storage.max_bytes;
    std::vector<desktopkit::SelectItem> items{
        {"1073741824", fmt::format("{} GiB", 1)},
        {"2147483648", fmt::format("{} GiB", 2)},
        {"4294967296", f.tr("4 GiB（默认）")},
        {"8589934592", fmt::format("{} GiB", 8)},
    };
    // A stored 0 is displayed as the default without being written back, so merely drawing the
    // page does not alter the configuration.
    std::string shown = std::to_string(budget == 0 ? kDefaultBudget : budget);
    bool listed = false;
    for (const auto& i : items) listed = listed || i.Value == shown;
    // A budget outside the presets gets its own entry, so the select still has an item matching
    // its value: 5000000000 appears as "5000000000 B".
    if (!listed) items.push_back({shown, shown + " B"});
    const std::string& label = f.tr("应用存储上限");
    f.ui.Key("quota");
    desktopkit::SettingsRow(f.kit, f.ui, label, f.tr("限制历史记录、图片和应用管理的缓存总量。"), false, nullptr, [&] {
      std::string value = shown;
      auto r = desktopkit::Select(f.kit, f.ui, {.Items = items, .Value = &value, .Label = label, .Disabled = f.showBusy()});
      // showBusy() governs how the control is drawn, busy() whether a pick counts, so a pick made
      // while busy() holds is dropped. Picking the shown value again is no edit either: with a
      // stored 0, choosing 4 GiB leaves the 0 in place.
      if (!r.Changed || f.busy() || value == shown) return;
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole string must parse as a number; otherwise the budget stays as it was.
      if (ec != std::errc() || end != value.data() + value.size()) return;
      budget = n;
      f.changed = true;
    });
    std::string inbox = f.copy.storage.inbox;
    const api::Json* state = f.room->mirror.configState;
    // A configured folder is shown as written. An empty one shows the resolved folder, unless a
    // restart is pending for "storage.inbox": the resolved folder may then predate the setting,
    // and the fixed default below is shown.
    if (inbox.empty() && !restartRequired(state, "storage.inbox")) inbox = resolvedInbox(state);
    if (inbox.empty()) inbox = "Downloads/Kivo";
    f.ui.Key("inbox");
    desktopkit::SettingsRow(f.kit, f.ui, f.tr("接收文件保存目录"),
                            inbox + "\n" + f.tr("接收文件归用户管理，不占用应用存储额度，也不会自动清理。"), false, nullptr,
                            nullptr);
  });
}

void localDataGroup(settingsFrame& f) {
  settingsGroup(f, "storage-directory", "本机数据与迁移", [&] {
    storageSettingsState& s = f.room->state.storage;
    f.ui.Key("data-dir");
    desktopkit::SettingsRow(f.kit, f.ui, f.tr("数据目录"), f.tr("在系统文件管理器中查看当前配置的数据目录。"), false,
                            nullptr, [&] {
                              f.ui.Key("open-data-directory");
                              if (desktopkit::Button(f.kit, f.ui, f.tr("打开数据目录"),
                                                     {.Variant = desktopkit::ButtonSecondary,
                                                      .Size = desktopkit::SizeSmall,
                                                      .Icon = "folder",
                                                      .Disabled = !s.openDirectory || s.opening})
                                      .clicked) {
                                openStorageDirectory(*f.room);
                              }
                            });
    const settingsHost& live = f.room->host;
    // Without a migration hook the whole row is left out, whereas the data folder button above
    // stays visible but disabled.
    if (live.openMigration) {
      f.ui.Key("migration");
      desktopkit::SettingsRow(f.kit, f.ui, f.tr("从 v1 迁移"), f.tr("迁移前会停止当前同步和剪贴板捕获，旧数据会保留。"),
                              false, nullptr, [&] {
                                f.ui.Key("open-migration");
                                if (desktopkit::Button(f.kit, f.ui, f.tr("从 v1 迁移"),
                                                       {.Variant = desktopkit::ButtonSecondary,
                                                        .Size = desktopkit::SizeSmall,
                                                        .Disabled = f.showBusy()})
                                        .clicked &&
                                    !f.busy()) {
                                  live.openMigration();
                                }
                              });
    }
  });
}

std::string bytesText(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n < 0 ? 0 : n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n < 0 ? 0 : n) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

void cacheGroup(settingsFrame& f) {
  storageSettingsState& s = f.room->state.storage;
  // Runs during drawing, so `requested` is what stops a read per frame. It stays set after a
  // failure, leaving the retry to the button; while the mirror has no enqueueWithin it stays unset
  // and the next drawing tries again.
  if (!s.requested) refreshStorageUsage(*f.room);  // the figures are read once; later only on request
  f.ui.Key("storage-usage");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("接收文件缓存"),
      [&] {
        f.ui.Key("refresh-storage");
        if (desktopkit::Button(f.kit, f.ui, f.tr("刷新缓存用量"),
                               {.Variant = desktopkit::ButtonQuiet,
                                .Size = desktopkit::SizeSmall,
                                .Icon = "retry",
                                .Disabled = s.loading,
                                .Busy = s.loading})
                .clicked) {
          refreshStorageUsage(*f.room);
        }
      },
      f.tr("仅显示应用管理的接收文件缓存。"),
      [&] {
        ui::Style col;
        col.padding = ui::Edges::All(12);
        f.ui.Key("cache-metrics");
        f.ui.Open(ui::Kind::Box, col);
        // `loaded` is tested before `loading`, so a refresh keeps the old figures on screen and
        // only the button shows it is running. After a failed first read neither holds and the box
        // stays empty.
        if (s.loaded) {
          ui::Style facts;
          facts.axis = ui::Axis::Row;
          facts.wrap = true;
          facts.gap = 8;
          f.ui.Key("facts");
          f.ui.Open(ui::Kind::Box, facts);
          struct fact {
            std::string_view id, label;
            std::string value;
          };
          for (const fact& c : {fact{"stored", "已存储文件", bytesText(s.storedBytes)},
                                fact{"reserved", "传输预留空间", bytesText(s.reservedBytes)},
                                fact{"files", "缓存文件数", std::to_string(s.fileCount)},
                                fact{"held", "使用中文件数", std::to_string(s.heldCount)}}) {
            ui::Style card;
            card.min_width = 120;
            card.basis = 140;
            card.grow = 1;
            card.gap = 2;
            card.padding = ui::Edges::XY(12, 8);
            card.radius = ui::Corners::All(10);
            card.background = f.kit.SubtleCardSurface();
            card.border_width = 1;
            card.border_color = f.kit.Color("border-button-default");
            f.ui.Key(std::string(c.id));
            f.ui.Open(ui::Kind::Box, card);
            f.kit.Text(f.ui, f.tr(c.label), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
            ui::TextStyle ts;
            ts.size = 14;
            ts.weight = 600;
            ts.color = f.kit.Color("text-primary");
            ts.single_line = true;
            f.ui.Key("value");
            f.ui.Text(c.value, ts);
            f.ui.Close();
          }
          f.ui.Close();
        } else if (s.loading) {
          f.ui.Key("loading");
          f.kit.Text(f.ui, f.tr("正在读取缓存用量…"), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
        }
        f.ui.Close();
      });
}

}  // namespace

// Queues one read of the cache figures; a call while another read runs does nothing. `loading` is
// set before queueing and cleared on each way out: missing client, failed read, success, or
// refused queueing.
void refreshStorageUsage(settingsView& v) {
  storageSettingsState& s = v.state.storage;
  if (!v.mirror.enqueueWithin || s.loading) return;
  s.requested = true;
  s.loading = true;
  // The pointer is copied here so that the task need not touch the view. State is written in the
  // returned continuation, which receives the view as its argument, because the page state belongs
  // to the UI thread.
  api::Client* client = v.mirror.client;
  bool queued = v.mirror.enqueueWithin(
      [client](const runtime::Context& ctx) -> settingsContinuation {
        if (!client) {
          return [](settingsView& v) {
            v.state.storage.loading = false;
            usageFailed(v, v.state.storage.loaded);
          };
        }
        auto got = client->FileCache(ctx);
        return [got = std::move(got)](settingsView& v) {
          storageSettingsState& s = v.state.storage;
          s.loading = false;
          if (!got) {
            usageFailed(v, s.loaded);
            return;
          }
          s.storedBytes = got->stored_bytes;
          s.reservedBytes = got->reserved_bytes;
          // The counts restart from zero because they are tallied from the list rather than
          // reported. An entry that is not an object still counts as a file but never as held, and
          // a missing list gives 0 for both.
          s.fileCount = 0;
          s.heldCount = 0;
          if (got->files.is_array()) {
            for (const auto& file : got->files) {
              ++s.fileCount;
              // is_object() must come first, since value() throws on other JSON types.
              if (file.is_object() && file.value("held", false)) ++s.heldCount;
            }
          }
          s.loaded = true;
          s.message.clear();
        };
      },
      5s);
  // A refused task will deliver no continuation, so the flag is taken back here; otherwise the
  // button would stay busy and later calls would return at the guard.
  if (!queued) {
    s.loading = false;
    usageFailed(v, false);
  }
}

// Runs the session's hook on a task, one opening at a time. A failure shows a fixed text; the
// detail in the hook's Status is not displayed.
void openStorageDirectory(settingsView& v) {
  storageSettingsState& s = v.state.storage;
  if (!v.mirror.enqueueWithin || !s.openDirectory || s.opening) return;
  s.opening = true;
  s.openMessage.clear();
  // Captures nothing and takes the view as a parameter, so the same lambda serves both the
  // continuation and the refused-queue path below.
  auto failed = [](settingsView& v) {
    v.state.storage.openMessage = std::string(kOpenFailed);
    toast(v, "error", v.tr(kOpenFailed), "storage-open");
  };
  bool queued = v.mirror.enqueueWithin(
      [hook = s.openDirectory, failed](const runtime::Context&) -> settingsContinuation {
        Status st = hook();
        return [st, failed](settingsView& v) {
          v.state.storage.opening = false;
          if (!st) failed(v);
        };
      },
      15s);
  if (!queued) {
    s.opening = false;
    failed(v);
  }
}

// The call order is the order of the groups on the page. Of the groups defined here, budgetGroup
// alone edits the configuration copy; localDataGroup and cacheGroup act through hooks and queued
// tasks.
void storageSettingsGroups(settingsFrame& f) {
  budgetGroup(f);
  historyRetentionGroup(f);
  backupSettingsContent(f);
  localDataGroup(f);
  cacheGroup(f);
}

}  // namespace kivo::desktopui

/*
 * Drives the export and import of preferences through the storage page of a test settings window,
 * with the file dialogs replaced by hooks on in-memory strings. An export click leaves its bytes
 * in `written`; a test copies or edits them into `fileToRead`, and an import click turns that text
 * into a preview of changes. Only confirming the preview writes the configuration file. File
 * actions finish asynchronously, so a test calls Idle() after a click before it looks at the
 * toast, the preview or the strings.
 */
#include "app/desktop/internal/desktopui/settings/settings_backup.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_backup_document.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/desktopui/toasts.h"

namespace kivo::desktopui {
namespace {

using testing::At;

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Several checks lean on what is here and what is absent: `device_name` must survive an import
// without being exported, and the text "files" must not occur, because its absence from the file
// later proves that nothing was saved.
constexpr std::string_view kConfig =
    "device_name = \"desk\"\n"
    "\n"
    "[desktop]\n"
    "language = \"en\"\n";

// The storage page with backup hooks that keep the bytes in memory.
struct Backup : testing::SettingsWindow {
  Backup() : SettingsWindow(kConfig, "storage") {
    backup().exportBackup = [this](const runtime::Context&, std::string_view bytes) -> Result<std::string> {
      std::lock_guard l(mu);
      written = std::string(bytes);
      return std::string("/home/u/kivo-preferences.json");
    };
    backup().read = [this](const runtime::Context& ctx) -> Result<std::string> {
      // The wait comes before the lock, so `mu` is not held while the dialog is open. Afterwards
      // the hook still returns its text and no error, so a timeout has to be noticed by the caller
      // through the context.
      if (holdRead) {
        // A dialog left open until the limit, which runs from here.
        reading = true;
        ctx.Wait();
      }
      std::lock_guard l(mu);
      return fileToRead;
    };
  }
  backupSettingsState& backup() { return v().settingsPages.backup; }
  // Frames until the file action has reported.
  bool Idle() {
    // Each try draws a frame before testing the flags, so after a true result the element tree
    // comes from a frame just drawn. False means the limit ran out, hence the ASSERT at the
    // callers.
    return base::testing::WaitUntil(
        [&] {
          Frame();
          return !backup().busy && !m.live().busy;
        },
        10s);
  }
  // A frame of the window's toaster over the page: a notice whose status
  // the toaster does not know stops the program there.
  void DrawToasts() {
    FrameThen([&](ui::Ui& ui) { toasterOverlay(v(), ui, false, nullptr); });
  }
  std::string ToastTitle() {
    const revorir::toastRecord* t = m.Toast(kBackupToast);
    // Without a toast the title is empty, so a comparison with an expected title fails instead of
    // dereferencing null.
    return t ? t->title : "";
  }
  // The exported text with some preferences changed.
  std::string Edited(const std::function<void(ordered_json&)>& edit) {
    // Needs a finished export: parsing an empty `written` would throw. The ordered type keeps the
    // keys in the order they were exported.
    ordered_json doc = ordered_json::parse(written);
    edit(doc["preferences"]);
    return doc.dump(2) + "\n";
  }

  // Guards both strings inside the hooks. The tests touch them without it, which holds only while
  // no file action is running.
  std::mutex mu;
  std::string written, fileToRead;
  std::atomic<bool> holdRead{false};
  std::atomic<bool> reading{false};
};

TEST(SettingsBackup, ExportThenImportOfTheSameFileChangesNothing) {
  Backup b;
  b.Frame();
  b.Frame();
  b.Click(b.ui().Find("export-settings"));
  ASSERT_TRUE(b.Idle());
  EXPECT_EQ(b.ToastTitle(), "Configuration exported");
  EXPECT_EQ(b.backup().notice, "Preferences exported to: /home/u/kivo-preferences.json");
  ASSERT_FALSE(b.written.empty());
  EXPECT_NE(b.written.find("\"format\": \"kivo-portable-preferences\""), std::string::npos);
  EXPECT_EQ(b.written.find("device_name"), std::string::npos);  // the device name is not carried

  b.fileToRead = b.written;
  b.Click(b.ui().Find("import-settings"));
  ASSERT_TRUE(b.Idle());
  EXPECT_EQ(b.ToastTitle(), "The backup matches the current portable preferences.");
  b.DrawToasts();
  ASSERT_NE(b.backup().preview, nullptr);
  // An import without differences still yields a preview object; it is the empty change list that
  // goes with a disabled apply button.
  EXPECT_TRUE(b.backup().preview->changes.empty());
  const ui::Element* apply = b.ui().Find("confirm-settings-preview");
  ASSERT_NE(apply, nullptr);
  EXPECT_TRUE(apply->disabled);

  // A cancelled dialog and a refused file.
  b.fileToRead = "";
  b.Click(b.ui().Find("import-settings"));
  ASSERT_TRUE(b.Idle());
  EXPECT_EQ(b.ToastTitle(), "Import canceled.");
  b.DrawToasts();
  EXPECT_EQ(b.backup().preview, nullptr);
  // Two JSON documents back to back are not one valid document, so this text is refused although
  // each half alone was accepted.
  b.fileToRead = b.written + b.written;
  b.Click(b.ui().Find("import-settings"));
  ASSERT_TRUE(b.Idle());
  EXPECT_EQ(b.ToastTitle(), "Cannot import this backup. Check its format, version and preference values.");
}

TEST(SettingsBackup, APreviewedImportIsSavedOnlyAfterTheConfirmation) {
  Backup b;
  b.Frame();
  b.Click(b.ui().Find("export-settings"));
  ASSERT_TRUE(b.Idle());
  b.fileToRead = b.Edited([](ordered_json& p) {
    // Flipping the exported value guarantees a change whatever the default is.
    p["telemetry.enabled"] = !p["telemetry.enabled"].get<bool>();
    p["sync.files"] = false;  // on by default
    p["history.max_items"] = 500;
    p["desktop.system_window_frame"] = true;
    // 2 << 30 is 2147483648, one more than a 32-bit int can hold, hence the int64_t. The preview
    // shows it as "2.0 GB".
    p["storage.max_bytes"] = int64_t{2} << 30;
  });
  b.Click(b.ui().Find("import-settings"));
  ASSERT_TRUE(b.Idle());
  ASSERT_NE(b.backup().preview, nullptr);
  std::vector<std::string> keys;
  for (const auto& c : b.backup().preview->changes) keys.push_back(c.key);
  // The changes are expected in alphabetical order of their keys, not in the order of the edits
  // above.
  EXPECT_EQ(keys, (std::vector<std::string>{"desktop.system_window_frame", "history.max_items", "storage.max_bytes",
                                            "sync.files", "telemetry.enabled"}));
  b.Frame();
  EXPECT_NE(At(b.ui(), {"ch-desktop.system_window_frame", "restart-pill"}), nullptr);
  // The restart mark belongs to a single row: the window frame change carries it, this one does
  // not.
  EXPECT_EQ(At(b.ui(), {"ch-sync.files", "restart-pill"}), nullptr);
  const ui::Element* after = At(b.ui(), {"ch-storage.max_bytes", "diff", "after"});
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->text, "2.0 GB");
  const ui::Element* items = At(b.ui(), {"ch-history.max_items", "diff", "after"});
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->text, "500 entries");
  EXPECT_EQ(fsutil::testing::ReadFile(b.m.path).find("files"), std::string::npos);  // nothing written yet

  // The dialog's cancel keeps the preview; its confirm saves.
  b.Click(b.ui().Find("confirm-settings-preview"));
  // The dialog's buttons can be looked up only once a frame has drawn them.
  b.Frame();
  ASSERT_TRUE(b.backup().confirmOpen);
  b.Click(At(b.ui(), {"actions", "cancel"}));
  b.Frame();
  EXPECT_FALSE(b.backup().confirmOpen);
  ASSERT_NE(b.backup().preview, nullptr);
  b.Click(b.ui().Find("confirm-settings-preview"));
  b.Frame();
  b.Click(At(b.ui(), {"actions", "confirm"}));
  ASSERT_TRUE(b.Idle());
  const std::string file = fsutil::testing::ReadFile(b.m.path);
  EXPECT_NE(file.find("files = false"), std::string::npos) << file;
  EXPECT_NE(file.find("max_items = 500"), std::string::npos) << file;
  // The save merges into the existing file: a setting that the backup does not carry is still
  // there.
  EXPECT_NE(file.find("device_name = \"desk\""), std::string::npos) << file;
  EXPECT_EQ(b.backup().preview, nullptr);
  EXPECT_EQ(b.ToastTitle(), "Preferences imported. Check settings that require a restart.");
}

TEST(SettingsBackup, AConfigurationChangedSinceTheFileWasReadIsNotOverwritten) {
  Backup b;
  b.Frame();
  b.Click(b.ui().Find("export-settings"));
  ASSERT_TRUE(b.Idle());
  b.fileToRead = b.Edited([](ordered_json& p) { p["sync.files"] = false; });
  b.Click(b.ui().Find("import-settings"));
  ASSERT_TRUE(b.Idle());
  ASSERT_NE(b.backup().preview, nullptr);

  // Another program edits the file; the window reads the new revision.
  fsutil::testing::WriteFile(b.m.path, std::string(kConfig) + "\n[history]\nmax_items = 7\n");
  // The preview was made against the earlier revision, so a different value here is what makes the
  // confirmation refuse.
  b.m.live().configState["revision"] = "changed-elsewhere";
  b.backup().confirmOpen = true;
  // Called directly instead of through the dialog's button. The toast is checked with no frame or
  // wait in between, so the refusal has to happen within this call.
  withSettingsView(b.v(), [](settingsView& s) { confirmBackupImport(s); });
  EXPECT_EQ(b.ToastTitle(), "Preferences changed. Select the backup again and review the preview.");
  EXPECT_FALSE(b.backup().confirmOpen);
  EXPECT_NE(b.backup().preview, nullptr);  // stays, but cannot be applied
  // The other program's value is still in the file, so the refused import did not write over it.
  EXPECT_NE(fsutil::testing::ReadFile(b.m.path).find("max_items = 7"), std::string::npos);
}

TEST(SettingsBackup, AFileDialogLeftOpenPastTheLimitFails) {
  Backup b;
  b.Frame();
  // Set before the click because the hook looks at it just once, when the read begins.
  b.holdRead = true;
  b.fileToRead = "{}";
  b.Click(b.ui().Find("import-settings"));
  ASSERT_TRUE(b.backup().busy);
  b.Frame();
  // While one read is pending the button stays disabled, so a second import cannot be started from
  // it.
  EXPECT_TRUE(b.ui().Find("import-settings")->disabled);
  // The limit's clock starts when the read does, on its own thread: time
  // moved on before that would not count.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return b.reading.load(); }, 10s));
  // Moves the window's test clock, so the limit passes without five real minutes of waiting.
  b.m.win.clock.Advance(300s);
  ASSERT_TRUE(b.Idle());
  EXPECT_EQ(b.ToastTitle(), "Preference file action failed. Try again.");
  EXPECT_EQ(b.backup().preview, nullptr);
}

TEST(SettingsBackup, DisplayValues) {
  viewState v;
  v.language = "en";
  struct Case {
    std::string key, json, want;
  } cases[] = {
      {"sync.files", "true", "On"},
      {"sync.files", "false", "Off"},
      {"history.max_items", "0", "Unlimited"},
      {"history.retention_days", "30", "30 days"},
      {"storage.max_bytes", "0", "4 GiB (default)"},
      {"storage.max_bytes", "2147483648", "2.0 GB"},
      {"sync.cross_network_file_max_bytes", "104857600", "100.0 MB"},
      {"desktop.color_mode", "\"dark\"", "Dark"},
      {"desktop.update_channel", "\"alpha\"", "Alpha"},
      {"logging.level", "\"warn\"", "warn"},
      {"desktop.language", "\"\"", ""},
  };
  // Values arrive as JSON text, so strings keep their quotes. Sizes are divided by powers of 1024:
  // 104857600 / 1048576 gives "100.0 MB". Zero depends on the key: "Unlimited" for the item count,
  // the default size for storage. A log level is shown as it is, while colour mode and update
  // channel get a capitalised label.
  for (const auto& c : cases) EXPECT_EQ(backupDisplayValue(v.context(), c.key, c.json), c.want) << c.key << " " << c.json;
}

}  // namespace
}  // namespace kivo::desktopui

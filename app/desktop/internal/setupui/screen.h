// Screen: the controller of first-run setup in the gui window. It keeps the
// whole setup in one view model (Model), runs the v1 detection and the v1
// import as background tasks, and hands the stage views a copy of the model
// and the nine view actions each frame (view.h). What outlives the window
// (the chosen v1 source, the import itself) belongs to the setup flow.
//
// Background results come back through single-slot queues that the next
// frame drains (poll); a task that queues a result wakes the window through
// the `wake` hook, so an idle setup screen asks for no frames of its own.
//
// The passphrase lives only in Fields' wiping buffer and in the run task's
// copy, which is wiped when the run ends or is refused; it is never logged.
//
// Ownership: the desktop session owns one Screen while setup shows and
// destroys it on the UI thread; the destructor cancels a run and joins both
// tasks. Thread-safety: every method on the window's UI thread; the queues
// are the only state the tasks touch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/desktop/internal/setupflow/flow.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/revorir/toast.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/v1migration/records.h"
#include "internal/v1migration/secret_bytes.h"
#include "internal/v1migration/unlock.h"

namespace kivo::setupui {

// Fixed texts (Chinese source texts, translated when drawn).
inline constexpr std::string_view kErrSaveState = "无法保存引导状态。请检查数据目录权限，然后重试。";
inline constexpr std::string_view kErrUnsupportedDir = "这个目录不是受支持的 v1 数据目录。请选择其他目录。";
inline constexpr std::string_view kErrDetect = "无法检查 v1 数据。请重试或手动选择目录。";
inline constexpr std::string_view kErrNotFound = "未发现 v1 数据。请选择其他目录。";
inline constexpr std::string_view kErrPicker = "无法打开目录选择窗口。请重试。";
inline constexpr std::string_view kErrUnlock = "无法解锁旧数据。请核对 v1 口令后重试。";
inline constexpr std::string_view kErrMigration = "迁移未完成。请检查数据目录、可用磁盘空间和访问权限，然后重试。";
inline constexpr std::string_view kErrGuide = "无法打开系统设置，请重试。";
inline constexpr std::string_view kA11yNotEnabled = "尚未开启辅助功能，可点击重新开启。";
inline constexpr std::string_view kPickTitle = "选择 v1 数据目录";

using ControlsFn = std::function<void(ui::Ui&)>;
using DecorateFn = std::function<void(ui::Ui&, ui::Element&)>;

struct Model {
  const revorir::ColorTheme* Colors = nullptr;
  bool Dark = false;  // the window's scheme
  revorir::ToastStore* Toasts = nullptr;
  ControlsFn WindowControls;
  ControlsFn LeadingWindowControls;
  DecorateFn DecorateRoot;
  std::string Stage = "welcome";
  std::string Source;
  std::string Error;  // a Chinese source text; empty: none
  std::string Language;
  // The Quick Panel chord the user's settings hold, as the welcome's
  // showcase names it; "": none bound, and no key cap shows.
  std::string PanelChord;
  bool Detecting = false;
  bool Found = false;
  bool PendingStart = false;
  bool Entering = false;
  bool MigrationOnly = false;
  bool AccessibilityGranted = false;
  bool AccessibilityGuiding = false;
  bool AccessibilityDismissed = false;
  v1migration::Progress Progress;
  v1migration::Report Report;
};

// What the user types into the wizard: the v1 passphrase. The password
// field edits the text in place in room reserved up front (at most
// kMaxPassphraseBytes), so typing never leaves a reallocated copy behind;
// Clear wipes it, and a run gets its own wiping copy.
inline constexpr size_t kMaxPassphraseBytes = 1024;
class Fields {
 public:
  Fields() { text_.reserve(kMaxPassphraseBytes); }
  ~Fields() { Clear(); }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  // The field's bound value.
  std::string* Passphrase() { return &text_; }
  v1migration::SecretBytes Copy() const {
    return v1migration::SecretBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text_.data()), text_.size()));
  }
  void Clear() {
    v1migration::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text_.data()), text_.size()));
    text_.clear();
  }

 private:
  std::string text_;
};

// The nine view actions, in the order the stage views bind them.
struct Actions {
  std::function<void()> Begin, Redetect, Pick, Start, StartWithPassphrase, Stop, Enter, OpenGuide, SkipAccessibility;
};

// Host hooks of the accessibility stage; any may be empty (this desktop
// installs none, so the stage never shows).
struct AccessibilityHooks {
  std::function<bool()> Check;
  std::function<Result<std::function<void()>>(const std::string& language, const revorir::ColorTheme* colors,
                                              std::function<void()> on_granted, std::function<void()> on_closed)>
      OpenGuide;
  std::function<void()> FocusHost;
};

struct ScreenDeps {
  // Asks the window for a frame; any thread.
  std::function<void()> wake;
  // Runs `fn` once on the UI thread when the window has nothing due (no
  // input, no frame), or never once the window is gone. Empty: the screen
  // rehearses nothing, and the import's first frames lay out its styles.
  std::function<void(std::function<void()> fn)> idle;
  // Opens a folder dialog (title, start folder) and answers on the UI
  // thread: a folder, nothing for a cancelled dialog, or an error. Empty:
  // the dialog cannot open.
  std::function<void(const std::string& title, const std::string& start,
                     std::function<void(Result<std::optional<std::string>>)> done)>
      pick_folder;
  // The earlier version's default data directory.
  std::function<Result<std::string>()> default_source;
  // Reads the old key from the keyring within the run's context.
  std::function<v1migration::SecretReader(const runtime::Context&)> secret_reader;
  AccessibilityHooks a11y;
};

// The production hooks' defaults (the v1 directory of the user's data
// home, the desktop keyring); wake and pick_folder stay the caller's.
ScreenDeps DefaultDeps();

class Screen {
 public:
  using EnterFn = std::function<void(bool skip)>;
  // Stage "welcome", or "confirm" when the flow holds a source, the screen
  // is migration-only or an import is pending; then detects at once.
  static std::unique_ptr<Screen> New(std::shared_ptr<setupflow::Flow> flow, std::string language,
                                     bool migration_only, EnterFn enter, ScreenDeps deps);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // One frame: drains the queues, then draws the stage (view.h).
  void View(ui::Ui& ui, const ControlsFn& window_controls);
  // The application could not be started: the error shows in the stage and
  // as a toast, and the buttons work again.
  void EnterFailed(std::string_view message);
  // True when the window may close now; otherwise the run is stopped and
  // `after` runs once it has ended.
  bool RequestClose(std::function<void()> after);

  void SetLanguage(std::string language) { model_.Language = std::move(language); }
  void SetDark(bool dark) { model_.Dark = dark; }
  void SetPanelChord(std::string chord) { model_.PanelChord = std::move(chord); }
  void SetLeadingControls(ControlsFn f) { leading_ = std::move(f); }
  void SetDecorateRoot(DecorateFn f) { decorate_ = std::move(f); }

  // The view model as the views see it; Fields for the password field.
  const Model& model() const { return model_; }
  Fields& fields() { return fields_; }
  revorir::ToastStore& toasts() { return toasts_; }
  bool running() const { return static_cast<bool>(cancel_); }
  // The actions bound to this screen.
  Actions actions();
  // Drains the queues (the first step of View; tests call it alone).
  void Poll();

 private:
  struct Detection {
    std::string source;
    bool found = false;
    std::optional<Error> err;
  };
  struct Completion {
    v1migration::Report report;
    Status err = Ok();
  };
  // One value at most; a new one replaces the old (progress) or waits for
  // the old one to be taken (the sender never sends a second).
  template <typename T>
  struct Slot {
    base::Mutex mu;
    std::optional<T> value GUARDED_BY(mu);
    void Put(T v) {
      base::MutexLock l(mu);
      value = std::move(v);
    }
    std::optional<T> Take() {
      base::MutexLock l(mu);
      return std::exchange(value, std::nullopt);
    }
  };
  struct A11yEvent {
    int kind = 0;  // 1 granted, 2 guide closed
    uint64_t gen = 0;
  };
  struct A11yQueue {
    base::Mutex mu;
    std::vector<A11yEvent> events GUARDED_BY(mu);
  };

  Screen(std::shared_ptr<setupflow::Flow> flow, EnterFn enter, ScreenDeps deps);

  void Begin();
  void Detect(std::string source);
  void Pick();
  void Start(v1migration::SecretBytes passphrase);
  void Stop();
  void EnterApp(bool skip);
  void FinishEnter(bool skip);
  void StartAccessibilityGuide();
  void CloseGuide();
  void ShowError(std::string_view text, std::string_view id);
  void Wake() const {
    if (deps_.wake) deps_.wake();
  }
  void JoinDetection();
  // The stages an import goes through, each drawn once in a rehearsal
  // frame of its own (ui::Rehearse), one per idle turn from stage `i` on.
  void RehearseFrom(size_t i, ui::FrameInfo info, std::string language, ControlsFn window_controls);

  std::shared_ptr<setupflow::Flow> flow_;
  EnterFn enter_;
  ScreenDeps deps_;
  Model model_;
  Fields fields_;
  revorir::ToastStore toasts_;
  ControlsFn leading_;
  DecorateFn decorate_;
  runtime::CancelFunc cancel_;
  std::function<void()> close_after_;
  std::function<void()> close_guide_;
  uint64_t guide_gen_ = 0;
  bool pending_discard_ = false;
  bool rehearsed_ = false;

  std::shared_ptr<Slot<Completion>> results_ = std::make_shared<Slot<Completion>>();
  std::shared_ptr<Slot<v1migration::Progress>> progress_ = std::make_shared<Slot<v1migration::Progress>>();
  std::shared_ptr<Slot<Detection>> detections_ = std::make_shared<Slot<Detection>>();
  std::shared_ptr<A11yQueue> a11y_events_ = std::make_shared<A11yQueue>();
  std::thread detect_task_, run_task_;
  // Answers of the folder dialog check it: a screen gone takes none.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivo::setupui

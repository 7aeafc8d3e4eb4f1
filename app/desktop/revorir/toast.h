// Toasts: a window's list of short result cards (ToastStore), the card of
// one toast (Notification) and the per-frame step that counts them down by
// frame time, pauses while the stack is hovered or holds focus, draws the
// stack over the window and runs the callbacks of clicked actions and of
// toasts that leave (Toaster).
//
// Ownership: the window's view state owns one store; screens call its
// operations from handlers and view code.
// Thread-safety: none; everything runs on the window's UI thread, and
// callbacks run synchronously inside Toaster or Dismiss once the store is
// consistent, so they may call the store themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/revorir/button.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

using Millis = std::chrono::duration<double, std::milli>;

struct ToastAction {
  std::string Label;
  std::string Variant;
  bool Disabled = false;
  bool Busy = false;
  bool KeepOpen = false;
  std::function<void()> OnClick;
};

struct ToastOptions {
  std::string ID;
  std::string Description;
  std::string Timestamp;
  NotificationStatus Status;
  std::shared_ptr<void> TitleImage;  // a cairo image surface
  bool Loading = false;
  std::optional<float> Progress;
  std::string CloseLabel;
  std::optional<std::vector<ToastAction>> Actions;
  Millis Duration{0};  // 0: the toaster's default; negative: never expires
  bool NonDismissible = false;
  std::function<void()> OnDismiss;
};

struct toastRecord {
  std::string id;
  uint64_t revision = 0;
  std::string title, description, timestamp;
  NotificationStatus status;
  std::shared_ptr<void> titleImage;
  bool loading = false;
  std::optional<float> progress;
  std::string closeLabel;
  std::optional<std::vector<ToastAction>> actions;
  Millis duration{0};
  bool nonDismissible = false;
  std::function<void()> onDismiss;
  Millis resolvedDuration{0};
  Millis remaining{0};
  std::optional<double> lastTick;  // frame time (ms) of the last countdown step
};

class ToastStore {
 public:
  std::string Show(std::string_view title, ToastOptions o);
  std::string Info(std::string_view title, ToastOptions o = {});
  std::string Success(std::string_view title, ToastOptions o = {});
  std::string Warning(std::string_view title, ToastOptions o = {});
  std::string Error(std::string_view title, ToastOptions o = {});
  void Update(std::string_view id, std::string_view title, ToastOptions o);
  void SyncPersistent(std::string_view id, std::string_view title, ToastOptions o);
  void Dismiss(std::string_view id);

  const std::vector<toastRecord>& items() const { return items_; }
  bool paused() const { return paused_; }

 private:
  friend void Toaster(const Kit&, ui::Ui&, ToastStore*, const struct ToasterOptions&);
  toastRecord* Find(std::string_view id);
  std::vector<toastRecord> items_;
  uint64_t nextID_ = 0;
  uint64_t rev_ = 0;
  bool paused_ = false;
};

struct ToasterOptions {
  std::string Position;
  int Max = 0;
  Millis Duration{0};
  std::string Label;
  std::string CloseLabel;
};

struct NotificationOptions {
  std::string Title;
  std::shared_ptr<void> TitleImage;
  std::string Description;
  std::string Timestamp;
  NotificationStatus Status;
  bool Loading = false;
  std::vector<ToastAction> Actions;
  bool NonDismissible = false;
  std::string CloseLabel;
  float Progress = 0;
  bool ShowProgress = false;
};

struct NotificationResult {
  ui::Interaction Element;
  bool Dismissed = false;
  int Action = -1;
};

NotificationResult Notification(const Kit& kit, ui::Ui& ui, const NotificationOptions& o);
void Toaster(const Kit& kit, ui::Ui& ui, ToastStore* store, const ToasterOptions& o);

}  // namespace kivo::revorir

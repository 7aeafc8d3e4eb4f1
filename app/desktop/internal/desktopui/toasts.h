// The main window's toasts: the entry other parts of the window use to
// show one, and the state-driven toasts that mirror the service (the
// service gone, a configuration that failed to apply, an invalid configuration file,
// settings that need a restart, device requests waiting for approval).
//
// The store is viewState::toasts; every part of the window adds toasts
// under keys of its own. The state-driven ones are persistent and
// recomputed every frame by syncStateToasts. A toast the user closes
// stays closed for the value it showed (an error text, a restart reason,
// a signature of the pending set): the value goes into its dismissal
// record, and only a different value shows it again. The store's Dismiss
// runs the on-dismiss callback also when the frame withdraws a toast, so a
// condition that ends while its toast is on screen records its value right
// after the record was cleared: the same value coming back stays hidden.
//
// Thread-safety: the window's UI thread, inside the frame.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/revorir/toast.h"

namespace kivo::desktopui {

struct viewState;

inline constexpr std::string_view kApplyErrorToast = "config-apply-error";
inline constexpr std::string_view kConfigInvalidToast = "config-invalid";
inline constexpr std::string_view kRestartToast = "restart-required";
inline constexpr std::string_view kPendingDevicesToast = "pending-devices";
inline constexpr std::string_view kServiceDownToast = "service-down";
inline constexpr int kMaxToasts = 3;
inline constexpr revorir::Millis kToastDuration{5000};

// Shows a toast with `status` (the first options record, or an empty
// one; a key in it replaces the toast with that key). Nothing without a
// store or with an empty title.
void showToast(viewState& v, std::string_view status, std::string_view title, revorir::ToastOptions o = {});
// The store's Success; an empty text shows nothing and gives "".
std::string toastSuccess(viewState& v, std::string_view text, revorir::ToastOptions o = {});

// The state-driven toasts, in order: the service gone, apply error,
// invalid configuration, restart, pending devices.
void syncStateToasts(viewState& v);
// Shown while the window's last read found no service, once it had shown
// the service's data: what is on screen is what the service said last.
void syncServiceDownToast(viewState& v);
void syncRestartToast(viewState& v, bool show, bool full, const std::string& reason, std::string_view text);
void syncPendingDeviceToast(viewState& v);

// Opens the devices workspace for a waiting request (devices.h).
void openPendingDevice(viewState& v, const std::string& id);

// Every frame, after every other overlay: syncStateToasts, then the
// store at the bottom centre (at most 3, 5 s by default).
void toasterOverlay(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);

}  // namespace kivo::desktopui

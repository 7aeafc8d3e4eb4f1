#include "app/desktop/cmd/kivo-desktop/native_role.h"

#include <thread>
#include <utility>

#include <gtk/gtk.h>

#include "internal/base/mutex.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::desktop {
namespace {

base::Mutex g_settings_mu;
std::optional<NativeSettings> g_settings GUARDED_BY(g_settings_mu);
bool g_name_set GUARDED_BY(g_settings_mu) = false;

void Run(runtime::Clock* clock, NativeAction action) {
  // Detached: the task belongs to no caller and ends with its deadline.
  std::thread([clock, action = std::move(action)] {
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kNativeAsyncLimit, clock);
    (void)action(ctx);
    cancel();
  }).detach();
}

}  // namespace

void NativeAsync(NativeAction action) { Run(nullptr, std::move(action)); }

void NativeAsync(runtime::Clock& clock, NativeAction action) { Run(&clock, std::move(action)); }

void ConfigureNativeRole(const std::string& user_data, const std::string& theme_source) {
  const auto& release = releaseinfo::Current();
  NativeSettings s{"Kivo", release.version + "-build." + release.build_number, user_data, theme_source};
  base::MutexLock l(g_settings_mu);
  // GLib takes the application name once per process; a second call only
  // warns, so a role that configures itself again keeps the first.
  if (!g_name_set) {
    g_set_application_name(s.application_name.c_str());
    g_name_set = true;
  }
  // The toolkit's settings exist once it is connected to a display.
  if (GtkSettings* gs = gtk_settings_get_default(); gs != nullptr && (theme_source == "light" || theme_source == "dark")) {
    g_object_set(gs, "gtk-application-prefer-dark-theme", theme_source == "dark" ? TRUE : FALSE, nullptr);
  }
  g_settings = std::move(s);
}

std::optional<NativeSettings> CurrentNativeSettings() {
  base::MutexLock l(g_settings_mu);
  return g_settings;
}

}  // namespace kivo::desktop

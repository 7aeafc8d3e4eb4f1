#include "app/desktop/cmd/kivo-desktop/native_role.h"

#include <thread>
#include <utility>

#include <gtk/gtk.h>

#include "app/desktop/internal/uigtk/main_loop.h"
#include "internal/base/mutex.h"
#include "internal/releaseinfo/releaseinfo.h"
#include "internal/runtime/signal.h"

namespace kivo::desktop {
namespace {

base::Mutex g_settings_mu;
std::optional<NativeSettings> g_settings GUARDED_BY(g_settings_mu);
bool g_name_set GUARDED_BY(g_settings_mu) = false;
// The toolkit's dark preference before this process first set it, so that
// "system" can give it back.
std::optional<gboolean> g_system_dark GUARDED_BY(g_settings_mu);

// The toolkit's settings exist once it is connected to a display.
void ApplyTheme(const std::string& theme_source) REQUIRES(g_settings_mu) {
  GtkSettings* gs = gtk_settings_get_default();
  if (gs == nullptr) return;
  if (theme_source == "light" || theme_source == "dark") {
    if (!g_system_dark) {
      gboolean was = FALSE;
      g_object_get(gs, "gtk-application-prefer-dark-theme", &was, nullptr);
      g_system_dark = was;
    }
    g_object_set(gs, "gtk-application-prefer-dark-theme", theme_source == "dark" ? TRUE : FALSE, nullptr);
  } else if (g_system_dark) {
    g_object_set(gs, "gtk-application-prefer-dark-theme", *g_system_dark, nullptr);
  }
}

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
  ApplyTheme(theme_source);
  g_settings = std::move(s);
}

void SetNativeTheme(const std::string& theme_source) {
  base::MutexLock l(g_settings_mu);
  ApplyTheme(theme_source);
  if (g_settings) g_settings->theme_source = theme_source;
}

void PostToUi(std::function<void()> work) { uigtk::PostToMainLoop(std::move(work)); }

std::optional<NativeSettings> CurrentNativeSettings() {
  base::MutexLock l(g_settings_mu);
  return g_settings;
}

bool RunOnUi(const runtime::Context& ctx, std::function<void()> work) {
  // Shared with the posted work, which may run after this has given up.
  auto ran = std::make_shared<runtime::Signal>();
  PostToUi([ran, work = std::move(work)] {
    work();
    ran->Fire();
  });
  return static_cast<bool>(ran->Wait(ctx));
}

}  // namespace kivo::desktop

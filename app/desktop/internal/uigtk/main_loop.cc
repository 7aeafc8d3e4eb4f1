#include "app/desktop/internal/uigtk/main_loop.h"

#include <glib.h>

#include <utility>

namespace kivo::uigtk {

void PostToMainLoop(std::function<void()> work) {
  // Always queued on the loop: invoking would run the work on the calling
  // thread whenever the loop is not running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace kivo::uigtk

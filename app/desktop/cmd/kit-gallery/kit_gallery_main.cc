// kit-gallery: shows every control of the design system in one window.
//
//   kit-gallery [--page kit|shell|collections] [--grid] [--thumbs N] [--dark] [--lang CODE] [--size WxH]
//               [--still] [--screenshot FILE] [--layer] [--report FILE] [--open MODAL]
//
// --page kit shows the desktop's widget kit (gallery_kit.h) instead of the
// design system's controls. --page shell shows the kit's main-window shell
// alone, filling the window (split view, activity rail, toolbar row and
// sidebar, gallery_shell.h) as the main window drives it: narrow the window
// below 900, 760 and 540 to see its narrow forms.
//
// --page collections shows 500 history items in groups of 50 as the
// widget kit's grouped list (with --grid, as its grouped grid) beside the
// device widgets (gallery_collections.h). --thumbs N makes N of its items
// images with 128 x 128 pictures of their own (its memory figure).
//
// --open starts the kit page with one modal up: sheet, alert, busy-alert
// (its confirmed operation running) or dialog.
//
// --still shows the busy button without its spinner, so nothing animates
// and the window sleeps until input.
//
// With --screenshot it writes the window's on-screen pixels as PNG 700 ms
// after the first frame is shown (every entrance has played by then), and
// exits (0 on success, 1 when the picture could not be read or the window
// was not shown within 15 s). KIVO_UI_DUMP=FILE writes the element tree of
// every frame.
//
// --layer shows the gallery as a layer surface on the overlay layer where
// the compositor offers them (an undecorated window kept above elsewhere).
// --report writes one JSON line when the program ends: the display kind,
// whether the window is a layer surface, and the frames drawn.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include "app/desktop/cmd/kit-gallery/gallery.h"
#include "app/desktop/cmd/kit-gallery/gallery_collections_page.h"
#include "app/desktop/cmd/kit-gallery/gallery_kit.h"
#include "app/desktop/cmd/kit-gallery/gallery_shell.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/revorir/kit.h"

int main(int argc, char** argv) {
  kivo::kitgallery::GalleryState state;
  bool grid = false;
  int thumbs = 0;
  std::string screenshot, report, page, modal;
  bool layer = false;
  int width = 1280, height = 800;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--page" && i + 1 < argc) {
      page = argv[++i];
      if (page != "kit" && page != "shell" && page != "collections") {
        std::fprintf(stderr, "kit-gallery: unknown page %s (pages: kit, shell, collections)\n", page.c_str());
        return 2;
      }
    } else if (a == "--dark") {
      state.dark = true;
    } else if (a == "--grid") {
      grid = true;
    } else if (a == "--thumbs" && i + 1 < argc) {
      thumbs = std::atoi(argv[++i]);
    } else if (a == "--lang" && i + 1 < argc) {
      state.language = argv[++i];
    } else if (a == "--still") {
      state.still = true;
    } else if (a == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (a == "--open" && i + 1 < argc) {
      modal = argv[++i];
    } else if (a == "--layer") {
      layer = true;
    } else if (a == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        std::fprintf(stderr, "kit-gallery: --size takes WIDTHxHEIGHT\n");
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: kit-gallery [--page kit|shell|collections] [--grid] [--thumbs N] [--dark] [--lang CODE] [--size WxH]\n"
                   "                   [--still] [--screenshot FILE] [--layer] [--report FILE] [--open MODAL]\n");
      return 2;
    }
  }
  if (!kivo::uigtk::Init(&argc, &argv)) {
    std::fprintf(stderr, "kit-gallery: cannot open a display\n");
    return 1;
  }
  if (auto fonts = kivo::revorir::LoadFonts(); !fonts) {
    std::fprintf(stderr, "%s\n", fonts.error().message().c_str());
    return 1;
  }
  state.rows = kivo::kitgallery::HistoryRows(1000);
  kivo::kitgallery::ShellState shell;
  shell.dark = state.dark;
  shell.language = state.language;
  auto collections = kivo::kitgallery::NewCollectionsPage(state.dark, state.language, state.still, grid);
  if (thumbs > 0) kivo::kitgallery::UseOwnThumbs(*collections, thumbs);
  kivo::kitgallery::KitPageState kit_state;
  kit_state.dark = state.dark;
  kit_state.language = state.language;
  kit_state.still = state.still;
  if (!modal.empty() && !kivo::kitgallery::OpenKitModal(kit_state, modal)) {
    std::fprintf(stderr, "kit-gallery: unknown modal %s (sheet, alert, busy-alert, dialog)\n", modal.c_str());
    return 2;
  }
  kivo::uigtk::Window win("Kivo kit gallery", width, height, [&](kivo::ui::Ui& ui) {
    if (page == "kit") {
      kivo::kitgallery::KitPageView(ui, kit_state);
    } else if (page == "shell") {
      kivo::kitgallery::ShellPageView(ui, shell);
    } else if (page == "collections") {
      kivo::kitgallery::CollectionsPageView(ui, *collections);
    } else {
      kivo::kitgallery::GalleryView(ui, state);
    }
  });
  int rc = 0;
  if (!screenshot.empty()) {
    struct Shot {
      kivo::uigtk::Window* win;
      std::string* path;
      int* rc;
    };
    static Shot shot;
    shot = {&win, &screenshot, &rc};
    // A window the display never shows must not leave the program (and a
    // test waiting for it) hanging.
    g_timeout_add_seconds(15, [](gpointer) -> gboolean {
      std::fprintf(stderr, "kit-gallery: the window was not shown within 15 s\n");
      *shot.rc = 1;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    win.OnFirstPresent([](kivo::uigtk::Window&) {
      g_timeout_add(700, [](gpointer) -> gboolean {
        gdk_display_sync(gdk_display_get_default());
        if (!shot.win->SaveScreenPng(*shot.path)) *shot.rc = 1;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }, nullptr);
    });
  }
  if (layer) win.SetLayer(kivo::uigtk::LayerOptions{});
  win.Show();
  gtk_main();
  if (!report.empty()) {
    nlohmann::json j{{"display", kivo::uigtk::Window::DisplayKind()},
                     {"layer_surface", win.is_layer_surface()},
                     {"frames", win.frames()}};
    std::ofstream(report) << j.dump() << "\n";
  }
  return rc;
}

/*
 * Shows a status-area icon with a menu by calling the indicator library through function pointers
 * looked up at run time. Indicator does the lookup once, and Create fails unless every function
 * was found, so the other methods call through api_ without checking. SetMenu builds a whole new
 * menu from the entries and swaps it for the old one; a menu is not edited in place. Activated
 * items call the TrayPick owned by the Tray, so it has to outlive the menus.
 */
#include "app/desktop/internal/uigtk/tray.h"

#include <gtk/gtk.h>

#include <mutex>

#include "app/desktop/internal/uigtk/dynlib.h"

namespace kivo::uigtk {

// The indicator library's published C API (the functions used here).
struct Tray::Api {
  // The library's object is handled as void* and its enums as int, because its header is not
  // included.
  void* (*create)(const char* id, const char* icon, int category) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_icon_full)(void*, const char*, const char*) = nullptr;
  void (*set_title)(void*, const char*) = nullptr;
  bool usable = false;
};

namespace {

// These must equal the library's own enum values for the application-status category and the
// active status.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// A failed load is remembered too: call_once does not run again, so a library installed later is
// found only after a restart. The static result keeps its address, which each Tray stores in api_.
const Tray::Api& Indicator() {
  static Tray::Api api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = OpenLibrary("libayatana-appindicator3.so.1");
    if (!lib) return;
    Tray::Api a;
    a.create = Symbol<decltype(a.create)>(lib, "app_indicator_new");
    a.set_status = Symbol<decltype(a.set_status)>(lib, "app_indicator_set_status");
    a.set_menu = Symbol<decltype(a.set_menu)>(lib, "app_indicator_set_menu");
    a.set_icon_full = Symbol<decltype(a.set_icon_full)>(lib, "app_indicator_set_icon_full");
    a.set_title = Symbol<decltype(a.set_title)>(lib, "app_indicator_set_title");
    a.usable = a.create && a.set_status && a.set_menu && a.set_icon_full && a.set_title;
    api = a;
  });
  return api;
}

void Fill(GtkMenuShell* shell, const std::vector<TrayEntry>& entries, const TrayPick* pick) {
  for (const TrayEntry& e : entries) {
    GtkWidget* item;
    // The order settles conflicts: a separator wins over everything, and an entry with both
    // `checked` and `icon` becomes a check item without a picture.
    if (e.separator) {
      item = gtk_separator_menu_item_new();
    } else if (e.icon && !e.checked) {
      // The indicator exports an image item's picture with the menu.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      item = gtk_image_menu_item_new_with_label(e.label.c_str());
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(e.icon->pixbuf()));
      // Otherwise GTK's setting for images in menus could hide the picture.
      gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (e.checked) {
      item = gtk_check_menu_item_new_with_label(e.label.c_str());
      // Set before "activate" is connected below: changing the state emits that signal and would
      // report a pick nobody made.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *e.checked);
    } else {
      item = gtk_menu_item_new_with_label(e.label.c_str());
    }
    if (!e.separator) {
      gtk_widget_set_sensitive(item, !e.disabled);
      // An entry with children gets no handler, so its own id is not reported. The children share
      // the same `pick` at any depth.
      if (!e.children.empty()) {
        GtkWidget* sub = gtk_menu_new();
        Fill(GTK_MENU_SHELL(sub), e.children, pick);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      } else {
        // The id lives with the item; the check state is the caller's, so a
        // check item shows what the next SetMenu says, not its own toggle.
        g_object_set_data_full(G_OBJECT(item), "kivo-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                           // gtk_menu_item_activate emits the signal on a disabled item as well,
                           // so the handler has to check.
                           if (!gtk_widget_get_sensitive(GTK_WIDGET(mi))) return;
                           const auto* pick = static_cast<const TrayPick*>(p);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kivo-id"));
                           // Calling an empty std::function would throw, hence the test of
                           // `*pick`.
                           if (*pick && id) (*pick)(id);
                         }),
                         const_cast<TrayPick*>(pick));
      }
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(shell, item);
  }
}

// A GtkMenu is held by its own popup window: a plain unref never frees it.
void DropMenu(GtkWidget* menu) {
  // Null on the first SetMenu and for a Tray whose creation failed. The unref gives back the
  // reference that SetMenu took with g_object_ref_sink.
  if (!menu) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

}  // namespace

GtkWidget* BuildTrayMenu(const std::vector<TrayEntry>& entries, const TrayPick* pick) {
  GtkWidget* menu = gtk_menu_new();
  Fill(GTK_MENU_SHELL(menu), entries, pick);
  return menu;
}

base::Result<std::unique_ptr<Tray>> Tray::Create(const std::string& id, const std::string& icon,
                                                 const std::string& title, TrayPick pick) {
  const Api& a = Indicator();
  if (!a.usable) return std::unexpected(base::Error::New("tray unavailable"));
  std::unique_ptr<Tray> t(new Tray());
  t->api_ = &a;
  // Must be set before SetMenu below, which passes this pointer to the menu's items.
  t->pick_ = std::make_unique<TrayPick>(std::move(pick));
  t->indicator_ = a.create(id.c_str(), icon.c_str(), kCategoryApplicationStatus);
  if (!t->indicator_) return std::unexpected(base::Error::New("tray unavailable"));
  a.set_title(t->indicator_, title.c_str());
  a.set_status(t->indicator_, kStatusActive);
  t->SetMenu({});
  return t;
}

// The indicator goes before the menu it uses, and pick_ is destroyed only after this body, when
// the items pointing to it are gone.
Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  DropMenu(menu_);
}

void Tray::SetMenu(const std::vector<TrayEntry>& entries) {
  GtkWidget* menu = BuildTrayMenu(entries, pick_.get());
  g_object_ref_sink(menu);
  api_->set_menu(indicator_, GTK_MENU(menu));
  // The old menu is dropped only after the indicator has the new one, so it is not left with a
  // destroyed menu.
  DropMenu(menu_);
  menu_ = menu;
}

void Tray::SetIcon(const std::string& icon, const std::string& description) {
  api_->set_icon_full(indicator_, icon.c_str(), description.c_str());
}

void Tray::SetTitle(const std::string& title) { api_->set_title(indicator_, title.c_str()); }

}  // namespace kivo::uigtk

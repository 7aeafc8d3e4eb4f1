/*
 * Puts an item with a menu into the desktop's tray by serving two D-Bus objects, the item and its
 * menu, on a private session bus connection. Create registers the objects, takes a bus name and
 * watches for the tray watcher, which is told that name whenever it appears. The setters change
 * the state in Impl and emit a signal; hosts then read the new state back through Get and Call.
 * Clicks come the other way, from Call to the pick or activate callback. GDBus runs these handlers
 * in the main context that was the thread default at Create, and Impl has no lock, so the setters
 * belong on that same thread.
 */
#include "app/desktop/internal/uigtk/bus_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <utility>

namespace kivo::uigtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice: the menu object is registered at this path, and the item's Menu property tells hosts
// to look here.
constexpr const char* kMenuPath = "/MenuBar";
// Both the bus name that is watched and the interface of the registration call.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// The contract GDBus holds callers to: arguments are checked against these signatures before Call
// runs, so the format strings given to g_variant_get there must match them. Create takes the
// interfaces by position, the item first and the menu second, and uses the parsed result directly,
// so the order matters and the text must stay well-formed. A new property needs a branch in Get, a
// new method one in Call.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ia{s})"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// dbusmenu labels take "_" as the mnemonic mark: a literal one is doubled.
std::string MenuLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    // "my_file" goes out as "my__file", which the host shows as "my_file" with no mnemonic.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Counts the trays of this process, to keep their bus names apart. Atomic, so that two threads in
// Create cannot draw the same number. A number used by a failed Create is not given out again.
std::atomic<int> g_items{0};

}  // namespace

// The state behind a tray, and the user data of the D-Bus handlers. It lives on the heap, so its
// address stays the same when the owning pointer is moved; the handlers rely on that.
struct BusTray::Impl {
  // An owned reference, released last in the destructor, because the other teardown steps still
  // use it.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // GLib hands out ids above 0, so 0 marks a step that was not reached or failed; the destructor
  // skips those.
  guint item_reg = 0, menu_reg = 0, owner = 0, watch = 0;
  std::string name, id, icon, icon_description, title;
  TrayPick pick;
  // May be empty: activations are then answered and dropped, and ItemIsMenu turns true.
  std::function<void()> activate;
  int pixmap_width = 0, pixmap_height = 0;
  std::vector<uint8_t> pixmap;

  GVariant* Pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // Without a picture the result is still a valid array, with no elements; the sizes are read
    // only when there are bytes to go with them.
    if (!pixmap.empty()) {
      g_variant_builder_add(&b, "(ii@ay)", pixmap_width, pixmap_height,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.data(), pixmap.size(), 1));
    }
    return g_variant_builder_end(&b);
  }
  // The menu as the bus sees it: item 0 is the root, the others numbered
  // depth first; each new menu is a new revision, announced.
  struct Item {
    const TrayEntry* entry = nullptr;  // null for the root
    std::vector<int> children;
  };
  // Owns the menu that the pointers in `items` lead into. Changing this vector in any way calls
  // for clearing `items` and numbering again.
  std::vector<TrayEntry> entries;
  std::map<int, Item> items;
  // Sent with each layout and in LayoutUpdated, so that a host can tell whether the layout it
  // holds is out of date. It is 0 for the empty menu of Create and 1 after the first SetMenu.
  guint32 revision = 0;

  // Numbers `e` and all below it, and returns the number of `e`; a null `e` stands for the root,
  // whose children are the top entries. An item takes its number before its children do: for A, B
  // holding C, and D, starting with `next` at 1, A is 1, B is 2, C is 3 and D is 4, and the root's
  // children are 1, 2 and 4.
  int Number(const TrayEntry* e, int& next) {
    int n = e == nullptr ? 0 : next++;
    Item it{e, {}};
    const std::vector<TrayEntry>& kids = e == nullptr ? entries : e->children;
    for (const TrayEntry& k : kids) it.children.push_back(Number(&k, next));
    items[n] = std::move(it);
    return n;
  }

  // Builds the properties of item `n`, limited to `names`; a null or empty list asks for all of
  // them. `n` must be in `items`, as at() throws otherwise, so the handlers check numbers that
  // come from the bus first. The result is a floating reference that the container it is put in
  // takes over.
  GVariant* Properties(int n, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto wanted = [names](const char* p) {
      if (names == nullptr || g_variant_n_children(names) == 0) return true;
      for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const char* s = nullptr;
        g_variant_get_child(names, i, "&s", &s);
        if (g_strcmp0(s, p) == 0) return true;
      }
      return false;
    };
    const Item& it = items.at(n);
    // The root has no entry to read from. It just says that it holds a submenu, and does so even
    // when the menu is empty.
    if (it.entry == nullptr) {
      if (wanted("children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    const TrayEntry& e = *it.entry;
    // A separator has no label or state, so its type is all that is sent.
    if (e.separator) {
      if (wanted("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&b);
    }
    if (wanted("label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(MenuLabel(e.label).c_str()));
    if (wanted("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(!e.disabled));
    // `checked` is optional: set to false it still gives a checkmark item, shown unticked, while
    // unset it gives a plain one. An item with a checkmark sends no icon, even if it has one.
    if (e.checked) {
      if (wanted("toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      if (wanted("toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(*e.checked ? 1 : 0));
    } else if (e.icon && e.icon->pixbuf() != nullptr && wanted("icon-data")) {
      gchar* png = nullptr;
      gsize len = 0;
      // The picture travels as PNG bytes. The variant copies them, so the buffer is freed at once;
      // if encoding fails, the item goes out without an icon.
      if (gdk_pixbuf_save_to_buffer(e.icon->pixbuf(), &png, &len, "png", nullptr, nullptr)) {
        g_variant_builder_add(&b, "{sv}", "icon-data",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png, len, sizeof(guchar)));
        g_free(png);
      }
    }
    if (!e.children.empty() && wanted("children-display")) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }

  // (ia{sv}av) of item `n`, its children down to `depth` levels (-1: all).
  GVariant* Layout(int n, int depth, GVariant* names) const {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    // Depth 0 leaves the child list empty, though the item's own properties still announce a
    // submenu. From the root, depth 1 gives the top entries without their children. Any negative
    // depth becomes -1 and stays so all the way down.
    if (depth != 0) {
      for (int k : items.at(n).children) g_variant_builder_add(&kids, "v", Layout(k, depth < 0 ? -1 : depth - 1, names));
    }
    GVariant* parts[] = {g_variant_new_int32(n), Properties(n, names), g_variant_builder_end(&kids)};
    return g_variant_new_tuple(parts, 3);
  }

  // A click on an enabled leaf is a pick; anything else is ignored.
  bool Event(int n, const char* event) {
    // Looked up again although the callers have checked the number: within a group, an earlier
    // pick may have put a shorter menu in place.
    auto it = items.find(n);
    if (it == items.end()) return false;
    const TrayEntry* e = it->second.entry;
    // The null test has to come before the reads through `e`, since the root is a valid number
    // without an entry.
    if (g_strcmp0(event, "clicked") != 0 || e == nullptr || e->separator || e->disabled || !e->children.empty()) {
      return true;
    }
    // A copy: the pick may replace the menu, and with it `e`.
    std::string picked = e->id;
    if (pick) pick(picked);
    return true;
  }

  // Broadcasts to every listener, as no destination is given. `args` may be null for a signal
  // without arguments; a floating one is consumed here.
  void Emit(const char* path, const char* iface, const char* signal, GVariant* args) const {
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, args, nullptr);
  }

  // Serves the methods of both objects. Answering uses up `inv`, and `params` belongs to it, so
  // each path must answer exactly once and copy beforehand whatever it needs later.
  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(iface, "org.kde.StatusNotifierItem") == 0) {
      // Answered first: the activation may end this tray.
      g_dbus_method_invocation_return_value(inv, nullptr);
      // The other item methods, such as Scroll and ContextMenu, are accepted and do nothing.
      if (g_strcmp0(method, "Activate") == 0 && self->activate) {
        // Runs from a copy, because a callback that ends the tray destroys the stored function
        // while it is still executing.
        auto activate = self->activate;
        activate();
      }
      return;
    }
    if (g_strcmp0(method, "GetLayout") == 0) {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      // The "@as" gives a new reference to the list, which is why both the error path and the
      // normal one release it.
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (!self->items.contains(parent)) {
        g_variant_unref(names);
        return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
      }
      GVariant* layout = self->Layout(parent, depth, names);
      g_variant_unref(names);
      GVariant* out[] = {g_variant_new_uint32(self->revision), layout};
      return g_dbus_method_invocation_return_value(inv, g_variant_new_tuple(out, 2));
    }
    if (g_strcmp0(method, "GetGroupProperties") == 0) {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](int n) {
        if (self->items.contains(n)) g_variant_builder_add(&b, "(i@a{sv})", n, self->Properties(n, names));
      };
      // No ids means every item, in number order. Ids that are not in the menu are left out of the
      // answer without an error.
      if (g_variant_n_children(ids) == 0) {
        for (const auto& [n, _] : self->items) add(n);
      } else {
        for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
          gint32 n = 0;
          g_variant_get_child(ids, i, "i", &n);
          add(n);
        }
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    }
    if (g_strcmp0(method, "GetProperty") == 0) {
      gint32 n = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &n, &name);
      GVariant* props = self->items.contains(n) ? self->Properties(n, nullptr) : nullptr;
      GVariant* v = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // `props` is still floating, so it is sunk first and then released, which frees it. `v`
      // holds a reference of its own and outlives it.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      // An unknown item and an unset property end here alike; asking a separator for its "label",
      // for example, gives this error.
      if (v == nullptr) {
        return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      }
      GVariant* out = g_variant_new("(v)", v);
      g_variant_unref(v);
      return g_dbus_method_invocation_return_value(inv, out);
    }
    if (g_strcmp0(method, "Event") == 0) {
      gint32 n = 0;
      const char* event = nullptr;
      g_variant_get(params, "(i&svu)", &n, &event, nullptr, nullptr);
      // Copied because the text lies inside `params`, which may be gone once the call is answered.
      std::string ev = event;
      // Answered first: the pick may end this tray.
      if (!self->items.contains(n)) {
        return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", n);
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->Event(n, ev.c_str());
      return;
    }
    if (g_strcmp0(method, "EventGroup") == 0) {
      GVariant* events = g_variant_get_child_value(params, 0);
      // Holds copies of the events, so that they can run after the answer. Numbers not in the menu
      // go into `missing` instead and are reported to the caller.
      std::vector<std::pair<int, std::string>> todo;
      GVariantBuilder missing;
      g_variant_builder_init(&missing, G_VARIANT_TYPE("ai"));
      for (gsize i = 0; i < g_variant_n_children(events); ++i) {
        gint32 n = 0;
        const char* event = nullptr;
        g_variant_get_child(events, i, "(i&svu)", &n, &event, nullptr, nullptr);
        if (self->items.contains(n)) {
          todo.emplace_back(n, event);
        } else {
          g_variant_builder_add(&missing, "i", n);
        }
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &missing));
      // Each event against the menu as it is when it comes.
      for (const auto& [n, event] : todo) self->Event(n, event.c_str());
      return;
    }
    // False tells the host that it need not fetch the layout again before showing the menu:
    // SetMenu has already announced each change.
    if (g_strcmp0(method, "AboutToShow") == 0) {
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    }
    if (g_strcmp0(method, "AboutToShowGroup") == 0) {
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new("ai", nullptr),
                                                                          g_variant_new("ai", nullptr)));
    }
    // All menu methods in kXml are handled above. One declared there without a branch would still
    // get an answer here, rather than leave its caller waiting.
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s", method);
  }

  // Answers each read from the current state, so a setter has to change its field before it emits
  // the signal that makes hosts read again.
  static GVariant* Get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop,
                       GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string p = prop;
    if (g_strcmp0(iface, "com.canonical.dbusmenu") == 0) {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id.c_str());
    if (p == "Title") return g_variant_new_string(self->title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(self->icon.c_str());
    if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->Pixmaps();
    if (p == "ToolTip") {
      // The tooltip is made of the icon name, an empty picture list, the title as its heading and
      // no body text.
      return g_variant_new("(s@a(iiay)ss)", self->icon.c_str(), g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->title.c_str(), "");
    }
    // With no activate handler a plain click has nothing to do, so the host is told that the item
    // is just a menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(self->activate ? FALSE : TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // A watcher that comes (or comes back) learns of the item.
  static void WatcherAppeared(GDBusConnection* c, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Called on the watcher's unique name, so the message reaches the very instance that appeared.
    // No reply is awaited and a refusal goes unnoticed; a later watcher gets a call of its own.
    g_dbus_connection_call(c, owner, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }
};

// Connects with blocking calls and returns a tray with an empty menu, or "tray unavailable" when
// there is no bus or an object cannot be registered.
base::Result<std::unique_ptr<BusTray>> BusTray::Create(const std::string& id, const std::string& icon,
                                                       const std::string& title, TrayPick pick) {
  // A connection of the tray's own, not the process's shared one: that one
  // ends the process when the bus goes away; a lost bus only loses the tray.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The message bus flag makes the connection introduce itself to the bus and get a unique name,
  // without which it could neither own a name nor be called by others.
  GDBusConnection* bus =
      address == nullptr
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) return base::Fail(base::Error::New("tray unavailable"));
  auto impl = std::make_unique<Impl>();
  impl->bus = bus;
  impl->id = id;
  impl->icon = icon;
  impl->title = title;
  impl->pick = std::move(pick);
  // The process id keeps names apart between processes and the counter within one: the first tray
  // of process 4242 is "org.kde.StatusNotifierItem-4242-1".
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_items);
  int next = 1;
  // Creates the root for the still empty menu, so that a host asking for the layout before the
  // first SetMenu gets an empty one instead of an error.
  impl->Number(nullptr, next);
  impl->node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // There is no setter because kXml declares all properties as read-only.
  static const GDBusInterfaceVTable vtable{&Impl::Call, &Impl::Get, nullptr, {}};
  impl->item_reg = g_dbus_connection_register_object(bus, kItemPath, impl->node->interfaces[0], &vtable, impl.get(),
                                                     nullptr, nullptr);
  impl->menu_reg = g_dbus_connection_register_object(bus, kMenuPath, impl->node->interfaces[1], &vtable, impl.get(),
                                                     nullptr, nullptr);
  // Built before the registrations are checked, so that on failure the destructor undoes whichever
  // of them succeeded and closes the connection.
  std::unique_ptr<BusTray> t(new BusTray(std::move(impl)));
  if (t->impl_->item_reg == 0 || t->impl_->menu_reg == 0) return base::Fail(base::Error::New("tray unavailable"));
  // Requested after both objects are in place, so that whoever sees the name finds them there. The
  // watch comes last, since its callback hands this name on.
  t->impl_->owner = g_bus_own_name_on_connection(bus, t->impl_->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                 nullptr, nullptr, nullptr);
  t->impl_->watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &Impl::WatcherAppeared, nullptr, t->impl_.get(), nullptr);
  return t;
}

BusTray::BusTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The watch goes first, so that its callback is not left with a pointer to a dead Impl. The name
// is given up next, while the objects can still answer.
BusTray::~BusTray() {
  Impl& i = *impl_;
  if (i.watch != 0) g_bus_unwatch_name(i.watch);
  if (i.owner != 0) g_bus_unown_name(i.owner);
  if (i.item_reg != 0) g_dbus_connection_unregister_object(i.bus, i.item_reg);
  if (i.menu_reg != 0) g_dbus_connection_unregister_object(i.bus, i.menu_reg);
  // Sends what is still queued before the connection closes. Closing it is right because the
  // connection belongs to this tray alone.
  g_dbus_connection_flush_sync(i.bus, nullptr, nullptr);
  g_dbus_connection_close_sync(i.bus, nullptr, nullptr);
  if (i.node != nullptr) g_dbus_node_info_unref(i.node);
  g_object_unref(i.bus);
}

// Replaces the whole menu. Items are known to the bus by number, not by id, so entries may share
// an id; a pick then reports the same text for each.
void BusTray::SetMenu(const std::vector<TrayEntry>& entries) {
  impl_->entries = entries;
  // The old items point into entries that the assignment has just replaced, so they must go before
  // anything reads them.
  impl_->items.clear();
  int next = 1;
  impl_->Number(nullptr, next);
  ++impl_->revision;
  // Item 0 as the parent means that the whole tree has changed.
  impl_->Emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", impl_->revision, 0));
}

void BusTray::SetIcon(const std::string& icon, const std::string& description) {
  impl_->icon = icon;
  impl_->icon_description = description;
  impl_->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
}

// Two signals, because the title is also the heading of the tooltip.
void BusTray::SetTitle(const std::string& title) {
  impl_->title = title;
  impl_->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
  impl_->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

// Takes four bytes a pixel: 22 by 22 needs 1936 bytes. Data of any other length is dropped, which
// leaves the tray without a picture of its own and the host with the icon name.
void BusTray::SetPixmap(int width, int height, std::vector<uint8_t> argb) {
  if (argb.size() != static_cast<size_t>(width) * height * 4) argb.clear();
  impl_->pixmap_width = width;
  impl_->pixmap_height = height;
  impl_->pixmap = std::move(argb);
  impl_->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
}

void BusTray::OnActivate(std::function<void()> activate) { impl_->activate = std::move(activate); }

const std::string& BusTray::BusName() const { return impl_->name; }

}  // namespace kivo::uigtk

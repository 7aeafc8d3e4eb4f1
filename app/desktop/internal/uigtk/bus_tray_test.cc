// The tray over a private session bus, as a panel sees it: the item's
// properties, the menu's layout and events, the announcement of a new
// menu, and the registration with a watcher that comes before or after.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/uigtk/bus_tray.h"
#include "internal/displaytest/bus_connect_testutil_test.h"
#include "internal/displaytest/session_bus_testutil_test.h"
#include "internal/displaytest/status_notifier_watcher_testutil_test.h"

namespace kivo::uigtk {
namespace {

// Drives a real BusTray over a private session bus and checks what a panel on a second connection
// would read, click and hear. The tray answers on the thread that runs the default main context,
// which is the test's own, so calls go out from a helper thread while the test turns the loop, and
// signals are awaited by pumping it. Replies are flattened to short text, so a whole menu or
// property compares as one string. Picks gather in one list that the cases clear before each step.
// The last test needs no bus and checks the failure to reach one.
class BusTrayTest : public ::testing::Test {
 protected:
  // The address must be in place before a test creates its tray, since Create is given none. The
  // panel gets its own connection to the same bus. A skip here leaves out the test body, but
  // TearDown still runs.
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << bus_.reason();
    address_.emplace(bus_.address());
    panel_ = displaytest::ConnectToBus(bus_.address());
    ASSERT_NE(panel_, nullptr);
  }
  // The tray goes first, while the bus still runs and picks_, which its callback writes to through
  // `this`, still exists.
  void TearDown() override {
    tray_.reset();
    // The bus ends with the test: later ones must not find its address.
    address_.reset();
    // Null when SetUp skipped or could not connect.
    if (panel_ != nullptr) {
      g_dbus_connection_close_sync(panel_, nullptr, nullptr);
      g_object_unref(panel_);
    }
  }

  void Make(const std::vector<TrayEntry>& menu) {
    auto t = BusTray::Create("kivo-test", "edit-paste", "Kivo", [this](const std::string& id) { picks_.push_back(id); });
    ASSERT_TRUE(t) << t.error().Text();
    tray_ = std::move(*t);
    tray_->SetMenu(menu);
  }

  // Runs the loop of this thread (where the tray answers) until `done`
  // or 5 s.
  static bool Pump(const std::function<bool()>& done) {
    // The steady clock keeps the limit at 5 s even if the system time is changed meanwhile.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      g_main_context_iteration(nullptr, FALSE);
      // The iteration above does not block, so the deadline is checked on each turn; the 1 ms
      // sleep keeps an idle wait from spinning.
      if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
  }

  // A panel's call to the tray, made from another thread while this one
  // runs the tray's loop. Null with `error` set on a failure.
  GVariant* Call(const char* path, const char* iface, const char* method, GVariant* args, std::string* error = nullptr) {
    GVariant* reply = nullptr;
    std::string err;
    std::atomic<bool> done{false};
    // New variants are floating, and the call would consume such a reference. Sinking it here
    // gives this function one of its own, which it drops after the join.
    if (args != nullptr) g_variant_ref_sink(args);
    // The lambda holds references to locals of this function, so the thread must be joined before
    // returning.
    std::thread t([&] {
      GError* e = nullptr;
      reply = g_dbus_connection_call_sync(panel_, tray_->BusName().c_str(), path, iface, method, args, nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
      if (e != nullptr) {
        err = e->message;
        g_error_free(e);
      }
      done.store(true);
    });
    // The tray can answer only while this loop turns. Blocking in join at once would leave the
    // request unanswered until its 5000 ms timeout.
    while (!done.load()) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
    }
    t.join();
    if (args != nullptr) g_variant_unref(args);
    // Also written on success, when it becomes empty, so a text from an earlier call does not
    // linger. The reply returned below belongs to the caller.
    if (error != nullptr) *error = err;
    return reply;
  }

  GVariant* Layout() {
    // Asks from the root (0), at every depth (-1), with an empty name list for all properties. The
    // typed empty array is needed because "@as" takes a ready variant.
    return Call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  }

  // Get wraps the value in a variant; this unwraps it and hands the caller a reference to release,
  // or null if the call failed.
  GVariant* Property(const char* iface, const char* name) {
    GVariant* r = Call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (r == nullptr) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  void Click(int item, const char* event = "clicked") {
    GVariant* r = Call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", item, event, g_variant_new_int32(0), 0u));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    // The pick is made after the answer, on the next turns of the loop.
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  // Declared first so that it is destroyed last, after everything that talks over it.
  displaytest::SessionBus bus_;
  GDBusConnection* panel_ = nullptr;
  std::unique_ptr<BusTray> tray_;
  std::vector<std::string> picks_;
  // Optional so that TearDown can end it at a chosen moment, before the fixture itself is
  // destroyed.
  std::optional<displaytest::SessionBusAddress> address_;
};

// With `annotate` the text carries types where the value alone is ambiguous, such as "objectpath
// '/MenuBar'" against a plain string.
std::string Print(GVariant* v, bool annotate = false) {
  gchar* text = g_variant_print(v, annotate);
  std::string out = text;
  g_free(text);
  return out;
}

// The layout printed as "<id>:<label>[props]" per item, children in braces.
std::string Describe(GVariant* item) {
  gint32 id = 0;
  GVariant *props = nullptr, *kids = nullptr;
  // The "@" forms return new references to the properties and the children, released at the end;
  // `item` stays the caller's.
  g_variant_get(item, "(i@a{sv}@av)", &id, &props, &kids);
  std::string out = std::to_string(id);
  const char* s = nullptr;
  gboolean b = TRUE;
  gint32 n = 0;
  // "&s" lends a pointer into `props`, so the text is copied before `props` is released.
  if (g_variant_lookup(props, "type", "&s", &s)) out += ":" + std::string(s);
  if (g_variant_lookup(props, "label", "&s", &s)) out += ":" + std::string(s);
  // A missing "enabled" counts as enabled; only an explicit false prints "[off]".
  if (g_variant_lookup(props, "enabled", "b", &b) && !b) out += "[off]";
  // The bracket opened here is closed by the state on the next line, giving "[checkmark=1]" for a
  // checked item.
  if (g_variant_lookup(props, "toggle-type", "&s", &s)) out += "[" + std::string(s);
  if (g_variant_lookup(props, "toggle-state", "i", &n)) out += "=" + std::to_string(n) + "]";
  if (g_variant_lookup(props, "children-display", "&s", &s)) out += "[" + std::string(s) + "]";
  if (g_variant_n_children(kids) > 0) {
    out += "{";
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
      GVariant* v = g_variant_get_child_value(kids, i);
      // Each child sits boxed in a variant inside the array, so it takes two steps, and two
      // releases, to reach the item itself.
      GVariant* child = g_variant_get_variant(v);
      out += (i ? " " : "") + Describe(child);
      g_variant_unref(child);
      g_variant_unref(v);
    }
    out += "}";
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return out;
}

// Takes over `reply` and releases it, so the caller must not use or unref it afterwards.
std::string DescribeLayout(GVariant* reply, guint32* revision = nullptr) {
  guint32 rev = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &rev, &root);
  if (revision != nullptr) *revision = rev;
  std::string out = Describe(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// As the layout below shows, the fields after the label are disabled, separator, check state and
// children. Ids count depth first from 1: "More" is 4, its children are 5 and 6, so "Not now"
// becomes 7.
const std::vector<TrayEntry> kMenu = {
    {"open", "Open Kivo"},
    {"", "", false, true},
    {"mode", "Sync_paused", false, false, true},
    {"more", "More", false, false, std::nullopt, {{"deep", "Deep"}, {"off", "Off", true}}},
    {"gone", "Not now", true},
};

TEST_F(BusTrayTest, ThePanelReadsTheMenuAndItsPicksReachTheProgram) {
  Make(kMenu);
  GVariant* layout = Layout();
  ASSERT_NE(layout, nullptr);
  // Underscores are doubled: dbusmenu would take one as a mnemonic mark.
  EXPECT_EQ(DescribeLayout(layout),
            "0[submenu]{1:Open Kivo 2:separator 3:Sync__paused[checkmark=1] "
            "4:More[submenu]{5:Deep 6:Off[off]} 7:Not now[off]}");

  struct Case {
    int item;
    const char* event;
    std::vector<std::string> picks;
  } cases[] = {
      {1, "clicked", {"open"}},  {5, "clicked", {"deep"}},  // a leaf at any depth
      {3, "clicked", {"mode"}},                              // a check item reports; its state is the caller's
      {6, "clicked", {}},        {7, "clicked", {}},        // disabled
      {4, "clicked", {}},        {2, "clicked", {}},        // a submenu's own row, a separator
      {1, "hovered", {}},        {0, "clicked", {}},        // not a click; the root
  };
  for (const Case& c : cases) {
    picks_.clear();
    // Click also turns the loop after the reply, so a wrong pick has its chance to arrive before
    // an empty list is accepted.
    Click(c.item, c.event);
    EXPECT_EQ(picks_, c.picks) << c.item << " " << c.event;
  }
  std::string error;
  // An unknown id is answered with a bus error, hence the null reply and the text in `error`.
  EXPECT_EQ(Call("/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u), &error),
            nullptr);
  EXPECT_NE(error.find("no item 99"), std::string::npos) << error;

  // A group: the known items' events are made, the unknown ids answered.
  picks_.clear();
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
  GVariant* r = Call("/MenuBar", "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_NE(r, nullptr);
  // The trailing comma is how GVariant prints a tuple of one: here the list of ids not found.
  EXPECT_EQ(Print(r), "([42],)");
  g_variant_unref(r);
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(picks_, std::vector<std::string>{"open"});

  // One item's properties, as a panel asks for them before drawing.
  const gint32 ids[] = {6};
  const gchar* const names[] = {"enabled"};
  // Only "enabled" is asked for, so the label of item 6 must not appear in the answer.
  r = Call("/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
           g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 1, sizeof(gint32)),
                         g_variant_new_strv(names, 1)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Print(r), "([(6, {'enabled': <false>})],)");
  g_variant_unref(r);
}

TEST_F(BusTrayTest, ANewMenuIsAnnouncedAndServedAndTheTooltipFollowsTheTitle) {
  Make(kMenu);
  guint32 first = 0, second = 0;
  DescribeLayout(Layout(), &first);
  guint32 announced = 0;
  // The callback runs in this thread's main context, so it fires only while the loop turns. A null
  // sender matches the signal from any name.
  guint sub = g_dbus_connection_signal_subscribe(
      panel_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer d) {
        g_variant_get(p, "(ui)", static_cast<guint32*>(d), nullptr);
      },
      &announced, nullptr);
  // The subscription is in place on the bus before the change.
  g_dbus_connection_flush_sync(panel_, nullptr, nullptr);
  // The flush only sends the subscription. This round trip on the same connection comes after it,
  // so the bus has handled the match by the time the reply is back.
  DescribeLayout(Layout());
  tray_->SetMenu({{"quit", "Quit"}});
  EXPECT_TRUE(Pump([&] { return announced != 0; }));
  EXPECT_EQ(DescribeLayout(Layout(), &second), "0[submenu]{1:Quit}");
  EXPECT_GT(second, first);
  // The signal must carry the very revision the next layout reports, as that is how a panel knows
  // its copy is old.
  EXPECT_EQ(announced, second);
  g_dbus_connection_signal_unsubscribe(panel_, sub);
  picks_.clear();
  // Ids start over with each menu: 1 was "open" before and is "quit" now.
  Click(1);
  EXPECT_EQ(picks_, std::vector<std::string>{"quit"});

  tray_->SetTitle("Kivo · 2 requests");
  GVariant* tip = Property("org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(tip, nullptr);
  // The tuple holds icon name, pixmaps, title and text. The icon is the one given to Create, as
  // SetIcon has not been called yet.
  EXPECT_EQ(Print(tip), "('edit-paste', [], 'Kivo · 2 requests', '')");
  g_variant_unref(tip);
  struct Prop {
    const char* name;
    const char* printed;
  } props[] = {{"Menu", "objectpath '/MenuBar'"}, {"Id", "'kivo-test'"}, {"Status", "'Active'"},
               {"Title", "'Kivo · 2 requests'"}, {"ItemIsMenu", "true"}, {"Category", "'ApplicationStatus'"}};
  for (const Prop& p : props) {
    GVariant* v = Property("org.kde.StatusNotifierItem", p.name);
    ASSERT_NE(v, nullptr) << p.name;
    EXPECT_EQ(Print(v, true), p.printed) << p.name;
    g_variant_unref(v);
  }
  tray_->SetIcon("edit-copy", "Kivo");
  GVariant* icon = Property("org.kde.StatusNotifierItem", "IconName");
  ASSERT_NE(icon, nullptr);
  EXPECT_STREQ(g_variant_get_string(icon, nullptr), "edit-copy");
  g_variant_unref(icon);
}

TEST_F(BusTrayTest, ThePixmapAndTheActivationReachThePanelAndTheProgram) {
  Make(kMenu);
  GVariant* none = Property("org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(none, nullptr);
  // Annotated, because an empty array prints its element type only then.
  EXPECT_EQ(Print(none, true), "@a(iiay) []");
  g_variant_unref(none);
  bool announced = false;
  guint sub = g_dbus_connection_signal_subscribe(
      panel_, nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer d) {
        *static_cast<bool*>(d) = true;
      },
      &announced, nullptr);
  g_dbus_connection_flush_sync(panel_, nullptr, nullptr);
  // 2 * 1 pixels of 4 bytes make the 8 bytes given, alpha first: 255 is opaque, and 128 comes back
  // as 0x80.
  tray_->SetPixmap(2, 1, {255, 1, 2, 3, 128, 4, 5, 6});
  EXPECT_TRUE(Pump([&] { return announced; }));
  g_dbus_connection_signal_unsubscribe(panel_, sub);
  GVariant* pix = Property("org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pix, nullptr);
  EXPECT_EQ(Print(pix), "[(2, 1, [0xff, 0x01, 0x02, 0x03, 0x80, 0x04, 0x05, 0x06])]");
  g_variant_unref(pix);
  // A pixel count that does not match the size shows no pixmap at all.
  tray_->SetPixmap(3, 3, {1, 2, 3, 4});
  pix = Property("org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pix, nullptr);
  // 3 * 3 pixels would need 36 bytes and only 4 were given; the pixmap set before must be gone as
  // well.
  EXPECT_EQ(g_variant_n_children(pix), 0u);
  g_variant_unref(pix);

  // Without an activation the item is its menu; with one, a click is the program's.
  int activated = 0;
  // With no callback set, the call must still be answered rather than fail.
  GVariant* r = Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  tray_->OnActivate([&] { ++activated; });
  GVariant* is_menu = Property("org.kde.StatusNotifierItem", "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  r = Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_EQ(activated, 1);
  r = Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  // A secondary click is answered too but does not count as an activation, so the count stays at
  // 1.
  EXPECT_EQ(activated, 1);
  EXPECT_TRUE(picks_.empty());
}

using Watcher = displaytest::StatusNotifierWatcher;

TEST_F(BusTrayTest, TheItemRegistersWithAWatcherWhetherItCameBeforeOrAfter) {
  Watcher w;
  w.Serve(panel_);
  Make({});
  // A copy, because BusName returns a reference into the tray and the name is still needed after
  // the tray is gone.
  const std::string name = tray_->BusName();
  EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-")) << name;
  ASSERT_TRUE(Pump([&] { return w.registered.size() == 1; }));
  EXPECT_EQ(w.registered[0], name);
  // The panel restarts: its new watcher learns of the item again.
  w.Leave(panel_);
  // A fresh watcher starts with an empty list, so one entry in it can only be a new registration.
  Watcher again;
  again.Serve(panel_);
  ASSERT_TRUE(Pump([&] { return again.registered.size() == 1; }));
  EXPECT_EQ(again.registered[0], name);
  // The registered name is the tray's own on the bus until it ends.
  tray_.reset();
  // The bus itself answers this, not the tray, so this thread may block without turning the loop.
  GVariant* r = g_dbus_connection_call_sync(panel_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  // Starts as TRUE so that the check passes only if the reply really says the name is free.
  gboolean owned = TRUE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  EXPECT_FALSE(owned) << "the bus name outlived the tray";
  again.Leave(panel_);
}

TEST(BusTrayWithoutBus, IsUnavailable) {
  const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before the change, since setenv may invalidate the pointer getenv returned.
  std::string saved = was ? was : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus", 1);
  auto t = BusTray::Create("kivo-test", "edit-paste", "Kivo", [](const std::string&) {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "tray unavailable");
  // An unset variable is unset again rather than left empty, so later tests see the environment as
  // it was.
  if (was) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace kivo::uigtk

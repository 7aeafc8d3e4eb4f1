// The deliverer against a notification server of our own on a private
// session bus: what Notify carries, markup escaping when the server reads
// markup, and a click on the default action reporting the message's id.
#include "app/desktop/internal/notifications/bus_deliverer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/bus_connect_testutil_test.h"
#include "internal/displaytest/session_bus_testutil_test.h"

namespace kivo::notifications {
namespace {

using namespace std::chrono_literals;

// A notification server answering on its own thread and main context.
class FakeServer {
 public:
  FakeServer(const std::string& address, bool markup) : markup_(markup) {
    // Started in the body and not in the initializer list: thread_ is declared before ready_, mu_
    // and the pointers that Run uses, and those must be constructed first.
    thread_ = std::thread([this, address] { Run(address); });
    base::testing::WaitUntil([&] { return ready_.load(); }, 30s);
  }
  // Quitting the loop lets Run take everything down on its own thread, and the join keeps the
  // members alive until it has.
  ~FakeServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // What one Notify call carried, copied out of the D-Bus message so that tests can read it after
  // the call has ended.
  struct Shown {
    std::string app, summary, body;
    std::vector<std::string> actions;
    bool silent = false;
    std::string entry;  // the desktop-entry hint
  };
  // Returns a copy, since Call appends on the server's thread.
  std::vector<Shown> Notes() {
    base::MutexLock l(mu_);
    return notes_;
  }
  // Emits ActionInvoked for the n-th notification (1-based ids).
  void Invoke(guint32 id, const char* action) {
    // Hands the signal to the server's thread, which owns ctx_ while its loop runs. The pair lives
    // on the heap because Invoke may return before the signal is sent; the last callback deletes
    // it.
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        +[](gpointer d) -> gboolean {
          auto* a = static_cast<std::pair<FakeServer*, std::pair<guint32, std::string>>*>(d);
          g_dbus_connection_emit_signal(a->first->bus_, nullptr, "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        g_variant_new("(us)", a->second.first, a->second.second.c_str()), nullptr);
          // Emitting only queues the signal; the flush waits until it is written to the bus.
          g_dbus_connection_flush_sync(a->first->bus_, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        new std::pair<FakeServer*, std::pair<guint32, std::string>>(this, {id, action}),
        +[](gpointer d) { delete static_cast<std::pair<FakeServer*, std::pair<guint32, std::string>>*>(d); });
  }

 private:
  void Run(const std::string& address) {
    ctx_ = g_main_context_new();
    // Must come before the object is registered: GDBus delivers method calls on the context that
    // is the thread's default at registration, and only ctx_ is run here.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    bus_ = displaytest::ConnectToBus(address);
    // GDBus checks incoming calls against this description, so Call sees no methods other than
    // these two, with arguments of these types.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{&FakeServer::Call, nullptr, nullptr, {}};
    guint reg = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
    // The name is requested after the object is registered, so a client that finds the name also
    // finds the methods. A call that comes in before the loop runs waits in ctx_.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    // Set last: ctx_, loop_ and bus_ are written before it, and the constructor's wait on it lets
    // the test's thread read them without a lock.
    ready_.store(true);
    g_main_loop_run(loop_);
    // Undone on the thread that set it up, as the thread-default context has to be popped where it
    // was pushed.
    g_dbus_connection_unregister_object(bus_, reg);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* p,
                   GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeServer*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      // "persistence" only fills the place of "body-markup", so the two kinds of server differ in
      // that one entry. The null ends the array for "^as".
      const char* caps[] = {"actions", "body", self->markup_ ? "body-markup" : "persistence", nullptr};
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    }
    // Anything other than GetCapabilities is Notify, the only other method described.
    Shown s;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariant *actions = nullptr, *hints = nullptr;
    gint32 timeout = 0;
    // The "&s" strings are borrowed from p and are copied below. "@as" and "@a{sv}" hand over
    // references, which are released once the hints have been read.
    g_variant_get(p, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    s.app = app;
    s.summary = summary;
    s.body = body;
    for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
      const char* a = nullptr;
      g_variant_get_child(actions, i, "&s", &a);
      s.actions.emplace_back(a);
    }
    gboolean silent = FALSE;
    // The lookup fails when the hint is absent or not a boolean, so silent is true only for a hint
    // that is present and true.
    s.silent = g_variant_lookup(hints, "suppress-sound", "b", &silent) && silent;
    const char* entry = nullptr;
    // entry points into hints, so it is copied before hints is released.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.entry = entry;
    g_variant_unref(actions);
    g_variant_unref(hints);
    guint32 id = 0;
    {
      base::MutexLock l(self->mu_);
      self->notes_.push_back(std::move(s));
      // The size after the append is the id: the first notification gets 1, the number Invoke then
      // expects.
      id = static_cast<guint32>(self->notes_.size());
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  }

  bool markup_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  // Written by Run before ready_ is set; the other thread uses ctx_ and loop_ only after that.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  base::Mutex mu_;
  std::vector<Shown> notes_ GUARDED_BY(mu_);
};

// Points DBUS_SESSION_BUS_ADDRESS at the private bus, because Create looks up the session bus
// through the environment. Each test must therefore call Create after SetUp.
class BusDelivererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << bus_.reason();
    if (const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = was;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    // The optional keeps a variable that was not set apart from one set to an empty string.
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  displaytest::SessionBus bus_;
  std::optional<std::string> saved_;
};

TEST_F(BusDelivererTest, WithoutAServerNothingIsSupported) {
  auto d = BusDeliverer::Create(nullptr);
  EXPECT_FALSE(d->Supported());
  // The bus exists but nobody owns the name, so Deliver gets as far as GetCapabilities and fails
  // there, not at its check for a missing bus.
  EXPECT_FALSE(d->Deliver(runtime::Context::Background(), Message{.title = "t"}));
}

TEST_F(BusDelivererTest, DeliversAndReportsTheDefaultActionsClick) {
  FakeServer server(bus_.address(), /*markup=*/false);
  std::vector<std::string> clicks;
  // d is declared after clicks, which its callback refers to, and so is destroyed before it.
  auto d = BusDeliverer::Create([&](const std::string& id) { clicks.push_back(id); });
  ASSERT_TRUE(d->Supported());
  Message m{.id = "pending:id:dev-1", .title = "New device", .body = "A <b>&</b> requests", .silent = true};
  ASSERT_TRUE(d->Deliver(runtime::Context::Background(), m));
  auto notes = server.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].app, "Kivo");
  EXPECT_EQ(notes[0].summary, "New device");
  EXPECT_EQ(notes[0].body, "A <b>&</b> requests") << "a server without markup gets the text as it is";
  EXPECT_EQ(notes[0].actions, (std::vector<std::string>{"default", ""}));
  EXPECT_TRUE(notes[0].silent);
  // The name of the desktop entry the package installs, which gives the
  // server the program's name and icon.
  EXPECT_EQ(notes[0].entry, "app.kivoria.desktop");
  // Clicks arrive on this thread's main context, where the deliverer was made.
  server.Invoke(1, "other");
  server.Invoke(7, "default");  // not ours
  // The one signal that counts: the server gave the single notification id 1, and the deliverer's
  // map leads from 1 to m.id.
  server.Invoke(1, "default");
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // Signal handlers run only when this thread's main context is turned. The FALSE keeps each
        // turn from blocking, so WaitUntil can check its time limit.
        g_main_context_iteration(nullptr, FALSE);
        return !clicks.empty();
      },
      30s));
  EXPECT_EQ(clicks, std::vector<std::string>{"pending:id:dev-1"});
}

TEST_F(BusDelivererTest, MarkupServersGetTheBodyEscaped) {
  FakeServer server(bus_.address(), /*markup=*/true);
  auto d = BusDeliverer::Create(nullptr);
  Message m{.title = "New device", .body = "<a href=\"x\">Evil</a> & <img src=y>"};
  ASSERT_TRUE(d->Deliver(runtime::Context::Background(), m));
  auto notes = server.Notes();
  ASSERT_EQ(notes.size(), 1u);
  // Each "<", ">" and the lone "&" is replaced once, while the quotes around x stay as they were.
  EXPECT_EQ(notes[0].body, "&lt;a href=\"x\"&gt;Evil&lt;/a&gt; &amp; &lt;img src=y&gt;");
  EXPECT_EQ(notes[0].summary, "New device");
}

}  // namespace
}  // namespace kivo::notifications

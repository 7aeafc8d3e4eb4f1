/*
 * Runs PortalSaveFile against a portal that the test itself serves on a private session bus, so
 * the request, its answer and its closing can be checked without a desktop. Serve exports the
 * chooser object and takes the portal's bus name. Run then calls PortalSaveFile on a worker thread
 * while the test's thread iterates the default main context, in which Call handles the incoming
 * methods. Tests set respond_, response_ and uri_ before Run and read what Call recorded once Run
 * has joined the worker.
 */
#include "app/desktop/internal/uigtk/portal_save.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "internal/displaytest/bus_connect_testutil_test.h"
#include "internal/displaytest/session_bus_testutil_test.h"

namespace kivo::uigtk {
namespace {

// Serve and Call pick the interfaces by position, 0 for the chooser and 1 for the request, so
// their order must stay. GDBus checks a call's arguments against these signatures before it
// reaches Call.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";

// A portal of the test's own on a private bus: it records what SaveFile
// gets and answers with a fixed response, or never (until closed).
class PortalSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << bus_.reason();
    address_.emplace(bus_.address());
    portal_ = displaytest::ConnectToBus(bus_.address());
    ASSERT_NE(portal_, nullptr);
  }
  // gtest runs this after a skipped or failed SetUp too, and not every test calls Serve, so each
  // handle may still be null and each id 0.
  void TearDown() override {
    address_.reset();
    if (portal_) {
      if (reg_) g_dbus_connection_unregister_object(portal_, reg_);
      if (reg2_) g_dbus_connection_unregister_object(portal_, reg2_);
      g_dbus_connection_close_sync(portal_, nullptr, nullptr);
      g_object_unref(portal_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }

  // The object is registered before the name is requested, so whoever finds the name also finds
  // the object. The call for the name is synchronous: when Serve returns, the bus has already
  // dealt with it.
  void Serve() {
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
          static_cast<PortalSaveTest*>(data)->Call(c, sender, path, method, params, inv);
        },
        nullptr, nullptr, {}};
    reg_ = g_dbus_connection_register_object(portal_, "/org/freedesktop/portal/desktop", node_->interfaces[0],
                                             &vtable, this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(portal_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  // Handles both objects: Close arrives on a request's path, and whatever else comes is taken as
  // SaveFile.
  void Call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv) {
    if (std::string(method) == "Close") {
      closed_ = path;
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* opts = nullptr;
    // `&s` borrows the strings from `params`, while `@a{sv}` returns a reference of its own,
    // released below.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &opts);
    title_ = title;
    asked_ = true;
    const gchar* tok = "none";
    g_variant_lookup(opts, "handle_token", "&s", &tok);
    const gchar* name = nullptr;
    if (g_variant_lookup(opts, "current_name", "&s", &name)) name_ = name;
    // The lookup gives null when the option is absent or of another type, and filters_ then keeps
    // its old value.
    if (GVariant* f = g_variant_lookup_value(opts, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
      gchar* text = g_variant_print(f, FALSE);
      filters_ = text;
      g_free(text);
      g_variant_unref(f);
    }
    g_variant_unref(opts);
    // The portal's rule for request paths: the caller's unique name without its colon, dots turned
    // into underscores, then the token. Sender ":1.42" with token "t7" gives
    // ".../request/1_42/t7", the path the caller already listens on.
    std::string s = sender + 1;
    for (char& ch : s) {
      if (ch == '.') ch = '_';
    }
    std::string handle = "/org/freedesktop/portal/desktop/request/" + s + "/" + tok;
    // The request object, which the caller may close.
    static const GDBusInterfaceVTable request = {
        [](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
          static_cast<PortalSaveTest*>(data)->Call(c, sender, path, method, params, inv);
        },
        nullptr, nullptr, {}};
    // One request object exists at a time, so a test can call Run repeatedly after a single Serve.
    if (reg2_) g_dbus_connection_unregister_object(c, reg2_);
    reg2_ = g_dbus_connection_register_object(c, handle.c_str(), node_->interfaces[1], &request, this, nullptr,
                                              nullptr);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
    // Without a response the request stays open, and the caller can end it through Close.
    if (!respond_) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!uri_.empty()) {
      const gchar* uris[] = {uri_.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    // Sent to the caller alone, after the method's reply on the same connection. g_variant_new
    // consumes the `results` builder, so nothing is left to clear.
    g_dbus_connection_emit_signal(c, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response_, &results), nullptr);
  }

  // Runs the dialog on a worker while this thread serves the portal.
  base::Result<std::string> Run(const std::vector<SaveFilter>& filters, std::function<bool()> stop = nullptr) {
    // `out` needs no lock: the worker writes it and this thread reads it only after the join.
    std::optional<base::Result<std::string>> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out = PortalSaveFile("导出图片", "photo.png", filters, stop);
      done = true;
    });
    // The iteration does not block, so the loop notices `done` without a wakeup. It serves for at
    // most 20 s.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    worker.join();
    return *out;
  }

  displaytest::SessionBus bus_;
  std::optional<displaytest::SessionBusAddress> address_;
  GDBusConnection* portal_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint reg_ = 0, reg2_ = 0;
  bool respond_ = true;
  // Atomic because a stop predicate may read it during PortalSaveFile on the worker while Call
  // sets it here.
  std::atomic<bool> asked_{false};
  // The Response code: 0 for success, 1 for cancelled by the user, 2 for ended in some other way.
  guint32 response_ = 0;
  std::string uri_;
  std::string title_, name_, filters_, closed_;
};

TEST_F(PortalSaveTest, ThePortalGetsTitleNameAndFiltersAndItsPathComesBack) {
  Serve();
  uri_ = "file:///home/me/Pictures/my%20photo.png";
  auto got = Run({{"PNG", {"png"}}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "/home/me/Pictures/my photo.png");
  EXPECT_EQ(title_, "导出图片");
  EXPECT_EQ(name_, "photo.png");
  // One extension gives two patterns, lower and upper case: "png" becomes '*.png' and '*.PNG'.
  EXPECT_EQ(filters_, "[('PNG', [(0, '*.png'), (0, '*.PNG')])]");
}

TEST_F(PortalSaveTest, CancelIsAnEmptyPathAndOtherEndsAreErrors) {
  Serve();
  response_ = 1;
  auto cancelled = Run({});
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(filters_, "");

  response_ = 2;
  EXPECT_FALSE(Run({}));
  // Back to success, so that only the https URI can make this run fail.
  response_ = 0;
  uri_ = "https://example.com/x.png";
  auto remote = Run({});
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().Text().find("not a local file"), std::string::npos) << remote.error().Text();
}

TEST_F(PortalSaveTest, AStoppedJobClosesTheRequest) {
  Serve();
  respond_ = false;
  // The job stops once the portal shows its dialog.
  auto got = Run({}, [&] { return asked_.load(); });
  ASSERT_FALSE(got);
  // A stopped job is an error with this code, unlike the user's own cancel, which is a success
  // with an empty path.
  EXPECT_EQ(got.error().FindCoded()->code(), "canceled");
  EXPECT_TRUE(closed_.starts_with("/org/freedesktop/portal/desktop/request/")) << closed_;
}

TEST_F(PortalSaveTest, NoPortalOnTheBusIsKnownAsSuch) {
  // Serve is not called: the bus is running, but nobody owns the portal's name.
  auto got = Run({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kNoPortal)) << got.error().Text();
}

}  // namespace
}  // namespace kivo::uigtk

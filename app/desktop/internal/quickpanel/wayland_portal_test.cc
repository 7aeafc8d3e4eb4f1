// The portal's paste backend against a portal of our own on a private
// session bus: the requests it makes and their options, the answers it
// takes and those it ignores, the restore-token file, refusals, the
// portal closing the session, a portal that never answers.
#include "app/desktop/internal/quickpanel/wayland_portal.h"
#include "internal/portalrequest/portalrequest.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/quickpanel/fake_compositor_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/bus_connect_testutil_test.h"
#include "internal/displaytest/session_bus_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::quickpanel {
namespace {

using namespace std::chrono_literals;

// Drives PortalBackend over a private bus, with FakePortal answering as the desktop portal from a
// thread that runs its own GLib loop. A PortalConfig picks the answers, and the fake turns the
// calls it gets into short texts that the tests compare or count by prefix. Test threads post
// AnswerStart and CloseSession to the fake's context, so client_, session_ and the held answer
// stay with one thread, while mu_ guards the call list. The interfaces in this XML are picked by
// index, 0 to 2, so their order matters.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)";

// The defaults make a portal that grants everything, so a test names just what differs. Designated
// initializers must follow the declaration order, so moving a field can break the tests that set
// two of them.
struct PortalConfig {
  uint32_t version = 2, device_types = 3;
  // The code each step's Response carries: 0 grants, and the refusal tests use 1 and 2.
  uint32_t create_code = 0, select_code = 0, start_code = 0;
  // What Start says was granted, which may differ from device_types, what the portal offers.
  uint32_t devices = 1;
  std::string restore_token;  // handed out by Start; empty: none
  bool decoy_first = false;   // a Response for another request first
  bool answer_start = true;  // false: Start's answer waits for AnswerStart
  bool short_body = false;  // the first Response has one value only
  bool malformed = false;   // Start's Response carries a string code
  bool fail_keys = false;
  bool stall_session_close = false;
};

// The portal's RemoteDesktop, Request and Session objects on a thread of
// their own, recording each call.
class FakePortal {
 public:
  // Returns once Run has tried to connect and claim the name, whether or not that worked. ctx_,
  // loop_ and ok_ are written before started_ is set under mu_, so the caller may read them
  // afterwards without the lock.
  FakePortal(const std::string& address, PortalConfig cfg) : cfg_(std::move(cfg)) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_; });
  }
  // The quit is queued on the portal's own context, not called from here. Run sets started_ before
  // it enters the loop, and a quit that came in between would be lost; a queued one waits until
  // the loop runs.
  ~FakePortal() {
    g_main_context_invoke(
        ctx_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  // False when the bus could not be reached or the portal's name was not gained; tests check it
  // first, since the constructor does not fail.
  bool ok() const { return ok_; }
  int PropertyReads() const { return property_reads_.load(); }
  // A copy, because the portal thread may append while the caller reads.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Matches by prefix, so "key" counts keys for any session path while "key session" counts those
  // sent to the current one.
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : Calls()) n += c.starts_with(prefix);
    return n;
  }
  // The user answers the dialog Start left open (code 0: granted).
  void AnswerStart(uint32_t code) {
    // Lives on the heap because the caller does not wait for the callback; the destroy notify
    // frees it once the callback has run.
    struct Answer {
      FakePortal* p;
      uint32_t code;
    };
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* a = static_cast<Answer*>(data);
          FakePortal* p = a->p;
          // Without a held answer this does nothing, so a test first waits until "Start" is
          // recorded. Recording and holding happen in one dispatch on this same thread, so a
          // callback posted after that record finds the results in place.
          if (p->held_results_) {
            // The held results carry a full reference, not a floating one: the signal takes its
            // own, and the fake's is dropped next.
            p->Respond(p->held_path_, a->code, p->held_results_);
            g_variant_unref(p->held_results_);
            p->held_results_ = nullptr;
            g_dbus_connection_flush_sync(p->conn_, nullptr, nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        new Answer{this, code}, +[](gpointer data) { delete static_cast<Answer*>(data); });
  }
  // The portal ends the last session (the user revoked it).
  void CloseSession() {
    // Runs on the portal thread because client_ and session_ are written there without a lock.
    g_main_context_invoke(
        ctx_,
        +[](gpointer self) -> gboolean {
          auto* p = static_cast<FakePortal*>(self);
          g_dbus_connection_emit_signal(
              p->conn_, p->client_.c_str(), p->session_.c_str(), "org.freedesktop.portal.Session", "Closed",
              g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr);
          g_dbus_connection_flush_sync(p->conn_, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  void Record(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  void Run(const std::string& address) {
    // The context becomes the thread's default before the connection and the objects are made,
    // because GDBus delivers method calls to the context that was the default at registration.
    // Without the push, the calls would go to a context this loop does not run.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    conn_ = displaytest::ConnectToBus(address);
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (conn_ && info_) {
      static const GDBusInterfaceVTable vtable = {&FakePortal::Method, &FakePortal::Property, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the interface behind it.
      g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        uint32_t got = 0;
        g_variant_get(r, "(u)", &got);
        // Any reply but 1 means this connection did not become the name's owner, as when an
        // earlier portal still holds it.
        ok_ = got == 1;
        g_variant_unref(r);
      }
    }
    {
      // Set on failure too, or the constructor would wait forever; ok_ tells the outcomes apart.
      std::lock_guard l(mu_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Past this point no handler runs, so nothing adds to stalled_ or replaces the held answer
    // while they are released.
    for (GDBusMethodInvocation* i : stalled_) g_object_unref(i);
    if (held_results_) g_variant_unref(held_results_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    // Closing queues the connection's "closed" notice on this context, and
    // that notice holds the connection, which holds the context: run it,
    // or both (and the context's event fd) outlive the portal.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  // An object of `iface` at `path` whose Close is recorded as `name`.
  void Export(const std::string& path, int iface) {
    // No property handler is needed, as neither Request nor Session has properties. The objects
    // are not unregistered one by one; they last until the connection closes.
    static const GDBusInterfaceVTable vtable = {&FakePortal::Method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, path.c_str(), info_->interfaces[iface], &vtable, this, nullptr, nullptr);
  }
  // Takes over `results` when it is floating, as Dict returns it. The signal goes to client_
  // alone, not to everyone on the bus.
  void Respond(const std::string& path, uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(conn_, client_.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }
  // Floating values passed in are taken over by the builder, and the dictionary returned is
  // floating as well, so it must be handed to something that sinks it.
  static GVariant* Dict(std::initializer_list<std::pair<const char*, GVariant*>> kv) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (const auto& [k, v] : kv) g_variant_builder_add(&b, "{sv}", k, v);
    return g_variant_builder_end(&b);
  }
  // An absent key gives "-", which keeps it apart from an empty string, printed as ''. A uint32 of
  // 1 gives "uint32 1", and a string comes in quotes.
  static std::string Opt(GVariant* options, const char* key) {
    GVariant* v = g_variant_lookup_value(options, key, nullptr);
    if (!v) return "-";
    gchar* s = g_variant_print(v, TRUE);  // with its type: a uint32 is not an int32
    std::string out = s;
    g_free(s);
    g_variant_unref(v);
    return out;
  }
  // A request: answered by its object path, then the Response signal.
  void Request(GDBusMethodInvocation* inv, GVariant* options, uint32_t code, GVariant* results, bool answer) {
    const gchar* token = nullptr;
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The path follows from the caller's bus name and its handle_token, so the caller can work it
    // out before it calls. For ":1.42" and token "t" it ends in "request/1_42/t".
    const std::string path = portalrequest::RequestPath(client_, token ? token : "");
    // Exported before the path is returned, so a Close sent as soon as the caller has the reply
    // finds an object.
    Export(path, 1);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    // One character longer than the real path, with code 0 and no results: a backend that did not
    // match the path exactly would take it as the answer.
    if (cfg_.decoy_first) Respond(path + "0", 0, Dict({}));
    // Carries code 0 without the results dictionary, ahead of the proper Response on the same
    // path.
    if (cfg_.short_body) {
      g_dbus_connection_emit_signal(conn_, client_.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(u)", 0u), nullptr);
    }
    if (answer) {
      Respond(path, code, results);
    } else {
      // `code` goes unused here, as AnswerStart brings its own. The results are floating and must
      // be sunk to outlive this call; AnswerStart or the end of Run releases them.
      if (held_results_) g_variant_unref(held_results_);
      held_path_ = path;
      held_results_ = g_variant_ref_sink(results);
    }
  }
  // Serves all three interfaces on the portal thread, so one call is finished before the next
  // begins. Calls are recorded before they are answered, so a test that has seen the reply also
  // finds the record.
  static void Method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* p = static_cast<FakePortal*>(data);
    // The latest caller becomes the target of all signals, so a test with two clients at once
    // would send answers to the wrong one.
    p->client_ = sender;
    const std::string m = method;
    // The interface is checked before the method name, since Request and Session both have a
    // method called Close.
    if (std::string(iface) == "org.freedesktop.portal.Request") {
      p->Record(std::string("Request.Close ") + path);
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (std::string(iface) == "org.freedesktop.portal.Session") {
      p->Record(std::string("Session.Close ") + path);
      if (p->cfg_.stall_session_close) {
        // The extra reference keeps the call pending with no reply, so the caller has to run into
        // its own deadline.
        p->stalled_.push_back(static_cast<GDBusMethodInvocation*>(g_object_ref(inv)));
        return;
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "CreateSession") {
      GVariant* o = g_variant_get_child_value(params, 0);
      const gchar* st = nullptr;
      g_variant_lookup(o, "session_handle_token", "&s", &st);
      // Object paths allow neither ':' nor '.', so ":1.42" becomes "1_42".
      std::string client = p->client_.substr(1);
      std::replace(client.begin(), client.end(), '.', '_');
      p->session_ = "/org/freedesktop/portal/desktop/session/" + client + "/" + (st ? st : "");
      // The Session object exists even when create_code refuses. The refusal test then expects no
      // Session.Close, as the caller was not granted that session.
      p->Export(p->session_, 2);
      p->Record("CreateSession handle_token=" + Opt(o, "handle_token") +
                " session_handle_token=" + Opt(o, "session_handle_token"));
      p->Request(inv, o, p->cfg_.create_code, Dict({{"session_handle", g_variant_new_string(p->session_.c_str())}}),
                 true);
      g_variant_unref(o);
    } else if (m == "SelectDevices") {
      const gchar* s = nullptr;
      GVariant* o = nullptr;
      // "&o" borrows the path from params, while "@a{sv}" returns a new reference that must be
      // dropped below.
      g_variant_get(params, "(&o@a{sv})", &s, &o);
      // The current session's path is written as plain "session", so tests can compare exact text
      // although the path holds a random token. Another path would show up in full.
      p->Record(std::string("SelectDevices ") + (s == p->session_ ? "session" : s) + " types=" + Opt(o, "types") +
                " persist_mode=" + Opt(o, "persist_mode") + " restore_token=" + Opt(o, "restore_token"));
      p->Request(inv, o, p->cfg_.select_code, Dict({}), true);
      g_variant_unref(o);
    } else if (m == "Start") {
      const gchar *s = nullptr, *parent = nullptr;
      GVariant* o = nullptr;
      g_variant_get(params, "(&o&s@a{sv})", &s, &parent, &o);
      p->Record(std::string("Start ") + (s == p->session_ ? "session" : s) + " parent='" + parent + "'");
      // Sent by hand because Request can emit no code but a uint32; here the code is the string
      // "0".
      if (p->cfg_.malformed) {
        const gchar* token = nullptr;
        g_variant_lookup(o, "handle_token", "&s", &token);
        const std::string path = portalrequest::RequestPath(p->client_, token ? token : "");
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        g_dbus_connection_emit_signal(p->conn_, p->client_.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(s@a{sv})", "0", Dict({})), nullptr);
      } else {
        // With no token configured the key is left out, not sent empty, which is how a start
        // without a new token looks to the backend.
        GVariant* results = p->cfg_.restore_token.empty()
                                ? Dict({{"devices", g_variant_new_uint32(p->cfg_.devices)}})
                                : Dict({{"devices", g_variant_new_uint32(p->cfg_.devices)},
                                        {"restore_token", g_variant_new_string(p->cfg_.restore_token.c_str())}});
        p->Request(inv, o, p->cfg_.start_code, results, p->cfg_.answer_start);
      }
      g_variant_unref(o);
    } else if (m == "NotifyKeyboardKeycode") {
      const gchar* s = nullptr;
      GVariant* o = nullptr;
      int32_t code = 0;
      uint32_t state = 0;
      g_variant_get(params, "(&o@a{sv}iu)", &s, &o, &code, &state);
      g_variant_unref(o);
      // Gives for example "key session 29 1": the key code, then 1 for a press or 0 for a release.
      p->Record("key " + std::string(s == p->session_ ? "session " : "other ") + std::to_string(code) + " " +
                std::to_string(state));
      // Checked after recording, so a rejected key still counts as one call.
      if (p->cfg_.fail_keys) {
        g_dbus_method_invocation_return_error_literal(inv, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "no");
      } else {
        g_dbus_method_invocation_return_value(inv, nullptr);
      }
    }
  }
  // Counts reads so that a test can prove the portal was not asked at all. Every name but
  // "version" gets the device types.
  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* p = static_cast<FakePortal*>(data);
    ++p->property_reads_;
    return g_variant_new_uint32(std::string(name) == "version" ? p->cfg_.version : p->cfg_.device_types);
  }

  PortalConfig cfg_;
  // Declared ahead of members that Run uses, which is fine because it starts in the constructor's
  // body, when all of them exist. Starting it in the initializer list would race with their
  // construction.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ok_ = false;
  std::vector<std::string> calls_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // Portal thread only, hence no lock; the same goes for stalled_ and the held answer.
  std::string client_, session_;
  std::vector<GDBusMethodInvocation*> stalled_;
  std::string held_path_;
  GVariant* held_results_ = nullptr;  // Start's answer, not yet given
  std::atomic<int> property_reads_{0};
};

// A private bus as the session bus, with no KIVO_HOME.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << bus_.reason();
    // Copied into a string, since the pointer getenv returns may not survive the setenv below.
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_ = v;
    if (const char* v = std::getenv("KIVO_HOME")) saved_home_ = v;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::unsetenv("KIVO_HOME");
  }
  void TearDown() override {
    if (saved_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Needs no else branch: SetUp removed the variable and no test of this fixture sets it.
    if (saved_home_) ::setenv("KIVO_HOME", saved_home_->c_str(), 1);
  }
  // A missing file reads as empty. The text is not trimmed, so the tests also pin the newline at
  // its end.
  std::string Token() {
    std::ifstream in(Dir() / kPortalTokenFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Belongs to the fixture, so each test gets a bus of its own and the portals and backends local
  // to a test are gone before it is.
  displaytest::SessionBus bus_;
  // The profile.
  std::filesystem::path Dir() const { return tmp_.path(); }
  fsutil::testing::TestDir tmp_;
  std::optional<std::string> saved_bus_, saved_home_;
};

TEST(PortalNames, RequestPathsTokensAndTheTokenFile) {
  // The leading ':' is dropped and each '.' becomes '_', as ":1.4.2" shows with two of them. A
  // fake and a backend that disagreed here would leave every answer unheard.
  EXPECT_EQ(portalrequest::RequestPath(":1.42", "kivo_0011223344556677"),
            "/org/freedesktop/portal/desktop/request/1_42/kivo_0011223344556677");
  EXPECT_EQ(portalrequest::RequestPath(":1.4.2", "t"), "/org/freedesktop/portal/desktop/request/1_4_2/t");
  const std::string a = portalrequest::Token(), b = portalrequest::Token();
  EXPECT_TRUE(std::regex_match(a, std::regex("kivo_[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
  // A plain TEST has no fixture to restore the variable, so this one saves and restores it itself.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("KIVO_HOME")) saved = v;
  struct Case {
    const char* profile;
    const char* home;  // null: unset
    std::string path;
  } cases[] = {
      {"  /p \n", "/h", "/p/wayland-paste-token"},
      {"", " /h\t", "/h/wayland-paste-token"},
      {" ", nullptr, ""},
      {"", "  ", ""},
  };
  for (const auto& c : cases) {
    if (c.home) ::setenv("KIVO_HOME", c.home, 1);
    else ::unsetenv("KIVO_HOME");
    // The profile wins when both are given, and a profile of spaces counts as empty: " " with no
    // KIVO_HOME gives no path, not "/wayland-paste-token".
    EXPECT_EQ(PortalTokenPath(c.profile), c.path) << "[" << c.profile << "]";
  }
  if (saved) ::setenv("KIVO_HOME", saved->c_str(), 1);
  else ::unsetenv("KIVO_HOME");
}

TEST_F(PortalTest, TheProbeWantsAVersionAndAKeyboard) {
  EXPECT_FALSE(ProbeWaylandRemoteDesktopPortal()) << "no portal on the bus";
  struct Case {
    uint32_t version, types;
    bool found;
  } cases[] = {{2, 3, true}, {1, 1, true}, {0, 3, false}, {2, 2, false}};
  // The device types are bits with the keyboard as 1: 3 and 1 contain it, 2 does not. Version 0
  // fails even with a keyboard on offer.
  for (const auto& c : cases) {
    // Made anew in each round; the destructor closes the connection, which frees the portal's name
    // for the next one.
    FakePortal portal(bus_.address(), {.version = c.version, .device_types = c.types});
    ASSERT_TRUE(portal.ok());
    EXPECT_EQ(ProbeWaylandRemoteDesktopPortal(), c.found) << c.version << " " << c.types;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-bus", 1);
  EXPECT_FALSE(ProbeWaylandRemoteDesktopPortal());
}

TEST_F(PortalTest, ASessionIsAskedForOnceTypesCtrlVAndItsRestoreTokenIsKeptPrivately) {
  {
    // The inner scope ends this portal before the second one below claims the same bus name.
    FakePortal portal(bus_.address(), {.restore_token = "restore-1", .decoy_first = true});
    ASSERT_TRUE(portal.ok());
    PortalBackend b;
    b.SetProfileDir("  " + Dir().string() + " ");
    // A paste does not ask the portal itself; without a session it fails at once, and Prepare has
    // to come first.
    EXPECT_TRUE(b.PasteCtrlV().error().Is(kErrPermission)) << "nothing prepared yet";
    auto st = b.Prepare(runtime::Context::Background());
    ASSERT_TRUE(st) << st.error().Text();
    auto calls = portal.Calls();
    // Exactly three also shows that requests already answered are not closed again.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(std::regex_match(calls[0], std::regex("CreateSession handle_token='kivo_[0-9a-f]{16}' "
                                                      "session_handle_token='kivo_[0-9a-f]{16}'")))
        << calls[0];
    EXPECT_EQ(calls[1], "SelectDevices session types=uint32 1 persist_mode=uint32 2 restore_token=-");
    EXPECT_EQ(calls[2], "Start session parent=''");
    EXPECT_EQ(Token(), "restore-1\n");
    struct stat s {};
    ASSERT_EQ(::stat((Dir() / kPortalTokenFile).c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(Dir() / "wayland-paste-token.tmp"));
    // Held: the next preparation asks nothing.
    ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
    EXPECT_EQ(portal.Calls().size(), 3u);
    ASSERT_TRUE(b.PasteCtrlV());
    calls = portal.Calls();
    // Ctrl (29) goes down before V (47) and comes up after it; any other order would not type
    // Ctrl+V or would leave Ctrl held.
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + 3, calls.end()),
        (std::vector<std::string>{"key session 29 1", "key session 47 1", "key session 47 0", "key session 29 0"}));
    b.Close();
    EXPECT_EQ(portal.Count("Session.Close"), 1u);
    EXPECT_FALSE(b.HasSession());
  }
  // A later run (the role restarted): granted with the kept token; a start
  // without a new token leaves the file as it was.
  FakePortal portal(bus_.address(), {});
  ASSERT_TRUE(portal.ok());
  PortalBackend b;
  b.SetProfileDir(Dir().string());
  ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
  EXPECT_EQ(portal.Calls().at(1),
            "SelectDevices session types=uint32 1 persist_mode=uint32 2 restore_token='restore-1'");
  // This portal hands out no token, so the earlier one must survive or the next start would ask
  // the user again.
  EXPECT_EQ(Token(), "restore-1\n");
}

// The event fds this process holds (each GLib main context has one).
size_t OpenEventFds() {
  size_t n = 0;
  std::error_code ec;
  // Takes an error code so that nothing throws. Another thread may close a descriptor between the
  // listing and read_symlink; that one reads as an empty path and is not counted.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rc;
    n += std::filesystem::read_symlink(e.path(), rc).string() == "anon_inode:[eventfd]";
  }
  return n;
}

// Each way a session is asked for, held, used and let go leaves no event fd
// behind: a process that pastes all day would otherwise run out of them.
// One warm-up round opens what GLib keeps for the process's life.
TEST_F(PortalTest, SessionsComeAndGoWithoutLeavingEventFds) {
  struct Round {
    const char* name;
    PortalConfig cfg;
    bool paste, portal_closes;
  };
  const Round rounds[] = {
      {"granted, pasted and closed", {.restore_token = "r", .decoy_first = true}, true, false},
      {"closed by the portal", {}, true, true},
      {"refused at start", {.start_code = 1}, false, false},
      {"a short answer", {.short_body = true}, false, false},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    // An ASSERT in here leaves just the lambda, so a failed round does not stop the rounds after
    // it. The backend is declared after the portal and so is destroyed while the portal still
    // answers.
    const auto round = [&] {
      FakePortal portal(bus_.address(), r.cfg);
      ASSERT_TRUE(portal.ok());
      EXPECT_TRUE(ProbeWaylandRemoteDesktopPortal());
      PortalBackend b;
      b.SetProfileDir(Dir().string());
      (void)b.Prepare(runtime::Context::Background());
      if (r.portal_closes) {
        portal.CloseSession();
        // Pastes until the Closed signal has crossed the bus. Pastes that get in before it may
        // succeed, so the wait ends only when one fails and the session is gone.
        ASSERT_TRUE(base::testing::WaitUntil([&] { return !b.PasteCtrlV() && !b.HasSession(); }, 10s));
      } else if (r.paste) {
        EXPECT_TRUE(b.PasteCtrlV());
      }
      b.Close();
    };
    round();
    const size_t before = OpenEventFds();
    for (int i = 0; i < 8; ++i) round();
    // A closed connection lets go of its last references on GDBus's own
    // thread, a little after the round: the count comes back down.
    size_t now = 0;
    // At most, not equal: the warm-up round's own descriptors may still have been open when
    // `before` was taken.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return (now = OpenEventFds()) <= before; }, 10s))
        << now << " event fds after the rounds, " << before << " before";
  }
}

TEST_F(PortalTest, ARefusalHoldsNoSessionAndTheNextPreparationAsksAgain) {
  struct Case {
    const char* name;
    PortalConfig cfg;
    bool session_closed;  // the portal's session was made and is closed again
  } cases[] = {
      {"dialog dismissed", {.create_code = 1}, false},
      {"devices refused", {.select_code = 2}, true},
      {"start refused", {.start_code = 1}, true},
      {"no keyboard granted", {.devices = 2}, true},
  };
  // Codes 1 and 2 are refusals alike. The last case has code 0 throughout but grants devices 2,
  // which lacks the keyboard bit 1, and must fail the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal(bus_.address(), c.cfg);
    ASSERT_TRUE(portal.ok());
    PortalBackend b;
    b.SetProfileDir(Dir().string());
    auto st = b.Prepare(runtime::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrPermission)) << st.error().Text();
    EXPECT_FALSE(b.HasSession());
    // Once a session was created, a later refusal must not leave it open at the portal; a refused
    // CreateSession leaves nothing to close.
    EXPECT_EQ(portal.Count("Session.Close"), c.session_closed ? 1u : 0u);
    EXPECT_TRUE(b.PasteCtrlV().error().Is(kErrPermission));
    EXPECT_EQ(portal.Count("key"), 0u);
    (void)b.Prepare(runtime::Context::Background());
    // A refusal is not remembered against a later Prepare: the second call starts again from
    // CreateSession.
    EXPECT_EQ(portal.Count("CreateSession"), 2u);
    EXPECT_FALSE(std::filesystem::exists(Dir() / kPortalTokenFile));
  }
}

TEST_F(PortalTest, AMalformedOrShortAnswerAndAFailingKeyAreInputUnavailable) {
  {
    // No profile is set and KIVO_HOME is unset, so the token path is empty and the backend has to
    // work without a token file.
    FakePortal portal(bus_.address(), {.malformed = true});
    ASSERT_TRUE(portal.ok());
    PortalBackend b;
    auto st = b.Prepare(runtime::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "portal: malformed response");
    // The session was already made when Start's answer turned out unreadable, so it is closed as
    // after a refusal.
    EXPECT_EQ(portal.Count("Session.Close"), 1u);
  }
  {
    // A one-value body is not an answer: the real one after it is taken.
    FakePortal portal(bus_.address(), {.short_body = true});
    ASSERT_TRUE(portal.ok());
    PortalBackend b;
    ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
  }
  FakePortal portal(bus_.address(), {.fail_keys = true});
  ASSERT_TRUE(portal.ok());
  PortalBackend b;
  ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
  auto st = b.PasteCtrlV();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrInput));
  // The fake records the key before rejecting it, so 1 means that neither V nor any release
  // followed.
  EXPECT_EQ(portal.Count("key"), 1u) << "Ctrl's press failed: nothing more";
  EXPECT_FALSE(b.HasSession()) << "the next paste prepares a new one";
  EXPECT_EQ(portal.Count("Session.Close"), 1u);
}

TEST_F(PortalTest, ThePortalClosingTheSessionIsSeenAtTheNextPaste) {
  FakePortal portal(bus_.address(), {});
  ASSERT_TRUE(portal.ok());
  PortalBackend b;
  ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
  portal.CloseSession();
  // The signal crosses the bus; the paste looks without waiting.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !b.HasSession(); }, 5s));
  EXPECT_TRUE(b.PasteCtrlV().error().Is(kErrPermission));
  EXPECT_EQ(portal.Count("key"), 0u);
  ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
  EXPECT_EQ(portal.Count("CreateSession"), 2u);
}

TEST_F(PortalTest, AnUnansweredRequestEndsWithTheCallersContextAndAStuckPortalCostsTwoSeconds) {
  // Start stays unanswered and the session's Close does too, so both waits in Prepare must end by
  // their own limits.
  FakePortal portal(bus_.address(), {.answer_start = false, .stall_session_close = true});
  ASSERT_TRUE(portal.ok());
  PortalBackend b;
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 300ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = b.Prepare(ctx);
  const auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(runtime::kDeadlineExceeded)) << st.error().Text();
  // The withdrawn dialog, then the session's close that never answers.
  std::vector<std::string> closes;
  // Keeps the text up to the first space, so "Request.Close /org/..." becomes "Request.Close" and
  // the random path drops out.
  for (const auto& c : portal.Calls()) {
    if (c.find(".Close") != std::string::npos) closes.push_back(c.substr(0, c.find(' ')));
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"Request.Close", "Session.Close"}));
  // About 300 ms until the context ends plus the 2 s of kPortalCallLimit gives 2.3 s. The lower
  // bound shows that the ended context does not cut the cleanup short, the upper one that the
  // stuck Close is waited for once.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
}

// The descriptors the process holds.
// This process's open descriptors, each with what it refers to (a socket
// or pipe by its inode), less the one the listing itself holds open.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> out;
  std::error_code ec;
  // The listing's own descriptor reads back with the pid in place of "self", so the path to leave
  // out is built from getpid.
  const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target != listing) out[std::stoi(e.path().filename().string())] = std::move(target);
  }
  return out;
}

// The descriptors of `now` that `before` did not hold, as "fd=target ...".
std::string OpenedSince(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string out;
  for (const auto& [fd, target] : now) {
    auto it = before.find(fd);
    // The target is compared too because the kernel reuses numbers: if 7 was socket:[100] and is
    // now socket:[200], it counts as newly opened. Descriptors that have closed since are not
    // reported.
    if (it == before.end() || it->second != target) out += std::to_string(fd) + "=" + target + " ";
  }
  return out;
}

TEST_F(PortalTest, APreparationThatComesWhileAnotherAsksWaitsForItAndSharesItsAnswer) {
  struct Case {
    const char* name;
    uint32_t answer;
    bool granted;
  } cases[] = {{"granted", 0, true}, {"dismissed", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal(bus_.address(), {.answer_start = false});
    ASSERT_TRUE(portal.ok());
    PortalBackend b;
    // Written by the threads and read after both joins, which is what makes the plain optionals
    // usable here.
    std::optional<Status> first, second;
    std::thread t1([&] { first = b.Prepare(runtime::Context::Background()); });
    ASSERT_TRUE(base::testing::WaitUntil([&] { return portal.Count("Start") == 1; }, 5s));
    // The dialog is up: a second paste's preparation must not open another.
    std::thread t2([&] { second = b.Prepare(runtime::Context::Background()); });
    // Gives the second Prepare time to start waiting. If it came after a dismissal, it would
    // rightly open a request of its own, and the counts below would not hold.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(portal.Count("CreateSession"), 1u);
    portal.AnswerStart(c.answer);
    t1.join();
    t2.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->has_value(), c.granted);
    EXPECT_EQ(second->has_value(), c.granted);
    if (!c.granted) {
      EXPECT_TRUE(first->error().Is(kErrPermission)) << first->error().Text();
      EXPECT_TRUE(second->error().Is(kErrPermission)) << second->error().Text();
    }
    EXPECT_EQ(b.HasSession(), c.granted);
    EXPECT_EQ(portal.Count("CreateSession"), 1u);
    // On success the backend still holds the session at this point, so no Close has been sent.
    EXPECT_EQ(portal.Count("Session.Close"), c.granted ? 0u : 1u);
  }
}

TEST_F(PortalTest, AWaitingPreparationEndsWithItsOwnContextAndLeavesTheFirstAsking) {
  FakePortal portal(bus_.address(), {.answer_start = false});
  ASSERT_TRUE(portal.ok());
  PortalBackend b;
  std::optional<Status> first;
  std::thread t1([&] { first = b.Prepare(runtime::Context::Background()); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return portal.Count("Start") == 1; }, 5s));
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 200ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = b.Prepare(ctx);
  // A waiter owns no request or session, so it returns after about 200 ms with nothing to clean up
  // at the portal.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(runtime::kDeadlineExceeded)) << st.error().Text();
  EXPECT_EQ(portal.Count("Request.Close"), 0u) << "the first one's dialog stays";
  portal.AnswerStart(0);
  // Joined before `first` is read; the first Prepare must succeed although a waiter gave up in the
  // meantime.
  t1.join();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE(b.HasSession());
  EXPECT_EQ(portal.Count("CreateSession"), 1u);
}

TEST_F(PortalTest, ABusThatGoesAwayMidRequestEndsItAsInputUnavailableAndLeavesNothingOpen) {
  // GLib's own worker and its descriptors come with the first connection.
  // The others open before the test may still be closing on that worker (a
  // connection of an earlier test): what counts is that none opened here
  // stays, so the check compares which descriptors are open, not how many.
  (void)ProbeWaylandRemoteDesktopPortal();
  const std::map<int, std::string> before = OpenDescriptors();
  {
    FakePortal portal(bus_.address(), {.answer_start = false});
    ASSERT_TRUE(portal.ok());
    PortalBackend b;
    std::optional<Status> st;
    std::chrono::steady_clock::time_point ended;
    std::thread t([&] {
      st = b.Prepare(runtime::Context::Background());
      // Taken in the thread as Prepare returns, so the time spent in join does not count.
      ended = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(base::testing::WaitUntil([&] { return portal.Count("Start") == 1; }, 5s));
    // Start's reply on its way: the wait for the user's answer has begun.
    std::this_thread::sleep_for(200ms);
    const auto dropped = std::chrono::steady_clock::now();
    bus_.Stop();
    t.join();
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->has_value());
    EXPECT_TRUE(st->error().Is(kErrInput)) << st->error().Text();
    // The text names the step that was cut off as well as the cause.
    EXPECT_NE(st->error().Text().find("Start: unavailable: the bus went away"), std::string::npos)
        << st->error().Text();
    EXPECT_LT(ended - dropped, 2s) << "not the request's 60 s";
    EXPECT_FALSE(b.HasSession());
    // With the session gone a paste reports the missing permission, as before any Prepare, and not
    // the bus error again.
    EXPECT_TRUE(b.PasteCtrlV().error().Is(kErrPermission));
  }
  // A closed connection's last reference goes with its "closed" signal,
  // delivered on the default context (the role's UI loop runs it).
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        // Runs whatever is pending without blocking. This test has no UI loop, so without these
        // iterations the closed connection would keep its descriptor and the wait would time out.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return OpenedSince(before, OpenDescriptors()).empty();
      },
      10s))
      << "still open: " << OpenedSince(before, OpenDescriptors());
  // The next preparation starts afresh on the bus there is now.
  displaytest::SessionBus again;
  ASSERT_TRUE(again.ok());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", again.address().c_str(), 1);
  FakePortal portal(again.address(), {});
  ASSERT_TRUE(portal.ok());
  PortalBackend b;
  ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
  ASSERT_TRUE(b.PasteCtrlV());
  // Two keys, each pressed and released, all sent to the new session's path.
  EXPECT_EQ(portal.Count("key session"), 4u);
}

TEST_F(PortalTest, ThePlatformTypesThroughTheVirtualKeyboardWhenListedElseThroughThePortal) {
  std::optional<std::string> saved;
  if (const char* v = std::getenv("WAYLAND_DISPLAY")) saved = v;
  testing::CompositorConfig without;
  // A compositor with a seat but no virtual keyboard among its globals, which is what sends the
  // platform to the portal.
  without.globals = {{"wl_seat", 7}};
  {
    // Neither: a session where nothing can type.
    testing::RecordingCompositor comp(without);
    ::setenv("WAYLAND_DISPLAY", comp.path().c_str(), 1);
    auto p = NewWaylandPlatform();
    // The portal is started after this block, so here neither way to type exists and Capture
    // reports the platform as unsupported.
    EXPECT_TRUE(p->Capture().error().Is(kErrUnsupported));
  }
  FakePortal portal(bus_.address(), {.restore_token = "restore-2"});
  ASSERT_TRUE(portal.ok());
  {
    testing::RecordingCompositor comp({});
    ::setenv("WAYLAND_DISPLAY", comp.path().c_str(), 1);
    auto p = NewWaylandPlatform();
    auto* wp = dynamic_cast<WaylandPlatform*>(p.get());
    ASSERT_NE(wp, nullptr);
    EXPECT_NE(dynamic_cast<VirtualKeyboardBackend*>(wp->backend()), nullptr);
    // Read after the platform has chosen, so it shows that a listed virtual keyboard settles the
    // choice before the probe runs.
    EXPECT_EQ(portal.PropertyReads(), 0) << "the portal is not even asked";
  }
  {
    testing::RecordingCompositor comp(without);
    ::setenv("WAYLAND_DISPLAY", comp.path().c_str(), 1);
    auto p = NewWaylandPlatform();
    auto* wp = dynamic_cast<WaylandPlatform*>(p.get());
    ASSERT_NE(wp, nullptr);
    ASSERT_NE(dynamic_cast<PortalBackend*>(wp->backend()), nullptr);
    // The version and the device types, read once each; the count was still 0 after the block
    // above.
    EXPECT_EQ(portal.PropertyReads(), 2);
    // The profile reaches the backend: the granted session's token lands there.
    wp->SetProfileDir(Dir().string());
    ASSERT_TRUE(wp->PreparePaste(runtime::Context::Background()));
    EXPECT_EQ(Token(), "restore-2\n");
    wp->Close();
    // Checked while the platform still exists, so the one Close comes from the explicit call and
    // not from a destructor.
    EXPECT_EQ(portal.Count("Session.Close"), 1u);
  }
  if (saved) ::setenv("WAYLAND_DISPLAY", saved->c_str(), 1);
  else ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace kivo::quickpanel

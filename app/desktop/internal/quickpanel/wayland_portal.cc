/*
 * Types Ctrl+V through the desktop's remote-desktop portal, over a private connection to the
 * session bus. Prepare gets the user's consent with three requests in a fixed order
 * (CreateSession, SelectDevices, Start) and keeps the resulting session; PasteCtrlV sends key
 * events on it and fails with kErrPermission when there is none. A restore token is read before
 * the requests and saved after them, so that the portal can recognise an earlier consent. The lock
 * mu_ guards the held session and the preparation state, and a session taken out is destroyed
 * after the lock is released, because its destructor calls the bus.
 */
#include "app/desktop/internal/quickpanel/wayland_portal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/portalrequest/portalrequest.h"
#include "internal/textutil/utf8.h"

namespace kivo::quickpanel {
namespace {

using portalrequest::kBusName;
using portalrequest::kObjectPath;
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
// One bit of the portal's device mask, used both to ask for the keyboard and to test what was
// offered or granted.
constexpr uint32_t kKeyboardDevice = 1;
constexpr uint32_t kPersistUntilRevoked = 2;

// Rounds up, so 1.2 ms becomes 2 and a short limit never shrinks to nothing. The floor of 1 also
// matters for a spent limit: GDBus reads -1 as its own default timeout, not as "no time left".
int Millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

using portalrequest::VariantPtr;

struct ConnDeleter {
  void operator()(GDBusConnection* c) const {
    // A private connection stays open until closed, not just unreferenced.
    (void)g_dbus_connection_close_sync(c, nullptr, nullptr);
    // Comes after the close, which still needs the object; this drops our reference to it.
    g_object_unref(c);
  }
};
using ConnPtr = std::unique_ptr<GDBusConnection, ConnDeleter>;

// A new connection of our own to the user's session bus, authenticated and
// greeted; never the process's shared one, whose life we do not own.
ConnPtr ConnectPrivateSessionBus() {
  // The caller owns the returned string, which is freed below once the connection attempt is over.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (err) g_error_free(err);
  if (c == nullptr) return nullptr;
  // With this flag on, GDBus would end the whole process when the bus goes away; a lost bus should
  // only cost the paste.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return ConnPtr(c);
}

// One method call on the portal object; the reply or none.
VariantPtr CallPortal(GDBusConnection* c, const char* object, const char* iface, const char* method, GVariant* args,
                      const GVariantType* reply, std::chrono::nanoseconds limit) {
  GError* err = nullptr;
  // Takes over args when they are freshly built (floating), so callers do not release them. A null
  // reply type accepts any reply. Errors are freed and become a null result: callers learn that
  // the call failed, not why.
  GVariant* r = g_dbus_connection_call_sync(c, kBusName, object, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                            Millis(limit), nullptr, &err);
  if (err) g_error_free(err);
  return VariantPtr(r);
}

// None covers a failed call as well as a property of another type. The reply wraps its value in a
// variant, which has to be opened before the type can be checked.
std::optional<uint32_t> ReadUintProperty(GDBusConnection* c, const char* name) {
  auto r = CallPortal(c, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kRemoteDesktop, name), G_VARIANT_TYPE("(v)"), kPortalCallLimit);
  if (!r) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(r.get(), "(v)", &inner);
  VariantPtr v(inner);
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v.get());
}

// Builds an option dictionary and returns it floating, so the tuple it is put into with "@a{sv}"
// takes it over. The values passed in are consumed the same way.
GVariant* Options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [k, v] : entries) g_variant_builder_add(&b, "{sv}", k, v);
  return g_variant_builder_end(&b);
}

using portalrequest::Response;

// One portal request on the remote-desktop interface, until the caller's
// context ends (which withdraws it).
Result<Response> CallPortalRequest(const runtime::Context& ctx, GDBusConnection* c, const char* method, GVariant* args,
                                   const std::string& token) {
  // A deadline already past gives a negative rest, which the max below turns into 1 ms, so the
  // request still gets a valid limit.
  const auto left = ctx.Deadline() ? *ctx.Deadline() - runtime::SystemClock().Now() : kPortalRequestLimit;
  portalrequest::Call call;
  call.iface = kRemoteDesktop;
  call.method = method;
  call.args = args;
  // The same token the caller has put into the options as handle_token. The portal derives the
  // request object's path from it, so the two must match for the answer to be found.
  call.token = token;
  call.call_limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
  call.close_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kPortalCallLimit);
  call.stop = [&ctx] { return ctx.Done(); };
  // Unregistered (and waited for) before the wait's context goes.
  call.watch = [&ctx](std::function<void()> wake) -> std::function<void()> {
    // Held through a shared pointer because std::function needs something it can copy; resetting
    // it ends the registration.
    auto reg = std::make_shared<runtime::Context::Registration>(ctx.OnDone(std::move(wake)));
    return [reg]() mutable { reg.reset(); };
  };
  auto r = portalrequest::Send(c, std::move(call));
  if (r) return std::move(*r);
  if (r.error().Is(portalrequest::kMalformed)) return Fail(Error::New("portal: malformed response"));
  // Asked before the general case, so a cancelled or timed-out caller gets its own context's error
  // and not an input failure.
  if (auto e = ctx.Err()) return Fail(*e);
  // The bus gone, the portal gone or refusing the call: nothing can type,
  // and the log says which.
  const std::string why = r.error().Text();
  // Adds the method's name unless the text already has the prefix: "no reply" from Start becomes
  // "portal: Start: no reply".
  return Fail(Error::Of(kErrInput).Wrap(why.starts_with("portal: ") ? why : std::string("portal: ") + method + ": " + why));
}

std::optional<std::string> LookupString(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  // "&s" lends a pointer into the dictionary, hence the copy below. A null dictionary, a missing
  // key and a value that is no string all give none.
  if (!dict || !g_variant_lookup(dict, key, "&s", &s) || s == nullptr) return std::nullopt;
  return std::string(s);
}

// Any failure gives an empty token, which AskPortal takes as "no earlier consent" and leaves out
// of its options. Reading stops at 64 KiB, so a wrong file cannot fill the memory.
std::string ReadToken(const std::string& path) {
  if (path.empty()) return "";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return "";
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0 && s.size() < 64 * 1024) s.append(buf, n);
  std::fclose(f);
  return std::string(textutil::TrimSpace(s));
}

// Writes a temporary file and renames it over the old one, so a reader finds the old token or the
// whole new one. Failures are not reported: the session works without the file, and only the
// stored consent is lost.
void SaveToken(const std::string& path, const std::string& raw) {
  const std::string token(textutil::TrimSpace(raw));
  if (token.empty() || path.empty()) return;
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the token is not
  // written through it to some other place.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A file left by an older run may have had wider rights.
  (void)::fchmod(fd, 0600);
  const std::string body = token + "\n";
  // A short write counts as a failure, and the data is flushed before the rename, so that a crash
  // does not leave the final name on an empty file.
  const bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

// The held session: its connection, its object path and the Closed
// signal's subscription, whose deliveries wait on a context of their own
// until the next Prepare or paste looks.
struct PortalBackend::Session {
  ConnPtr conn;
  std::string path;
  GMainContext* watch = nullptr;
  guint sub = 0;
  // Set by the signal handler, which runs when ClosedByPortal turns the watch context; the flag
  // therefore changes only when someone looks.
  bool closed = false;

  ~Session() {
    // The members are destroyed after this body, so the connection is still open for the
    // unsubscribe and for the Close call.
    if (sub != 0) g_dbus_connection_signal_unsubscribe(conn.get(), sub);
    if (watch) g_main_context_unref(watch);
    // Bounded: a portal that never answers does not hold the next paste.
    if (!path.empty()) {
      (void)CallPortal(conn.get(), path.c_str(), kSessionIface, "Close", nullptr, nullptr, kPortalCallLimit);
    }
  }
  // Needs conn and path to be set. The handler keeps a raw pointer to this object, so a Session
  // has to stay at its address; it is held by unique_ptr, and moving that does not move the
  // object.
  void Watch() {
    watch = g_main_context_new();
    g_main_context_push_thread_default(watch);
    // GDBus delivers a signal on the context that is the thread's default at the time of
    // subscribing, hence the push before and the pop after.
    sub = g_dbus_connection_signal_subscribe(
        conn.get(), kBusName, kSessionIface, "Closed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<Session*>(self)->closed = true;
        },
        this, nullptr);
    g_main_context_pop_thread_default(watch);
    // GDBus learns which connection owns the portal's name asynchronously
    // and drops the name's signals until it knows: one answered call to
    // the bus (after that question) makes the watch hold from here on.
    GVariant* id = g_dbus_connection_call_sync(conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                               G_DBUS_CALL_FLAGS_NONE, Millis(kPortalCallLimit), nullptr, nullptr);
    if (id) g_variant_unref(id);
  }
  // Runs the deliveries already waiting, without blocking.
  bool ClosedByPortal() {
    if (watch) {
      while (g_main_context_iteration(watch, FALSE)) {
      }
    }
    // A lost bus counts as well: no Closed signal can arrive over a dead connection, yet the
    // session is just as unusable.
    return closed || g_dbus_connection_is_closed(conn.get());
  }
};

// The given profile directory wins, then KIVO_HOME, both trimmed, so " /p " and "/p" name the same
// file. With neither, the path is empty and the token is neither read nor saved.
std::string PortalTokenPath(const std::string& profile_dir) {
  std::string dir(textutil::TrimSpace(profile_dir));
  if (dir.empty()) {
    const char* home = std::getenv("KIVO_HOME");
    dir = std::string(textutil::TrimSpace(home ? home : ""));
  }
  if (dir.empty()) return "";
  return dir + "/" + kPortalTokenFile;
}

// Asks without opening a dialog: two property reads on a connection that closes on return. An
// offer of 3 has the keyboard bit (3 & 1 = 1), an offer of 2 does not.
bool ProbeWaylandRemoteDesktopPortal() {
  auto c = ConnectPrivateSessionBus();
  if (!c) return false;
  auto version = ReadUintProperty(c.get(), "version");
  if (!version || *version == 0) return false;
  auto types = ReadUintProperty(c.get(), "AvailableDeviceTypes");
  return types && (*types & kKeyboardDevice) != 0;
}

PortalBackend::PortalBackend() = default;

PortalBackend::~PortalBackend() { Close(); }

void PortalBackend::SetProfileDir(const std::string& dir) {
  base::MutexLock l(mu_);
  profile_dir_ = dir;
}

bool PortalBackend::HasSession() {
  // Declared before the lock and so destroyed after it: a dead session's bounded Close call then
  // runs with the mutex free.
  std::unique_ptr<Session> gone;
  base::MutexLock l(mu_);
  gone = DrainClosedLocked();
  return session_ != nullptr;
}

// Takes a session that has ended out of session_ and hands it to the caller, who must hold mu_ now
// and let the result go after unlocking. Null means there was none, or that it is still good.
std::unique_ptr<PortalBackend::Session> PortalBackend::DrainClosedLocked() {
  if (session_ && session_->ClosedByPortal()) return std::move(session_);
  return nullptr;
}

void PortalBackend::Close() {
  std::unique_ptr<Session> gone;
  {
    base::MutexLock l(mu_);
    gone = std::move(session_);
  }
  // The session's Close call runs here, without the lock.
}

// One caller leads and asks the portal; others arriving meanwhile wait for its outcome, so the
// user sees one dialog and not several. A session already held is a success at once.
Status PortalBackend::Prepare(const runtime::Context& caller) {
  std::unique_ptr<Session> gone;
  std::string token_path;
  uint64_t seen = 0;
  bool lead = false;
  {
    base::MutexLock l(mu_);
    gone = DrainClosedLocked();
    if (session_) return Ok();
    // The count of finished preparations as this caller found it. If it was 4, a waiter is done as
    // soon as it reads 5, even when yet another preparation has started by then.
    seen = preparations_;
    if (!preparing_) {
      preparing_ = true;
      lead = true;
      token_path = PortalTokenPath(profile_dir_);
    }
  }
  // Done before waiting or asking, since closing the old session can take up to the call limit.
  gone.reset();
  if (!lead) {
    // Another preparation is asking the portal (its dialog may be up): its
    // outcome is ours too.
    auto woken = caller.OnDone([this] {
      base::MutexLock l(mu_);
      prepared_.SignalAll();
    });
    // Declared after the registration, so it is released first. The callback takes the same mutex,
    // and ending the registration with it held could block for good.
    base::MutexLock l(mu_);
    while (preparations_ == seen && !caller.Done()) prepared_.Wait(mu_);
    // The count has not moved, so this caller gave up first. The leader's request goes on
    // undisturbed.
    if (preparations_ == seen) return Fail(caller.Err().value_or(Error::Of(kErrInput)));
    if (session_) return Ok();
    return Fail(last_failure_.value_or(Error::Of(kErrInput)));
  }
  // Runs without the lock, because a dialog can stay open for long and HasSession, Close and the
  // waiters need the mutex meanwhile.
  auto asked = AskPortal(caller, token_path);
  {
    base::MutexLock l(mu_);
    preparing_ = false;
    // Raised on failure too, or the waiters would sleep on; it changes in the same locked section
    // as the outcome they read.
    ++preparations_;
    if (asked) {
      gone = std::move(session_);
      session_ = std::move(*asked);
      last_failure_.reset();
    } else {
      last_failure_ = asked.error();
    }
    prepared_.SignalAll();
  }
  if (!asked) return Fail(asked.error());
  return Ok();
}

Result<std::unique_ptr<PortalBackend::Session>> PortalBackend::AskPortal(const runtime::Context& caller,
                                                                         const std::string& token_path) {
  const std::string token = ReadToken(token_path);
  auto s = std::make_unique<Session>();
  s->conn = ConnectPrivateSessionBus();
  if (!s->conn) return Fail(Error::Of(kErrInput).Wrap("portal: no session bus"));
  GDBusConnection* c = s->conn.get();
  // One limit for all three requests together: time spent on the first is missing for the last.
  // The caller's own cancellation ends them as well.
  auto [ctx, cancel] = runtime::Context::WithTimeout(caller, kPortalRequestLimit);
  struct CancelAtEnd {
    runtime::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};

  const std::string create_token = portalrequest::Token();
  const std::string session_token = portalrequest::Token();
  auto created = CallPortalRequest(
      ctx, c, "CreateSession",
      g_variant_new("(@a{sv})", Options({{"handle_token", g_variant_new_string(create_token.c_str())},
                                         {"session_handle_token", g_variant_new_string(session_token.c_str())}})),
      create_token);
  if (!created) return Fail(created.error());
  // The portal answered but did not grant, for example because the user dismissed it, so this is a
  // permission error and not a failed call.
  if (created->code != 0) return Fail(kErrPermission);
  auto handle = LookupString(created->results.get(), "session_handle");
  // Checked before use, because the handle goes into messages as an object path and GLib does not
  // accept a malformed one there.
  if (!handle || handle->empty() || !g_variant_is_object_path(handle->c_str())) return Fail(kErrInput);
  // From here a failure closes the portal's session too (the destructor).
  s->path = *handle;

  const std::string select_token = portalrequest::Token();
  // restore_token is added only when there is one; the other options are the same on both
  // branches.
  GVariant* select_options = token.empty() ? Options({{"handle_token", g_variant_new_string(select_token.c_str())},
                                                      {"types", g_variant_new_uint32(kKeyboardDevice)},
                                                      {"persist_mode", g_variant_new_uint32(kPersistUntilRevoked)}})
                                           : Options({{"handle_token", g_variant_new_string(select_token.c_str())},
                                                      {"types", g_variant_new_uint32(kKeyboardDevice)},
                                                      {"persist_mode", g_variant_new_uint32(kPersistUntilRevoked)},
                                                      {"restore_token", g_variant_new_string(token.c_str())}});
  auto selected = CallPortalRequest(ctx, c, "SelectDevices",
                                    g_variant_new("(o@a{sv})", s->path.c_str(), select_options), select_token);
  if (!selected) return Fail(selected.error());
  if (selected->code != 0) return Fail(kErrPermission);

  const std::string start_token = portalrequest::Token();
  auto started = CallPortalRequest(
      ctx, c, "Start",
      g_variant_new("(os@a{sv})", s->path.c_str(), "",
                    Options({{"handle_token", g_variant_new_string(start_token.c_str())}})),
      start_token);
  if (!started) return Fail(started.error());
  if (started->code != 0) return Fail(kErrPermission);
  uint32_t devices = 0;
  // A zero code is not enough, the keyboard must be among the granted devices: 3 passes, while 2
  // (2 & 1 = 0) is refused.
  if (!started->results || !g_variant_lookup(started->results.get(), "devices", "u", &devices) ||
      (devices & kKeyboardDevice) == 0) {
    return Fail(kErrPermission);
  }
  // Watched only after Start has succeeded; on the earlier exits the session is closed by its
  // destructor and needs no watch.
  s->Watch();
  // Only one preparation runs at a time, so only one writes the file.
  if (const auto restore = LookupString(started->results.get(), "restore_token")) SaveToken(token_path, *restore);
  return s;
}

// Sends the keys without holding the lock and never opens a dialog itself. A missing or ended
// session is a permission error, any failed key an input error that also drops the session.
Status PortalBackend::PasteCtrlV() {
  std::unique_ptr<Session> gone;
  GDBusConnection* c = nullptr;
  std::string path;
  {
    base::MutexLock l(mu_);
    gone = DrainClosedLocked();
    if (session_) {
      // A reference of its own: another thread may call Close during the typing, and the calls
      // then fail on a closed connection instead of touching a freed one.
      c = static_cast<GDBusConnection*>(g_object_ref(session_->conn.get()));
      path = session_->path;
    }
  }
  gone.reset();
  if (c == nullptr) return Fail(kErrPermission);
  // Sends one key event by its Linux event code, state 1 for down and 0 for up, and waits for the
  // reply. That keeps the events in order and shows a refusal at once.
  auto key = [&](int32_t code, uint32_t state) {
    GVariant* empty = Options({});
    return CallPortal(c, kObjectPath, kRemoteDesktop, "NotifyKeyboardKeycode",
                      g_variant_new("(o@a{sv}iu)", path.c_str(), empty, code, state), nullptr,
                      kPortalCallLimit) != nullptr;
  };
  bool ok = key(kKeyLeftCtrl, 1);
  if (ok) {
    // Ctrl is already down here, so it is released even though V was refused; otherwise it would
    // stay held in the user's session.
    if (!key(kKeyV, 1)) {
      (void)key(kKeyLeftCtrl, 0);
      ok = false;
    } else {
      // Holds V for a moment, so that the target sees a press and a release and not both at the
      // same instant.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      const bool v_up = key(kKeyV, 0);
      // Sent whatever became of the V release: a single && expression would skip it after a
      // failure and leave Ctrl held.
      const bool ctrl_up = key(kKeyLeftCtrl, 0);
      ok = v_up && ctrl_up;
    }
  }
  g_object_unref(c);
  if (ok) return Ok();
  {
    // The next paste prepares a new session; only this one is dropped.
    base::MutexLock l(mu_);
    // Compared by path, because another thread may have closed this session and prepared a new one
    // while the keys were being sent.
    if (session_ && session_->path == path) gone = std::move(session_);
  }
  return Fail(kErrInput);
}

}  // namespace kivo::quickpanel

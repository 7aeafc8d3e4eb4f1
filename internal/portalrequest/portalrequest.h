// One request to the desktop portal (org.freedesktop.portal.Desktop) on a
// D-Bus connection the caller owns: a method whose reply names a Request
// object, and whose real answer comes later as that object's Response
// signal. The answer is awaited from before the call, so an early one is
// not lost; every call on the bus is bounded; a request the caller gives
// up on is withdrawn (Request.Close), so no dialog stays behind.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::portalrequest {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

// No portal serves the call here (no such name, object, interface or method).
inline constexpr base::ErrorKind kNotServed{"the desktop portal does not serve the call", "unavailable"};
// The call itself was refused or timed out.
inline constexpr base::ErrorKind kCallFailed{"the desktop portal call failed", "failed"};
// The Response signal was not (code, a{sv}).
inline constexpr base::ErrorKind kMalformed{"malformed portal response", "invalid"};
// The caller's stop ended the wait; the request was withdrawn.
inline constexpr base::ErrorKind kStopped{"portal request withdrawn", "canceled"};
// The connection closed before the answer came.
inline constexpr base::ErrorKind kBusClosed{"the bus went away", "unavailable"};

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Where the portal answers a request of the connection `unique_name`
// (":1.42") made with `token`.
std::string RequestPath(std::string_view unique_name, std::string_view token);
// "kivo_" and 16 lower-case hexadecimal digits from a cryptographic source.
std::string Token();

// The portal's answer: 0 granted, 1 cancelled by the user, 2 ended
// otherwise; `results` is the a{sv} that came with it.
struct Response {
  uint32_t code = 2;
  VariantPtr results;
};

struct Call {
  const char* iface = nullptr;
  const char* method = nullptr;
  // The method's arguments, consumed; their options carry `token` as
  // "handle_token".
  GVariant* args = nullptr;
  std::string token;
  // The method call's own bound (the answer may take much longer).
  std::chrono::milliseconds call_limit{30000};
  // Request.Close's bound when the request is withdrawn.
  std::chrono::milliseconds close_limit{2000};
  // Looked at every `poll` while waiting; true withdraws the request.
  std::function<bool()> stop;
  std::chrono::milliseconds poll{250};
  // Given a wake-up that may be called from any thread, arranges for it to
  // run when `stop` turns true; returns what undoes that (run before the
  // wait's context goes). Optional: without it `stop` is only polled.
  std::function<std::function<void()>(std::function<void()> wake)> watch;
};

// Makes the call and waits for its Response. Errors: kNotServed or
// kCallFailed (with the bus's text), kMalformed, kStopped, kBusClosed.
base::Result<Response> Send(GDBusConnection* conn, Call call);

}  // namespace kivo::portalrequest

// The browser sign-in of the command line and the desktop program: the
// authorization-code grant with PKCE (S256) and a loopback redirect. A
// one-shot HTTP server on 127.0.0.1 serves "/cb"; the sign-in page opens in
// the browser with the challenge and a random state; the first callback
// decides: a code (with the right state) is exchanged at the cloud, an
// error or a wrong state ends the sign-in. The result is a new Session,
// not yet stored.
//
// Only the loopback address is listened on; the state is compared in
// constant time; the verifier never leaves this process except in the code
// exchange with the cloud; every result page is sent with no-store.
//
// Thread-safety: Login blocks its caller and may run on any thread; the
// server answers each request on a thread of its own.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/cloudauth/api.h"
#include "internal/cloudauth/session.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::cloudauth {

using URLHandler = std::function<kivo::Status(const std::string& url)>;

struct LoginOptions {
  // Empty: KIVO_CLOUD_URL, else the default origin.
  std::string CloudURL;
  // Trimmed; empty: the host name, else "Kivo device"; at most 120 bytes.
  std::string DeviceName;
  // Opens the sign-in page; null: OpenSystemBrowser.
  URLHandler OpenBrowser;
  // The code exchange's client; null: a client with a 20 s limit.
  const HttpClient* HTTPClient = nullptr;
  // The moment of acceptance; null: the system clock.
  runtime::Clock* Clock = nullptr;
};

// Starts xdg-open with an http(s) URL that has a host, without waiting;
// "only http and https URLs are supported" otherwise.
kivo::Status OpenSystemBrowser(const std::string& url);

// Ends with the context's error when it ends before the browser returns.
Result<Session> Login(const runtime::Context& ctx, const LoginOptions& options);

// n random bytes, base64url without padding.
Result<std::string> RandomBase64URL(size_t n);

// The token request for a code; the Session as the cloud's answer gives it.
Result<Session> ExchangeCode(const runtime::Context& ctx, const HttpClient* http, const std::string& cloud,
                             const std::string& code, const std::string& verifier, const std::string& redirect,
                             const std::string& device_name, runtime::Clock& clock);

// The authorize page's address: the origin, "/cli/authorize?" and the five
// keys form-encoded in name order.
std::string AuthorizeURL(const std::string& cloud, const std::string& challenge, const std::string& device_name,
                         const std::string& redirect, const std::string& state);

// A result page: the title as document title and heading, the message as
// its one paragraph, both HTML-escaped.
std::string CallbackHTML(const std::string& title, const std::string& message);

}  // namespace kivo::cloudauth

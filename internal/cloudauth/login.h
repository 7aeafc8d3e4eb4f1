// The browser sign-in of the command line and the desktop program: a
// one-shot HTTP listener on 127.0.0.1, a sign-in URL with a PKCE challenge
// and a random state handed to the URL handler (which opens the browser or
// prints the URL), the browser's callback with the code, and the code
// exchange at the cloud. The result is a new Session, not yet stored.
//
// Only the loopback address is listened on; a callback whose state does not
// match is answered 400 and the wait goes on; the verifier never leaves
// this process except in the code exchange with the cloud.
//
// Thread-safety: Login blocks its caller; it may run on any thread.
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

// Starts xdg-open with an http(s) URL that has a host, without waiting;
// "only http and https URLs are supported" otherwise.
kivo::Status OpenSystemBrowser(const std::string& url);

// `cloud_url` empty: KIVO_CLOUD_URL, else the default origin. `device_name`
// empty: the host name. `handler` null: OpenSystemBrowser. Ends with the
// context's error when it ends first.
Result<Session> Login(const runtime::Context& ctx, const std::string& cloud_url, const std::string& device_name,
                      const URLHandler& handler, const HttpClient* http = nullptr,
                      runtime::Clock& clock = runtime::SystemClock());

}  // namespace kivo::cloudauth

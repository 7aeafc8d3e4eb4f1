// A Kivo Cloud account service of our own on loopback HTTP, for the tests
// of the cloud session and the programs that use it
// (KIVO_CLOUD_URL=http://127.0.0.1:<port>).
//
// It keeps one account with its tokens, answers token refresh and
// revocation, relay device credentials (issue, drain, revoke), relay
// discovery and usage, account deletion and the browser sign-in's code
// exchange (with its authorize page, which checks PKCE as a cloud would),
// and records every request with its headers and body. Tests
// change its answers through the public fields under `mu` (Lock()), slow
// them down (`delay_ms` per path) or answer a path first with `inject`.
//
// Thread-safety: one thread per connection; every member is guarded by the
// internal mutex, taken by the accessors and by Lock().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/relayclient/testrelay/test_relay.h"

namespace kivo::cloudauth::testcloud {

using relayclient::testrelay::Reply;
using relayclient::testrelay::Seen;

struct State {
  // The refresh token the cloud accepts and what it issues on refresh.
  std::string refresh_token = "rt-1";
  int64_t expires_in = 3600;
  int token_serial = 1;
  bool rotate_refresh = true;  // a refresh also issues a new refresh token
  // The access tokens that are valid.
  std::vector<std::string> access_tokens = {"at-1"};
  // Discovery as sent (a JSON text), or "" for 404 (a cloud without it).
  std::string discovery_json;
  // Sent in the refresh reply (the discovery keys) when not empty.
  std::string refresh_discovery_json;
  // The relay origin credentials are issued for when none is asked ("": no
  // relay_url in the reply).
  std::string default_relay_url;
  int credential_serial = 0;
  int64_t credential_rotate_after_ms = 0;
  // Paths answered with this status and {"error":code} before anything else.
  std::map<std::string, std::pair<int, std::string>> refuse;
  // Paths whose answer waits this long.
  std::map<std::string, int> delay_ms;
  // The sign-in's code exchange: the code it accepts and the user it signs in.
  std::string login_code = "code-1";
  // What the last visit of the authorize page asked (the page sends the
  // browser back with login_code and the state); the exchange of that code
  // must then bring the verifier of this challenge and the same redirect.
  std::string authorize_challenge, authorize_redirect;
  std::string login_email = "ana@example.com";
  bool account_deleted = false;
  // The relay usage answer as sent (a JSON text); "" for a month that has
  // barely begun.
  std::string usage_json;
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // http://127.0.0.1:<port>
  const std::string& Origin() const;
  // Runs `fn` on the state under the lock.
  void With(const std::function<void(State&)>& fn);
  State Snapshot();
  // Answers a request before the cloud does when it returns a reply.
  void SetInject(std::function<std::optional<Reply>(const Seen&)> inject);
  std::vector<Seen> Requests() const;
  // Requests whose path (query cut) is `path`.
  int Count(const std::string& path) const;
  void ClearRequests();

 private:
  std::optional<Reply> Answer(const Seen& s);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  relayclient::testrelay::Relay server_;
};

}  // namespace kivo::cloudauth::testcloud

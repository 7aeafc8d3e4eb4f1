/*
 * Plays the cloud's account service by hooking one answering routine into a loopback test server.
 * A request passes the configured delay, the test's own hook and the list of refusals before it
 * reaches the endpoints, and the later endpoints also need a valid bearer token. The endpoints
 * share one state behind one mutex: sign-in and refresh add the access tokens that later requests
 * present, and the authorize page leaves behind the challenge that the code exchange checks. The
 * mutex is free while a delay or the test's hook runs.
 */
#include "internal/cloudauth/testcloud/fake_cloud.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::cloudauth::testcloud {
namespace {

using nlohmann::json;

Reply JsonReply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

Reply Error(int status, const std::string& code) { return JsonReply(status, json{{"error", code}}); }

// Without a '?' find() gives npos and the whole target is the path.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }


// The first value of each key of a target's query.
std::map<std::string, std::string> QueryOf(const std::string& target) {
  // For "/p?a=1&b&a=2" the result is a = "1" and b = "": a key without '=' has an empty value, and
  // a repeated key keeps its first one.
  std::map<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // Equal sizes mean that no '&' was left. Skipping one more character would then start past the
    // end, where substr throws.
    rest = pair.size() == rest.size() ? std::string_view() : rest.substr(pair.size() + 1);
    size_t eq = pair.find('=');
    auto k = encoding::PercentDecode(pair.substr(0, eq), true);
    auto v = encoding::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A pair whose key or value cannot be decoded is left out; the others still count.
    if (k && v && !out.contains(*k)) out[*k] = *v;
  }
  return out;
}

// The S256 challenge of a verifier.
std::string Challenge(const std::string& verifier) {
  // The raw digest bytes are encoded, not their hex text, as PKCE's S256 method requires.
  auto d = cryptoutil::Sha256(verifier);
  return encoding::Base64UrlEncode(std::span<const uint8_t>(d.data(), d.size()));
}

}  // namespace

struct FakeCloud::Impl {
  mutable std::mutex mu;
  State state;
  std::function<std::optional<Reply>(const Seen&)> inject;
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  // The callback keeps `this`, which stays valid because the class can be neither copied nor
  // assigned.
  server_.SetInject([this](const Seen& s) { return Answer(s); });
}

// Unhooks the callback before the members go. `server_` is declared after `impl_` and is therefore
// destroyed first, while the state still exists.
FakeCloud::~FakeCloud() { server_.SetInject(nullptr); }

const std::string& FakeCloud::Origin() const { return server_.Origin(); }

// `fn` runs with the mutex held and must not call With, Snapshot or SetInject, which lock it
// again. References to the state must not outlive the call.
void FakeCloud::With(const std::function<void(State&)>& fn) {
  std::lock_guard l(impl_->mu);
  fn(impl_->state);
}

State FakeCloud::Snapshot() {
  std::lock_guard l(impl_->mu);
  return impl_->state;
}

void FakeCloud::SetInject(std::function<std::optional<Reply>(const Seen&)> inject) {
  std::lock_guard l(impl_->mu);
  impl_->inject = std::move(inject);
}

std::vector<Seen> FakeCloud::Requests() const { return server_.Requests(); }

// Counts in the server's own record of requests, so refused and injected answers are included.
int FakeCloud::Count(const std::string& path) const {
  auto all = server_.Requests();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Seen& s) { return PathOf(s.target) == path; }));
}

void FakeCloud::ClearRequests() { server_.ClearRequests(); }

std::optional<Reply> FakeCloud::Answer(const Seen& s) {
  const std::string path = PathOf(s.target);
  std::function<std::optional<Reply>(const Seen&)> inject;
  int delay = 0;
  {
    // The hook and the delay are copied out so the lock can be dropped. A slow path then does not
    // hold up the others, and a hook may call With() itself.
    std::lock_guard l(impl_->mu);
    inject = impl_->inject;
    if (auto it = impl_->state.delay_ms.find(path); it != impl_->state.delay_ms.end()) delay = it->second;
  }
  // A slow cloud: the answer is held back, then computed from the state
  // as it is then.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (inject) {
    if (auto r = inject(s)) return r;
  }
  std::lock_guard l(impl_->mu);
  State& st = impl_->state;
  // Comes before the token check and any change of state, so a refused refresh uses up no token.
  if (auto it = st.refuse.find(path); it != st.refuse.end()) return Error(it->second.first, it->second.second);
  // Parsing without exceptions marks bad text as discarded. That and any non-object become {},
  // because the value() lookups below throw on other types.
  json body = json::parse(s.body.empty() ? std::string("{}") : s.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) body = json::object();
  std::string auth = s.Header("Authorization");
  const bool authorised =
      auth.starts_with("Bearer ") &&
      std::find(st.access_tokens.begin(), st.access_tokens.end(), auth.substr(7)) != st.access_tokens.end();

  // The serial starts at 1 and is raised first, so the first call issues "at-2" and, with rotation
  // on, "rt-2". Earlier access tokens stay valid. Runs under the lock taken above.
  auto issue_tokens = [&](json out) {
    ++st.token_serial;
    std::string at = "at-" + std::to_string(st.token_serial);
    st.access_tokens.push_back(at);
    out["access_token"] = at;
    if (st.rotate_refresh) {
      st.refresh_token = "rt-" + std::to_string(st.token_serial);
      out["refresh_token"] = st.refresh_token;
    }
    // An expires_in of zero leaves the field out, which lets a test play a cloud that states no
    // lifetime.
    if (st.expires_in > 0) out["expires_in"] = st.expires_in;
    if (!st.refresh_discovery_json.empty()) out.update(json::parse(st.refresh_discovery_json));
    return out;
  };

  if (path == "/api/auth/refresh" && s.method == "POST") {
    // With rotation on, a refresh token works once: after "rt-1" is exchanged for "rt-2", sending
    // "rt-1" again gets a 401.
    if (body.value("refresh_token", "") != st.refresh_token) return Error(401, "invalid_grant");
    return JsonReply(200, issue_tokens(json::object()));
  }
  if (path == "/cli/authorize" && s.method == "GET") {
    auto q = QueryOf(s.target);
    // Indexing the map turns a missing parameter into "", so absent and empty ones are refused
    // alike.
    if (q["code_challenge_method"] != "S256" || q["code_challenge"].empty() || q["redirect_uri"].empty()) {
      return Error(400, "invalid_request");
    }
    st.authorize_challenge = q["code_challenge"];
    st.authorize_redirect = q["redirect_uri"];
    Reply r;
    r.status = 302;
    r.headers = {{"Location", q["redirect_uri"] + "?code=" + encoding::FormEscape(st.login_code) +
                                  "&state=" + encoding::FormEscape(q["state"])}};
    return r;
  }
  if (path == "/api/auth/token" && s.method == "POST") {
    const std::string verifier = body.value("code_verifier", "");
    if (body.value("code", "") != st.login_code || verifier.empty()) return Error(400, "invalid_grant");
    // Without an earlier visit to the authorize page there is no challenge to compare, so a test
    // may go straight to the exchange with any verifier that is not empty.
    if (!st.authorize_challenge.empty() &&
        (Challenge(verifier) != st.authorize_challenge || body.value("redirect_uri", "") != st.authorize_redirect)) {
      return Error(400, "invalid_grant");
    }
    json out = issue_tokens(json::object());
    // issue_tokens leaves the refresh token out when rotation is off, but a fresh sign-in has no
    // older one to go on using.
    if (!st.rotate_refresh) out["refresh_token"] = st.refresh_token;
    out["user"] = {{"clerkUserId", "user_1"}, {"email", st.login_email}, {"firstName", "Ana"}};
    return JsonReply(200, out);
  }
  if (path == "/api/auth/revoke" && s.method == "POST") {
    // A token that does not match changes nothing and still gets a 200.
    if (body.value("refresh_token", "") == st.refresh_token) st.refresh_token.clear();
    return JsonReply(200, json::object());
  }
  // Everything below needs a valid access token, so an unknown path without one gets 401, not 404.
  // Sign-in, refresh and revocation stand above because their callers may have none.
  if (!authorised) return Error(401, "invalid_token");
  if (path == "/api/v1/device-credentials/relay" && s.method == "POST") {
    // The first credential is "cred-1" with the key "kr_secret_1" and the prefix "kr_se". Each
    // call issues a new one, so tests can tell a rotated credential from the old.
    ++st.credential_serial;
    std::string key = "kr_secret_" + std::to_string(st.credential_serial);
    std::string relay = body.value("relay_origin", st.default_relay_url);
    json c{{"id", "cred-" + std::to_string(st.credential_serial)},
           {"key_prefix", key.substr(0, 5)},
           {"credential", key},
           {"scopes", {"relay"}},
           {"relay_url", relay},
           {"max_transfer_bytes", 1 << 20},
           {"expires_at_ms", 0},
           {"rotate_after_ms", st.credential_rotate_after_ms}};
    return JsonReply(201, c);
  }
  if (path == "/api/v1/device-credentials/relay" && s.method == "DELETE") return Reply{204, {}, "", false, false};
  if (path == "/api/v1/device-credentials/relay/discovery" && s.method == "GET") {
    if (st.discovery_json.empty()) return Error(404, "");
    Reply r;
    r.status = 200;
    // Sent as it stands, without parsing, so a test can also supply malformed discovery.
    r.body = st.discovery_json;
    return r;
  }
  if (path == "/api/relay/v2/usage" && s.method == "GET") {
    if (!st.usage_json.empty()) return Reply{200, {{"Content-Type", "application/json"}}, st.usage_json, false, false};
    return JsonReply(200, json{{"tier", "free"},
                               {"quota_bytes", 1000},
                               {"used_bytes", 10},
                               {"remaining_bytes", 990},
                               {"period_start", "2026-12-01"},
                               {"period_end", "2027-01-01"},
                               {"subscribed_at", nullptr}});
  }
  if (path == "/api/v1/account/delete" && s.method == "POST") {
    // Compared as text, so even an added space in the JSON is refused.
    if (s.body != R"({"confirm":true})") return Error(400, "invalid_request");
    st.account_deleted = true;
    return Reply{204, {}, "", false, false};
  }
  return Error(404, "");
}

}  // namespace kivo::cloudauth::testcloud

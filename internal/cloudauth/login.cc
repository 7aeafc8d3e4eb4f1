/*
 * Signs a device in to the cloud through the system browser, as an authorization-code flow with a
 * PKCE challenge, and returns the resulting session. Login binds a loopback listener, hands it to
 * a CallbackServer, opens the authorize link and blocks in Await until a callback or the end of
 * the context. The accept thread and one thread per connection run beside it; they share the
 * result, the outcome and the open sockets under one mutex, and pipes wake the polling sides. The
 * browser's page is held back until ExchangeCode has ended and Finish has published how, so Finish
 * has to run before the server is destroyed.
 */
#include "internal/cloudauth/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/cloudauth/manager.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/fsutil/detached_process.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cloudauth {
namespace {

using namespace std::chrono_literals;
using Fd = fsutil::UniqueFd;

// What a request may send before its headers are done, and how long it may
// take over them.
constexpr size_t kMaxRequestHead = 8192;
constexpr auto kHeaderTimeout = 10s;
// How long the requests under way may finish once the sign-in is decided.
constexpr auto kShutdownGrace = 2s;
// How long the browser's callback waits for the code exchange (its client
// gives up after 20 s) before it is told the sign-in did not finish.
constexpr auto kOutcomeWait = 25s;


// The first value of each key; pairs that do not decode are dropped.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  // For "code=a%20b&x&code=c" this gives code = "a b" and x = "": a key without '=' gets an empty
  // value, and the second code is ignored. Empty pairs, as in "a=1&&b=2", are skipped.
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = encoding::PercentDecode(pair.substr(0, eq), true);
    auto v = encoding::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (k && v && !out.contains(*k)) out[*k] = *v;
  }
  return out;
}

// Works one character at a time on the input, so the '&' of an entity it has just written is not
// escaped again: "a<b" becomes "a&lt;b". Both quote characters are covered too, so the result also
// fits inside a quoted attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 502:
      return "Bad Gateway";
    default:
      return "Bad Request";
  }
}

// Writes one complete response and gives up quietly when the peer is gone, as no caller could do
// more with the failure. The socket stays open here; the connection's thread closes it after Serve
// returns.
void Send(int fd, int status, std::string_view type, std::string_view body, bool no_store) {
  std::string all = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nContent-Type: " +
                    std::string(type) + "\r\n" + (no_store ? "Cache-Control: no-store\r\n" : "") +
                    "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  for (size_t off = 0; off < all.size();) {
    // send may take only part of the buffer, hence the loop over off. MSG_NOSIGNAL turns a write
    // to a closed connection into an error return; without it SIGPIPE could end the whole process.
    ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Callback pages go out with no-store, because the address they answer can carry the sign-in code
// and state.
void WriteCallbackHTML(int fd, int status, const std::string& title, const std::string& message) {
  Send(fd, status, "text/html; charset=utf-8", CallbackHTML(title, message), true);
}

// What the callback hands to the waiting sign-in: a code or an error.
struct CallbackResult {
  std::string code;
  // Empty when code holds a usable code; when set, code is empty and the sign-in ends with this
  // error.
  std::optional<Error> err;
};

// The one-shot server on the loopback listener. Each request is served on
// a thread of its own; the first callback's result is kept, later ones are
// answered and dropped.
class CallbackServer {
 public:
  CallbackServer(Fd listener, std::string state) : listener_(std::move(listener)), state_(std::move(state)) {}
  // Runs on each way out of Login once the server exists, and can block for the grace period while
  // replies are still being written.
  ~CallbackServer() { Shutdown(); }
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Both pipes exist before the thread starts, since AcceptLoop polls stop_r_ at once. If either
  // pipe fails no thread runs, and Shutdown then has nothing to do. The ends are non-blocking so
  // that a wake-up write cannot stall its writer.
  Status Start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(fsutil::ErrnoError("pipe", errno));
    stop_r_ = Fd(p[0]);
    stop_w_ = Fd(p[1]);
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(fsutil::ErrnoError("pipe", errno));
    ready_r_ = Fd(p[0]);
    ready_w_ = Fd(p[1]);
    accept_ = std::thread([this] { base::NameThread("login-accept"); AcceptLoop(); });
    return Ok();
  }

  // Readable once a result was delivered.
  int ready_fd() const { return ready_r_.get(); }
  // Copies the result instead of moving it out: result_ has to stay set, because that is how
  // Deliver knows to refuse later callbacks.
  std::optional<CallbackResult> Take() {
    base::MutexLock l(mu_);
    return result_;
  }

  // How the code exchange ended: the browser's callback is answered only
  // now, so it never says "signed in" for a sign-in that failed.
  void Finish(std::optional<Error> err) {
    // The first outcome wins, so the call made by Shutdown changes nothing after a finished
    // exchange. A null err still fills the outer optional, with an empty inner one, and that is
    // what marks success for the waiting callback.
    base::MutexLock l(mu_);
    if (!outcome_) outcome_ = std::move(err);
    outcome_cv_.SignalAll();
  }

  // Stops accepting, gives the requests under way kShutdownGrace to
  // finish, then cuts the rest; the listener is closed last.
  void Shutdown() {
    // Joinable only between a successful Start and the first Shutdown, which makes a repeated
    // call, or one after a failed Start, a no-op.
    if (!accept_.joinable()) return;
    // A sign-in that ends without an exchange (cancelled, timed out) tells
    // a waiting browser so.
    Finish(Error::New("the sign-in did not finish"));
    (void)!::write(stop_w_.get(), "x", 1);
    // Once the accept thread is joined no handler can be added, so the counts and lists read below
    // can only shrink.
    accept_.join();
    {
      base::MutexLock l(mu_);
      // One deadline for all handlers together, not one each. The wait releases mu_, which the
      // handlers need in order to finish and lower active_.
      const auto until = std::chrono::steady_clock::now() + kShutdownGrace;
      while (active_ > 0 && std::chrono::steady_clock::now() < until) idle_.WaitUntil(mu_, until);
      // shutdown, unlike close, wakes a handler blocked in poll or recv while leaving the
      // descriptor number in its hands, so the handler still does the one close.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // The threads are moved out and joined without mu_, because each handler takes mu_ as its last
    // step; joining under the lock would deadlock.
    std::vector<std::thread> handlers;
    {
      base::MutexLock l(mu_);
      handlers.swap(handlers_);
    }
    for (std::thread& t : handlers) t.join();
    listener_ = Fd();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accept, so once a stop is signalled, connections still queued on the
      // listener are not taken up.
      if (fds[1].revents != 0) return;
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Held until the thread is stored, so even a handler that ends at once cannot lower active_
      // or erase its socket before both were registered. Finished threads stay in handlers_ until
      // Shutdown joins them.
      base::MutexLock l(mu_);
      ++active_;
      open_.insert(c);
      handlers_.emplace_back([this, c] {
        base::NameThread("login-reply");
        Serve(c);
        // Erasing and closing happen under one lock. Otherwise Shutdown could find a number in
        // open_ that was already closed and reused for another descriptor, and cut that one.
        base::MutexLock g(mu_);
        open_.erase(c);
        ::close(c);
        --active_;
        idle_.SignalAll();
      });
    }
  }

  void Serve(int fd) {
    // A single deadline for the whole head, so a client sending a byte at a time cannot extend it.
    // On timeout, error or early close the handler returns without a reply.
    const auto deadline = std::chrono::steady_clock::now() + kHeaderTimeout;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      // Tested before each read, so the head can pass the limit by less than one buffer: at 8191
      // bytes another 1024 may still arrive, and those 9215 are served if they complete the
      // headers.
      if (req.size() >= kMaxRequestHead) return Send(fd, 431, "text/plain; charset=utf-8", "request too large\n", false);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string line = req.substr(0, req.find("\r\n"));
    // For "GET /cb?code=a&state=b HTTP/1.1" the spaces are at 3 and 22, so the target is the 18
    // characters from index 4. A line with fewer than two spaces is answered with 400.
    const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      return Send(fd, 400, "text/plain; charset=utf-8", "bad request\n", false);
    }
    const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The parser gets a full URL, so a fixed origin is put in front of the target; only its path
    // and query are used. A target that does not start with '/' counts as not found. The path is
    // tested before the method, so a POST to another path gets 404, not 405.
    auto u = target.starts_with("/") ? urlparse::Parse("http://127.0.0.1" + target) : std::nullopt;
    if (!u || u->path != "/cb") return Send(fd, 404, "text/plain; charset=utf-8", "404 page not found\n", false);
    if (method != "GET") return Send(fd, 405, "text/plain; charset=utf-8", "method not allowed\n", false);
    Callback(fd, ParseQuery(u->query));
  }

  // Runs on the connection's thread and both answers the browser and passes the result to Login.
  // Of several callbacks, only the one whose result Deliver keeps decides the sign-in.
  void Callback(int fd, const std::map<std::string, std::string>& q) {
    auto get = [&](const char* k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second;
    };
    if (std::string err = Trim(get("error")); !err.empty()) {
      WriteCallbackHTML(fd, 400, "Authorization failed", "Kivo Cloud denied or canceled the request.");
      (void)Deliver({{}, Error::New("cloud authorization failed: " + ClassifyCloudErrorCode(err))});
      return;
    }
    const std::string state = get("state"), code = Trim(get("code"));
    // The lengths are compared first, which reveals nothing useful as the length of the state is
    // fixed; the contents are then compared in constant time.
    if (state.size() == state_.size() && cryptoutil::ConstantTimeEqual(state, state_) && !code.empty()) {
      // The callback whose code is exchanged waits for the exchange; a
      // later one (a reload) is told the sign-in is under way, or how it
      // ended once that is known.
      const bool kept = Deliver({code, std::nullopt});
      // Three cases: outer empty means the exchange is still open, inner empty means signed in,
      // and an inner error means it failed.
      std::optional<std::optional<Error>> outcome;
      {
        base::MutexLock l(mu_);
        // Only the kept callback waits. A reload skips the loop and reads whatever outcome is
        // there at that moment. The loop tests outcome_ again after every wake-up, so a spurious
        // one does no harm.
        const auto until = std::chrono::steady_clock::now() + kOutcomeWait;
        while (kept && !outcome_ && std::chrono::steady_clock::now() < until) outcome_cv_.WaitUntil(mu_, until);
        outcome = outcome_;
      }
      if (!outcome) {
        if (kept) {
          return WriteCallbackHTML(fd, 502, "Sign-in failed",
                                   "Kivo Cloud did not answer in time. Please retry from Kivo.");
        }
        return WriteCallbackHTML(fd, 200, "Signing in to Kivo Cloud",
                                 "Kivo is finishing the sign-in. You can close this tab and return to Kivo.");
      }
      if (*outcome) {
        return WriteCallbackHTML(fd, 502, "Sign-in failed",
                                 "Kivo could not complete the sign-in with Kivo Cloud. Please retry from Kivo.");
      }
      return WriteCallbackHTML(fd, 200, "Signed in to Kivo Cloud", "You can close this tab and return to Kivo.");
    }
    WriteCallbackHTML(fd, 400, "Invalid callback", "State verification failed. Please retry from Kivo.");
    (void)Deliver({{}, Error::New("cloud callback state mismatch")});
  }

  // Keeps the first result; true when this one was kept.
  bool Deliver(CallbackResult r) {
    // Test and store share one lock, so of two callbacks arriving together exactly one gets true.
    // The result is stored before the byte is written, so Await finds it when it wakes.
    base::MutexLock l(mu_);
    if (result_) return false;
    result_ = std::move(r);
    (void)!::write(ready_w_.get(), "x", 1);
    return true;
  }

  Fd listener_;
  // Constant after construction, so the handler threads read it without mu_.
  const std::string state_;
  // Each pair is a one-way signal. The byte written is not read back, so the read end stays
  // readable and a poll that starts late still sees it.
  Fd stop_r_, stop_w_, ready_r_, ready_w_;
  std::thread accept_;
  base::Mutex mu_;
  // Signalled when a handler ends; Shutdown waits on it for active_ to reach zero.
  base::CondVar idle_;
  std::optional<CallbackResult> result_ GUARDED_BY(mu_);
  // Set once: the exchange's error, or none when it signed in.
  std::optional<std::optional<Error>> outcome_ GUARDED_BY(mu_);
  base::CondVar outcome_cv_;
  std::vector<std::thread> handlers_ GUARDED_BY(mu_);
  // Accepted sockets whose handlers have not closed them yet; Shutdown uses it to cut the slow
  // ones.
  std::set<int> open_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = 0;
};

// Walks the PATH entries in order, with a fixed default when the variable is unset. Empty entries
// are skipped: "/a::/b" tries /a and /b but not the current directory.
bool OnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest = rest.substr(colon + 1);
  }
}

// Waits for the callback's result or the end of the context.
Result<CallbackResult> Await(const runtime::Context& ctx, CallbackServer& server) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(fsutil::ErrnoError("cloud login: pipe", errno));
  Fd wake_r(wake[0]), wake_w(wake[1]);
  // Registered after the pipe is made and declared after its ends, so reg is destroyed before the
  // descriptor that the callback writes to is closed.
  auto reg = ctx.OnDone([w = wake_w.get()] { (void)!::write(w, "x", 1); });
  for (;;) {
    // Both conditions are tested before each poll, so a context that ended or a result that came
    // before the wait began is noticed at once. If both hold, the end of the context wins.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (auto r = server.Take()) return *r;
    pollfd fds[2] = {{server.ready_fd(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(fsutil::ErrnoError("cloud login: wait", errno));
  }
}

}  // namespace

// Both texts are escaped here, so callers pass plain text; escaping it beforehand would show
// entities on the page.
std::string CallbackHTML(const std::string& title, const std::string& message) {
  const std::string t = HtmlEscape(title), m = HtmlEscape(message);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + t +
         "</title>\n<style>body{font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,"
         "sans-serif;max-width:460px;margin:18vh auto;padding:0 20px;color:#111;line-height:1.5}"
         "h1{font-size:20px;margin:0 0 8px}p{color:#555;margin:0}</style>\n</head>\n<body>\n<h1>" +
         t + "</h1>\n<p>" + m + "</p>\n</body>\n</html>\n";
}

// Each variable value is form-escaped, while cloud is put in front as it is and so has to be a
// bare origin or prefix. The ':' and '/' of the redirect become %3A and %2F, which keeps it a
// single parameter.
std::string AuthorizeURL(const std::string& cloud, const std::string& challenge, const std::string& device_name,
                         const std::string& redirect, const std::string& state) {
  return cloud + "/cli/authorize?code_challenge=" + encoding::FormEscape(challenge) + "&code_challenge_method=S256" +
         "&device_name=" + encoding::FormEscape(device_name) + "&redirect_uri=" + encoding::FormEscape(redirect) +
         "&state=" + encoding::FormEscape(state);
}

// n counts random bytes, not characters: the text has four characters for every three bytes, so 24
// bytes give 32.
Result<std::string> RandomBase64URL(size_t n) {
  std::vector<uint8_t> b = cryptoutil::RandomBytes(n);
  return encoding::Base64UrlEncode(std::span<const uint8_t>(b));
}

kivo::Status OpenSystemBrowser(const std::string& url) {
  // Checked before anything is launched, because xdg-open picks a program by scheme and would also
  // act on links that are not web pages.
  auto u = urlparse::Parse(Trim(url));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Fail(Error::New("only http and https URLs are supported"));
  }
  if (!OnPath("xdg-open")) return Fail(Error::New("exec: \"xdg-open\": executable file not found in $PATH"));
  // Not waited for: a detached grandchild, with the link as its one
  // argument, so no zombie is left behind and no shell sees the link.
  const std::string argv[] = {"xdg-open", Trim(url)};
  return fsutil::StartDetached(argv);
}

// Trades the code for tokens and builds the session in memory; nothing is saved here. The redirect
// has to be the same string that went into the authorize link, and the verifier the one whose hash
// was the challenge.
Result<Session> ExchangeCode(const runtime::Context& ctx, const HttpClient* http, const std::string& cloud,
                             const std::string& code, const std::string& verifier, const std::string& redirect,
                             const std::string& device_name, runtime::Clock& clock) {
  CloudRequest req{.method = "POST", .url = cloud + "/api/auth/token", .limit = kReplyLimit};
  req.json_body = jsonutil::Dump(nlohmann::json{
      {"code", code}, {"code_verifier", verifier}, {"redirect_uri", redirect}, {"device_name", device_name}});
  auto reply = DoCloudRequest(ctx, http, cloud, req);
  // The cause stays out of the message: it may name the exchange's address.
  if (!reply) return Fail(Error::New("cloud token exchange request failed"));
  if (reply->status != 200) {
    return Fail(Error::New(APIError{reply->status, ParseCloudErrorCode(reply->body), "cloud token exchange"}.Text()));
  }
  auto t = DecodeTokenReply(reply->body);
  // The body is parsed a second time as plain JSON because the user object is read from it below.
  // Both parses must succeed, and a token that is blank after trimming counts as missing.
  auto j = jsonutil::ParseStrict(reply->body);
  if (!t || !j || Trim(t->access_token).empty() || Trim(t->refresh_token).empty()) {
    return Fail(Error::New("cloud token exchange returned invalid response"));
  }
  // Read once, after the reply, and used for the expiry, the sign-in time and the discovery check,
  // so the three agree.
  const int64_t now = clock.NowMs();
  Session s;
  s.state = std::string(kStateActive);
  s.cloud_url = cloud;
  s.access_token = Trim(t->access_token);
  s.refresh_token = Trim(t->refresh_token);
  // Seconds to an absolute time in ms: now = 1,000,000 and expires_in = 3600 give 4,600,000. With
  // zero or a negative lifetime the field keeps its default.
  if (t->expires_in > 0) s.access_expires_at_ms = now + t->expires_in * 1000;
  s.device_name = device_name;
  s.signed_in_at_ms = now;
  if (t->discovery) s.discovery = t->discovery->Validated(now);
  // The profile is optional: a missing or non-object user leaves the fields at their defaults, and
  // a field that cannot be read does not fail the sign-in.
  if (auto it = j->find("user"); it != j->end() && it->is_object()) {
    for (auto [key, out] : {std::pair<const char*, std::string*>{"clerkUserId", &s.user.clerk_user_id},
                            {"email", &s.user.email}, {"firstName", &s.user.first_name},
                            {"lastName", &s.user.last_name}, {"imageUrl", &s.user.image_url}}) {
      (void)jsonutil::OptionalString(*it, key, *out);
    }
  }
  return s;
}

Result<Session> Login(const runtime::Context& ctx, const LoginOptions& o) {
  auto cloud = ResolveCloudURL(o.CloudURL);
  if (!cloud) return Fail(cloud.error());
  const std::string name = Manager::ResolveDeviceName(o.DeviceName);
  // The verifier stays in this process until the exchange; the browser only gets the challenge.
  // Its 32 bytes encode to 43 characters before any padding, the shortest length PKCE allows.
  auto verifier = RandomBase64URL(32);
  if (!verifier) return Fail(verifier.error());
  // The hash covers the encoded text of the verifier, not the raw random bytes, since the text is
  // what the cloud receives and hashes to compare.
  auto digest = cryptoutil::Sha256(*verifier);
  const std::string challenge = encoding::Base64UrlEncode(std::span<const uint8_t>(digest.data(), digest.size()));
  auto state = RandomBase64URL(24);
  if (!state) return Fail(state.error());

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only, so other machines cannot reach the callback. The port stays 0, so the system
  // picks a free one, and getsockname writes it back into addr for the redirect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error cause = fsutil::ErrnoError("listen tcp 127.0.0.1:0", errno);
    return Fail(Error::New("start local callback server: " + cause.Text()).WithCause(cause));
  }
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  const std::string redirect = "http://" + std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port)) + "/cb";

  // Takes over the listener. From here each return destroys the server, which stops its threads
  // and answers a waiting browser.
  CallbackServer server(std::move(listener), *state);
  if (auto st = server.Start(); !st) {
    return Fail(Error::New("start local callback server: " + st.error().Text()).WithCause(st.error()));
  }
  const std::string url = AuthorizeURL(*cloud, challenge, name, redirect, *state);
  // Opened only after Start, so even an immediate redirect finds the server accepting. The
  // caller's OpenBrowser, when set, replaces the system browser.
  if (auto st = o.OpenBrowser ? o.OpenBrowser(url) : OpenSystemBrowser(url); !st) {
    return Fail(Error::New("open browser for cloud login: " + st.error().Text()).WithCause(st.error()));
  }
  auto got = Await(ctx, server);
  if (!got) return Fail(got.error());
  if (got->err) return Fail(*got->err);
  // The server answers later callbacks until the exchange is over (the
  // first code stays the one exchanged); the first is answered with how
  // the exchange ended.
  auto session = ExchangeCode(ctx, o.HTTPClient, *cloud, got->code, *verifier, redirect, name,
                              o.Clock ? *o.Clock : runtime::SystemClock());
  // Has to come before the return: the destructor would otherwise publish its own "did not finish"
  // error, and the browser would report a failure for a sign-in that worked.
  server.Finish(session ? std::nullopt : std::optional<Error>(session.error()));
  return session;
}

}  // namespace kivo::cloudauth

#include "internal/cloudauth/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/fsutil/detached_process.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cloudauth {
namespace {

constexpr size_t kMaxCallbackRequest = 8192;

using Fd = fsutil::UniqueFd;

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = encoding::PercentDecode(pair.substr(0, eq), true);
    auto v = encoding::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (k && v && !out.contains(*k)) out[*k] = *v;
  }
  return out;
}

void Answer(int fd, int status, std::string_view text) {
  std::string body = std::string("<!doctype html><meta charset=utf-8><title>Kivo Cloud</title><p>") +
                     std::string(text) + "</p>\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string all = head + body;
  size_t off = 0;
  while (off < all.size()) {
    ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The query of one callback request, or nullopt for anything else.
std::optional<std::map<std::string, std::string>> ReadCallback(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxCallbackRequest) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    req.append(buf, static_cast<size_t>(n));
  }
  size_t eol = req.find("\r\n");
  if (eol == std::string::npos || !req.starts_with("GET ")) return std::nullopt;
  std::string line = req.substr(4, eol - 4);
  std::string target = line.substr(0, line.find(' '));
  auto u = urlparse::Parse("http://127.0.0.1" + target);
  if (!u || u->path != "/callback") return std::nullopt;
  return ParseQuery(u->query);
}

Result<Session> Exchange(const runtime::Context& ctx, const HttpClient* http, const std::string& cloud,
                         const std::string& code, const std::string& verifier, const std::string& redirect,
                         const std::string& device_name, runtime::Clock& clock) {
  CloudRequest req{.method = "POST", .url = cloud + "/api/auth/token"};
  req.json_body = jsonutil::Dump(nlohmann::json{
      {"code", code}, {"code_verifier", verifier}, {"redirect_uri", redirect}, {"device_name", device_name}});
  auto reply = DoCloudRequest(ctx, http, cloud, req);
  if (!reply) return Fail(Error::New("cloud sign-in request failed").WithCause(reply.error()));
  if (reply->status != 200) {
    return Fail(Error::New(APIError{reply->status, ParseCloudErrorCode(reply->body), "cloud sign-in"}.Text()));
  }
  auto t = DecodeTokenReply(reply->body);
  auto j = jsonutil::ParseStrict(reply->body);
  if (!t || !j || Trim(t->access_token).empty()) return Fail(Error::New("cloud sign-in returned invalid response"));
  const int64_t now = clock.NowMs();
  Session s;
  s.state = std::string(kStateActive);
  s.cloud_url = cloud;
  s.access_token = Trim(t->access_token);
  s.refresh_token = Trim(t->refresh_token);
  if (t->expires_in > 0) s.access_expires_at_ms = now + t->expires_in * 1000;
  s.device_name = device_name;
  s.signed_in_at_ms = now;
  if (t->discovery) s.discovery = t->discovery->Validated(now);
  if (auto it = j->find("user"); it != j->end() && it->is_object()) {
    for (auto [key, out] : {std::pair<const char*, std::string*>{"clerkUserId", &s.user.clerk_user_id},
                            {"email", &s.user.email}, {"firstName", &s.user.first_name},
                            {"lastName", &s.user.last_name}, {"imageUrl", &s.user.image_url}}) {
      (void)jsonutil::OptionalString(*it, key, *out);
    }
  }
  return s;
}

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

}  // namespace

kivo::Status OpenSystemBrowser(const std::string& url) {
  auto u = urlparse::Parse(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Fail(Error::New("only http and https URLs are supported"));
  }
  if (!OnPath("xdg-open")) return Fail(Error::New("exec: \"xdg-open\": executable file not found in $PATH"));
  // Not waited for: a detached grandchild, with the link as its one
  // argument, so no zombie is left behind and no shell sees the link.
  const std::string argv[] = {"xdg-open", url};
  return fsutil::StartDetached(argv);
}

Result<Session> Login(const runtime::Context& ctx, const std::string& cloud_url, const std::string& device_name,
                      const URLHandler& handler, const HttpClient* http, runtime::Clock& clock) {
  auto cloud = ResolveCloudURL(cloud_url);
  if (!cloud) return Fail(cloud.error());
  std::string name = Trim(device_name);
  if (name.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) name = Trim(host);
  }

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return Fail(fsutil::ErrnoError("cloud login: listen", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(fsutil::ErrnoError("cloud login: listen", errno));
  }
  const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";

  const std::vector<uint8_t> secret = cryptoutil::RandomBytes(32);
  const std::string verifier = encoding::Base64UrlEncode(std::span<const uint8_t>(secret));
  auto digest = cryptoutil::Sha256(verifier);
  const std::string challenge = encoding::Base64UrlEncode(std::span<const uint8_t>(digest.data(), digest.size()));
  const std::string state = cryptoutil::RandHex(16);
  const std::string url = *cloud + "/auth/cli?redirect_uri=" + QueryEscape(redirect) + "&state=" + state +
                          "&code_challenge=" + challenge + "&code_challenge_method=S256&device_name=" +
                          QueryEscape(name);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(fsutil::ErrnoError("cloud login: pipe", errno));
  Fd wake_r(wake[0]), wake_w(wake[1]);
  auto reg = ctx.OnDone([w = wake_w.get()] { (void)!::write(w, "x", 1); });

  if (auto st = handler ? handler(url) : OpenSystemBrowser(url); !st) {
    return Fail(Error::New("open browser for cloud login: " + st.error().Text()).WithCause(st.error()));
  }
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::ErrnoError("cloud login: wait", errno));
    }
    if (fds[1].revents != 0 || ctx.Done()) return Fail(*ctx.Err());
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    auto q = ReadCallback(conn.get());
    if (!q) {
      Answer(conn.get(), 400, "This is not a Kivo Cloud sign-in.");
      continue;
    }
    auto got = q->find("state");
    if (got == q->end() || !cryptoutil::ConstantTimeEqual(got->second, state)) {
      Answer(conn.get(), 400, "This sign-in link does not belong to this request.");
      continue;
    }
    if (auto err = q->find("error"); err != q->end()) {
      Answer(conn.get(), 400, "Kivo Cloud sign-in was not completed.");
      std::string code = ClassifyCloudErrorCode(err->second);
      return Fail(Error::New("cloud sign-in was refused" + (code.empty() ? std::string() : " (" + code + ")")));
    }
    auto code = q->find("code");
    if (code == q->end() || code->second.empty()) {
      Answer(conn.get(), 400, "The sign-in answer carried no code.");
      continue;
    }
    auto s = Exchange(ctx, http, *cloud, code->second, verifier, redirect, name, clock);
    Answer(conn.get(), s ? 200 : 400,
           s ? "Signed in to Kivo Cloud. You can close this window." : "Kivo Cloud sign-in failed.");
    return s;
  }
}

}  // namespace kivo::cloudauth

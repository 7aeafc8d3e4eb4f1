#include "internal/plugins/builtinpreview/safe_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

constexpr int kMaxRequests = 5;  // the first request and four redirects

std::string CleanHost(std::string_view host) {
  std::string h(textutil::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An address as 4 or 16 bytes, an IPv4-mapped IPv6 address as its IPv4 form.
struct Addr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};
};

std::optional<Addr> ParseAddr(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b.data(), kMapped, 12) == 0) {
    Addr v4;
    v4.v4 = true;
    std::copy_n(a.b.data() + 12, 4, v4.b.data());
    return v4;
  }
  return a;
}

std::string AddrText(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.b.data(), buf, sizeof buf);
  return buf;
}

bool Allowed(const Addr& a, bool allow_loopback) {
  const auto& b = a.b;
  if (a.v4) {
    if (b[0] == 127) return allow_loopback;
    if (b[0] == 0 || b[0] == 10) return false;                   // 0.0.0.0/8, 10/8
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;        // 172.16/12
    if (b[0] == 192 && b[1] == 168) return false;                // 192.168/16
    if (b[0] == 169 && b[1] == 254) return false;                // link-local
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;        // shared 100.64/10
    if (b[0] >= 224) return false;                               // multicast, 240/4, broadcast
    return true;
  }
  static constexpr std::array<uint8_t, 16> kZero{}, kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kOne) return allow_loopback;
  if (b == kZero) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                          // multicast
  return true;
}

struct Url {
  std::string scheme, host, user;
  long port = 0;
  bool has_user = false;
};

// Splits an absolute http(s) URL with curl's own parser, so the client
// checks exactly the host curl will contact.
std::optional<Url> Split(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Url out;
  auto get = [&](CURLUPart part, std::string& dst, unsigned flags = 0) {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(u.get(), part, &v, flags);
    if (rc == CURLUE_OK && v) dst = v;
    curl_free(v);
    return rc;
  };
  std::string port;
  if (get(CURLUPART_SCHEME, out.scheme) != CURLUE_OK || get(CURLUPART_HOST, out.host) != CURLUE_OK ||
      get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT) != CURLUE_OK)
    return std::nullopt;
  std::string pw;
  out.has_user = get(CURLUPART_USER, out.user) == CURLUE_OK || get(CURLUPART_PASSWORD, pw) == CURLUE_OK;
  out.port = std::strtol(port.c_str(), nullptr, 10);
  return out;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer's callbacks share.
struct Transfer {
  CURL* h = nullptr;
  const runtime::Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  std::vector<std::string> vetted;  // the addresses this request may connect to
  bool allow_loopback = false;
  bool blocked = false;  // a socket to an address not vetted was refused
  bool stopped = false;  // the client ended the transfer on purpose
  bool asked = false;
  bool keep = true;
  std::string body;
  bool cut = false;
};

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(clientp);
  std::optional<Addr> addr;
  if (purpose == CURLSOCKTYPE_IPCXN && a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    Addr v;
    v.v4 = true;
    std::memcpy(v.b.data(), &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, 4);
    addr = v;
  } else if (purpose == CURLSOCKTYPE_IPCXN && a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
    addr = ParseAddr(buf);
  }
  if (!addr || !Allowed(*addr, t->allow_loopback) ||
      std::find(t->vetted.begin(), t->vetted.end(), AddrText(*addr)) == t->vetted.end()) {
    t->blocked = true;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype, a->protocol);
}

size_t Write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (IsRedirect(status)) {
    t->stopped = true;  // a redirect's body is never read
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->asked) {
    t->asked = true;
    if (t->req->want_body) {
      char* ct = nullptr;
      curl_easy_getinfo(t->h, CURLINFO_CONTENT_TYPE, &ct);
      t->keep = t->req->want_body(status, ct ? ct : "");
    }
  }
  if (!t->keep) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const size_t room = t->req->max_body - std::min(t->req->max_body, t->body.size());
  t->body.append(data, std::min(len, room));
  if (len > room) {
    t->cut = true;
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->ctx->Done() ? 1 : 0;
}

}  // namespace

bool IsBlockedHostname(std::string_view host, bool allow_loopback) {
  const std::string h = CleanHost(host);
  if (h.empty()) return true;
  if (!allow_loopback && (h == "localhost" || EndsWith(h, ".localhost"))) return true;
  return EndsWith(h, ".local") || EndsWith(h, ".internal") || EndsWith(h, ".home.arpa");
}

bool IsAllowedAddr(std::string_view ip, bool allow_loopback) {
  auto a = ParseAddr(ip);
  return a && Allowed(*a, allow_loopback);
}

Resolver SystemResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
      return Fail(Error::New(fmt::format("lookup {}: {}", host, gai_strerror(rc))));
    std::vector<std::string> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (p->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      else if (p->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      else
        continue;
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
  };
}

SafeClient::SafeClient(SafeClientOptions o) : o_(std::move(o)) {
  if (!o_.resolver) o_.resolver = SystemResolver();
  GlobalInit();
}

Result<HttpResponse> SafeClient::Get(const runtime::Context& ctx, HttpRequest req) const {
  for (int made = 0;; ++made) {
    const std::string url = req.url;
    auto fail = [&](std::string_view why) { return Fail(Error::New(fmt::format("GET {}: {}", url, why))); };
    if (ctx.Done()) return Fail(*ctx.Err());
    auto u = Split(url);
    if (!u) return fail("invalid URL");
    if ((u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user ||
        IsBlockedHostname(u->host, o_.allow_loopback))
      return fail(kSSRFBlocked);
    std::string host = u->host;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (o_.excluded && o_.excluded(host)) return fail("target host is excluded");

    // Vet the target once; curl then connects only to what was vetted.
    Transfer t;
    t.ctx = &ctx;
    t.req = &req;
    t.allow_loopback = o_.allow_loopback;
    const bool literal = ParseAddr(host).has_value();
    if (literal) {
      auto a = ParseAddr(host);
      if (!Allowed(*a, o_.allow_loopback)) return fail(kSSRFBlocked);
      t.vetted.push_back(AddrText(*a));
    } else {
      auto addrs = o_.resolver(host);
      if (!addrs) return fail(addrs.error().message());
      if (addrs->empty()) return fail(fmt::format("lookup {}: no addresses", host));
      for (const auto& s : *addrs) {
        auto a = ParseAddr(s);
        // One internal answer refuses the whole name: a mixed answer is
        // how a rebinding name slips an internal address in.
        if (!a || !Allowed(*a, o_.allow_loopback)) return fail(kSSRFBlocked);
        if (std::find(t.vetted.begin(), t.vetted.end(), AddrText(*a)) == t.vetted.end())
          t.vetted.push_back(AddrText(*a));
      }
    }

    auto timeout = o_.request_timeout;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx.clock().Now());
      if (left <= std::chrono::milliseconds(0)) return Fail(runtime::kDeadlineExceeded);
      timeout = std::min(timeout, left);
    }
    const auto connect = std::min(timeout, o_.connect_timeout);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return fail("cannot start a transfer");
    t.h = h.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* resolve = nullptr;
    curl_slist* headers = nullptr;
    struct Lists {
      curl_slist*& a;
      curl_slist*& b;
      ~Lists() {
        curl_slist_free_all(a);
        curl_slist_free_all(b);
      }
    } lists{resolve, headers};
    if (!literal) {
      std::string entry = fmt::format("{}:{}:", host, u->port);
      for (size_t i = 0; i < t.vetted.size(); ++i) {
        const bool v6 = t.vetted[i].find(':') != std::string::npos;
        entry += (i ? "," : "") + (v6 ? "[" + t.vetted[i] + "]" : t.vetted[i]);
      }
      resolve = curl_slist_append(resolve, entry.c_str());
    }
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
      if (t.blocked) return fail(kSSRFBlocked);
      if (ctx.Done()) return Fail(*ctx.Err());
      return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (IsRedirect(status) && location != nullptr) {
      if (made + 1 >= kMaxRequests) return fail(kTooManyRedirects);
      req.url = location;
      // Credentials and the page's own address never follow a redirect.
      std::erase_if(req.headers, [](const auto& kv) {
        std::string k = kv.first;
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return k == "cookie" || k == "authorization" || k == "referer";
      });
      continue;
    }
    HttpResponse out;
    out.status = status;
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    out.content_type = ct ? ct : "";
    out.final_url = url;
    out.body = std::move(t.body);
    out.cut = t.cut;
    return out;
  }
}

}  // namespace kivo::builtinpreview

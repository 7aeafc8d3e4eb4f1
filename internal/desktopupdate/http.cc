#include "internal/desktopupdate/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "internal/runtime/context.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopupdate {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Hop {
  const HttpExchange* ex = nullptr;
  int status = 0;
  HttpHeaders headers;
  bool redirect = false;   // this response is a redirect to follow
  bool delivered = false;  // on_response has been called
  std::optional<Error> stop;
};

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Called at the end of the headers of each response (interim ones too).
bool HeadersDone(Hop& h) {
  if (h.status < 200) return true;  // 1xx: another status line follows
  if (IsRedirect(h.status) && h.headers.Find("Location") != nullptr) {
    h.redirect = true;
    return true;
  }
  h.delivered = true;
  if (h.ex->on_response) {
    auto st = h.ex->on_response(h.status, h.headers);
    if (!st) {
      h.stop = st.error();
      return false;
    }
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& h = *static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    h.headers.all.clear();
    h.redirect = false;
    auto sp = line.find(' ');
    h.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if (line == "\r\n" || line == "\n") return HeadersDone(h) ? line.size() : 0;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    h.headers.all.emplace_back(std::string(line.substr(0, colon)),
                               std::string(textutil::TrimSpace(line.substr(colon + 1))));
  }
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& h = *static_cast<Hop*>(user);
  size_t len = size * n;
  if (h.redirect || !h.delivered) return len;  // a redirect's body is dropped
  if (h.ex->on_body) {
    auto st = h.ex->on_body(std::string_view(data, len));
    if (!st) {
      h.stop = st.error();
      return 0;
    }
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& h = *static_cast<Hop*>(user);
  return h.ex->cancelled && h.ex->cancelled() ? 1 : 0;
}

Error TransportError(std::string_view what) {
  return Error::New("update transfer failed: " + std::string(what)).WithCause(Error::Of(kTransport));
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

const std::string* HttpHeaders::Find(std::string_view name) const {
  for (const auto& [k, v] : all) {
    if (textutil::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

Status Perform(const HttpExchange& ex) {
  GlobalInit();
  std::string url = ex.url;
  for (int followed = 0;; ++followed) {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return Fail(TransportError("could not start a transfer"));
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& hdr : ex.headers) list.reset(curl_slist_append(list.release(), hdr.c_str()));
    Hop hop;
    hop.ex = &ex;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The loopback addresses the policy allows in plain text never go
    // through a proxy the environment may name.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    if (ex.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.total_timeout.count()));
    CURLcode rc = curl_easy_perform(c);
    if (hop.stop) return Fail(*hop.stop);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(runtime::kCanceled);
    if (rc != CURLE_OK) return Fail(TransportError(curl_easy_strerror(rc)));
    if (!hop.redirect) {
      if (!hop.delivered) return Fail(TransportError("no response"));
      return Ok();
    }
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    std::string target = next != nullptr ? next : "";
    if (ex.on_redirect) {
      auto st = ex.on_redirect(followed, hop.headers, target);
      if (!st) return st;
    }
    if (target.empty()) return Fail(TransportError("redirect without a target"));
    url = target;
  }
}

}  // namespace kivo::desktopupdate

/*
 * Fills a table of function pointers from the shared library on first use and keeps the result,
 * good or bad, until exit. Curl() and CurlLoadError() both go through Once(), so whichever comes
 * first does the loading. A failure is final: it is not tried again, Curl() stays null and
 * CurlLoadError() keeps the reason.
 */
#include "internal/httpcurl/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace kivo::httpcurl {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

// F is deduced from the table's field, so the cast takes whatever signature CurlApi declares.
// dlsym looks up the name alone: a wrong signature there would show only when the function is
// called.
template <typename F>
bool Resolve(void* lib, const char* name, F& dst, std::string& error) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    error = std::string("libcurl lacks ") + name;
    return false;
  }
  dst = reinterpret_cast<F>(sym);
  return true;
}

Loaded Load() {
  Loaded l;
  // Never closed: handles and callbacks of the library live as long as
  // the process.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown reason");
    return l;
  }
  CurlApi& a = l.api;
  // The chain stops at the first missing name, so the error tells that one and the fields after it
  // stay null.
  const bool all = Resolve(lib, "curl_global_init", a.global_init, l.error) &&
                   Resolve(lib, "curl_easy_init", a.easy_init, l.error) &&
                   Resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.error) &&
                   Resolve(lib, "curl_easy_setopt", a.easy_setopt, l.error) &&
                   Resolve(lib, "curl_easy_getinfo", a.easy_getinfo, l.error) &&
                   Resolve(lib, "curl_easy_perform", a.easy_perform, l.error) &&
                   Resolve(lib, "curl_easy_strerror", a.easy_strerror, l.error) &&
                   Resolve(lib, "curl_slist_append", a.slist_append, l.error) &&
                   Resolve(lib, "curl_slist_free_all", a.slist_free_all, l.error) &&
                   Resolve(lib, "curl_url", a.url, l.error) &&
                   Resolve(lib, "curl_url_cleanup", a.url_cleanup, l.error) &&
                   Resolve(lib, "curl_url_set", a.url_set, l.error) &&
                   Resolve(lib, "curl_url_get", a.url_get, l.error) &&
                   Resolve(lib, "curl_free", a.free, l.error);
  if (!all) return l;
  // libcurl's global set-up is not thread-safe; it runs here, once, under
  // the static initialisation guard of Curl().
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = "libcurl failed to initialise";
    return l;
  }
  l.ok = true;
  return l;
}

const Loaded& Once() {
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

const CurlApi* Curl() {
  const Loaded& l = Once();
  return l.ok ? &l.api : nullptr;
}

// Empty after a successful load; the text lives in the static, so the pointer stays valid.
const char* CurlLoadError() { return Once().error.c_str(); }

}  // namespace kivo::httpcurl

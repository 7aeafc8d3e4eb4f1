// libcurl, opened on first use instead of linked.
//
// Loading libcurl and the two dozen libraries it needs (TLS, Kerberos,
// LDAP, IDN…) costs every program several milliseconds before main, and
// most runs of `kivo` never speak HTTP. The package therefore resolves the
// few functions it calls from "libcurl.so.4" the first time an exchange or
// a URL parse needs them; the rest of the tree reaches libcurl only through
// this package.
//
// Thread-safety: Curl() may be called from any thread; the table it returns
// is immutable.
#pragma once

#include <curl/curl.h>

namespace kivo::httpcurl {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// The loaded and initialised library; null when it cannot be opened or
// lacks one of the functions (the reason is in CurlLoadError()). Loads at
// most once per process.
const CurlApi* Curl();
const char* CurlLoadError();

}  // namespace kivo::httpcurl

/*
 * Each pass of the loop in `Perform` runs one transfer for one URL. A redirect answer is held back
 * from `on_response` and `on_body` and goes to `on_redirect`, whose consent leads to the next
 * pass; any other answer is streamed to the caller and ends the call. The lambdas and the code
 * after the transfer communicate through the locals `redirect`, `delivered` and `stop`.
 */
#include "internal/desktopupdate/http.h"

#include <optional>

#include "internal/httpcurl/exchange.h"
#include "internal/runtime/context.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopupdate {
namespace {

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Error TransportError(std::string_view what) {
  return Error::New("update transfer failed: " + std::string(what)).WithCause(Error::Of(kTransport));
}

HttpHeaders Trimmed(const httpcurl::HeaderList& lines) {
  HttpHeaders h;
  for (const auto& [k, v] : lines) h.all.emplace_back(k, std::string(textutil::TrimSpace(v)));
  return h;
}

}  // namespace

const std::string* HttpHeaders::Find(std::string_view name) const {
  for (const auto& [k, v] : all) {
    if (textutil::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

// The loop sets no limit on redirects itself. A caller has to supply an `on_redirect` that refuses
// at some count, such as one using `CheckUpdateRedirect`.
Status Perform(const HttpExchange& ex) {
  std::string url = ex.url;
  for (int followed = 0;; ++followed) {
    httpcurl::Request req;
    req.url = url;
    req.header_lines = ex.headers;
    httpcurl::Options opts;
    // The loopback addresses the policy allows in plain text never go
    // through a proxy the environment may name.
    opts.no_proxy = "127.0.0.1,::1";
    opts.timeout = ex.total_timeout;
    if (ex.cancelled) opts.abort = ex.cancelled;
    bool redirect = false;   // this answer is a redirect to follow
    bool delivered = false;  // on_response has been called
    HttpHeaders redirect_headers;
    std::optional<Error> stop;
    opts.on_headers = [&](int status, const httpcurl::HeaderList& lines) {
      HttpHeaders headers = Trimmed(lines);
      // A redirect status without a Location header cannot be followed, so it is delivered as a
      // final response.
      if (IsRedirect(status) && headers.Find("Location") != nullptr) {
        redirect = true;
        redirect_headers = std::move(headers);
        return true;
      }
      redirect = false;
      delivered = true;
      if (ex.on_response) {
        if (auto st = ex.on_response(status, headers); !st) {
          stop = st.error();
          return false;
        }
      }
      return true;
    };
    opts.body_sink = [&](const httpcurl::BodyPiece& p) {
      if (redirect || !delivered) return true;  // a redirect's body is dropped
      if (ex.on_body) {
        if (auto st = ex.on_body(p.data); !st) {
          stop = st.error();
          return false;
        }
      }
      return true;
    };
    httpcurl::Outcome r = httpcurl::Perform(runtime::Context::Background(), req, opts);
    // Checked first because a callback's refusal also ends the transfer early; testing the outcome
    // before it would replace the caller's error with an abort or transport error.
    if (stop) return Fail(*stop);
    if (r.failure == httpcurl::Failure::kStart) return Fail(TransportError("could not start a transfer"));
    if (r.aborted) return Fail(runtime::kCanceled);
    if (r.failure != httpcurl::Failure::kNone) return Fail(TransportError(r.error));
    if (!redirect) {
      if (!delivered) return Fail(TransportError("no response"));
      return Ok();
    }
    std::string target = r.redirect_url;
    // The policy sees the target before the empty check, so its refusal takes precedence.
    if (ex.on_redirect) {
      auto st = ex.on_redirect(followed, redirect_headers, target);
      if (!st) return st;
    }
    if (target.empty()) return Fail(TransportError("redirect without a target"));
    url = target;
  }
}

}  // namespace kivo::desktopupdate

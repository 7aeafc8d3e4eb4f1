#include "internal/observability/transport.h"

namespace kivo::observability {

Result<HttpResponse> PrivateTransport::send(const runtime::Context& ctx, const HttpRequest& req) {
  status_.store(0, std::memory_order_release);
  auto r = next_->RoundTrip(ctx, req);
  if (r) status_.store(r->status, std::memory_order_release);
  return r;
}

Result<HttpResponse> PrivateTransport::RoundTrip(const runtime::Context& ctx, const HttpRequest& req) {
  if (!otlp::RewrittenPath(req.path)) return send(ctx, req);
  // A body past the limit fails to decode once cut, so it is refused here
  // without being sent.
  auto body = otlp::RewriteBatch(req.body, resource_);
  if (!body) return Fail(body.error());
  HttpRequest copy = req;
  copy.body = std::move(*body);
  for (auto& [k, v] : copy.headers) {
    if (k == "Content-Length" || k == "content-length") v = std::to_string(copy.body.size());
  }
  return send(ctx, copy);
}

}  // namespace kivo::observability

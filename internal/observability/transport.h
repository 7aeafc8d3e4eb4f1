// The telemetry transport of one export generation: every OTLP request
// passes through it on its way to the generation's connection pool. Log
// and trace batches are rewritten (otlp::RewriteBatch) so that nothing an
// exporter wrote about the host, the process or its instrumentation leaves
// the machine; every other request, metric batches included, passes
// unchanged. It remembers the HTTP status of the last response (0 while a
// request is under way and after one that got no response), which the
// export bookkeeping uses to classify failures.
//
// Thread-safety: one export task sends one request at a time; status() may
// be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/observability/otlp.h"
#include "internal/runtime/context.h"

namespace kivo::observability {

struct HttpRequest {
  std::string method = "POST";
  std::string url;   // absolute
  std::string path;  // the path of `url`, exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Performs one request; an error when no response came back.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<HttpResponse> RoundTrip(const runtime::Context& ctx, const HttpRequest& req) = 0;
};

class PrivateTransport final : public RoundTripper {
 public:
  // `resource`: exactly the generation's four resource attributes.
  PrivateTransport(std::shared_ptr<RoundTripper> next, otlp::Attributes resource)
      : next_(std::move(next)), resource_(std::move(resource)) {}

  Result<HttpResponse> RoundTrip(const runtime::Context& ctx, const HttpRequest& req) override;
  int64_t status() const { return status_.load(std::memory_order_acquire); }

 private:
  Result<HttpResponse> send(const runtime::Context& ctx, const HttpRequest& req);

  const std::shared_ptr<RoundTripper> next_;
  const otlp::Attributes resource_;
  std::atomic<int64_t> status_{0};
};

}  // namespace kivo::observability

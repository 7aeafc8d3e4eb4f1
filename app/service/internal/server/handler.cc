#include "app/service/internal/server/handler.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "app/service/internal/server/reply.h"
#include "app/service/internal/server/semaphore.h"
#include "app/service/internal/server/service_port.h"

namespace kivo::server {
namespace {

constexpr auto kContentLimit = std::chrono::seconds(8);
constexpr int kContentReaders = 4;

bool IsContentRead(const Request& req) {
  return req.method == "GET" && req.path.starts_with("/v1/") && req.path.ends_with("/content");
}

// A body read ahead of its route, which then reads it from here as it
// would from the connection: whole, or piece by piece; or the failure the
// read ahead met (a body past its cap, a connection lost).
class ReadAhead final : public BodySource {
 public:
  explicit ReadAhead(Result<std::string> body) : body_(std::move(body)) {}
  Result<std::string> ReadBody(size_t cap) override {
    if (auto st = Take(cap); !st) return Fail(st.error());
    return std::move(*body_);
  }
  Result<size_t> ReadSome(std::span<char> out, size_t cap) override {
    if (!taken_) {
      if (auto st = Take(cap); !st) return Fail(st.error());
    }
    const size_t n = std::min(out.size(), body_->size() - at_);
    std::copy_n(body_->data() + at_, n, out.data());
    at_ += n;
    return n;
  }

 private:
  Status Take(size_t cap) {
    if (taken_) return Fail(Error::New("request body already read"));
    taken_ = true;
    if (!body_) return Fail(body_.error());
    if (body_->size() > cap) {
      return Fail(Error::Of(kBodyTooLarge).Wrap(fmt::format("request body exceeds {} bytes", cap)));
    }
    return Ok();
  }

  Result<std::string> body_;
  bool taken_ = false;
  size_t at_ = 0;
};

}  // namespace

void TooManyRequests(ResponseWriter& w) {
  Fail(w, 429, Refuse("too many local requests", "resource_exhausted", 429));
}

Handler BoundedRequests(int tokens, Handler h) {
  auto sem = std::make_shared<Semaphore>(tokens);
  return [sem, h = std::move(h)](Request& req, ResponseWriter& w) {
    SemaphoreToken token(*sem);
    if (!token) return TooManyRequests(w);
    // A whole answer goes out once the route has returned and the token is
    // back: a client that does not read it holds no token, and one that
    // asks again as soon as it has its answer finds its token free.
    w.WriteAllLater();
    h(req, w);
  };
}

void ServeOnReadPool(ReadPool& pool, size_t queue, Request& req, ResponseWriter& w,
                     const std::function<void()>& work) {
  // The pool's thread writes the answer only as far as the socket takes it
  // at once; the connection's thread writes the rest. A client that does
  // not read its answer then holds its own connection, never a thread that
  // every other request of the pool waits for.
  w.WriteRestLater();
  switch (pool.Run(req.ctx, work, queue)) {
    case ReadPool::Outcome::kRan:
      return;
    case ReadPool::Outcome::kFull:
      return TooManyRequests(w);
    case ReadPool::Outcome::kCancelled:
    case ReadPool::Outcome::kClosed:
      return Fail(w, 503, Refuse("the request ended before it ran", "unavailable", 503));
  }
}

Handler OnReadPool(std::shared_ptr<ReadPool> pool, size_t queue, Handler h) {
  return [pool = std::move(pool), queue, h = std::move(h)](Request& req, ResponseWriter& w) {
    ServeOnReadPool(*pool, queue, req, w, [&] { h(req, w); });
  };
}

Handler BoundedRequests(int tokens, size_t body_cap, Handler h) {
  auto bounded = BoundedRequests(tokens, std::move(h));
  return [body_cap, bounded = std::move(bounded)](Request& req, ResponseWriter& w) {
    if (!req.has_body) return bounded(req, w);
    ReadAhead ahead(req.ReadBody(body_cap));
    BodySource* conn = req.body;
    req.body = &ahead;
    struct Restore {
      Request& req;
      BodySource* conn;
      ~Restore() { req.body = conn; }
    } restore{req, conn};
    bounded(req, w);
  };
}

Handler NewLocalHandler(Ports ports, localconfig::Manager* config, LocalHandlerOptions opts) {
  runtime::Clock& clock = opts.clock ? *opts.clock : runtime::SystemClock();
  if (opts.staging_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    opts.staging_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  auto deps = std::make_shared<RouteDeps>(RouteDeps{ports, config, clock, opts, nullptr, nullptr});
  // Three searches at once: enough for a search's answer to wait little,
  // few enough that searching clients leave most cores to the rest.
  deps->searches = opts.searches ? opts.searches : std::make_shared<ReadPool>(ReadPool::Options{.threads = 3});
  deps->pages = opts.pages ? opts.pages : std::make_shared<ReadPool>(ReadPool::Options{});
  auto router = std::make_shared<Router>();
  AddServiceRoutes(*router, deps);
  AddPairingRoutes(*router, deps);
  AddHistoryRoutes(*router, deps);
  AddEventRoute(*router, deps);
  AddHeadlessRoutes(*router, deps);
  AddSearchRoutes(*router, deps);
  AddDesktopRoutes(*router, deps);
  AddAuditRoutes(*router, deps);
  AddPluginRoutes(*router, deps);
  AddDiagnosticsRoutes(*router, deps);
  auto readers = std::make_shared<Semaphore>(kContentReaders);
  auto serve = [router, readers, deps](Request& req, ResponseWriter& w) {
    if (!IsContentRead(req)) return router->Serve(req, w);
    SemaphoreToken token(*readers);
    if (!token) {
      return Fail(w, 429, Refuse("too many content readers", "resource_exhausted", 429));
    }
    auto [ctx, cancel] = runtime::Context::WithTimeout(req.ctx, kContentLimit, &deps->clock);
    // Ends the limit's timer also when a route faults.
    struct Cancel {
      runtime::CancelFunc& f;
      ~Cancel() { f(); }
    } end{cancel};
    req.ctx = ctx;
    w.SetWriteDeadline(kContentLimit);
    router->Serve(req, w);
  };
  return [serve, deps](Request& req, ResponseWriter& w) {
    try {
      serve(req, w);
    } catch (...) {
      RecoverAndReport(deps->ports.service.Diagnostics(), "cli", "kivod", std::current_exception());
      throw;
    }
  };
}

}  // namespace kivo::server

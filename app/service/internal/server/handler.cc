#include "app/service/internal/server/handler.h"

#include <cstdlib>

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

}  // namespace

void TooManyRequests(ResponseWriter& w) {
  Fail(w, 429, Refuse("too many local requests", "resource_exhausted", 429));
}

Handler BoundedRequests(int tokens, Handler h) {
  auto sem = std::make_shared<Semaphore>(tokens);
  return [sem, h = std::move(h)](Request& req, ResponseWriter& w) {
    SemaphoreToken token(*sem);
    if (!token) return TooManyRequests(w);
    // The token goes back when the route returns: a whole answer the client
    // does not read is then finished by the connection's thread after that,
    // never under the token.
    w.WriteRestLater();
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

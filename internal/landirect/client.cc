/*
 * Runs HTTP/2 over bundles of connections obtained from an Endpoint, either as a client that
 * spreads requests or as a server that blocks while a handler answers. Dial and
 * AcceptReverseClient pass their bundle through NewClient, Serve and ReverseServe pass theirs
 * through ServeBundle. These four wrap the caller's context with TransferContext, so that closing
 * the endpoint also ends the operation, and call release once it is over.
 */
#include "internal/landirect/client.h"

#include <thread>

#include "internal/base/thread_name.h"
#include "internal/landirect/errors.h"

namespace kivo::landirect {

using runtime::Context;

Result<std::unique_ptr<Client>> NewClient(const Context& ctx, Bundle bundle, runtime::Clock* clock) {
  std::unique_ptr<Client> c(new Client());
  // The client owns the bundle before anything can fail, so Close in fail() also reaches
  // connections that have no H2Conn yet.
  c->raw_ = std::move(bundle);
  auto fail = [&]() -> Result<std::unique_ptr<Client>> {
    c->Close();
    return Fail(kErrConnectionUnavailable);
  };
  for (auto& conn : c->raw_.conns) {
    auto h2 = H2Conn::Start(conn, {.clock = clock, .server = false});
    if (h2 == nullptr) return fail();
    c->conns_.push_back(std::move(h2));
  }
  // Every connection answers a ping before the client is handed out.
  std::vector<Status> pings(c->conns_.size());
  std::vector<std::thread> ts;
  // Each thread writes only its own element of the presized vector, so no lock is needed; the
  // results are read after the joins.
  for (size_t i = 0; i < c->conns_.size(); i++) ts.emplace_back([&, i] { base::NameThread("lan-ping"); pings[i] = c->conns_[i]->Ping(ctx); });
  for (auto& t : ts) t.join();
  for (const auto& p : pings) {
    if (!p) return fail();
  }
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  // The destructor after an explicit Close finds the flag set and does nothing.
  if (closed_.exchange(true)) return;
  for (auto& c : raw_.conns) c->Shutdown();
  for (auto& h : conns_) h->Close();
  for (auto& h : conns_) h->Wait();
}

Result<std::unique_ptr<HttpResponse>> Client::Do(const HttpRequest& req) {
  // The first request gets s = 1, so with four connections the starting indexes run 1, 2, 3, 0.
  uint32_t s = next_.fetch_add(1) + 1;
  size_t n = conns_.size();
  for (size_t i = 0; i < n; i++) {
    auto& conn = conns_[(s + i) % n];
    // Skipping is not an attempt: once RoundTrip has been called, every path below returns.
    if (!conn->HasFreeSlot() || !conn->Reusable()) continue;
    auto r = conn->RoundTrip(req);
    if (r) return r;
    if (req.ctx.Done()) return Fail(*req.ctx.Err());
    return Fail(kErrTransportInterrupted);
  }
  return Fail(kErrTransportInterrupted);
}

void ServeBundle(const Context& ctx, Bundle bundle, Handler& handler, bool preface_read, runtime::Clock* clock) {
  std::vector<std::shared_ptr<H2Conn>> conns;
  for (auto& conn : bundle.conns) {
    auto h2 = H2Conn::Start(conn, {.clock = clock, .server = true, .handler = &handler, .preface_read = preface_read, .ctx = ctx});
    if (h2 == nullptr) {
      conn->Shutdown();
      continue;
    }
    conns.push_back(std::move(h2));
  }
  // The callback refers to the local bundle, so the registration is dropped before this function
  // returns.
  auto reg = ctx.OnDone([&bundle] {
    for (auto& c : bundle.conns) c->Shutdown();
  });
  for (auto& h : conns) h->Wait();
  reg = {};
}

Status Serve(Endpoint& ep, const Context& ctx, std::string_view peer_pin, std::string_view transfer_id,
             std::string_view token, Handler* handler) {
  if (handler == nullptr) return Fail(kErrConnectionUnavailable);
  auto bundle = ep.AcceptForward(ctx, peer_pin, transfer_id, token);
  if (!bundle) return Fail(bundle.error());
  auto [t, release] = ep.TransferContext(ctx);
  // AcceptForward has already consumed the HTTP/2 preface as its expected bytes, hence true here.
  // In ReverseServe the preface is still to come.
  ServeBundle(t, std::move(*bundle), *handler, true, ep.clock());
  release();
  return Ok();
}

Status ReverseServe(Endpoint& ep, const Context& ctx, const std::vector<std::string>& peer_addrs,
                    std::string_view peer_pin, std::string_view transfer_id, std::string_view token,
                    Handler* handler) {
  if (handler == nullptr) return Fail(kErrConnectionUnavailable);
  auto bundle = ep.DialReverse(ctx, peer_addrs, peer_pin, transfer_id, token);
  if (!bundle) return Fail(bundle.error());
  auto [t, release] = ep.TransferContext(ctx);
  ServeBundle(t, std::move(*bundle), *handler, false, ep.clock());
  release();
  return Ok();
}

Result<std::unique_ptr<Client>> Dial(Endpoint& ep, const Context& ctx, const std::vector<std::string>& peer_addrs,
                                     std::string_view peer_pin) {
  auto [t, release] = ep.TransferContext(ctx);
  auto [d, cancel_d] = Context::WithTimeout(t, kDialLimit, ep.clock());
  Result<std::unique_ptr<Client>> r = Fail(kErrConnectionUnavailable);
  if (auto bundle = ep.DialFour(d, peer_addrs, peer_pin)) {
    r = NewClient(d, std::move(*bundle), ep.clock());
  } else {
    r = Fail(bundle.error());
  }
  // The time limit covers set-up only. NewClient uses this context just for the pings, so
  // cancelling it leaves the finished client working.
  cancel_d();
  release();
  return r;
}

Result<std::unique_ptr<Client>> AcceptReverseClient(Endpoint& ep, const Context& ctx, std::string_view peer_pin,
                                                    std::string_view transfer_id, std::string_view token) {
  auto binding = MakeReverseBinding(transfer_id, token);
  if (!binding) return Fail(kErrConnectionUnavailable);
  auto [t, release] = ep.TransferContext(ctx);
  auto [d, cancel_d] = Context::WithTimeout(t, kDialLimit, ep.clock());
  Result<std::unique_ptr<Client>> r = Fail(kErrConnectionUnavailable);
  if (auto bundle = ep.AcceptFour(d, peer_pin, *binding)) {
    r = NewClient(d, std::move(*bundle), ep.clock());
  } else {
    r = Fail(bundle.error());
  }
  cancel_d();
  release();
  return r;
}

}  // namespace kivo::landirect

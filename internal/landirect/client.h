// The coordinator's four bundle operations with HTTP/2 on top, and the
// receiver's Client.
//
// Sender: Serve (forward: accept four connections that open with the
// HTTP/2 preface, then serve the handler on them) and ReverseServe (dial,
// write the binding, serve). Receiver: Dial (forward) and AcceptReverse,
// each within 1.5 s including the HTTP/2 set-up and a ping on every
// connection, giving a Client. Serving returns when all four connections
// have ended (the client closed them, the context ended, or they idled).
//
// Client::Do sends each request once, round-robin over the four
// connections starting at the second, skipping a connection without a free
// stream or that may not be reused; a failure is the request context's
// error when it has ended, else kErrTransportInterrupted, and is never
// retried on another connection.
//
// Thread-safety: Do may be called from several tasks at once; Close acts
// once. A Client must not outlive its Endpoint.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/landirect/endpoint.h"
#include "internal/landirect/h2_conn.h"
#include "internal/landirect/http.h"

namespace kivo::landirect {

class Client final : public HTTPClient {
 public:
  ~Client() override;
  Result<std::unique_ptr<HttpResponse>> Do(const HttpRequest& req) override;
  void Close();

 private:
  friend Result<std::unique_ptr<Client>> NewClient(const runtime::Context& ctx, Bundle bundle, runtime::Clock* clock);
  Client() = default;
  Bundle raw_;
  std::vector<std::shared_ptr<H2Conn>> conns_;
  std::atomic<uint32_t> next_{0};
  std::atomic<bool> closed_{false};
};

// HTTP/2 client connections on the bundle, each answering a ping before
// `ctx` ends; kErrConnectionUnavailable (and every connection closed)
// otherwise.
Result<std::unique_ptr<Client>> NewClient(const runtime::Context& ctx, Bundle bundle, runtime::Clock* clock);

// Serves `handler` on the bundle until all four connections end; the end of
// `ctx` closes them.
void ServeBundle(const runtime::Context& ctx, Bundle bundle, Handler& handler, bool preface_read,
                 runtime::Clock* clock);

Status Serve(Endpoint& ep, const runtime::Context& ctx, std::string_view peer_pin, std::string_view transfer_id,
             std::string_view token, Handler* handler);
Status ReverseServe(Endpoint& ep, const runtime::Context& ctx, const std::vector<std::string>& peer_addrs,
                    std::string_view peer_pin, std::string_view transfer_id, std::string_view token,
                    Handler* handler);
Result<std::unique_ptr<Client>> Dial(Endpoint& ep, const runtime::Context& ctx,
                                     const std::vector<std::string>& peer_addrs, std::string_view peer_pin);
Result<std::unique_ptr<Client>> AcceptReverseClient(Endpoint& ep, const runtime::Context& ctx,
                                                    std::string_view peer_pin, std::string_view transfer_id,
                                                    std::string_view token);

}  // namespace kivo::landirect

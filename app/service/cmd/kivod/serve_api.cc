#include "app/service/cmd/kivod/serve_api.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/service/cmd/kivod/adapter_port.h"
#include "app/service/cmd/kivod/service_clipboard.h"
#include "app/service/internal/server/desktop_port.h"
#include "app/service/cmd/kivod/update_broker.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/http_server.h"
#include "app/service/internal/server/reply.h"
#include "app/service/internal/server/router.h"
#include "internal/base/thread_name.h"
#include "internal/servicelifecycle/routes.h"

namespace kivo::kivod {
namespace {

using servicelifecycle::Reply;
using server::Request;
using server::ResponseWriter;

// The lifecycle and clipboard handlers see at most the first kBodyLimit
// bytes; up to kBodyLimit more are read and dropped so the connection can
// be reused. A longer body ends the connection after the reply.
std::string ReadLifecycleBody(Request& req, ResponseWriter& w) {
  std::string kept;
  if (!req.has_body) return kept;
  std::array<char, 1024> buf{};
  size_t seen = 0;
  for (;;) {
    auto n = req.ReadSome(buf, 2 * servicelifecycle::kBodyLimit);
    if (!n) {
      w.CloseAfter();
      break;
    }
    if (*n == 0) break;
    if (kept.size() < servicelifecycle::kBodyLimit)
      kept.append(buf.data(), std::min(*n, servicelifecycle::kBodyLimit - kept.size()));
    seen += *n;
  }
  (void)seen;
  return kept;
}

bool WriteReply(ResponseWriter& w, const Reply& r) {
  if (!r.content_type.empty()) w.headers().set("Content-Type", r.content_type);
  for (const auto& [k, v] : r.headers) w.headers().set(k, v);
  return w.Send(r.status, r.body);
}

// The routes the service program mounts itself, ahead of the node's.
void AddProgramRoutes(server::Router& r, const ServeParams& p) {
  servicelifecycle::Service* svc = p.service;
  DesktopClipboard* clip = p.clipboard;
  r.Add("GET /v1/service", [svc](Request&, ResponseWriter& w) { WriteReply(w, servicelifecycle::ServiceReply(*svc)); });
  r.Add("POST /v1/service/stop", [svc](Request& req, ResponseWriter& w) {
    auto out = servicelifecycle::Stop(*svc, ReadLifecycleBody(req, w));
    WriteReply(w, out.reply);
    if (out.retire) svc->Retire();
  });
  r.Add("POST /v1/service/leases", [svc](Request& req, ResponseWriter& w) {
    auto start = servicelifecycle::BeginLease(*svc, ReadLifecycleBody(req, w));
    if (!start.lease) {
      WriteReply(w, start.reply);
      return;
    }
    // The first line goes out at once; the body stays open while the lease
    // is held, and the connection is not reused afterwards.
    if (!start.reply.content_type.empty()) w.headers().set("Content-Type", start.reply.content_type);
    for (const auto& [k, v] : start.reply.headers) w.headers().set(k, v);
    w.CloseAfter();
    if (!w.StartStream(start.reply.status, std::nullopt) || !w.Write(start.reply.body)) {
      // The client is gone before it saw its lease: release it now.
      if (auto rel = svc->Release(start.lease->id); rel && rel->last) svc->RetireAction();
      return;
    }
    servicelifecycle::HoldLease(*svc, *start.lease, req.ctx);
    w.Finish();
  });
  r.Add("DELETE /v1/service/leases/{id}", [svc](Request& req, ResponseWriter& w) {
    auto end = servicelifecycle::EndLease(*svc, req.Param("id"), ReadLifecycleBody(req, w));
    WriteReply(w, end.reply);
    if (end.retire) svc->RetireAction();
  });
  if (clip == nullptr) return;
  r.Add("POST /v1/desktop/clipboard/enable", [clip](Request& req, ResponseWriter& w) {
    (void)ReadLifecycleBody(req, w);
    WriteReply(w, clip->Enable(req.ctx));
  });
  r.Add("POST /v1/desktop/clipboard/apply", [clip](Request& req, ResponseWriter& w) {
    WriteReply(w, clip->Apply(req.ctx, ReadLifecycleBody(req, w)));
  });
  r.Add("POST /v1/desktop/clipboard/match", [clip](Request& req, ResponseWriter& w) {
    WriteReply(w, clip->Match(ReadLifecycleBody(req, w)));
  });
  r.Add("GET /v1/desktop/clipboard/status", [clip](Request&, ResponseWriter& w) { WriteReply(w, clip->Status()); });
}

}  // namespace

void AddExternalTokenRoutes(server::Router& r, host::ExternalAPI& api) {
  using Op = Result<std::string> (host::ExternalAPI::*)();
  auto route = [&api](Op op, const char* failure) {
    return [&api, op, failure](Request&, ResponseWriter& w) {
      // A token is a credential: no cache keeps it.
      w.headers().set("Cache-Control", "no-store");
      auto t = (api.*op)();
      if (!t) return server::Reply(w, 503, server::Json{{"error", failure}, {"reason", "unavailable"}});
      server::Reply(w, 200, server::Json{{"token", *t}});
    };
  };
  r.Add("GET /v1/external-api/token", route(&host::ExternalAPI::Token, "cannot read external API token"));
  r.Add("POST /v1/external-api/token", route(&host::ExternalAPI::EnsureToken, "cannot generate external API token"));
  r.Add("POST /v1/external-api/token/rotate",
        route(&host::ExternalAPI::RotateToken, "cannot rotate external API token"));
}

namespace {

// How many local connections are served at once: enough for the desktop,
// its clipboard adapter and many `kivo` commands, and a quarter of the
// descriptors at most, so that the rest of the service keeps its own.
size_t LocalConnectionBound() {
  constexpr size_t kBound = 256;
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return kBound;
  return std::clamp<size_t>(static_cast<size_t>(l.rlim_cur) / 4, 16, kBound);
}

}  // namespace

bool LocalAPIServed() { return true; }

server::HttpServerOptions LocalServerOptions(const runtime::Context& base, runtime::Clock* clock) {
  server::HttpServerOptions so;
  so.require_same_uid = true;
  so.max_connections = LocalConnectionBound();
  so.idle_timeout = kLocalIdleLimit;
  so.clock = clock;
  so.base = base;
  return so;
}

Status ServeLocalAPI(const ServeParams& params, const std::function<void()>& ready) {
  if (params.listener == nullptr || !params.listener->open() || params.service == nullptr ||
      params.node == nullptr)
    return Fail(Error::New("serve: incomplete parameters"));
  // The server owns its descriptor; the Listener keeps its own until the
  // shutdown closes it.
  int fd = ::dup(params.listener->fd());
  if (fd < 0) return Fail(Error::New("serve: dup listening socket"));

  // The node implements every port itself but the desktop bridge's: its
  // port serves the adapter and panel routes and the node's cue slot.
  host::Node& node = *params.node;
  auto adapter = params.adapter ? params.adapter : NewAdapterHost(params.node);
  AdapterPort desktop(*adapter, &node.Cues());
  std::thread adapter_watch([&adapter, ctx = params.ctx] { base::NameThread("adapter-watch"); adapter->Watch(ctx); });
  server::LocalHandlerOptions lo;
  const char* dev_cue = std::getenv("KIVO_DEV_CUE");
  lo.dev_cue = dev_cue != nullptr && std::string_view(dev_cue) == "1";
  // Large request bodies are staged in unnamed files inside the profile,
  // which only this user can enter.
  lo.staging_dir = params.profile_dir;
  server::Handler local = server::NewLocalHandler(server::Ports{node.ServiceApi(), node.HistoryApi(), node.DevicesApi(),
                                                                node.HeadlessApi(), desktop, node.AuditApi(),
                                                                node.PluginsApi()},
                                                  params.config, lo);
  auto own = std::make_shared<server::Router>();
  AddProgramRoutes(*own, params);
  AddExternalTokenRoutes(*own, *params.node->neighbours().external);
  // --- desktop updates ---
  std::shared_ptr<UpdateBroker> updates;
  if (params.config != nullptr) {
    UpdateBroker::Options uo;
    uo.settings = params.config;
    uo.instance = [svc = params.service] { return svc->Info(); };
    uo.dir = params.profile_dir;
    uo.socket = params.socket_path;
    updates = UpdateBroker::Start(params.ctx, std::move(uo));
    updates->AddRoutes(*own);
  }
  server::Handler top = [own, local](Request& req, ResponseWriter& w) {
    if (own->Knows(req.path)) return own->Serve(req, w);
    local(req, w);
  };

  server::HttpServer srv(fd, std::move(top), LocalServerOptions(params.ctx));
  srv.Start();
  ready();
  params.ctx.Wait();
  srv.Close();
  adapter_watch.join();
  adapter->Close();
  return Ok();
}

}  // namespace kivo::kivod

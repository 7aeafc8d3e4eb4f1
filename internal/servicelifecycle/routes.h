// The four local API routes of the service lifecycle, as transport-free
// handlers: the HTTP server reads the request body (at most 4096 bytes,
// then discards up to 4096 more so the connection can be reused), calls
// one of these, writes the Reply, flushes it, and then does what the
// outcome says (retire, hold the lease open, fire its end).
//
//   GET    /v1/service               ServiceReply
//   POST   /v1/service/stop          Stop
//   POST   /v1/service/leases        BeginLease, then LeaseHeldUntil / LeaseConnectionEnded
//   DELETE /v1/service/leases/{id}   EndLease
//
// Thread-safety: the handlers may run concurrently; the Service serialises.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::servicelifecycle {

inline constexpr size_t kBodyLimit = 4096;

struct Reply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// 200 with the Instance as JSON and a line end.
Reply ServiceReply(const Service& svc);

struct StopOutcome {
  Reply reply;
  bool retire = false;  // after the reply is flushed: svc.Retire()
};
// `body`: at most the first kBodyLimit bytes of the request body.
StopOutcome Stop(const Service& svc, std::string_view body);

struct LeaseStart {
  Reply reply;  // the refusal, or the first line {"lease":...} to flush at once
  std::optional<Service::Lease> lease;
};
LeaseStart BeginLease(Service& svc, std::string_view body);
// Holds the lease until its end signal fires (the DELETE route ended it;
// returns true) or `request` ends (the client went away or the server is
// closing; the lease is released here, retiring a temporary service whose
// last lease it was; returns false).
bool HoldLease(Service& svc, const Service::Lease& lease, const runtime::Context& request);

struct LeaseEnd {
  Reply reply;
  bool retire = false;  // after the reply is flushed: svc.RetireAction()
};
LeaseEnd EndLease(Service& svc, std::string_view lease_id, std::string_view body);

// The generation id of a lease or stop body: a JSON object whose only key
// is "id" (a string), within kBodyLimit bytes.
Result<std::string> DecodeGeneration(std::string_view body);

}  // namespace kivo::servicelifecycle

// Handler: the external clipboard API's HTTP side, one per start of the
// API.
//
// Every request passes the gate, in this order: Host (loopback names with
// the configured port, or any host with that port when listening on all
// interfaces) and no Origin (403 "forbidden"); exactly one "Bearer" token
// that the authenticate function accepts (401 "unauthorized"); a query of
// known keys, each once and non-empty (400); GET or PUT (405, Allow "GET,
// PUT"); a clean path without escapes (404). Reads and writes then take a
// slot of 4 (429 at once when none is free) and run under an 8 s budget
// that also bounds the connection's reads and writes. Every error reply is
// {"error": <reason phrase>, "reason": <code>} and closes the connection.
//
// The token's revocation signal stays with the request: an event stream
// ends as soon as the token that opened it is replaced or the API stops.
//
// Thread-safety: Serve and Publish may be called from any thread at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/service/internal/extapi/backend.h"
#include "app/service/internal/extapi/event_state.h"
#include "app/service/internal/server/http.h"
#include "app/service/internal/server/semaphore.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::extapi {

// Fires when the token it was handed out with stops being valid.
struct Revocation {
  runtime::Context ctx = runtime::Context::Background();
  runtime::CancelFunc fire;
  static std::shared_ptr<Revocation> Make();
  bool Fired() const { return ctx.Done(); }
};

struct AuthResult {
  std::shared_ptr<Revocation> revoked;  // null: never fires
  bool accepted = false;
};
using Authenticate = std::function<AuthResult(std::string_view token)>;

struct WriteRecords;  // idempotency records of writes (writes.cc)
struct Upload;
struct Outcome;
std::shared_ptr<WriteRecords> NewWriteRecords();

// A refusal: status (0 = none) and reason code.
struct Failure {
  int status = 0;
  std::string reason;
  explicit operator bool() const { return status != 0; }
};
// The status and reason of a backend error.
Failure BackendFailure(const Error& err);

struct HandlerOptions {
  runtime::Clock* clock = nullptr;  // null: the system clock
  runtime::Duration budget = std::chrono::seconds(8);
  runtime::Duration ping = std::chrono::seconds(20);
};

class Handler {
 public:
  Handler(Backend& backend, std::string staging_dir, std::string port, bool allow_read,
          bool allow_write, Authenticate authenticate, HandlerOptions opts = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void SetAllowAnyHost(bool any) { allow_any_host_ = any; }
  void Serve(server::Request& req, server::ResponseWriter& w);
  uint64_t Publish(const Change& c);

  EventState& events() { return events_; }

 private:
  struct Admitted;  // what the gate found out about a request
  bool ValidHost(std::string_view host) const;
  void Health(server::ResponseWriter& w);
  void Bounded(server::Request& req, server::ResponseWriter& w, server::Semaphore& slots,
               const std::function<void(server::Request&, server::ResponseWriter&)>& op);
  void ServeEvents(server::Request& req, server::ResponseWriter& w, const Admitted& a);
  void ReadClipboard(server::Request& req, server::ResponseWriter& w);
  void ReadPart(server::Request& req, server::ResponseWriter& w, const std::string& index);
  void WriteClipboard(server::Request& req, server::ResponseWriter& w);
  Outcome WriteUpload(Upload& u, server::Request& req, const std::string* key);

  friend struct ReadOps;
  friend struct WriteOps;

  Backend& backend_;
  const std::string staging_dir_;
  const std::string port_;
  bool allow_any_host_ = false;
  const bool allow_read_, allow_write_;
  const Authenticate authenticate_;
  const HandlerOptions opts_;
  runtime::Clock& clock_;
  server::Semaphore readers_{4};
  server::Semaphore writers_{4};
  // Serialises reads of the system clipboard; the one slot is waited for.
  struct SystemReadSlot {
    base::Mutex mu;
    base::CondVar cv;
    bool busy GUARDED_BY(mu) = false;
    // False when `ctx` ended first.
    bool Acquire(const runtime::Context& ctx);
    void Release();
  } system_reads_;
  EventState events_;
  std::shared_ptr<WriteRecords> writes_;
};

// The text an error reply's "error" carries for `status`.
std::string_view ReasonPhrase(int status);
// Writes an error reply.
void FailWith(server::ResponseWriter& w, int status, std::string_view reason);
inline void FailWith(server::ResponseWriter& w, const Failure& f) { FailWith(w, f.status, f.reason); }

}  // namespace kivo::extapi

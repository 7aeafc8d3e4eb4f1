// Headless routes (submissions, operations, received content) and
// temporary-transfer routes; each group exists only when the node offers it.
#include <charconv>

#include "app/service/internal/server/body.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/headless_port.h"
#include "app/service/internal/server/semaphore.h"
#include "app/service/internal/server/submit_body.h"
#include "app/service/internal/server/submit_stream.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;
constexpr size_t kSubmitBody = 96u << 20;
constexpr size_t kStreamedSubmit = 1u << 20;
constexpr size_t kReceiveBody = 8192;
constexpr int kSubmitLimit = 8;
constexpr int kTransferLimit = 4;
constexpr int kReceiveLimit = 4;

// The routes below read their body on the connection thread before they
// take one of their slots, and give the slot back before the answer goes
// out: a client that sends its headers and stalls its body holds its own
// connection only (until the request limit cuts it), and the slots count
// the host calls in flight.

void ReplyJson(ResponseWriter& w, int fallback, const Result<nlohmann::json>& r) {
  if (!r) return Fail(w, fallback, r.error());
  Reply(w, 200, Json(*r));
}

void AckOr(ResponseWriter& w, int fallback, const kivo::Status& st) {
  if (!st) return Fail(w, fallback, st.error());
  Ack(w);
}

// Reads one strict JSON object; a failure is the route's 400 (or the 413
// of a body past its cap).
Result<nlohmann::json> StrictBody(const Request& req, ResponseWriter& w, size_t cap,
                                  std::initializer_list<std::string_view> known,
                                  const char* message) {
  auto body = ReadCapped(req, w, cap);
  if (!body) return Fail(body.error());
  auto j = DecodeObject(*body, known);
  if (!j) return Fail(Refuse(message, "invalid_argument"));
  return j;
}

// Whether a submission's body is read a buffer at a time: one of at least
// kStreamedSubmit bytes, or of a size not declared (chunked).
bool Streamed(const Request& req) {
  const std::string length = req.Header("Content-Length");
  if (length.empty()) return req.has_body;
  size_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  return ec != std::errc() || end != length.data() + length.size() || n >= kStreamedSubmit;
}

// A small body is given up to its decoding: a large part's data is decoded
// in the body's own bytes and the rest is dropped before the submission
// runs, so a waiting request holds only the decoded content, never the
// body beside it. A large one is read a buffer at a time, its large data
// decoded into files as it arrives, so the submission holds neither.
void Submit(const DepsPtr& d, Semaphore& slots, Request& req, ResponseWriter& w) {
  Result<SubmitBody> in = Fail(Error::New("the body does not decode"));
  if (Streamed(req)) {
    auto staged = StageSubmitBody(req, w, kSubmitBody, d->opts.staging_dir);
    if (!staged) return Fail(w, 400, staged.error());
    if (staged->decodable) in = DecodeSubmitBodyInPlace(std::move(staged->kept), std::move(staged->staged));
  } else {
    auto body = ReadCapped(req, w, kSubmitBody);
    if (!body) return Fail(w, 400, body.error());
    in = DecodeSubmitBodyInPlace(std::move(*body));
  }
  if (!in) return Fail(w, 400, Refuse("invalid submission", "invalid_argument"));
  SemaphoreToken slot(slots);
  if (!slot) return TooManyRequests(w);
  auto r = d->ports.headless.Submit(req.ctx, in->input, std::move(in->snapshot));
  slot.Release();
  ReplyJson(w, 500, r);
}

void StartTransfer(const DepsPtr& d, Semaphore& slots, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSubmitBody);
  if (!body) return Fail(w, 400, body.error());
  auto snapshot = DecodeTransferBody(*body);
  std::string().swap(*body);
  if (!snapshot) return Fail(w, 400, Refuse("invalid transfer", "invalid_argument"));
  SemaphoreToken slot(slots);
  if (!slot) return TooManyRequests(w);
  auto r = d->ports.headless.StartTransfer(req.ctx, *snapshot);
  slot.Release();
  ReplyJson(w, 500, r);
}

void Receive(const DepsPtr& d, Semaphore& slots, Request& req, ResponseWriter& w) {
  const char* kBad = "invalid receive request";
  auto j = StrictBody(req, w, kReceiveBody, {"source"}, kBad);
  if (!j) return Fail(w, 400, j.error());
  std::string source;
  if (!jsonutil::OptionalString(*j, "source", source)) return Fail(w, 400, Refuse(kBad, "invalid_argument"));
  SemaphoreToken slot(slots);
  if (!slot) return TooManyRequests(w);
  auto r = d->ports.headless.Receive(req.ctx, source);
  slot.Release();
  ReplyJson(w, 500, r);
}

void ReceivedContent(const DepsPtr& d, Request& req, ResponseWriter& w) {
  int part = 0;
  if (auto v = req.QueryValue("part"); !v.empty()) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
    if (ec != std::errc() || p != v.data() + v.size() || part < 0) {
      return Fail(w, 400, Refuse("invalid part", "invalid_argument"));
    }
  }
  auto c = d->ports.headless.ReceivedContent(req.ctx, req.Param("id"), part);
  if (!c) return Fail(w, 500, c.error());
  w.headers().set("Content-Type", c->mime.empty() ? "application/octet-stream" : c->mime);
  if (!w.StartStream(200, std::nullopt)) return;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = c->stream->Read(buf);
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  w.Finish({});
}

}  // namespace

void AddHeadlessRoutes(Router& r, const DepsPtr& d) {
  if (d->ports.headless.Offers(OptionalSet::kHeadlessBackend)) {
    r.Add("GET /v1/capabilities", [d](Request& q, ResponseWriter& w) {
      ReplyJson(w, 503, d->ports.headless.Capabilities(q.ctx));
    });
    auto slots = std::make_shared<Semaphore>(kSubmitLimit);
    r.Add("POST /v1/submissions", [d, slots](Request& q, ResponseWriter& w) { Submit(d, *slots, q, w); });
    r.Add("DELETE /v1/submissions/{id}", [d](Request& q, ResponseWriter& w) {
      if (!d->ports.headless.Offers(OptionalSet::kCancelSubmission)) {
        return Fail(w, 400, Refuse("cancellation unavailable", "unsupported"));
      }
      AckOr(w, 500, d->ports.headless.CancelSubmission(q.ctx, q.Param("id")));
    });
    r.Add("GET /v1/submissions/{id}", [d](Request& q, ResponseWriter& w) {
      ReplyJson(w, 500, d->ports.headless.Submission(q.ctx, q.Param("id")));
    });
    r.Add("GET /v1/operations", [d](Request& q, ResponseWriter& w) {
      if (!d->ports.headless.Offers(OptionalSet::kOperationsLister)) return Reply(w, 200, Json::array());
      api::OperationsFilter f;
      auto active = q.QueryValues("active");
      f.active = !active.empty() && (active[0] == "true" || active[0] == "1");
      f.history_id = q.QueryValue("history_id");
      auto ops = d->ports.headless.Operations(q.ctx, f);
      if (!ops) return Fail(w, 500, ops.error());
      Reply(w, 200, ops->is_array() ? Json(*ops) : Json::array());
    });
    r.Add("GET /v1/operations/{id}", [d](Request& q, ResponseWriter& w) {
      ReplyJson(w, 500, d->ports.headless.Operation(q.ctx, q.Param("id")));
    });
    r.Add("POST /v1/operations/{id}/discard", [d](Request& q, ResponseWriter& w) {
      if (!d->ports.headless.Offers(OptionalSet::kReceiveDiscarder)) {
        return Fail(w, 400, Refuse("receive discard unavailable", "unsupported"));
      }
      AckOr(w, 500, d->ports.headless.DiscardReceive(q.ctx, q.Param("id")));
    });
    r.Add("GET /v1/received", [d](Request& q, ResponseWriter& w) {
      auto list = d->ports.headless.Received(q.ctx);
      if (!list) return Fail(w, 500, list.error());
      Reply(w, 200, list->is_array() ? Json(*list) : Json::array());
    });
    r.Add("DELETE /v1/received/{id}", [d](Request& q, ResponseWriter& w) {
      AckOr(w, 500, d->ports.headless.DismissReceived(q.ctx, q.Param("id")));
    });
    r.Add("GET /v1/received/{id}/content",
          [d](Request& q, ResponseWriter& w) { ReceivedContent(d, q, w); });
  }
  if (d->ports.headless.Offers(OptionalSet::kTransferBackend)) {
    auto transfers = std::make_shared<Semaphore>(kTransferLimit);
    r.Add("POST /v1/transfers",
          [d, transfers](Request& q, ResponseWriter& w) { StartTransfer(d, *transfers, q, w); });
    r.Add("GET /v1/transfers/{id}", [d](Request& q, ResponseWriter& w) {
      ReplyJson(w, 500, d->ports.headless.Transfer(q.ctx, q.Param("id")));
    });
    r.Add("DELETE /v1/transfers/{id}", [d](Request& q, ResponseWriter& w) {
      AckOr(w, 500, d->ports.headless.CancelTransfer(q.ctx, q.Param("id")));
    });
    auto receives = std::make_shared<Semaphore>(kReceiveLimit);
    r.Add("POST /v1/receive", [d, receives](Request& q, ResponseWriter& w) { Receive(d, *receives, q, w); });
  }
}

}  // namespace kivo::server

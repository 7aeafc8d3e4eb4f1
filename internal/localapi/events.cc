// The event stream and usage leases.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/nesting.h"
#include "internal/localapi/client.h"
#include "internal/localapi/escape.h"
#include "internal/localapi/line_reader.h"

namespace kivo::api {
namespace {
constexpr std::string_view kDataPrefix = "data: ";
}  // namespace

// Reads the stream until it ends, breaks or ctx is done, calling fn on the calling thread for each
// event that decodes. A service that cannot be dialled becomes kServiceNotRunning, and a status
// other than 200 a refusal, both before opened or fn runs.
kivo::Status Client::Events(const Ctx& ctx, const std::function<void(const Event&)>& fn,
                            const std::function<void()>& opened) {
  auto resp = Open(ctx, Request{"GET", "/v1/events"});
  if (!resp) {
    if (resp.error().Is(kDialFailed)) return kivo::Fail(Error::Of(kServiceNotRunning));
    return kivo::Fail(resp.error());
  }
  Response& r = **resp;
  if (r.status() != 200) {
    // A refused stream holds no events; reporting success would make a
    // follower reconnect at once, forever.
    auto text = r.ReadPrefix(4096);
    r.Close();
    ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
    std::string message = eb.error.empty() ? r.StatusLine() : eb.error;
    return kivo::Fail(MakeRefusal(std::move(message), std::move(eb.reason), r.status()));
  }
  if (opened) opened();
  LineReader lines([&r](char* dst, size_t n) { return r.Read(dst, n); });
  kivo::Status result;
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      result = kivo::Fail(line.error());
      break;
    }
    if (!*line) break;
    std::string_view l = **line;
    // Skips blank lines, comments, other fields and a data line with nothing after the prefix.
    // Lines whose JSON does not parse or decode are skipped too, so one bad event does not end the
    // stream.
    if (l.size() <= kDataPrefix.size() || l.substr(0, kDataPrefix.size()) != kDataPrefix) continue;
    auto j = jsonutil::ParseStrict(l.substr(kDataPrefix.size()));
    if (!j) continue;
    Event ev;
    if (!DecodeValue(*j, ev)) continue;
    fn(ev);
  }
  r.Close();
  // Once the caller has ended ctx, the call counts as a success whatever the last read returned.
  if (ctx.Done()) return {};
  return result;
}

// Posts the instance id and waits for the service to name a lease. The reply is then left open and
// handed to the Lease, which holds it until Close. Every failure path closes the reply, if there
// is one, and cancels lctx.
Result<std::unique_ptr<Lease>> Client::AcquireLease(const Ctx& ctx,
                                                    std::string_view instance_id) {
  std::string body = JsonWriter().Str("id", instance_id).Finish();
  // The lease's own context: the caller's context bounds only the
  // acquisition, so its end cancels this one only until the grant.
  auto [lctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  auto withdraw = std::make_unique<runtime::Context::Registration>(ctx.OnDone(cancel));

  // A connection of its own: never pooled, never through a wrapper.
  auto transport = NewUnixTransport(path_, 0);
  Request req{"POST", "/v1/service/leases", {}, body, true};
  auto resp = transport->RoundTrip(lctx, req);
  if (!resp) {
    withdraw.reset();
    bool caller_ended = ctx.Done();
    cancel();
    // A failed dial is reported as such even when the caller has also ended; otherwise the
    // caller's own error replaces the one its cancellation caused.
    if (resp.error().Is(kDialFailed)) return Fail(Error::Of(kServiceNotRunning));
    if (caller_ended) return Fail(*ctx.Err());
    return Fail(resp.error());
  }
  Response& r = **resp;
  if (r.status() == 200) {
    // The acknowledgement is the first JSON value; the reply then stays open.
    std::string ack;
    std::string lease_id;
    Json j;
    bool parsed = false;
    char c;
    jsonutil::Nesting nesting;
    // One byte at a time, so that no byte after the value is taken from the open reply. The size
    // limit stops a value that never closes.
    while (ack.size() < 4096) {
      auto n = r.Read(&c, 1);
      if (!n || *n == 0) break;
      ack.push_back(c);
      if (nesting.Feed(c)) {
        auto value = jsonutil::ParseStrict(ack);
        parsed = value.has_value();
        if (parsed) j = std::move(*value);
        break;
      }
    }
    withdraw.reset();
    // Stands when the reply parsed but its lease id is empty; every other failure below replaces
    // it.
    Error fail = Error::New("service did not acknowledge usage");
    if (parsed) {
      JsonReader rd(j);
      rd.Str("lease", lease_id);
      if (!rd.ok()) {
        fail = rd.status().error();
        parsed = false;
      }
    } else if (ctx.Done()) {
      fail = *ctx.Err();
    } else if (!ack.empty()) {
      fail = Error::New("json: malformed lease acknowledgement");
    } else {
      fail = Error::New("EOF");
    }
    if (!parsed || lease_id.empty()) {
      r.Close();
      cancel();
      return Fail(fail);
    }
    auto lease = std::unique_ptr<Lease>(new Lease());
    // Release calls through this pointer, so the client must outlive that call.
    lease->client_ = this;
    lease->generation_ = std::string(instance_id);
    lease->id_ = std::move(lease_id);
    lease->body_ = std::move(*resp);
    lease->cancel_ = cancel;
    return lease;
  }
  withdraw.reset();
  auto text = r.ReadPrefix(4096);
  r.Close();
  cancel();
  ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
  if (eb.reason == "retiring") return Fail(Error::Of(kServiceShuttingDown));
  if (eb.reason == "generation_changed") return Fail(Error::Of(kServiceReplaced));
  std::string message = eb.error.empty() ? r.StatusLine() : eb.error;
  return Fail(MakeRefusal(std::move(message), std::move(eb.reason), 0));
}

Lease::~Lease() { Close(); }

Result<bool> Lease::Release(const Ctx& ctx) {
  Result<bool> out = false;
  auto seg = SegmentOf(id_, "lease id");
  if (!seg) {
    out = Fail(seg.error());
  } else {
    auto text = client_->DoWithStatus(ctx, "DELETE", "/v1/service/leases/" + *seg,
                                      JsonWriter().Str("id", generation_).Finish(), true);
    if (!text) {
      out = Fail(text.error());
    } else {
      auto parsed = ParseFirstValue(*text);
      bool last = false;
      if (!parsed) {
        out = Fail(parsed.error());
      } else {
        JsonReader rd(*parsed);
        rd.Bool("last", last);
        out = rd.ok() ? Result<bool>(last) : Result<bool>(Fail(rd.status().error()));
      }
    }
  }
  // Runs whether or not the DELETE succeeded, so a failed release still gives up the held
  // connection.
  Close();
  return out;
}

// May run again, as after Release the destructor calls it once more: body_ is null by then, but
// cancel_ is kept and called each time, so it must bear repeated calls.
void Lease::Close() {
  if (cancel_) cancel_();
  if (body_) body_->Close();
  body_.reset();
}

}  // namespace kivo::api

/*
 * Asks the service short, time-limited questions over the caller's client and turns the answers
 * into plain values. GenerationGone builds on ProbeService, which decodes with DecodeInstance, and
 * folds reply and failure into one yes or no. No state is kept between calls.
 */
#include "app/service/cmd/kivo/service_probe.h"

#include "app/service/cmd/kivo/goformat.h"
#include "internal/localapi/errors.h"
#include "internal/runtime/signal.h"

namespace kivo::cli {

// A missing or wrongly typed field keeps its default; even a reply that is not an object gives an
// Instance, with an empty id and pid 0.
Instance DecodeInstance(const Json& j) {
  Instance in;
  in.raw = j;
  if (!j.is_object()) return in;
  auto str = [&](const char* k, std::string& out) {
    if (j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    if (j.contains(k) && j[k].is_number_integer()) out = j[k].get<int64_t>();
  };
  str("id", in.id);
  num("pid", in.pid);
  str("directory", in.directory);
  str("mode", in.mode);
  num("started_at_ms", in.started_at_ms);
  num("leases", in.leases);
  if (j.contains("retiring") && j["retiring"].is_boolean()) in.retiring = j["retiring"].get<bool>();
  return in;
}

Result<Instance> ProbeService(const runtime::Context& ctx, api::Client& client, runtime::Duration timeout) {
  auto [pctx, cancel] = runtime::Context::WithTimeout(ctx, timeout);
  auto j = client.Service(pctx);
  cancel();
  if (!j) return Fail(j.error());
  return DecodeInstance(*j);
}

Result<Json> ProbeCapabilities(const runtime::Context& ctx, api::Client& client, runtime::Duration timeout) {
  auto [pctx, cancel] = runtime::Context::WithTimeout(ctx, timeout);
  auto j = client.Capabilities(pctx);
  cancel();
  return j;
}

bool GenerationGone(const runtime::Context& ctx, api::Client& client, const std::string& id,
                    const runtime::Signal* done) {
  if (done != nullptr && done->Fired()) return true;
  auto in = ProbeService(ctx, client, std::chrono::seconds(1));
  // Other errors, a timeout among them, do not prove the service gone: the answer is false and a
  // poller asks again.
  if (!in) return in.error().Is(api::kServiceNotRunning);
  return in->id != id;
}

std::string FormatDurationShort(int64_t ns) {
  if (ns < kMinute) return std::to_string(ns < 0 ? 0 : ns / kSecond) + "s";
  // Half a second is added before the division cuts: 65.5 s becomes 66 s.
  int64_t rounded = (ns + kSecond / 2) / kSecond * kSecond;
  return FormatDuration(rounded);
}

}  // namespace kivo::cli

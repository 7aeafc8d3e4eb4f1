// Sender registration, transfer creation (presigned, reserved, inline,
// direct, with their fall-backs) and chunk upload.
#include <fmt/format.h>

#include "internal/jsonutil/jsonutil.h"
#include <nlohmann/json.hpp>

#include "internal/relaycrypto/frames.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/records.h"
#include "internal/textutil/utf8.h"
#include "internal/wire/json_fields.h"

namespace kivo::relayclient {
namespace {

constexpr size_t kDiscard = 4096;
constexpr std::string_view kInlineType = "application/vnd.kivo.relay-inline-v1";
constexpr std::string_view kDirectType = "application/vnd.kivo.relay-direct-v1";

std::shared_ptr<const std::vector<uint8_t>> Body(std::string_view s) {
  return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
}

Request Bearer(std::string method, std::string url, std::string_view token) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.Set("Authorization", "Bearer " + std::string(token));
  return r;
}

// Whether the trimmed body is a JSON object whose "error" is `want`.
bool ErrorBodyIs(std::string_view body, std::string_view want) {
  auto j = jsonutil::ParseStrict(textutil::TrimSpace(body), {.max_bytes = kDiscard + 1, .max_depth = 8});
  if (!j || !j->is_object()) return false;
  auto it = j->find("error");
  return it != j->end() && it->is_string() && it->get<std::string>() == want;
}

}  // namespace

Status Client::RegisterSender(const runtime::Context& ctx, const relaycrypto::Signer* signer,
                              std::string_view mailbox, std::string_view sender_id, int64_t max_bytes) {
  Request req;
  req.method = "PUT";
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/senders/{}", origin_, mailbox, sender_id);
  std::vector<uint8_t> body;
  if (max_bytes > 0) {
    std::string json = fmt::format("{{\"max_bytes\":{}}}", max_bytes);
    body.assign(json.begin(), json.end());
    req.body = std::make_shared<const std::vector<uint8_t>>(body);
    req.headers.Set("Content-Type", "application/json");
  }
  if (auto s = SignOwnerRequest(req, signer, body); !s) return s;
  auto r = DoControl(ctx, std::move(req), kDiscard);
  if (!r) return Fail(r.error());
  if (r->status == 200 || r->status == 204) return {};
  return Fail(MapHTTPStatus(r->status));
}

Status Client::RevokeSender(const runtime::Context& ctx, const relaycrypto::Signer* signer,
                            std::string_view mailbox, std::string_view sender_id) {
  Request req;
  req.method = "DELETE";
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/senders/{}", origin_, mailbox, sender_id);
  if (auto s = SignOwnerRequest(req, signer, {}); !s) return s;
  auto r = DoControl(ctx, std::move(req), kDiscard);
  if (!r) return Fail(r.error());
  if (r->status == 200 || r->status == 204 || r->status == 404) return {};
  return Fail(MapHTTPStatus(r->status));
}

Result<CreateTransferResponse> Client::CreatePresigned(const runtime::Context& ctx, std::string_view mailbox,
                                                       std::string_view token, const CreatePreparation* prep,
                                                       const relaycrypto::Envelope& env, std::string_view kind) {
  auto started = clock_->Now();
  bool timed = logger_ && logger_->DebugEnabled();
  std::vector<LogAttr> attrs;
  if (timed && prep != nullptr) {
    attrs = {DurationAttr("queue_us", prep->queue), DurationAttr("prepare_checks_us", prep->checks),
             DurationAttr("prepare_open_us", prep->open), DurationAttr("prepare_encrypt_us", prep->encrypt)};
  }
  auto finish = [&](Result<CreateTransferResponse> r) {
    if (timed) attrs.push_back(DurationAttr("duration_us", clock_->Now() - started));
    LogSendStep(ctx, "transfer_create", "", r ? nullptr : &r.error(), std::move(attrs));
    return r;
  };
  auto json = wire::jsonfields::Dump(env.ToJson());
  if (!json) return finish(FailRelay(0, kInvalidArgument));
  Request req = Bearer("POST", fmt::format("{}/v1/relay/mailboxes/{}/{}", origin_, mailbox, kind), token);
  req.headers.Set("Content-Type", "application/json");
  req.body = Body(*json);
  auto sent = clock_->Now();
  if (timed) attrs.push_back(DurationAttr("request_build_us", sent - started));
  auto r = DoControl(ctx, std::move(req), 524'288, timed ? &attrs : nullptr);
  if (timed) attrs.push_back(DurationAttr("request_http_us", clock_->Now() - sent));
  if (!r) return finish(Fail(r.error()));
  if (r->status != 200 && r->status != 201) return finish(Fail(MapHTTPStatus(r->status)));
  auto d0 = clock_->Now();
  auto resp = r->body_over_limit ? std::nullopt : records::ParseCreateTransferResponse(r->body);
  if (timed) attrs.push_back(DurationAttr("response_decode_us", clock_->Now() - d0));
  if (!resp || resp->upload_mode != "presigned" || (kind == "reserved-transfers" && resp->transfer_id != env.transfer_id))
    return finish(FailRelay(0, kUnavailable, kInvalidResponse));
  return finish(std::move(*resp));
}

Result<CreateTransferResponse> Client::CreateTransfer(const runtime::Context& ctx, std::string_view mailbox,
                                                      std::string_view token, const CreatePreparation* prep,
                                                      const relaycrypto::Envelope& env) {
  return CreatePresigned(ctx, mailbox, token, prep, env, "transfers");
}

Result<CreateTransferResponse> Client::CreateReservedTransfer(const runtime::Context& ctx, std::string_view mailbox,
                                                              std::string_view token, const CreatePreparation* prep,
                                                              const relaycrypto::Envelope& env) {
  return CreatePresigned(ctx, mailbox, token, prep, env, "reserved-transfers");
}

Result<CreateTransferResponse> Client::CreateSingle(const runtime::Context& ctx, std::string_view mailbox,
                                                    std::string_view token, const CreatePreparation* prep,
                                                    const relaycrypto::Envelope& env,
                                                    std::span<const uint8_t> payload, bool direct) {
  if (direct) {
    auto [limit, known] = DirectMaxBytes();
    if (!known || limit < 1 || limit < static_cast<int64_t>(payload.size()))
      return CreatePresigned(ctx, mailbox, token, prep, env, "transfers");
  } else {
    auto [limit, known] = InlineMaxBytes();
    if ((known && limit < 1) || disable_inline_ || static_cast<int64_t>(payload.size()) > kInlineCap)
      return CreatePresigned(ctx, mailbox, token, prep, env, "transfers");
  }
  auto started = clock_->Now();
  bool timed = logger_ && logger_->DebugEnabled();
  std::vector<LogAttr> attrs;
  if (timed && prep != nullptr) {
    attrs = {DurationAttr("queue_us", prep->queue), DurationAttr("prepare_checks_us", prep->checks),
             DurationAttr("prepare_open_us", prep->open), DurationAttr("prepare_encrypt_us", prep->encrypt)};
  }
  auto finish = [&](Result<CreateTransferResponse> r) {
    if (timed) attrs.push_back(DurationAttr("duration_us", clock_->Now() - started));
    LogSendStep(ctx, "transfer_create", "", r ? nullptr : &r.error(), std::move(attrs));
    return r;
  };
  auto frame = relaycrypto::EncodeSingleFrame(payload, env);
  if (!frame) return finish(Fail(Error::Other(frame.error())));
  Request req = Bearer("POST", fmt::format("{}/v1/relay/mailboxes/{}/transfers", origin_, mailbox), token);
  req.headers.Set("Content-Type", std::string(direct ? kDirectType : kInlineType));
  req.body = std::make_shared<const std::vector<uint8_t>>(std::move(*frame));
  auto sent = clock_->Now();
  if (timed) attrs.push_back(DurationAttr("request_build_us", sent - started));
  auto r = DoControl(ctx, std::move(req), 524'288, timed ? &attrs : nullptr);
  if (timed) attrs.push_back(DurationAttr("request_http_us", clock_->Now() - sent));
  if (!r) return finish(Fail(r.error()));
  if (r->status == 200 || r->status == 201) {
    auto resp = r->body_over_limit ? std::nullopt : records::ParseCreateTransferResponse(r->body);
    std::string_view own = direct ? "direct" : "inline";
    if (!resp || (resp->upload_mode != own && resp->upload_mode != "presigned"))
      return finish(FailRelay(0, kUnavailable, kInvalidResponse));
    return finish(std::move(*resp));
  }
  std::string body = r->body.substr(0, kDiscard);
  bool legacy = r->status == 415 || (r->status == 400 && ErrorBodyIs(body, "invalid_json"));
  std::string_view header = direct ? "X-Kivo-Relay-Direct-Max-Bytes" : "X-Kivo-Relay-Inline-Max-Bytes";
  bool has_limit = !textutil::TrimSpace(r->headers.Get(header)).empty();
  if (has_limit || !legacy) {
    // A busy relay takes the transfer presigned instead; direct stays on.
    if (direct && r->status == 429 && ErrorBodyIs(body, "upload_busy")) {
      auto busy = CreatePresigned(ctx, mailbox, token, prep, env, "transfers");
      return finish(std::move(busy));
    }
    return finish(Fail(MapHTTPStatus(r->status)));
  }
  // The relay does not know this format: stop offering it and go presigned.
  if (direct) {
    SetDirectDisabled();
  } else {
    SetInlineDisabled();
  }
  auto fallback = CreatePresigned(ctx, mailbox, token, prep, env, "transfers");
  return finish(std::move(fallback));
}

Result<CreateTransferResponse> Client::CreateTransferInline(const runtime::Context& ctx, std::string_view mailbox,
                                                            std::string_view token, const CreatePreparation* prep,
                                                            const relaycrypto::Envelope& env,
                                                            std::span<const uint8_t> payload) {
  return CreateSingle(ctx, mailbox, token, prep, env, payload, false);
}

Result<CreateTransferResponse> Client::CreateTransferDirect(const runtime::Context& ctx, std::string_view mailbox,
                                                            std::string_view token, const CreatePreparation* prep,
                                                            const relaycrypto::Envelope& env,
                                                            std::span<const uint8_t> payload) {
  return CreateSingle(ctx, mailbox, token, prep, env, payload, true);
}

bool Client::GrantUsable(const ChunkUploadGrant* g) const {
  if (g == nullptr || textutil::TrimSpace(g->url).empty()) return false;
  return g->expires_at_ms <= 0 || g->expires_at_ms > clock_->NowMs() + 10'000;
}

Result<ChunkUploadGrant> Client::RequestChunkUploadURL(const runtime::Context& ctx, std::string_view mailbox,
                                                       std::string_view token, std::string_view transfer_id,
                                                       int64_t index) {
  auto t0 = clock_->Now();
  Request req = Bearer(
      "POST", fmt::format("{}/v1/relay/mailboxes/{}/transfers/{}/chunks/{}/upload-url", origin_, mailbox, transfer_id, index),
      token);
  auto fail = [&](Error e) {
    LogSendStep(ctx, "upload_grant", "", &e, {DurationAttr("duration_us", clock_->Now() - t0)});
    return Fail(std::move(e));
  };
  auto r = DoControl(ctx, std::move(req), 65'536);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(MapHTTPStatus(r->status));
  auto g = r->body_over_limit ? std::nullopt : records::ParseChunkUploadGrant(r->body);
  if (!g) return fail(Error::Relay(0, kUnavailable, kInvalidResponse));
  g->index = index;
  if (g->url.empty()) return fail(Error::Relay(0, kInvalidStorageURL));
  return std::move(*g);
}

Status Client::UploadToPresignedURL(const runtime::Context& ctx, const ChunkUploadGrant& g,
                                    std::span<const uint8_t> chunk, bool log_success) {
  std::string method(textutil::TrimSpace(g.method));
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto url_fail = [&](Error e) {
    LogSendStep(ctx, "storage_url", "", &e);
    return Fail(std::move(e));
  };
  if (!method.empty() && method != "PUT") return url_fail(Error::Relay(0, kInvalidStorageURL));
  auto url = ValidateStorageURL(g.url);
  if (!url) return url_fail(url.error());
  if (log_success) LogSendStep(ctx, "storage_url", "", nullptr);
  Request req;
  req.method = "PUT";
  req.url = *url;
  ApplySafeStorageHeaders(req.headers, g.headers);
  req.body = std::make_shared<const std::vector<uint8_t>>(chunk.begin(), chunk.end());
  auto t0 = clock_->Now();
  auto r = DoStorage(ctx, std::move(req), kDiscard);
  std::vector<LogAttr> attrs = {DurationAttr("duration_us", clock_->Now() - t0)};
  if (!r) {
    LogSendStep(ctx, "object_put", "", &r.error(), attrs);
    return Fail(r.error());
  }
  if (r->status != 200 && r->status != 201 && r->status != 204) {
    Error e = MapHTTPStatus(r->status);
    LogSendStep(ctx, "object_put", "", &e, attrs);
    return Fail(e);
  }
  if (log_success) LogSendStep(ctx, "object_put", "", nullptr, attrs);
  return {};
}

Status Client::PutChunk(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                        std::string_view transfer_id, int64_t index, std::span<const uint8_t> chunk,
                        const ChunkUploadGrant* grant, bool log_success) {
  bool log = index == 0 || log_success;
  ChunkUploadGrant use;
  bool supplied = GrantUsable(grant);
  if (supplied) {
    use = *grant;
    if (log) LogSendStep(ctx, "upload_grant", "", nullptr);
  } else {
    auto g = RequestChunkUploadURL(ctx, mailbox, token, transfer_id, index);
    if (!g) return Fail(g.error());
    use = std::move(*g);
  }
  auto put = UploadToPresignedURL(ctx, use, chunk, log);
  if (put || !supplied || !put.error().is_relay() ||
      (put.error().status() != 401 && put.error().status() != 403))
    return put;
  // A pre-issued grant the storage refused: one fresh grant, once.
  auto fresh = RequestChunkUploadURL(ctx, mailbox, token, transfer_id, index);
  if (!fresh) return Fail(fresh.error());
  return UploadToPresignedURL(ctx, *fresh, chunk, log);
}

Status Client::CommitChunk(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                           std::string_view transfer_id, int64_t index, bool log_success) {
  auto t0 = clock_->Now();
  Request req = Bearer(
      "POST", fmt::format("{}/v1/relay/mailboxes/{}/transfers/{}/chunks/{}/commit", origin_, mailbox, transfer_id, index),
      token);
  auto r = DoControl(ctx, std::move(req), kDiscard);
  std::vector<LogAttr> attrs = {DurationAttr("duration_us", clock_->Now() - t0)};
  Status out;
  if (!r) {
    out = Fail(r.error());
  } else if (r->status != 200 && r->status != 204) {
    out = Fail(MapHTTPStatus(r->status));
  }
  if (!out) {
    LogSendStep(ctx, "chunk_commit", "", &out.error(), attrs);
  } else if (index == 0 || log_success) {
    LogSendStep(ctx, "chunk_commit", "", nullptr, attrs);
  }
  return out;
}

Status Client::UploadChunk(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                           std::string_view transfer_id, int64_t index, std::span<const uint8_t> chunk,
                           const ChunkUploadGrant* grant, bool log_success) {
  if (auto s = PutChunk(ctx, mailbox, token, transfer_id, index, chunk, grant, log_success); !s) return s;
  return CommitChunk(ctx, mailbox, token, transfer_id, index, log_success);
}

}  // namespace kivo::relayclient

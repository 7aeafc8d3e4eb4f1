// Listing, chunk download (from the relay or through a presigned grant),
// acknowledgement and deletion of transfers.
#include <fmt/format.h>

#include "internal/relayclient/client.h"
#include <nlohmann/json.hpp>

#include "internal/relayclient/records.h"
#include "internal/textutil/utf8.h"

namespace kivo::relayclient {
namespace {

constexpr size_t kDiscard = 4096;

// The cast to unsigned char matters because toupper is undefined for negative char values; " get "
// becomes "GET".
std::string Upper(std::string_view s) {
  std::string out(textutil::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

Result<std::vector<TransferSummary>> Client::ListTransfers(const runtime::Context& ctx,
                                                           const relaycrypto::Signer* signer,
                                                           std::string_view mailbox) {
  Request req;
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/transfers", origin_, mailbox);
  if (auto s = SignOwnerRequest(req, signer, {}); !s) return Fail(s.error());
  auto r = DoControl(ctx, std::move(req), 8'388'608);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(MapHTTPStatus(r->status));
  // A list over the 8 MiB cap is not parsed: it fails like a malformed one, with unavailable and
  // status 0, although the relay answered 200.
  auto list = r->body_over_limit ? std::nullopt : records::ParseTransferList(r->body);
  if (!list) return FailRelay(0, kUnavailable);
  return std::move(*list);
}

Result<std::vector<uint8_t>> Client::DownloadChunk(const runtime::Context& ctx, const relaycrypto::Signer* signer,
                                                   std::string_view mailbox, std::string_view transfer_id,
                                                   int64_t index, int64_t limit) {
  // Zero or a negative limit means the default here, whereas DownloadGrantedChunk refuses it.
  if (limit <= 0) limit = kDefaultChunkLimit;
  Request req;
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/transfers/{}/chunks/{}", origin_, mailbox, transfer_id, index);
  if (!disable_inline_) req.headers.Set("Accept", "application/octet-stream, application/json");
  if (auto s = SignOwnerRequest(req, signer, {}); !s) return Fail(s.error());
  // The answer is either the chunk itself or a grant of at most 64 KiB.
  auto r = DoControl(ctx, std::move(req), static_cast<size_t>(std::max<int64_t>(limit, 65'536)));
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(MapHTTPStatus(r->status));
  std::string type = r->headers.Get("Content-Type");
  // Parameters and case are dropped, so "Application/JSON; charset=utf-8" becomes
  // "application/json"; without a semicolon the whole value is kept.
  type = textutil::ToLower(textutil::TrimSpace(type.substr(0, type.find(';'))));
  if (type == "application/octet-stream") {
    // The request's cap can be above the caller's limit, so the size is checked again: with a
    // limit of 1000 the cap is 65536, and a 5000-byte chunk gets through the cap but is refused
    // here.
    if (r->body_over_limit || static_cast<int64_t>(r->body.size()) > limit) return FailRelay(0, kLimitExceeded);
    return Bytes(r->body);
  }
  // Any other content type is read as a grant. The cap follows a large limit, so a body above 64
  // KiB can get this far and is turned away before parsing.
  auto g = r->body.size() > 65'536 ? std::nullopt : records::ParsePresignedDownload(r->body);
  if (!g) return FailRelay(0, kUnavailable);
  std::string method = Upper(g->method);
  // A grant without a method passes here as GET; UsableDownloadGrant insists on the word.
  if (!method.empty() && method != "GET") return FailRelay(0, kInvalidStorageURL);
  if (g->size > limit) return FailRelay(0, kLimitExceeded);
  return DownloadPresigned(ctx, *g, limit);
}

Result<std::vector<uint8_t>> Client::DownloadPresigned(const runtime::Context& ctx, const PresignedDownload& g,
                                                       int64_t limit) {
  // The request uses the URL returned by the validation, not the grant's own text, and this method
  // adds no owner signature to it.
  auto url = ValidateStorageURL(g.url);
  if (!url) return Fail(url.error());
  Request req;
  req.url = *url;
  ApplySafeStorageHeaders(req.headers, g.headers);
  auto r = DoStorage(ctx, std::move(req), static_cast<size_t>(limit));
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(MapHTTPStatus(r->status));
  if (r->body_over_limit) return FailRelay(0, kLimitExceeded);
  return Bytes(r->body);
}

// Also decides whether the event decoder keeps a grant it found. The null test must come first
// because the rest dereferences g. A grant expiring exactly now is already unusable.
bool Client::UsableDownloadGrant(const PresignedDownload* g) const {
  return g != nullptr && Upper(g->method) == "GET" && !textutil::TrimSpace(g->url).empty() && g->expires_at_ms > 0 &&
         g->expires_at_ms > clock_->NowMs() && g->size > 0;
}

Result<std::vector<uint8_t>> Client::DownloadGrantedChunk(const runtime::Context& ctx, const PresignedDownload& grant,
                                                          int64_t limit) {
  // Checked at download time too, since a grant accepted when its event was decoded may have
  // expired meanwhile.
  if (!UsableDownloadGrant(&grant)) return FailRelay(0, kInvalidStorageURL);
  if (limit <= 0 || limit < grant.size) return FailRelay(0, kLimitExceeded);
  // The grant's size serves as the cap, and the length must then match it exactly. With size 1000,
  // a body of 1001 bytes fails inside DownloadPresigned with limit_exceeded, and one of 999 fails
  // below with unavailable.
  auto b = DownloadPresigned(ctx, grant, grant.size);
  if (!b) return b;
  if (static_cast<int64_t>(b->size()) != grant.size) return FailRelay(0, kUnavailable, kInvalidResponse);
  return b;
}

Status Client::AckTransfer(const runtime::Context& ctx, const relaycrypto::Signer* signer, std::string_view mailbox,
                           std::string_view transfer_id) {
  Request req;
  req.method = "POST";
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/transfers/{}/ack", origin_, mailbox, transfer_id);
  if (auto s = SignOwnerRequest(req, signer, {}); !s) return s;
  auto r = DoControl(ctx, std::move(req), kDiscard);
  if (!r) return Fail(r.error());
  // 404 counts as done, so acknowledging a transfer that is already gone succeeds; 410 still fails
  // as not_found.
  if (r->status == 200 || r->status == 204 || r->status == 404) return {};
  return Fail(MapHTTPStatus(r->status));
}

Status Client::DeleteTransferAsOwner(const runtime::Context& ctx, const relaycrypto::Signer* signer,
                                     std::string_view mailbox, std::string_view transfer_id) {
  Request req;
  req.method = "DELETE";
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/transfers/{}", origin_, mailbox, transfer_id);
  if (auto s = SignOwnerRequest(req, signer, {}); !s) return s;
  auto r = DoControl(ctx, std::move(req), kDiscard);
  if (!r) return Fail(r.error());
  if (r->status == 200 || r->status == 204 || r->status == 404) return {};
  return Fail(MapHTTPStatus(r->status));
}

// Shared by both sender calls. It authenticates with the bearer token instead of an owner
// signature, and gathers the outcome in out so that the log step at the end sees successes and
// failures alike.
Status Client::DeleteAsSender(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                              std::string_view transfer_id, bool cancel) {
  Request req;
  req.method = "DELETE";
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/transfers/{}", origin_, mailbox, transfer_id);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (cancel) req.headers.Set("X-Kivo-Relay-Reservation-Cancel", "1");
  auto r = DoControl(ctx, std::move(req), kDiscard);
  Status out;
  if (!r) {
    out = Fail(r.error());
  } else if (cancel) {
    // A cancellation is accepted only as 202 or 204 with the header echoed as 1. A 204 without it
    // becomes invalid_response with status 204; 200 and 404, which a plain delete accepts, fail
    // here as unavailable and not_found.
    if (r->status == 202 || r->status == 204) {
      if (r->headers.Get("X-Kivo-Relay-Reservation-Cancel") != "1") out = FailRelay(r->status, kInvalidResponse);
    } else {
      out = Fail(MapHTTPStatus(r->status));
    }
  } else if (r->status != 200 && r->status != 204 && r->status != 404) {
    out = Fail(MapHTTPStatus(r->status));
  }
  LogSendStep(ctx, "transfer_cleanup", "", out ? nullptr : &out.error());
  return out;
}

Status Client::DeleteTransferAsSender(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                                      std::string_view transfer_id) {
  return DeleteAsSender(ctx, mailbox, token, transfer_id, false);
}

Status Client::CancelReservedTransfer(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                                      std::string_view transfer_id) {
  return DeleteAsSender(ctx, mailbox, token, transfer_id, true);
}

}  // namespace kivo::relayclient

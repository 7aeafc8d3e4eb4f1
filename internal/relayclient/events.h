// The relay event stream: a mailbox followed live over one owner-signed
// WebSocket, with resumption after the last event handled, heartbeats that
// find a dead connection, small payloads and download grants inside the
// events, and removal of the relay-side subscription when the caller
// cancels.
//
// One call is one subscription; it never reconnects by itself (the mailbox
// loop calls again with the last event id it handled). The call runs on
// the calling thread: the handler is called there, one event at a time, in
// arrival order. Heartbeat and cancellation run on the same event loop, so
// nothing of the connection is shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relaycrypto/envelope.h"
#include "internal/relayclient/client.h"

namespace kivo::relayclient {

struct SSEEvent {
  std::string id;
  std::string event;
  std::string transfer_id;
  std::optional<relaycrypto::Envelope> envelope;
  std::optional<int64_t> chunk_index;
  std::string available_bitmap;
  int64_t expires_at_ms = 0;
  // A usable grant for chunk 0 of a "chunk_ready" event.
  std::optional<PresignedDownload> download_grant;
  // The whole ciphertext of a one-chunk transfer, when it checked out.
  std::vector<uint8_t> inline_chunk;
};

using EventHandler = std::function<Status(const SSEEvent&)>;

// Runs until the stream ends and returns why (never success): the
// handler's error, the caller's context error, "unavailable"/"timeout" for
// a connection the heartbeat found dead, "relay: event stream ended" when
// the relay closed it, or the handshake's refusal. Setting the connection
// up (resolve, connect, TLS, WebSocket upgrade) is bounded by the client's
// request time-out ("unavailable"/"timeout" when it passes) and stops at
// once when the context ends, with the context's error.
Error SubscribeEventsWithReady(Client& client, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                               std::string_view mailbox, std::string_view last_event_id,
                               const std::function<void()>& ready, const EventHandler& handler);
Error SubscribeEvents(Client& client, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                      std::string_view mailbox, std::string_view last_event_id, const EventHandler& handler);
// DELETE of the relay-side subscription; 200, 204, 404 and 405 succeed.
Status DeleteSubscription(Client& client, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                          std::string_view mailbox, std::string_view subscription_id);

// The one valid subscription id among the header values (1 to 128
// printable ASCII characters without space), else "".
std::string ParseSubscriptionID(const std::vector<std::string>& values);
// http -> ws, https -> wss; other schemes are "invalid_argument".
Result<std::string> ToWebSocketURL(std::string_view url);

// One text message of the stream as an event; nullopt when it does not
// decode (the stream logs and skips it). A grant or inline chunk that fails
// its checks is dropped and the event kept.
std::optional<SSEEvent> DecodeSSEMessage(const Client& client, const std::string& text);

// The text every ended stream returns when the relay closed it.
inline constexpr std::string_view kStreamEnded = "relay: event stream ended";

}  // namespace kivo::relayclient

// Temporary transfers between two devices that need not be paired: one
// payload (text, an image, files; 1 to 50 items, at most 20 MiB) served by
// the sender on a one-off listener and pulled by exactly one receiver that
// presents the transfer's token.
//
// Every message is one frame: a type byte, a 4-byte big-endian length and
// the payload. Control payloads are compact JSON objects; data frames carry
// at most 64 KiB of raw item bytes, items in offer order. The receiver
// checks every item against the SHA-256 announced in the offer and answers
// with a receipt. The protocol adds no encryption; the token is its only
// credential, compared in constant time.
//
// Errors are fixed identities (kErr...), told apart with Error::Is.
//
// Thread-safety: Serve and Pull each run on the caller's thread (Serve
// with an accept thread and one thread per connection); a Stream's Close
// may be called from any thread to interrupt a blocked Read or Write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::webtransfer {

inline constexpr int64_t kMaxTotal = 20 * 1024 * 1024;
inline constexpr size_t kMaxItems = 50;
inline constexpr size_t kChunk = 64 * 1024;
inline constexpr int64_t kMaxRunningSum = int64_t{1} << 53;

inline constexpr ErrorKind kErrMalformed{"webtransfer: malformed frame"};
inline constexpr ErrorKind kErrProtocol{"webtransfer: protocol error"};
inline constexpr ErrorKind kErrBusy{"webtransfer: the sender is busy"};
inline constexpr ErrorKind kErrRejected{"webtransfer: the peer rejected the content"};
inline constexpr ErrorKind kErrCancelled{"webtransfer: the peer cancelled"};
inline constexpr ErrorKind kErrIntegrity{"webtransfer: content failed verification"};
inline constexpr ErrorKind kErrTooLarge{"webtransfer: payload exceeds the transfer limit"};
inline constexpr ErrorKind kErrConnectionLost{"webtransfer: connection lost"};
inline constexpr ErrorKind kErrReceiverTimeout{"webtransfer: timed out waiting for the receiver"};
// The stream ended cleanly before a frame began.
inline constexpr ErrorKind kEOF{"EOF"};

enum FrameType : uint8_t {
  kHello = 1,
  kOffer = 2,
  kBusy = 3,
  kReject = 4,
  kData = 5,
  kDone = 6,
  kReceipt = 7,
  kCancel = 8,
};

// One item as announced.
struct Meta {
  std::string kind;  // "text", "image" or "file"
  std::string name;
  std::string mime;
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const Meta&) const = default;
};

struct Item {
  Meta meta;
  std::string data;
};

struct Offer {
  std::string transfer_id;
  std::vector<Meta> items;
  int64_t total = 0;
};

struct Events {
  std::function<void(int64_t total)> started;  // a receiver was admitted
};

// A reliable ordered byte stream. Read returns 0 at the end of the stream;
// a deadline that passes is an error. Close interrupts blocked calls.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline) = 0;
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Half-close; false when the stream cannot.
  virtual bool CloseWrite() = 0;
  virtual void Close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  virtual void Close() = 0;
};

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

// The largest payload of a frame type; 0 for unknown types.
size_t MaxPayload(uint8_t type);
Status WriteFrame(Stream& s, uint8_t type, std::string_view payload);
Result<Frame> ReadFrame(Stream& s, std::optional<runtime::TimePoint> deadline);
// A control payload as a JSON object; kErrMalformed otherwise.
Result<nlohmann::json> DecodeControl(std::string_view payload);
// The offer in the first JSON value of `payload`; nullopt when it is none.
std::optional<Offer> DecodeOffer(std::string_view payload);
std::string EncodeOffer(const Offer& o);
bool ValidOffer(const Offer& o);

// n random bytes as unpadded URL-safe base64 (16 gives 22 characters).
std::string RandomID(size_t n);

struct Prepared {
  Offer offer;
  std::vector<Item> items;
};
// Sizes and digests filled in, a fresh transfer id.
Result<Prepared> Prepare(std::vector<Item> items);

// Serves `items` to the one receiver that presents `token`; no error once
// delivered, else the attempt's error or the context's.
Status Serve(const runtime::Context& ctx, Listener& l, const std::string& token, const std::vector<Item>& items,
             const Offer& offer, const Events& events = {});

// The receiver's decision on an offer, where it also prepares storage.
using Accept = std::function<Status(const std::string& transfer_id, const std::vector<Meta>& items, int64_t total)>;

// Pulls the payload from a connected sender.
struct Pulled {
  std::string buffer;       // all item bytes, in offer order
  std::vector<Meta> items;  // as announced
  // Item i's bytes, a view into buffer.
  std::string_view Data(size_t i) const;
};
Result<Pulled> Pull(const runtime::Context& ctx, Stream& s, const std::string& token, const Accept& accept);

// Time limits, shortened by tests.
struct Limits {
  runtime::Duration hello = std::chrono::seconds(15);
  runtime::Duration answer = std::chrono::seconds(60);
  // How long a failed write waits for what the receiver said before it
  // closed. The reader ends as soon as the connection does, so this is
  // reached only on a stream whose reads outlive its writes.
  runtime::Duration after_failed_write = std::chrono::seconds(5);
  runtime::Duration frame = std::chrono::seconds(60);
  runtime::Duration drain = std::chrono::seconds(2);
};
Limits& TestLimits();

}  // namespace kivo::webtransfer

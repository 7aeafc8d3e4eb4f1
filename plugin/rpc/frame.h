// Frames of the plug-in RPC and the limits both sides agree on.
//
// A frame is a 32-byte header (magic "KVRP", version 1, type, flags 0,
// request id, stream id, payload length, reserved 0; all big-endian) and
// its payload. ReadFrame checks the header against the negotiated Limits
// before it allocates the payload, so a peer can never make the reader
// allocate more than the cap of the frame's type. Every refusal is a
// protocol error; the end of input passes through as kEOF (clean, between
// frames) or kUnexpectedEOF (inside a frame).
//
// Thread-safety: stateless functions; a reader or writer must not be used
// by two callers at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "plugin/rpc/codec.h"

namespace kivo::rpc {

// A byte source: Read fills at most p.size() bytes and returns how many
// (never 0 for a non-empty p); the end of input is kEOF.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
};

// A byte sink: Write writes all of p or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status Write(std::span<const uint8_t> p) = 0;
};

// Fills p completely: kEOF when the input ended before the first byte,
// kUnexpectedEOF when it ended part-way.
Status ReadFull(ByteReader& r, std::span<uint8_t> p);

enum FrameType : uint8_t {
  kRequest = 1,
  kResponse = 2,
  kCancel = 3,
  kData = 4,
  kWindow = 5,
  kEnd = 6,
  kHello = 7,
  kHelloAck = 8,
};

inline constexpr size_t kHeaderSize = 32;
inline constexpr uint32_t kHelloCap = 16384;

struct Frame {
  uint8_t type = 0;
  uint64_t request_id = 0;
  uint64_t stream_id = 0;
  std::string payload;

  // The id rules of the frame's type for a declared payload length.
  Status CheckIDs(uint32_t declared_len) const;
};

struct Limits {
  int64_t control_bytes = 0;
  int64_t data_bytes = 0;
  int64_t stream_window_bytes = 0;
  int64_t max_streams = 0;
  int64_t max_requests = 0;

  // "limits out of range" unless each lies within its inclusive bounds.
  Status Validate() const;
  uint32_t PayloadLimit(uint8_t type) const;

  bool operator==(const Limits&) const = default;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

inline constexpr Limits kMinLimits{4096, 1024, 65536, 1, 4};
// The upper bounds of validation and the host's offer in the handshake.
inline constexpr Limits kDefaultLimits{1048576, 65536, 1048576, 32, 128};

Result<Frame> ReadFrame(ByteReader& r, const Limits& limits);
// Builds header + payload in one buffer and writes it with one call.
Status WriteFrame(ByteWriter& w, const Frame& f);
// The same, for a payload held elsewhere (stream data).
Status WriteFrameParts(ByteWriter& w, uint8_t type, uint64_t request_id, uint64_t stream_id,
                       std::span<const uint8_t> payload);
// Appends one encoded frame to `out`, so that frames sent back to back can
// go out in one write.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint64_t request_id, uint64_t stream_id,
                 std::span<const uint8_t> payload);

}  // namespace kivo::rpc

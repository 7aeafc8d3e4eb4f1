/*
 * Turns frames into bytes and back, and holds the rules for limits. The three writing functions
 * share PutHeader and check neither ids nor sizes; the reading side does the refusing. ReadFrame
 * fills the header through ReadFull, checks it field by field, asks Limits for the cap of the type
 * and Frame for its id rules, and only then allocates and reads the payload. After a refusal the
 * stream is left in the middle of a frame, so reading cannot resume there.
 */
#include "plugin/rpc/frame.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <nlohmann/json.hpp>

namespace kivo::rpc {
namespace {

// Big-endian: each step moves the value up one byte, so a field ending in 01 02 gives 1 * 256 + 2
// = 258.
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t Get32(const uint8_t* p) {
  // Widened before the shift, since a byte promotes to int and 0x80 << 24 would not fit in one.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Offsets: magic 0, version 4, type 6, flags 7, request id 8, stream id 16, payload length 24,
// reserved 28. h must have room for kHeaderSize bytes, and ReadFrame uses the same offsets.
void PutHeader(uint8_t* h, uint8_t type, uint64_t req, uint64_t stream, uint32_t len) {
  std::memcpy(h, "KVRP", 4);
  h[4] = 0;
  h[5] = 1;
  h[6] = type;
  h[7] = 0;
  Put64(h + 8, req);
  Put64(h + 16, stream);
  Put32(h + 24, len);
  Put32(h + 28, 0);
}

}  // namespace

Status ReadFull(ByteReader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = r.Read(p.subspan(got));
    if (!n) {
      // got tells a clean end from a cut: 0 bytes so far keeps kEOF, 5 of 32 gives kUnexpectedEOF.
      if (n.error().Is(kEOF)) return Fail(got == 0 ? Error::Of(kEOF) : Error::Of(kUnexpectedEOF));
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

// The length is passed in because ReadFrame calls this before the payload exists. Calls carry a
// request id only, stream frames both ids, handshake frames none.
Status Frame::CheckIDs(uint32_t len) const {
  switch (type) {
    case kRequest:
      if (request_id == 0 || stream_id != 0) return Fail(ProtoErr("bad request ids"));
      break;
    case kResponse:
      if (request_id == 0 || stream_id != 0) return Fail(ProtoErr("bad response ids"));
      break;
    case kCancel:
      // ReadFrame refuses a cancel payload earlier, through its cap of 0; the length test here
      // serves other callers.
      if (request_id == 0 || stream_id != 0 || len != 0) return Fail(ProtoErr("bad cancel frame"));
      break;
    case kData:
    case kWindow:
    case kEnd:
      if (request_id == 0 || stream_id == 0) return Fail(ProtoErr("bad stream ids"));
      if (type == kData && len == 0) return Fail(ProtoErr("empty data frame"));
      break;
    case kHello:
    case kHelloAck:
      if (request_id != 0 || stream_id != 0) return Fail(ProtoErr("bad handshake ids"));
      break;
    default:
      return Fail(ProtoErr("unknown frame type"));
  }
  return Ok();
}

Status Limits::Validate() const {
  auto in = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  if (!in(control_bytes, kMinLimits.control_bytes, kDefaultLimits.control_bytes) ||
      !in(data_bytes, kMinLimits.data_bytes, kDefaultLimits.data_bytes) ||
      !in(stream_window_bytes, kMinLimits.stream_window_bytes, kDefaultLimits.stream_window_bytes) ||
      !in(max_streams, kMinLimits.max_streams, kDefaultLimits.max_streams) ||
      !in(max_requests, kMinLimits.max_requests, kDefaultLimits.max_requests))
    return Fail(ProtoErr("limits out of range"));
  return Ok();
}

uint32_t Limits::PayloadLimit(uint8_t type) const {
  // Clamped so that the cast cannot wrap: 4294967296 would become 0 and -1 would become
  // 4294967295.
  auto cap = [](int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
  };
  switch (type) {
    case kCancel:
      return 0;
    case kData:
      return cap(data_bytes);
    case kHello:
    case kHelloAck:
      // The smaller cap wins: control_bytes 1048576 gives 16384, control_bytes 4096 gives 4096.
      return std::min(cap(control_bytes), kHelloCap);
    default:
      return cap(control_bytes);
  }
}

// Checks names and types only; the ranges are left to Validate.
bool Limits::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"control_bytes", "data_bytes", "stream_window_bytes", "max_streams", "max_requests"}) &&
         m.Int("control_bytes", control_bytes) && m.Int("data_bytes", data_bytes) &&
         m.Int("stream_window_bytes", stream_window_bytes) && m.Int("max_streams", max_streams) &&
         m.Int("max_requests", max_requests);
}

OJson Limits::ToJson() const {
  OJson j = OJson::object();
  j["control_bytes"] = control_bytes;
  j["data_bytes"] = data_bytes;
  j["stream_window_bytes"] = stream_window_bytes;
  j["max_streams"] = max_streams;
  j["max_requests"] = max_requests;
  return j;
}

Result<Frame> ReadFrame(ByteReader& r, const Limits& limits) {
  uint8_t h[kHeaderSize];
  if (auto st = ReadFull(r, h); !st) return Fail(st.error());
  // The order of these checks decides which error a frame with several faults reports.
  if (std::memcmp(h, "KVRP", 4) != 0) return Fail(ProtoErr("bad magic"));
  if (h[4] != 0 || h[5] != 1) return Fail(ProtoErr("unsupported version"));
  if (h[7] != 0) return Fail(ProtoErr("nonzero flags"));
  if (Get32(h + 28) != 0) return Fail(ProtoErr("nonzero reserved bits"));
  uint8_t type = h[6];
  // Must come before PayloadLimit, whose default branch would give an unknown type the control
  // cap.
  if (type < kRequest || type > kHelloAck) return Fail(ProtoErr("unknown frame type"));
  uint32_t len = Get32(h + 24);
  if (len > limits.PayloadLimit(type)) return Fail(ProtoErr("payload too large"));
  Frame f;
  f.type = type;
  f.request_id = Get64(h + 8);
  f.stream_id = Get64(h + 16);
  if (auto st = f.CheckIDs(len); !st) return Fail(st.error());
  if (len > 0) {
    f.payload.resize(len);
    auto st = ReadFull(r, {reinterpret_cast<uint8_t*>(f.payload.data()), len});
    // ReadFull reports kEOF when no payload byte came, but the header has been read, so this end
    // lies inside a frame.
    if (!st) return Fail(st.error().Is(kEOF) ? Error::Of(kUnexpectedEOF) : st.error());
  }
  return f;
}

Status WriteFrameParts(ByteWriter& w, uint8_t type, uint64_t request_id, uint64_t stream_id,
                       std::span<const uint8_t> payload) {
  // The payload size must fit the 32-bit length field, here and in AppendFrame.
  std::vector<uint8_t> buf(kHeaderSize + payload.size());
  PutHeader(buf.data(), type, request_id, stream_id, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(buf.data() + kHeaderSize, payload.data(), payload.size());
  return w.Write(buf);
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint64_t request_id, uint64_t stream_id,
                 std::span<const uint8_t> payload) {
  size_t at = out.size();
  // Resizing may move the buffer, so the write position is kept as an index and payload must not
  // point into out.
  out.resize(at + kHeaderSize + payload.size());
  PutHeader(out.data() + at, type, request_id, stream_id, static_cast<uint32_t>(payload.size()));
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(out.data() + at + kHeaderSize, payload.data(), payload.size());
}

Status WriteFrame(ByteWriter& w, const Frame& f) {
  return WriteFrameParts(w, f.type, f.request_id, f.stream_id,
                         {reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size()});
}

}  // namespace kivo::rpc

// Conn: one peer connection's byte stream, in control frames and clip bodies.
//
// A control frame is a 4-byte big-endian length N (at most 1 MiB) and N bytes
// of JSON holding one object whose "t" names the record. After a "clip"
// header come the part bodies, plain (each part's bytes back to back) or
// framed (chunks of at most 64 KiB with a length word, an end word per part,
// and a cancel word that abandons the clip but keeps the stream in step).
//
// Everything read here comes from another device and is bounded before it is
// trusted: an oversized length is refused before its body is read, buffers
// grow only as bytes arrive, files go straight to disk, and received file
// names are reduced with SafeName and created through a ConfinedRoot.
//
// Ownership: a Conn borrows its reader and writer; both must outlive it.
// Thread-safety: none. One thread reads and one thread writes at a time (the
// session protocol serialises its writers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/wire/clip_header.h"
#include "internal/wire/records.h"
#include "internal/wire/stream.h"

namespace kivo::wire {

inline constexpr uint32_t kMaxControlFrame = 1 << 20;
inline constexpr size_t kConnBufferSize = 65536;

// Framed body words.
inline constexpr uint32_t kMaxChunk = 65536;
inline constexpr uint32_t kEndOfPart = 0;
inline constexpr uint32_t kCancelWord = 0xFFFFFFFF;

inline constexpr ErrorKind kClipCancelled{"wire: clip cancelled by sender"};
inline constexpr ErrorKind kFramedOutOfSync{"wire: framed clip stream out of sync"};
inline constexpr ErrorKind kInvalidRelayChunk{"wire: invalid relay chunk frame"};

// A part handed to a send: its announced metadata and the reader that
// supplies exactly BodySize bytes.
struct OutPart {
  std::string kind;
  std::string name;
  int64_t size = 0;
  int64_t packed_size = 0;
  Reader* r = nullptr;
};

// Progress of one send. Times are read from the connection's clock.
struct BodyObservation {
  int64_t bytes = 0;
  int part_index = 0;
  std::optional<runtime::TimePoint> first;
  runtime::TimePoint last{};
  std::function<void(int64_t bytes, int part_index)> on_progress;

  // last - first; 0 before the first write.
  runtime::Duration Duration() const;
};
runtime::Duration Duration(const BodyObservation* obs);

// A received plain or framed body turned into a clipboard snapshot. `dir` is
// the clip's staging directory ("" when only in-memory parts came); the
// caller owns it and removes it when done with the files.
struct ReceivedClip {
  clip::Snapshot snapshot;
  std::string dir;
};

class Conn {
 public:
  Conn(Reader& r, Writer& w, runtime::Clock& clock = runtime::SystemClock())
      : r_(r, kConnBufferSize), w_(w), clock_(clock) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Control frames.
  Status WriteJSON(const jsonfields::OJson& value);
  Status WriteFrame(std::string_view json);
  // Reads one frame. Returns the value of "t" ("" when absent). `raw` gets
  // the frame's JSON text whenever the whole frame was read, also when the
  // JSON itself is refused (then the error says why).
  Result<std::string> ReadRaw(std::string& raw);

  // Sending a clip.
  Status SendClip(Clip header, const std::vector<OutPart>& parts, BodyObservation* obs = nullptr);
  Status SendClipFramed(const runtime::Context& ctx, Clip header, const std::vector<OutPart>& parts,
                        BodyObservation* obs = nullptr);
  Status SendClipStream(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                        const std::optional<sourceapp::Application>& app, const std::vector<OutPart>& parts,
                        std::string_view traceparent, BodyObservation* obs = nullptr);
  Status SendStream(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                    const std::vector<OutPart>& parts);
  Status SendStreamObserved(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                            const std::vector<OutPart>& parts, BodyObservation* obs);
  Status SendApplicationStream(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                               const std::optional<sourceapp::Application>& app,
                               const std::vector<OutPart>& parts, BodyObservation* obs);
  // A relay chunk: a "relay_chunk_data" frame and then the bytes.
  Status SendRelayChunk(std::string_view transfer_id, int64_t index, std::span<const uint8_t> chunk);

  // Receiving.
  // At most n bytes of the stream.
  LimitedReader Body(int64_t n) { return LimitedReader(r_, n); }
  // The bytes that follow a "relay_chunk_data" frame: refused with
  // kInvalidRelayChunk unless the record is within the chunk bounds, then
  // read as they arrive (at most 4 MiB + 64 bytes).
  Result<std::vector<uint8_t>> ReadRelayChunk(const RelayChunkData& rec);
  // Reads and drops the whole body of `header`, plain or framed.
  Status Discard(const Clip& header);
  // ReadClipBody on this connection (plain or framed, as the header says).
  Result<ReceivedClip> ReceiveClip(const Clip& header, const std::string& staging_dir);

  BufferedReader& reader() { return r_; }
  Writer& writer() { return w_; }
  runtime::Clock& clock() { return clock_; }

 private:
  Status SendBodyPlain(const std::vector<OutPart>& parts, BodyObservation* obs);
  Status SendFramedPart(const runtime::Context& ctx, Reader& r, int64_t n, std::vector<uint8_t>& buf,
                        BodyObservation* obs);
  Status WriteBody(std::span<const uint8_t> wire, size_t payload, BodyObservation* obs);

  BufferedReader r_;
  Writer& w_;
  runtime::Clock& clock_;
};

// Receives a plain body from `r`: "fmt" parts into memory (each within its
// 64 MiB limit, read as it arrives), "file" parts into their own "f-"
// directory under a fresh "clip-" directory in `staging_dir`, original images
// staged beside them. On any failure nothing staged is left behind.
//
// `known_bytes` is what `r` is known to hold (a body staged on this device,
// already checked, not a peer's announcement): a "fmt" part that fits in it
// is read into a buffer of its whole size at once instead of growing by
// doubling (a 25 MiB text would otherwise pass through 16 and 32 MiB
// buffers). 0 means unknown: parts grow only with what arrives.
//
// `held_bytes` is what the "fmt" parts may hold in memory together: a part
// that would go over it is received into a private file of the clip
// directory instead (clip::Part::path, size and sha256 set, no bytes held),
// so a large text never sits whole in memory on its way to the content.
Result<ReceivedClip> ReadClipBody(Reader& r, const Clip& header, const std::string& staging_dir,
                                  int64_t known_bytes = 0, int64_t held_bytes = INT64_MAX);

}  // namespace kivo::wire

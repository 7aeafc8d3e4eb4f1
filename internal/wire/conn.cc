#include "internal/wire/conn.h"

#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/wire/framed_reader.h"
#include "internal/wire/image.h"
#include "internal/wire/records.h"

namespace kivo::wire {
namespace {

void PutWord(uint8_t* b, uint32_t w) {
  b[0] = static_cast<uint8_t>(w >> 24);
  b[1] = static_cast<uint8_t>(w >> 16);
  b[2] = static_cast<uint8_t>(w >> 8);
  b[3] = static_cast<uint8_t>(w);
}

Status WriteWord(Writer& w, uint32_t word) {
  uint8_t b[4];
  PutWord(b, word);
  return w.Write(b);
}

void AppendParts(Clip& header, const std::vector<OutPart>& parts) {
  for (const OutPart& p : parts) header.parts.push_back(PartMeta{p.kind, p.name, p.size, p.packed_size});
}

// Counts and times body writes for a BodyObservation.
class ObservingWriter final : public Writer {
 public:
  ObservingWriter(Writer& w, runtime::Clock& clock, BodyObservation* obs) : w_(w), clock_(clock), obs_(obs) {}
  Status Write(std::span<const uint8_t> p) override {
    if (!obs_) return w_.Write(p);
    auto start = clock_.Now();
    auto st = w_.Write(p);
    if (st) Observe(*obs_, start, clock_.Now(), static_cast<int64_t>(p.size()));
    return st;
  }
  static void Observe(BodyObservation& obs, runtime::TimePoint start, runtime::TimePoint end, int64_t n) {
    if (!obs.first) obs.first = start;
    obs.last = end;
    obs.bytes += n;
    if (n > 0 && obs.on_progress) obs.on_progress(obs.bytes, obs.part_index);
  }

 private:
  Writer& w_;
  runtime::Clock& clock_;
  BodyObservation* obs_;
};

// Where the parts of one received clip come from: a plain stream, where each
// part is exactly its BodySize, or a framed stream, where each part must also
// end with its end marker right after the announced bytes.
class PartSource {
 public:
  virtual ~PartSource() = default;
  virtual Result<Reader*> Next() = 0;
};

class PlainParts final : public PartSource {
 public:
  explicit PlainParts(Reader& r) : r_(r) {}
  Result<Reader*> Next() override { return &r_; }

 private:
  Reader& r_;
};

class FramedParts final : public PartSource {
 public:
  FramedParts(Reader& r, size_t n) : f_(r, n) {}
  Result<Reader*> Next() override { return f_.NextPart(); }

 private:
  FramedClipReader f_;
};

// Appends exactly `want` bytes from `r` to `out`. Bytes land in a stack
// chunk and are appended as they come, so `out` grows with what the peer has
// actually sent, never with what it announced, and nothing is zero-filled
// ahead of a read: a peer that trickles one byte at a time costs a one-byte
// copy per read, not a 64 KiB fill.
template <class Bytes>
Status AppendExactly(Reader& r, size_t want, Bytes& out) {
  uint8_t chunk[kConnBufferSize];
  while (want > 0) {
    auto n = r.Read(std::span<uint8_t>(chunk, std::min(want, sizeof chunk)));
    if (!n) return Fail(n.error().Is(kEOF) ? Error::Of(kUnexpectedEOF) : n.error());
    if (*n == 0) return Fail(kUnexpectedEOF);  // no progress would spin forever
    if constexpr (std::is_same_v<Bytes, std::string>) {
      out.append(reinterpret_cast<const char*>(chunk), *n);
    } else {
      out.insert(out.end(), chunk, chunk + *n);
    }
    want -= *n;
  }
  return Ok();
}

Result<std::vector<uint8_t>> ReadExactly(Reader& r, int64_t size) {
  std::vector<uint8_t> data;
  if (auto st = AppendExactly(r, static_cast<size_t>(size), data); !st) return Fail(st.error());
  return data;
}

// Checks that a framed part reader is at its end marker.
Status ExpectPartEnd(Reader& part) {
  uint8_t b;
  auto n = part.Read(std::span<uint8_t>(&b, 1));
  if (!n && n.error().Is(kEOF)) return Ok();
  if (!n) return Fail(n.error());
  return Fail(Error::New("wire: part is longer than announced"));
}

// The staging of one received clip: a "clip-<random>" directory made on the
// first file or image, removed with everything in it unless Keep is called.
class ClipStage {
 public:
  explicit ClipStage(std::string staging) : staging_(std::move(staging)) {}
  ~ClipStage() {
    if (!kept_ && !dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  ClipStage(const ClipStage&) = delete;
  ClipStage& operator=(const ClipStage&) = delete;

  Result<const fsutil::ConfinedRoot*> Root() {
    if (root_) return &*root_;
    if (auto st = fsutil::EnsurePrivateDir(staging_); !st) return Fail(st.error());
    auto staging = fsutil::ConfinedRoot::Open(staging_);
    if (!staging) return Fail(staging.error());
    std::string name = "clip-" + cryptoutil::RandHex(8);
    if (::mkdirat(staging->fd(), name.c_str(), 0700) != 0) {
      return Fail(fsutil::ErrnoError("create clip directory", errno));
    }
    dir_ = staging_ + "/" + name;
    auto root = fsutil::ConfinedRoot::Open(dir_);
    if (!root) return Fail(root.error());
    root_.emplace(std::move(*root));
    return &*root_;
  }

  const std::string& dir() const { return dir_; }
  void Keep() { kept_ = true; }

 private:
  std::string staging_;
  std::string dir_;
  std::optional<fsutil::ConfinedRoot> root_;
  bool kept_ = false;
};

// Copies `n` bytes of `r` into a new private file `rel` of `root`, feeding
// them to `hash` on the way when there is one. A body shorter than `n`
// fails; the file then goes with the clip directory.
Status CopyToNewFile(const fsutil::ConfinedRoot& root, const std::string& rel, Reader& r, int64_t n,
                     cryptoutil::Sha256Stream* hash) {
  auto fd = root.Create(rel, 0600, /*exclusive=*/true);
  if (!fd) return Fail(fd.error());
  class Out final : public Writer {
   public:
    Out(int fd, cryptoutil::Sha256Stream* hash) : out_(fd), hash_(hash) {}
    Status Write(std::span<const uint8_t> p) override {
      if (hash_ != nullptr) hash_->Update(p);
      return out_.Write(p);
    }

   private:
    FdWriter out_;
    cryptoutil::Sha256Stream* hash_;
  } out(fd->get(), hash);
  if (auto st = CopyN(out, r, n); !st) return Fail(st.error());
  int raw = fd->release();
  if (::close(raw) != 0) return Fail(fsutil::ErrnoError("close", errno));
  return Ok();
}

// Receives a file part into its own "f-<random>" directory. The peer's name
// is reduced to one path element and created through the confined root, so
// nothing can land outside the clip directory.
Result<clip::File> ReceiveFile(ClipStage& stage, const PartMeta& meta, Reader& r) {
  auto root = stage.Root();
  if (!root) return Fail(root.error());
  const std::string sub = "f-" + cryptoutil::RandHex(8);
  if (::mkdirat((*root)->fd(), sub.c_str(), 0700) != 0) {
    return Fail(fsutil::ErrnoError("create file directory", errno));
  }
  const std::string name = SafeName(meta.name);
  const std::string rel = sub + "/" + name;
  if (auto st = CopyToNewFile(**root, rel, r, meta.size, nullptr); !st) return Fail(st.error());
  return clip::File{name, stage.dir() + "/" + rel, meta.size, false};
}

// Receives a "fmt" part into a private "part-<random>" file of the clip
// directory instead of memory, its SHA-256 taken on the way: the part names
// the file, its size and digest, as a representation staged by the peer
// receiver does. A body shorter than the part fails (the file goes with the
// directory).
Result<clip::Part> ReceiveFmtToFile(ClipStage& stage, const PartMeta& meta, Reader& r) {
  auto root = stage.Root();
  if (!root) return Fail(root.error());
  const std::string name = "part-" + cryptoutil::RandHex(8);
  cryptoutil::Sha256Stream hash;
  if (auto st = CopyToNewFile(**root, name, r, meta.size, &hash); !st) return Fail(st.error());
  clip::Part part;
  part.format = meta.name;
  part.path = stage.dir() + "/" + name;
  part.size = meta.size;
  part.sha256 = encoding::HexEncode(hash.Finish());
  return part;
}

Result<ReceivedClip> ReceiveParts(PartSource& src, bool framed, const Clip& header, const std::string& staging,
                                  int64_t known_bytes = 0, int64_t held_bytes = INT64_MAX) {
  ReceivedClip out;
  out.snapshot.source_application = sourceapp::Clone(header.source_application);
  if (auto st = header.Validate(); !st) return Fail(st.error());
  ClipStage stage(staging);
  for (const PartMeta& meta : header.parts) {
    auto r = src.Next();
    if (!r) return Fail(r.error());
    if (meta.kind == kKindFmt && meta.size > held_bytes) {
      auto part = ReceiveFmtToFile(stage, meta, **r);
      if (!part) return Fail(part.error());
      out.snapshot.parts.push_back(std::move(*part));
    } else if (meta.kind == kKindFmt) {
      held_bytes -= meta.size;
      clip::Part part;
      part.format = meta.name;
      // Read into the buffer the received content keeps (the part's
      // `held`), so the delivery takes it over instead of copying it.
      std::string bytes;
      if (meta.size >= 0 && meta.size <= known_bytes) {
        bytes.reserve(static_cast<size_t>(meta.size));
        known_bytes -= meta.size;
      }
      if (auto st = AppendExactly(**r, static_cast<size_t>(meta.size), bytes); !st) return Fail(st.error());
      if (!bytes.empty()) part.held = std::make_shared<const std::string>(std::move(bytes));
      out.snapshot.parts.push_back(std::move(part));
    } else if (meta.kind == kKindFile) {
      auto file = ReceiveFile(stage, meta, **r);
      if (!file) return Fail(file.error());
      out.snapshot.files.push_back(std::move(*file));
    } else {
      auto root = stage.Root();
      if (!root) return Fail(root.error());
      auto part = ReadOriginalImage(stage.dir(), meta, **r);
      if (!part) return Fail(part.error());
      out.snapshot.parts.push_back(std::move(*part));
    }
    if (framed) {
      if (auto st = ExpectPartEnd(**r); !st) return Fail(st.error());
    }
  }
  stage.Keep();
  out.dir = stage.dir();
  return out;
}

}  // namespace

runtime::Duration BodyObservation::Duration() const {
  if (!first) return runtime::Duration::zero();
  return std::chrono::duration_cast<runtime::Duration>(last - *first);
}

runtime::Duration Duration(const BodyObservation* obs) {
  return obs ? obs->Duration() : runtime::Duration::zero();
}

Status Conn::WriteJSON(const jsonfields::OJson& value) {
  auto text = jsonfields::Dump(value);
  if (!text) return Fail(text.error());
  return WriteFrame(*text);
}

Status Conn::WriteFrame(std::string_view json) {
  if (json.size() > kMaxControlFrame) return Fail(Error::New("wire: control message too large"));
  std::vector<uint8_t> frame(4 + json.size());
  PutWord(frame.data(), static_cast<uint32_t>(json.size()));
  std::copy(json.begin(), json.end(), frame.begin() + 4);
  return w_.Write(frame);
}

Result<std::string> Conn::ReadRaw(std::string& raw) {
  raw.clear();
  uint8_t b[4];
  if (auto st = ReadFull(r_, b); !st) return Fail(st.error());
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  if (n > kMaxControlFrame) return Fail(Error::New(fmt::format("wire: control message of {} bytes", n)));
  // Grow with what arrives: a peer that announces 1 MiB and sends nothing
  // costs at most one read chunk.
  if (auto st = AppendExactly(r_, n, raw); !st) {
    raw.clear();
    return Fail(st.error());
  }
  auto obj = jsonfields::ParseObject(raw);
  if (!obj) return Fail(obj.error());
  auto it = obj->find("t");
  if (it == obj->end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error::New("wire: field \"t\" must be a string"));
  return it->get<std::string>();
}

Status Conn::WriteBody(std::span<const uint8_t> wire, size_t payload, BodyObservation* obs) {
  auto start = clock_.Now();
  if (auto st = w_.Write(wire); !st) return st;
  if (obs) ObservingWriter::Observe(*obs, start, clock_.Now(), static_cast<int64_t>(payload));
  return Ok();
}

Status Conn::SendBodyPlain(const std::vector<OutPart>& parts, BodyObservation* obs) {
  ObservingWriter out(w_, clock_, obs);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (obs) obs->part_index = static_cast<int>(i);
    const OutPart& p = parts[i];
    int64_t n = p.packed_size > 0 ? p.packed_size : p.size;
    if (n > 0 && !p.r) return Fail(Error::New("wire: part without a reader"));
    if (n > 0) {
      if (auto st = CopyN(out, *p.r, n); !st) return st;
    }
  }
  return Ok();
}

Status Conn::SendClip(Clip header, const std::vector<OutPart>& parts, BodyObservation* obs) {
  AppendParts(header, parts);
  if (auto st = header.Validate(); !st) return st;
  if (auto st = WriteJSON(header.ToJson()); !st) return st;
  return SendBodyPlain(parts, obs);
}

Status Conn::SendFramedPart(const runtime::Context& ctx, Reader& r, int64_t n, std::vector<uint8_t>& buf,
                            BodyObservation* obs) {
  auto cancel = [&](Error why) -> Status {
    if (auto st = WriteWord(w_, kCancelWord); !st) return st;
    return Fail(std::move(why));
  };
  while (n > 0) {
    if (ctx.Done()) return cancel(Error::Of(kClipCancelled));
    size_t want = static_cast<size_t>(std::min<int64_t>(n, kMaxChunk));
    auto got = r.Read(std::span<uint8_t>(buf.data() + 4, want));
    if (ctx.Done()) return cancel(Error::Of(kClipCancelled));
    if (!got || *got == 0) {
      // The receiver stays in step: it sees the cancel word, not a cut.
      Error e = (!got && !got.error().Is(kEOF)) ? got.error() : Error::Of(kUnexpectedEOF);
      (void)WriteWord(w_, kCancelWord);
      return Fail(e);
    }
    PutWord(buf.data(), static_cast<uint32_t>(*got));
    if (auto st = WriteBody(std::span<const uint8_t>(buf.data(), 4 + *got), *got, obs); !st) return st;
    n -= static_cast<int64_t>(*got);
  }
  return WriteWord(w_, kEndOfPart);
}

Status Conn::SendClipFramed(const runtime::Context& ctx, Clip header, const std::vector<OutPart>& parts,
                            BodyObservation* obs) {
  header.framed = true;
  AppendParts(header, parts);
  if (auto st = header.Validate(); !st) return st;
  for (const OutPart& p : parts) {
    if (!p.r && (p.packed_size > 0 ? p.packed_size : p.size) > 0) {
      return Fail(Error::New("wire: part without a reader"));
    }
  }
  if (auto st = WriteJSON(header.ToJson()); !st) return st;
  std::vector<uint8_t> buf(4 + kMaxChunk);  // one chunk with its word, reused
  for (size_t i = 0; i < parts.size(); ++i) {
    if (obs) obs->part_index = static_cast<int>(i);
    const OutPart& p = parts[i];
    int64_t n = p.packed_size > 0 ? p.packed_size : p.size;
    MemoryReader empty(std::string_view{});
    if (auto st = SendFramedPart(ctx, p.r ? *p.r : empty, n, buf, obs); !st) return st;
  }
  return Ok();
}

Status Conn::SendClipStream(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                            const std::optional<sourceapp::Application>& app, const std::vector<OutPart>& parts,
                            std::string_view traceparent, BodyObservation* obs) {
  Clip h;
  h.id = std::move(id);
  h.origin = std::move(origin);
  h.ts = ts_ms;
  h.hash = std::move(hash);
  h.source_application = sourceapp::Clone(app);
  h.traceparent = SanitizeTraceParent(traceparent);
  return SendClip(std::move(h), parts, obs);
}

Status Conn::SendStream(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                        const std::vector<OutPart>& parts) {
  return SendClipStream(std::move(id), std::move(origin), ts_ms, std::move(hash), std::nullopt, parts, "", nullptr);
}

Status Conn::SendStreamObserved(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                                const std::vector<OutPart>& parts, BodyObservation* obs) {
  return SendClipStream(std::move(id), std::move(origin), ts_ms, std::move(hash), std::nullopt, parts, "", obs);
}

Status Conn::SendApplicationStream(std::string id, std::string origin, int64_t ts_ms, std::string hash,
                                   const std::optional<sourceapp::Application>& app,
                                   const std::vector<OutPart>& parts, BodyObservation* obs) {
  return SendClipStream(std::move(id), std::move(origin), ts_ms, std::move(hash), app, parts, "", obs);
}

Status Conn::SendRelayChunk(std::string_view transfer_id, int64_t index, std::span<const uint8_t> chunk) {
  RelayChunkData rec;
  rec.transfer_id = std::string(transfer_id);
  rec.index = index;
  rec.size = static_cast<int64_t>(chunk.size());
  if (!rec.Valid()) return Fail(kInvalidRelayChunk);
  if (auto st = WriteJSON(rec.ToJson()); !st) return st;
  return w_.Write(chunk);
}

Result<std::vector<uint8_t>> Conn::ReadRelayChunk(const RelayChunkData& rec) {
  if (!rec.Valid()) return Fail(kInvalidRelayChunk);
  return ReadExactly(r_, rec.size);
}

Status Conn::Discard(const Clip& header) {
  if (header.framed) {
    FramedClipReader f(r_, header.parts.size());
    return f.DiscardRemaining();
  }
  int64_t total = 0;
  for (const PartMeta& p : header.parts) {
    int64_t n = p.BodySize();
    if (n < 0) return Fail(Error::New("wire: negative part size"));
    if (total > INT64_MAX - n) return Fail(Error::New("wire: clipboard message too large"));
    total += n;
  }
  return DiscardN(r_, total);
}

Result<ReceivedClip> Conn::ReceiveClip(const Clip& header, const std::string& staging_dir) {
  if (!header.framed) return ReadClipBody(r_, header, staging_dir);
  FramedParts src(r_, header.parts.size());
  return ReceiveParts(src, /*framed=*/true, header, staging_dir);
}

Result<ReceivedClip> ReadClipBody(Reader& r, const Clip& header, const std::string& staging_dir,
                                  int64_t known_bytes, int64_t held_bytes) {
  PlainParts src(r);
  return ReceiveParts(src, /*framed=*/false, header, staging_dir, known_bytes, held_bytes);
}

}  // namespace kivo::wire

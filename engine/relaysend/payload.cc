/*
 * Turns the delivery plan of one target into encrypted chunks and an envelope, and splits a
 * decrypted stream back into its parts. Packing changes part lengths in the clip header, so the
 * header must be encoded and the chunk layout worked out after it. Sealing pulls header and parts
 * through one Source interface into a reused buffer and gives each result to a writer callback,
 * commonly RelayBodies::Write. Layout, chunk store and sealing have to be given the same chunk
 * size and count, because file offsets and slot lengths are calculated from them.
 */
#include "engine/relaysend/payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/frames.h"
#include "internal/wire/stream.h"

namespace kivo::engine::relaysend {

namespace {

constexpr std::string_view kMimeTIFF = "image/tiff";

runtime::Clock& ClockOf(const SealDeps& d) { return d.clock ? *d.clock : runtime::SystemClock(); }

// A stored part as a wire reader: the part reader's end becomes the
// stream's end.
class PartAsWire final : public wire::Reader {
 public:
  // Borrows the reader: it must outlive this adapter, and closing it stays with the caller.
  explicit PartAsWire(plugin::PartReader& r) : r_(r) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = r_.Read(p);
    if (!n) {
      // Wire readers signal their end with wire::kEOF, so the plugin's own end code is translated;
      // other errors pass through unchanged.
      if (n.error().Is(plugin::kEndOfPart)) return Fail(wire::kEOF);
      return Fail(n.error());
    }
    // No bytes for a non-empty buffer also counts as the end. For an empty buffer 0 is an ordinary
    // answer, as nothing was asked for.
    if (*n == 0 && !p.empty()) return Fail(wire::kEOF);
    return *n;
  }

 private:
  plugin::PartReader& r_;
};

// One part of the plaintext stream, whatever holds its bytes.
class Source {
 public:
  virtual ~Source() = default;
  // 0 bytes means the source has ended.
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
  // Runs from ~Sources, where a close error has nowhere to go, so implementations drop it.
  virtual void Close() = 0;
};

// Shares its image with the plan's packed_images and with the cleanup from PackRelayImages, so the
// image can be closed from both sides. Nothing here rewinds it: one packed plan feeds one sealing.
class PackedSource final : public Source {
 public:
  explicit PackedSource(std::shared_ptr<wire::ReadCloser> img) : img_(std::move(img)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = img_->Read(p);
    if (!n) {
      if (n.error().Is(wire::kEOF)) return size_t{0};
      return Fail(n.error());
    }
    return *n;
  }
  void Close() override { (void)img_->Close(); }

 private:
  std::shared_ptr<wire::ReadCloser> img_;
};

// A packed image copied into an unlinked file of the staging directory, so
// that the packer's process-wide slot is free for the clip's next image.
class StagedPack final : public wire::ReadCloser {
 public:
  // Takes over the descriptor, which must already stand at offset 0.
  explicit StagedPack(int fd) : fd_(fd) {}
  ~StagedPack() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> p) override {
    // read() answers 0 for an empty buffer, which the loop below would take for the end of the
    // file.
    if (p.empty()) return size_t{0};
    if (fd_ < 0) return Fail(NewErr(kUnavailable, "cannot read relay image chunk"));
    for (;;) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fsutil::ErrnoError("read packed image", errno));
      if (n == 0) return Fail(wire::kEOF);
      return static_cast<size_t>(n);
    }
  }
  Status Close() override {
    // Resetting fd_ makes Close repeatable. The sealing, the plan's cleanup and the destructor may
    // each call it, and a second ::close could hit a descriptor reused elsewhere.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

// Copies a packed image into the staging directory and closes it.
Result<std::shared_ptr<wire::ReadCloser>> Restage(wire::PackedImage& img, const std::string& dir) {
  std::string tmpl = dir + "/relay-pack-XXXXXX";
  // mkostemp writes the chosen name into tmpl itself, so the unlink below must use the changed
  // string.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  // Unlinked at once: nothing is left behind whatever happens later.
  if (fd >= 0) ::unlink(tmpl.c_str());
  // Closes the image as well as the descriptor, so a failed copy does not keep the packer's slot
  // occupied.
  auto fail = [&]() -> Result<std::shared_ptr<wire::ReadCloser>> {
    if (fd >= 0) ::close(fd);
    (void)img.Close();
    return Fail(NewErr(kUnavailable, "cannot compress relay image"));
  };
  if (fd < 0) return fail();
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = img.Read(buf);
    if (!n) {
      if (n.error().Is(wire::kEOF)) break;
      return fail();
    }
    size_t done = 0;
    // write() may take fewer bytes than offered, so the rest of the buffer is offered again until
    // all of it is stored.
    while (done < *n) {
      const ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail();
      done += static_cast<size_t>(w);
    }
  }
  (void)img.Close();
  // Copying left the offset at the end; without this rewind the first StagedPack read would report
  // the end at once. The image is already closed here, so only the descriptor is left to release.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return Fail(NewErr(kUnavailable, "cannot compress relay image"));
  }
  return std::shared_ptr<wire::ReadCloser>(std::make_shared<StagedPack>(fd));
}

class BytesSource final : public Source {
 public:
  // Shares ownership of the string, which must not be null; the sealing picks this class only when
  // the part has data.
  explicit BytesSource(std::shared_ptr<const std::string> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // pos_ never passes the string's size, so the subtraction cannot wrap. Once all is read n is
    // 0, which is how a Source reports its end.
    const size_t n = std::min(p.size(), b_->size() - pos_);
    std::copy_n(b_->data() + pos_, n, p.data());
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::shared_ptr<const std::string> b_;
  size_t pos_ = 0;
};

class StoredSource final : public Source {
 public:
  explicit StoredSource(std::unique_ptr<plugin::PartReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = r_->Read(p);
    if (!n) {
      if (n.error().Is(plugin::kEndOfPart)) return size_t{0};
      return Fail(n.error());
    }
    return *n;
  }
  void Close() override {
    // Passes at most one Close on to the plugin's reader, however often this is called.
    if (!closed_) {
      closed_ = true;
      (void)r_->Close();
    }
  }

 private:
  std::unique_ptr<plugin::PartReader> r_;
  bool closed_ = false;
};

// Closes every opened source when the sealing returns, on every path.
struct Sources {
  std::vector<std::unique_ptr<Source>> list;
  // The list holds just the sources made so far, so a failure while opening the third part closes
  // the first two.
  ~Sources() {
    for (auto& s : list) s->Close();
  }
};

Error StageErr() { return NewErr(kUnavailable, "cannot stage relay image"); }

// Both callers only test the outcome and answer with an error text of their own.
Status EnsureStagingDir(const std::string& dir) {
  if (dir.empty()) return Fail(NewErr(kUnavailable, "no inbox directory"));
  return fsutil::EnsurePrivateDir(dir);
}

}  // namespace

// The match is exact and case-sensitive. PNG is not in the set, so a PNG part does not by itself
// force the chunks into a file.
bool IsOriginalImageMime(std::string_view mime) {
  return mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/heic" ||
         mime == "image/heif" || mime == "image/webp";
}

bool IsOriginalImagePart(const road::PartRec& p) {
  return p.desc.kind == road::kKindRepresentation && IsOriginalImageMime(p.desc.mime);
}

Result<ChunkLayout> RelayChunkLayout(int64_t stream_len) {
  if (stream_len <= 0) return Fail(NewErr(kLimitExceeded, "content too large for relay chunking"));
  // The chunk size is then the stream's own length: 10 bytes give {10, 1}.
  if (stream_len <= kSingleChunkMax) return ChunkLayout{stream_len, 1};
  // Rounds up: 2 MiB + 1 byte gives (2097153 + 1048575) / 1048576 = 3 chunks, the last holding one
  // byte. The longest accepted stream is 4096 MiB; one byte more would need 4097 chunks.
  const int64_t count = (stream_len + kRelayChunkSize - 1) / kRelayChunkSize;
  if (count > kMaxChunks) return Fail(NewErr(kLimitExceeded, "content too large for relay chunking"));
  return ChunkLayout{kRelayChunkSize, count};
}

Result<ChunkLayout> DirectFirstChunkLayout(int64_t stream_len) {
  // Yields 2 to 8 chunks: 300000 bytes give (300000 + 262143) / 262144 = 2. Zero and negative
  // lengths fall through to RelayChunkLayout, which refuses them.
  if (stream_len > kDirectFirstChunkSize && stream_len <= kSingleChunkMax) {
    return ChunkLayout{kDirectFirstChunkSize, (stream_len + kDirectFirstChunkSize - 1) / kDirectFirstChunkSize};
  }
  return RelayChunkLayout(stream_len);
}

// Leaves out the encoded header, whose length callers add themselves. The sum changes once images
// are packed.
int64_t PayloadBytes(const wire::Clip& clip) {
  int64_t n = 0;
  for (const auto& p : clip.parts) n += p.BodySize();
  return n;
}

// ---- packing ----

Result<Packed> PackRelayImages(const runtime::Context& ctx, RelayPlan plan, const PartOpener& open,
                               const std::string& staging_dir) {
  const auto& parts = plan.view.parts;
  const auto is_tiff = [](const road::PartRec& p) {
    return p.desc.kind == road::kKindRepresentation && p.desc.mime == kMimeTIFF;
  };
  // Leaves before the staging directory is touched, so a clip without TIFF creates nothing on
  // disk. The empty cleanup can still be called.
  if (std::none_of(parts.begin(), parts.end(), is_tiff)) return Packed{std::move(plan), [] {}};
  if (!EnsureStagingDir(staging_dir)) return Fail(NewErr(kUnavailable, "cannot stage relay images"));
  // The loop below uses one index for view.parts and clip.parts, so their lengths have to agree.
  if (plan.clip.parts.size() != parts.size()) return Fail(NewErr(kInternal, "clip header does not match its parts"));
  // The plan is a value: its header copy and map are its own.
  plan.packed_images.clear();
  // Shared, because close_all is returned and outlives this call. Images pushed after the lambda
  // was made are closed by it too.
  auto images = std::make_shared<std::vector<std::shared_ptr<wire::ReadCloser>>>();
  auto close_all = [images] {
    for (auto& img : *images) (void)img->Close();
  };
  // With TIFFs at parts 0 and 2, last becomes 2: image 0 is copied to its own file to free the
  // packer, and image 2 may keep the slot.
  size_t last = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (is_tiff(parts[i])) last = i;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!is_tiff(parts[i])) continue;
    if (!open) {
      close_all();
      return Fail(NewErr(kUnavailable, "the content store is not installed"));
    }
    auto r = open(ctx, parts[i]);
    if (!r) {
      close_all();
      return Fail(r.error());
    }
    PartAsWire in(**r);
    // The original is closed before the outcome is looked at, so success and failure both release
    // it.
    auto packed = wire::PackTIFF(ctx, staging_dir, in, parts[i].desc.size);
    (void)(*r)->Close();
    if (!packed) {
      close_all();
      // An ended context is reported as such, in place of the general packing error.
      if (auto e = ctx.Err()) return Fail(CtxErr(*e));
      return Fail(NewErr(kUnavailable, "cannot compress relay image"));
    }
    std::shared_ptr<wire::ReadCloser> img;
    if (i == last) {
      img = std::shared_ptr<wire::ReadCloser>(std::move(packed->image));
    } else {
      auto staged = Restage(*packed->image, staging_dir);
      if (!staged) {
        close_all();
        if (auto e = ctx.Err()) return Fail(CtxErr(*e));
        return Fail(staged.error());
      }
      img = std::move(*staged);
    }
    images->push_back(img);
    plan.packed_images[i] = img;
    // The header encoded from this plan now announces the packed length, which is also how many
    // bytes the sealing reads from the image.
    plan.clip.parts[i].zstd_bytes = packed->size;
  }
  return Packed{std::move(plan), close_all};
}

// ---- sealed chunk store ----

RelayBodies::~RelayBodies() { Close(); }

Status RelayBodies::Write(int64_t index, std::span<const uint8_t> sealed) {
  if (index < 0 || index >= count_) return Fail(NewErr(kInvalidArgument, "chunk index out of range"));
  if (!file_mode()) {
    // A memory slot takes any length and replaces what it held.
    memory_[static_cast<size_t>(index)].assign(sealed.begin(), sealed.end());
    return {};
  }
  // Slots lie back to back, so a longer chunk would overwrite the start of the next one and a
  // shorter one would leave part of its slot unwritten.
  if (static_cast<int64_t>(sealed.size()) != ChunkLength(index)) return Fail(StageErr());
  size_t done = 0;
  while (done < sealed.size()) {
    // The explicit offset lets chunks arrive in any order. With 4096-byte chunks the stride is
    // 4112, so chunk 2 starts at byte 8224; done moves on after a short write.
    const ssize_t n = ::pwrite(fd_, sealed.data() + done, sealed.size() - done,
                               static_cast<off_t>(stride_ * index + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(StageErr());
    done += static_cast<size_t>(n);
  }
  return {};
}

int64_t RelayBodies::ChunkLength(int64_t index) const {
  if (index < 0 || index >= count_) return 0;
  // In memory this is the length last written, 0 before the first Write.
  if (!file_mode()) return static_cast<int64_t>(memory_[static_cast<size_t>(index)].size());
  // Only the last chunk can be shorter. For 4097 plaintext bytes in 4096-byte chunks total_ is
  // 4129: chunk 0 takes 4112 and chunk 1 the remaining 17.
  return std::min(total_ - stride_ * index, stride_);
}

Result<std::vector<uint8_t>> RelayBodies::Read(int64_t index) const {
  if (index < 0 || index >= count_) return Fail(NewErr(kInvalidArgument, "chunk index out of range"));
  // Hands out a copy, so the caller's bytes do not depend on the store's lifetime.
  if (!file_mode()) return memory_[static_cast<size_t>(index)];
  if (fd_ < 0) return Fail(NewErr(kUnavailable, "cannot read relay image chunk"));
  std::vector<uint8_t> out(static_cast<size_t>(ChunkLength(index)));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(stride_ * index + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // A 0 here means the file ends inside the chunk; that is an error, not a shorter result.
    if (n <= 0) return Fail(NewErr(kUnavailable, "cannot read relay image chunk"));
    done += static_cast<size_t>(n);
  }
  return out;
}

void RelayBodies::Close() {
  // Only the first call gets past this line, so an explicit Close followed by the destructor
  // releases the reservation once.
  if (closed_.exchange(true)) return;
  if (fd_ >= 0) ::close(fd_);
  // Readers that still hold the store get the read error, not another file.
  fd_ = -1;
  // path_ stays set, which keeps file_mode() true: a later Read then stops at its descriptor check
  // instead of indexing the empty memory_.
  if (!path_.empty()) ::unlink(path_.c_str());
  // The budget is borrowed and must outlive the store.
  if (budget_ != nullptr && reserved_ > 0) budget_->Release(reserved_);
  reserved_ = 0;
}

Result<std::unique_ptr<RelayBodies>> RelayChunkBodies(int64_t chunk_size, int64_t count, int64_t plaintext_len,
                                                     const std::vector<road::PartRec>& parts,
                                                     const std::string& staging_dir, StorageBudget* budget) {
  if (count < 1 || count > kMaxChunks || chunk_size < 1) {
    return Fail(NewErr(kInvalidArgument, "invalid relay chunk layout"));
  }
  auto in_memory = [&] {
    // The constructor is private, so make_unique cannot reach it; this function may, as a friend.
    std::unique_ptr<RelayBodies> m(new RelayBodies());
    m->count_ = count;
    m->memory_.resize(static_cast<size_t>(count));
    return m;
  };
  // A large clip's chunks wait in a file too when there is room for it,
  // and in memory as before when there is not.
  const bool image = std::any_of(parts.begin(), parts.end(), IsOriginalImagePart);
  if (!image && plaintext_len < kLargeBodiesBytes) return in_memory();
  // The exact file length: 10000 bytes in 3 chunks reserve 10048.
  const int64_t total = plaintext_len + kSealOverhead * count;
  // Space is reserved before any file exists, so a refusal leaves nothing on disk. Without an
  // original image the clip falls back to memory; with one the send fails.
  if (budget == nullptr || !budget->TryReserve(total)) {
    if (!image) return in_memory();
    return Fail(NewErr(kResourceExhausted, "not enough storage to stage relay image"));
  }
  auto b = RelayBodies::InFile(chunk_size, count, plaintext_len, staging_dir,
                               image ? kStagingFilePrefix : kSpoolFilePrefix);
  if (!b) {
    // No store exists yet that would release the reservation in its Close, so it is given back by
    // hand.
    budget->Release(total);
    if (!image) return in_memory();
    return Fail(b.error());
  }
  (*b)->budget_ = budget;
  (*b)->reserved_ = total;
  return b;
}

Result<std::unique_ptr<RelayBodies>> RelayBodies::InFile(int64_t chunk_size, int64_t count, int64_t plaintext_len,
                                                         const std::string& dir, std::string_view prefix) {
  if (!EnsureStagingDir(dir)) return Fail(StageErr());
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(StageErr());
  ::fchmod(fd, 0600);
  // budget_ and reserved_ stay unset here. RelayChunkBodies fills them in afterwards; for a spool
  // Close has nothing to release.
  std::unique_ptr<RelayBodies> b(new RelayBodies());
  b->count_ = count;
  b->fd_ = fd;
  b->path_ = tmpl;
  b->stride_ = chunk_size + kSealOverhead;
  b->total_ = plaintext_len + kSealOverhead * count;
  return b;
}

Result<std::unique_ptr<RelayBodies>> SpoolBodies(int64_t chunk_size, int64_t count, int64_t plaintext_len,
                                                const std::string& staging_dir) {
  // InFile does not check its layout arguments, so each caller does it first.
  if (count < 1 || count > kMaxChunks || chunk_size < 1) {
    return Fail(NewErr(kInvalidArgument, "invalid relay chunk layout"));
  }
  return RelayBodies::InFile(chunk_size, count, plaintext_len, staging_dir, kSpoolFilePrefix);
}

// ---- sealing ----

Result<Sealed> SealRelayPayload(const runtime::Context& ctx, std::string_view origin,
                                std::span<const uint8_t> header, int64_t chunk_size, const RelayPlan& plan,
                                int64_t count, const ChunkWriter& write, const SealDeps& deps) {
  runtime::Clock& clock = ClockOf(deps);
  const runtime::TimePoint t0 = clock.Now();
  const auto& parts = plan.view.parts;
  const auto& metas = plan.clip.parts;
  // Lengths come from metas and bytes from the sources under the same index, so the two lists must
  // match.
  if (metas.size() != parts.size()) return Fail(NewErr(kInternal, "clip header does not match its parts"));
  if (deps.signer == nullptr) return Fail(NewErr(kUnavailable, "no device identity"));

  Sources sources;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Packed bytes win over the part's own data or stored file, because the header announces their
    // length.
    if (auto it = plan.packed_images.find(i); it != plan.packed_images.end() && it->second) {
      sources.list.push_back(std::make_unique<PackedSource>(it->second));
    } else if (parts[i].data) {
      sources.list.push_back(std::make_unique<BytesSource>(parts[i].data));
    } else {
      if (!deps.open) return Fail(NewErr(kUnavailable, "the content store is not installed"));
      // Each part gets a fresh timeout, ended as soon as the opening returns, so slow parts do not
      // use up each other's time.
      auto [octx, cancel] = runtime::Context::WithTimeout(ctx, kPartOpenTimeout, &clock);
      auto r = deps.open(octx, parts[i]);
      cancel();
      if (!r) return Fail(r.error());
      sources.list.push_back(std::make_unique<StoredSource>(std::move(*r)));
    }
  }
  const runtime::TimePoint t1 = clock.Now();

  const int64_t parts_len = PayloadBytes(plan.clip);
  std::vector<uint8_t> cek(32);
  if (deps.random) {
    if (!deps.random(cek)) return Fail(NewErr(kInternal, "random key generation failed"));
  } else {
    cryptoutil::RandomBytes(cek);
  }
  auto cipher = relaycrypto::ChunkCipher::New(cek, plan.clip.id, deps.signer->DeviceID(), plan.peer_id, count);
  if (!cipher) return Fail(cipher.error());

  const int64_t stream_len = static_cast<int64_t>(header.size()) + parts_len;
  // The stream: the header, then each part limited to its header length.
  size_t header_pos = 0;
  size_t part = 0;
  int64_t part_left = metas.empty() ? 0 : metas[0].BodySize();
  // Fills buf completely or fails. The position lives in header_pos, part and part_left between
  // calls, so a part may begin in one chunk and end in a later one.
  const auto fill = [&](std::span<uint8_t> buf) -> Status {
    size_t got = 0;
    if (header_pos < header.size()) {
      const size_t n = std::min(buf.size(), header.size() - header_pos);
      std::copy_n(header.data() + header_pos, n, buf.data());
      header_pos += n;
      got = n;
    }
    while (got < buf.size()) {
      // A loop, so that empty parts are skipped in a row: lengths 0, 0, 5 move part to 2 with 5
      // bytes left.
      while (part < metas.size() && part_left == 0) {
        if (++part < metas.size()) part_left = metas[part].BodySize();
      }
      if (part >= metas.size()) return Fail(wire::kUnexpectedEOF);
      // Never asks a source for more than its header length; surplus bytes stay unread and cannot
      // shift the next part.
      const size_t want = static_cast<size_t>(std::min<int64_t>(part_left, static_cast<int64_t>(buf.size() - got)));
      auto n = sources.list[part]->Read(buf.subspan(got, want));
      if (!n) return Fail(n.error());
      // The source ended before its announced length. Carrying on would put the next part's bytes
      // in the wrong place.
      if (*n == 0) return Fail(wire::kUnexpectedEOF);
      got += *n;
      part_left -= static_cast<int64_t>(*n);
    }
    return {};
  };

  // The lower bound of 0 keeps a negative length from becoming a huge size in the cast.
  std::vector<uint8_t> plain(static_cast<size_t>(std::min(chunk_size, std::max<int64_t>(stream_len, 0))));
  std::vector<uint8_t> sealed(plain.size() + kSealOverhead);
  std::vector<relaycrypto::Hash32> hashes(static_cast<size_t>(count));
  int64_t ciphertext = 0;
  for (int64_t k = 0; k < count; ++k) {
    if (auto e = ctx.Err()) return Fail(CtxErr(*e));
    // For 10000 bytes in 4096-byte chunks, k = 2 leaves 10000 - 8192 = 1808. A result of 0 or less
    // means count is larger than the stream needs.
    const int64_t len = std::min(chunk_size, stream_len - k * chunk_size);
    if (len <= 0) return Fail(wire::kUnexpectedEOF);
    auto in = std::span<uint8_t>(plain.data(), static_cast<size_t>(len));
    if (auto s = fill(in); !s) return Fail(s.error());
    auto out = std::span<uint8_t>(sealed.data(), static_cast<size_t>(len) + kSealOverhead);
    auto h = cipher->SealChunkInto(k, in, out);
    if (!h) return Fail(h.error());
    // out points into a buffer that the next chunk overwrites, so the writer must store or copy
    // the bytes before it returns.
    if (auto s = write(k, out); !s) return Fail(s.error());
    hashes[static_cast<size_t>(k)] = *h;
    ciphertext += static_cast<int64_t>(out.size());
  }
  // A total equal to the limit passes. The test follows the loop, so on this error the writer has
  // already received every chunk.
  if (ciphertext > plan.effective_max) {
    return Fail(NewErr(kLimitExceeded, "encrypted payload exceeds relay limit"));
  }
  relaycrypto::EnvelopeSealInput in;
  in.origin = std::string(origin);
  in.transfer_id = plan.clip.id;
  in.recipient_public_key = plan.peer_pk;
  in.created_ms = clock.NowMs();
  // Derived from created_ms, not from a second clock reading, so the two differ by exactly the
  // lifetime.
  in.expires_ms = in.created_ms + kEnvelopeLifetimeMs;
  in.chunk_size = chunk_size;
  in.total_chunks = count;
  in.total_ciphertext_bytes = ciphertext;
  in.chunk_hashes = std::move(hashes);
  in.content_key = std::move(cek);
  auto env = relaycrypto::SealEnvelope(deps.signer, in);
  if (!env) return Fail(env.error());
  Sealed out;
  out.envelope = std::move(*env);
  out.prep.open = t1 - t0;
  // Covers everything since the sources were opened, including part reads and the writer's own
  // time.
  out.prep.encrypt = clock.Now() - t1;
  return out;
}

Result<PayloadSpans> SplitPayloadPlaintext(std::span<const uint8_t> plaintext) {
  wire::MemoryReader r(plaintext);
  auto clip = relaycrypto::ReadPlaintextHeader(r);
  if (!clip) return Fail(NewErr(kInvalidArgument, "invalid relay payload header"));
  PayloadSpans out;
  out.clip = std::move(*clip);
  // What the header reader left unread marks where the first part begins.
  size_t pos = plaintext.size() - r.Remaining();
  for (const auto& p : out.clip.parts) {
    const int64_t n = p.BodySize();
    // pos never exceeds the plaintext's size, so the subtraction cannot wrap. A negative length is
    // refused before the cast.
    if (n < 0 || static_cast<uint64_t>(n) > plaintext.size() - pos) {
      return Fail(NewErr(kInvalidArgument, "relay payload shorter than its header"));
    }
    // The spans point into the caller's buffer, which must outlive the result.
    out.parts.push_back(plaintext.subspan(pos, static_cast<size_t>(n)));
    pos += static_cast<size_t>(n);
  }
  if (pos != plaintext.size()) return Fail(NewErr(kInvalidArgument, "relay payload longer than its header"));
  return out;
}

}  // namespace kivo::engine::relaysend

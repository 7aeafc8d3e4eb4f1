/*
 * Answers every request of one transfer from an entry list and an index that NewHandler builds
 * once. ServeHTTP checks the token, strips the prefix and routes to the manifest, chunk or batch
 * path. Both file paths run the same sequence: CheckedSource verifies and opens, Copy feeds the
 * same bytes to the hasher and the answer, and a second verify decides whether the digest is given
 * out. Among the handler's own members, only the pool of copy buffers changes after construction,
 * under its own mutex.
 */
#include "internal/landirect/payload_handler.h"

#include <limits>

#include "internal/base/mutex.h"

#include "internal/blake3/blake3.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/landirect/errors.h"

namespace kivo::landirect {
namespace {

constexpr char kSourceChanged[] = "source_changed";

bool AllDigits(std::string_view s) {
  // all_of is true for an empty range, so without the first test "" would parse as 0.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, at most `max`.
std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  // 20 digits is the length of the largest 64-bit value; a longer text is refused even when the
  // extra digits are leading zeros.
  if (!AllDigits(s) || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= max without computing it, so nothing wraps. With max 1000, the last
    // digit of "1001" meets v = 100 and (1000 - 1) / 10 = 99, and is refused; "1000" gives 100
    // against 100 and passes. d > max comes first because max - d would wrap.
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A signed decimal as the chunk index is written (an optional sign, then
// digits); nothing when it does not parse or leaves 64 bits.
std::optional<int64_t> ParseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative side reaches one further than the positive one: a magnitude of 2^63 is allowed
  // only after a minus sign.
  auto v = ParseDecimal(s, neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!v) return std::nullopt;
  // The negation is done unsigned, where it wraps by definition; negating after the cast would
  // overflow for 2^63.
  return neg ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
}

// The first value of a query parameter; nothing when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // Without '=', substr(0, npos) is the whole pair, so a bare "cursor" is found with an empty
    // value, which ParseDecimal then refuses. Nothing is percent-decoded.
    if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

class PayloadHandler final : public Handler {
 public:
  PayloadHandler(std::string prefix, std::string token, Source source, std::vector<Entry> entries,
                 ManifestIndex index)
      : prefix_(std::move(prefix)),
        token_(std::move(token)),
        source_(std::move(source)),
        entries_(std::move(entries)),
        index_(std::move(index)) {}

  void ServeHTTP(const HttpRequest& req, ResponseWriter& w) override {
    std::string want = "Bearer " + token_;
    std::string got = HeaderValue(req.headers, "authorization");
    // The whole header value must match, scheme included, so "bearer tok" or a trailing space
    // gives 401. The length test makes sure the comparison gets two strings of equal size.
    if (got.size() != want.size() || !cryptoutil::ConstantTimeEqual(got, want)) return w.WriteHeader(401);
    std::string_view path = req.path, query;
    if (size_t q = path.find('?'); q != std::string_view::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }
    // An id that merely begins with this one gets past here, but leaves a rest that starts with
    // the extra characters and so matches no route below.
    if (!path.starts_with(prefix_)) return w.WriteHeader(404);
    std::string_view rest = path.substr(prefix_.size());
    if (rest == "/manifest" && req.method == "GET") return ServeManifest(query, w);
    if (rest == "/batch" && req.method == "POST") return ServeBatch(req, w);
    if (rest.starts_with("/files/") && (req.method == "GET" || req.method == "HEAD")) {
      return ServeChunk(req, rest.substr(7), w);
    }
    w.WriteHeader(404);
  }

 private:
  // Copy buffers outlive the requests that use them: every request runs
  // on a task of its own, and a fresh 512 KiB buffer for each 4 MiB chunk
  // costs page faults and zeroing that showed in the sender's profile.
  struct BufferLease {
    // Takes the buffer returned last, or reserves a new one when none is idle. The handler must
    // outlive the lease, which refers back to it.
    explicit BufferLease(PayloadHandler& h) : owner(h) {
      base::MutexLock l(owner.bufs_mu_);
      if (owner.bufs_.empty()) {
        buf.reserve(kCopyBuffer);
      } else {
        buf = std::move(owner.bufs_.back());
        owner.bufs_.pop_back();
      }
    }
    ~BufferLease() {
      base::MutexLock l(owner.bufs_mu_);
      // A buffer that finds the pool full is freed with the lease.
      if (owner.bufs_.size() < kKeptBuffers) owner.bufs_.push_back(std::move(buf));
    }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    PayloadHandler& owner;
    std::string buf;
  };
  // Limits the idle buffers only; more leases than this can be out at once.
  static constexpr size_t kKeptBuffers = 8;

  void ServeManifest(std::string_view query, ResponseWriter& w) {
    auto cursor_text = QueryValue(query, "cursor");
    auto limit_text = QueryValue(query, "limit");
    // A cursor equal to the number of entries is allowed and gives an empty page; one more is a
    // 400.
    auto cursor = cursor_text ? ParseDecimal(*cursor_text, entries_.size()) : std::nullopt;
    auto limit = limit_text ? ParseDecimal(*limit_text, kPageMax) : std::nullopt;
    if (!cursor || !limit || *limit < 1) return w.WriteHeader(400);
    size_t end = std::min(entries_.size(), static_cast<size_t>(*cursor + *limit));
    std::span<const Entry> page(entries_.data() + *cursor, end - static_cast<size_t>(*cursor));
    // 0 marks the last page. It can't be mistaken for a position, since limit is at least 1 and so
    // end is past 0. With 2500 entries and a limit of 1000, cursor 1000 gives 2000 and cursor 2000
    // gives 0.
    int64_t next = end < entries_.size() ? static_cast<int64_t>(end) : 0;
    std::string body = EncodeManifestPage(page, next);
    w.SetHeader("content-type", "application/json");
    w.WriteHeader(200);
    w.Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  }

  // Reads how many bytes the receiver says it has verified, and reports it to the source. Callers
  // run it before the status is written, as a false becomes a 400, and before the file is opened,
  // so progress is reported even when the request then ends in source_changed.
  bool VerifiedProgress(const HttpRequest& req) {
    auto values = HeaderValues(req.headers, "x-kivo-verified-bytes");
    // A repeated header is refused even when its values agree.
    if (values.size() != 1) return false;
    auto v = ParseDecimal(values[0], static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!v || static_cast<int64_t>(*v) > index_.bytes()) return false;
    if (source_.verified_progress) source_.verified_progress(static_cast<int64_t>(*v));
    return true;
  }

  // Both callers answer any failure here as source_changed, whichever error it carries. The null
  // test is what lets them dereference the file without looking.
  Result<std::unique_ptr<ReadAtCloser>> CheckedSource(const runtime::Context& ctx, uint32_t id) {
    if (!source_.verify(ctx, id)) return Fail(kErrSourceChanged);
    auto f = source_.open(ctx, id);
    if (!f) return Fail(kErrSourceChanged);
    if (*f == nullptr) return Fail(kErrPayloadUnavailable);
    return f;
  }

  // Copies `len` bytes from `offset` into the hasher and, when `w` is set,
  // the answer; false when a read or write failed or the file fell short.
  // A full buffer is handed to the answer whole, so its bytes are sent from
  // where they were read into; a short one (a small file's) is copied, and
  // the buffer's storage stays for the next.
  static bool Copy(ReadAtCloser& f, int64_t offset, int64_t len, std::string& buf, blake3::Hasher& h,
                   ResponseWriter* w) {
    // With len 0 nothing is read and the result is true, so an empty file gets the digest of no
    // bytes.
    while (len > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(kCopyBuffer)));
      // The read fills the bytes; zeroing them first would be a wasted pass.
      buf.resize_and_overwrite(want, [](char*, size_t n) { return n; });
      auto n = f.ReadAt(std::span(reinterpret_cast<uint8_t*>(buf.data()), want), offset);
      if (!n || *n == 0) return false;
      // Cut to what was read, because WriteOwned takes the string as a whole.
      buf.resize(*n);
      std::span<const uint8_t> got(reinterpret_cast<const uint8_t*>(buf.data()), *n);
      // Hashing comes before the write: WriteOwned may take the storage that `got` points into.
      h.Update(got);
      if (w != nullptr && !(*n >= kCopyBuffer / 2 ? w->WriteOwned(buf) : w->Write(got))) return false;
      offset += static_cast<int64_t>(*n);
      len -= static_cast<int64_t>(*n);
      // A short read means the end of the file, so bytes still owed will not come.
      if (*n < want && len > 0) return false;
    }
    return true;
  }

  void ServeChunk(const HttpRequest& req, std::string_view rest, ResponseWriter& w) {
    size_t sep = rest.find("/chunks/");
    if (sep == std::string_view::npos) return w.WriteHeader(404);
    auto id = ParseDecimal(rest.substr(0, sep), std::numeric_limits<uint32_t>::max());
    auto index = ParseSigned(rest.substr(sep + 8));
    // ParseDecimal has already bounded the id to 32 bits, so the cast can't turn 4294967297 into
    // 1.
    const Entry* e = id ? index_.ById(static_cast<uint32_t>(*id)) : nullptr;
    // ChunkCount is at least 1, so chunk 0 of an empty file exists.
    if (e == nullptr || e->directory || !index || *index < 0 || *index >= ChunkCount(e->size)) {
      return w.WriteHeader(404);
    }
    bool get = req.method == "GET";
    // Small files are sent in batches only, but a HEAD for their digest is still answered.
    if (get && e->size <= kSmallFileMax) return w.WriteHeader(404);
    if (get && !VerifiedProgress(req)) return w.WriteHeader(400);
    auto f = CheckedSource(req.ctx, e->id);
    if (!f) {
      w.SetHeader("x-kivo-error", kSourceChanged);
      return w.WriteHeader(409);
    }
    // The index is below ChunkCount, so start stays within the file. For 4194305 bytes, index 1
    // gives start 4194304 and len 1.
    int64_t start = *index * kChunkSize;
    int64_t len = std::min(e->size - start, kChunkSize);
    w.SetHeader("content-type", "application/octet-stream");
    if (get) {
      w.SetHeader("trailer", "X-Chunk-Blake3, X-Kivo-Error");
      // A GET commits to 200 before reading, so a later failure can only be told in the trailer. A
      // HEAD holds its status back until the digest is known.
      w.WriteHeader(200);
    }
    BufferLease lease(*this);
    std::string& buf = lease.buf;
    blake3::Hasher h;
    bool ok = Copy(**f, start, len, buf, h, get ? &w : nullptr);
    // Must follow the last read, or a change made during the copy would go unnoticed.
    ok = source_.verify(req.ctx, e->id) && ok;
    if (!ok) {
      if (get) {
        w.SetTrailer("x-kivo-error", kSourceChanged);
      } else {
        w.SetHeader("x-kivo-error", kSourceChanged);
        w.WriteHeader(409);
      }
      return;
    }
    std::string digest = blake3::Hex(h.Finalize());
    if (get) {
      w.SetTrailer("x-chunk-blake3", digest);
      if (source_.activity) source_.activity();
    } else {
      w.SetHeader("x-chunk-blake3", digest);
      w.WriteHeader(200);
    }
  }

  void ServeBatch(const HttpRequest& req, ResponseWriter& w) {
    auto ids = DecodeBatchRequest(req.body);
    if (!ids) return w.WriteHeader(400);
    std::vector<const Entry*> files;
    int64_t sum = 0;
    for (uint32_t id : *ids) {
      const Entry* e = index_.ById(id);
      if (e == nullptr || e->directory || e->size > kSmallFileMax) return w.WriteHeader(400);
      // ById gives the same address for the same id, so comparing pointers finds duplicates.
      if (std::find(files.begin(), files.end(), e) != files.end()) return w.WriteHeader(400);
      sum += e->size;
      // Tested after each addition of a small size, so the sum can't overflow however long the
      // list.
      if (sum > kBatchMaxBytes) return w.WriteHeader(400);
      files.push_back(e);
    }
    // Runs after the whole list was accepted, so a refused batch reports no progress.
    if (!VerifiedProgress(req)) return w.WriteHeader(400);
    w.SetHeader("content-type", "application/octet-stream");
    w.SetHeader("trailer", "X-Kivo-Error");
    w.WriteHeader(200);
    BufferLease lease(*this);
    std::string& buf = lease.buf;
    for (const Entry* e : files) {
      // The first failure ends the batch: records already written stay whole, and later files get
      // none.
      if (!WriteBatchFile(req.ctx, *e, buf, w)) {
        w.SetTrailer("x-kivo-error", kSourceChanged);
        return;
      }
    }
  }

  // Writes one record: head, data, digest. A file refused before its data gets a head with size 0
  // and 32 zero bytes in the digest's place.
  bool WriteBatchFile(const runtime::Context& ctx, const Entry& e, std::string& buf, ResponseWriter& w) {
    auto f = CheckedSource(ctx, e.id);
    if (!f) {
      auto head = EncodeBatchHead({e.id, static_cast<uint8_t>(BatchStatus::kSourceChanged), 0});
      if (w.Write(head)) {
        uint8_t zeros[32] = {};
        w.Write(zeros);
      }
      return false;
    }
    auto head = EncodeBatchHead({e.id, static_cast<uint8_t>(BatchStatus::kData), static_cast<uint64_t>(e.size)});
    if (!w.Write(head)) return false;
    blake3::Hasher h;
    // The head and perhaps data are already out, so a failure here leaves the record without its
    // digest.
    if (!Copy(**f, 0, e.size, buf, h, &w) || !source_.verify(ctx, e.id)) return false;
    blake3::Digest d = h.Finalize();
    if (!w.Write(d)) return false;
    if (source_.activity) source_.activity();
    return true;
  }

  const std::string prefix_;
  const std::string token_;
  const Source source_;
  // Sorted by path. A manifest cursor is a position in this vector, so the order must not change
  // between pages.
  const std::vector<Entry> entries_;
  // The Entry pointers used while serving point into this index.
  const ManifestIndex index_;
  base::Mutex bufs_mu_;
  std::vector<std::string> bufs_ GUARDED_BY(bufs_mu_);
};

}  // namespace

Result<std::shared_ptr<Handler>> NewHandler(std::string_view transfer_id, std::string token, Source source) {
  // Both letter cases are accepted, but the id goes into the prefix as given, so request paths
  // must use the same case.
  bool hex = transfer_id.size() == 32 && std::all_of(transfer_id.begin(), transfer_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (!hex || token.empty() || !source.open || !source.verify) return Fail(kErrInvalidPayload);
  ManifestIndex index;
  // Works on a copy of the list and fills `index` as it goes; on an error both are dropped.
  auto sorted = IndexedEntries(source.entries, index);
  if (!sorted) return Fail(sorted.error());
  return std::shared_ptr<Handler>(std::make_shared<PayloadHandler>("/v1/transfers/" + std::string(transfer_id),
                                                                   std::move(token), std::move(source),
                                                                   std::move(*sorted), std::move(index)));
}

}  // namespace kivo::landirect

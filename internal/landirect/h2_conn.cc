#include "internal/landirect/h2_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/output_queue.h"

namespace kivo::landirect {
namespace {

constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kStreamBuffer = 512 << 10;
constexpr size_t kReadBatch = 128 << 10;
// The least room a piece for small writes starts with.
constexpr size_t kSmallPiece = 64 << 10;
// Output gathered from nghttp2 before it is written.
constexpr size_t kGatherOutput = 256 << 10;
constexpr int kWriteBuffer = 256 << 10;
constexpr size_t kPooledBuffers = 8;
constexpr uint32_t kServerStreams = 8;
constexpr int32_t kServerStreamWindow = 65536;
constexpr int32_t kClientStreamWindow = 1 << 20;
constexpr int32_t kClientConnWindow = 2 << 20;
constexpr uint32_t kClientMaxFrame = 128 << 10;
constexpr std::string_view kAuthority = "lan.kivo.invalid";

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Bytes waiting in one direction of a stream: taken from the front without
// moving the rest each time (a 512 KiB answer leaves in 16 KiB frames).
struct ByteQueue {
  std::string buf;
  size_t head = 0;
  size_t size() const { return buf.size() - head; }
  bool empty() const { return size() == 0; }
  const char* data() const { return buf.data() + head; }
  void append(const char* p, size_t n) { buf.append(p, n); }
  size_t take(uint8_t* out, size_t n) {
    n = std::min(n, size());
    std::memcpy(out, data(), n);
    drop(n);
    return n;
  }
  // Up to `max` bytes into `out`, replacing its contents: the queue's own
  // storage when it holds no more than that (out's old storage becomes the
  // queue's), a copy otherwise.
  size_t take_all(std::string& out, size_t max) {
    if (head == 0 && buf.size() <= max) {
      out.clear();
      out.swap(buf);
      // Room for what the window lets in before the next read, so the
      // bytes arriving meanwhile do not grow it through fresh pages.
      buf.reserve(static_cast<size_t>(kClientStreamWindow));
      return out.size();
    }
    size_t n = std::min(max, size());
    out.assign(data(), n);
    drop(n);
    return n;
  }
  // The first `n` bytes onto the end of `out`.
  void take_into(std::string& out, size_t n) {
    n = std::min(n, size());
    out.append(data(), n);
    drop(n);
  }
  void drop(size_t n) {
    head += n;
    if (head == buf.size()) {
      buf.clear();
      head = 0;
    } else if (head >= (1u << 20) && head * 2 >= buf.size()) {
      buf.erase(0, head);
      head = 0;
    }
  }
};

// A body waiting to be sent: the pieces its task wrote, taken from the
// front as DATA frames go out. A frame's payload leaves as references to
// these pieces, so the bytes are not copied again on their way to TLS.
struct PieceList {
  std::deque<Piece> q;
  size_t bytes = 0;
  size_t size() const { return bytes; }
  bool empty() const { return bytes == 0; }
  void push(Piece p) {
    bytes += p.len;
    q.push_back(std::move(p));
  }
  // The first `n` bytes (no more than size()) onto `out`.
  void take_into(OutputQueue& out, size_t n) {
    while (n > 0 && !q.empty()) {
      Piece& f = q.front();
      const size_t k = std::min(n, f.len);
      out.Append({f.buf, f.off, k});
      f.off += k;
      f.len -= k;
      bytes -= k;
      n -= k;
      if (f.len == 0) q.pop_front();
    }
  }
};

// One stream, shared between the I/O thread and the task that serves or
// reads it.
struct Stream {
  base::Mutex mu;
  base::CondVar cv;
  int32_t id = 0;
  // Request (server) or response (client) as it arrives.
  std::string method, path;
  int status = 0;
  HeaderList headers, trailers;
  size_t header_bytes = 0;
  ByteQueue in;  // body received and not yet read
  bool in_done = false;
  bool headers_done = false;
  bool broken = false;  // reset or connection gone
  // Answer (server) or request body (client) waiting to be sent.
  PieceList out;
  bool out_done = false;
  HeaderList out_trailers;
};

struct H2Conn::Impl : std::enable_shared_from_this<H2Conn::Impl> {
  std::shared_ptr<TLSConn> conn;
  Options opts;
  nghttp2_session* session = nullptr;
  int wake_fd = -1;
  std::thread io;

  base::Mutex mu;
  base::CondVar cv;
  std::deque<std::function<void()>> commands GUARDED_BY(mu);
  bool dead GUARDED_BY(mu) = false;
  // Handler tasks; each sets its flag when it is done, and finished ones are
  // joined as new requests come, so a long transfer does not pile them up.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks GUARDED_BY(mu);
  std::deque<std::pair<std::array<uint8_t, 8>, std::shared_ptr<int>>> pings GUARDED_BY(mu);

  // Only the I/O thread touches these.
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  OutputQueue out;
  BIO* wbuf = nullptr;  // owned by the SSL object
  bool drained = false;  // the last read ended wanting more from the socket
  runtime::TimePoint last_frame, ping_sent, stalled_since, idle_since;
  bool ping_outstanding = false;

  // Body buffers outlive their streams (a chunk is a stream of its own):
  // one grown afresh for every chunk spends its time in page faults.
  base::Mutex pool_mu;
  std::vector<std::string> pool GUARDED_BY(pool_mu);

  std::string TakeBuffer() {
    base::MutexLock l(pool_mu);
    if (pool.empty()) return {};
    std::string b = std::move(pool.back());
    pool.pop_back();
    return b;
  }
  void GiveBack(ByteQueue& q) {
    std::string b;
    b.swap(q.buf);
    q.head = 0;
    GiveBack(std::move(b));
  }
  void GiveBack(std::string b) {
    b.clear();
    if (b.capacity() == 0 || b.capacity() > (4u << 20)) return;
    base::MutexLock l(pool_mu);
    if (pool.size() < kPooledBuffers) pool.push_back(std::move(b));
  }

  std::atomic<int> active{0};
  std::atomic<uint32_t> remote_max{100};
  std::atomic<bool> goaway{false};

  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Runs `fn` on the I/O thread; false when the connection is gone.
  bool Post(std::function<void()> fn) {
    {
      base::MutexLock l(mu);
      if (dead) return false;
      commands.push_back(std::move(fn));
    }
    Wake();
    return true;
  }

  void MarkDead() {
    // Commands that will never run hold references to this object.
    std::deque<std::function<void()>> dropped;
    {
      base::MutexLock l(mu);
      dead = true;
      dropped.swap(commands);
      for (auto& p : pings) *p.second = -1;
      cv.SignalAll();
    }
    for (auto& [id, s] : streams) {
      base::MutexLock l(s->mu);
      s->broken = true;
      s->cv.SignalAll();
    }
    streams.clear();
    conn->Shutdown();
  }

  // ---- nghttp2 callbacks (I/O thread) ----

  static int OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (!self->opts.server || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = f->hd.stream_id;
    self->streams[st->id] = st;
    nghttp2_session_set_stream_user_data(s, st->id, st.get());
    self->active++;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto it = self->streams.find(f->hd.stream_id);
    if (it == self->streams.end()) return 0;
    Stream& st = *it->second;
    base::MutexLock l(st.mu);
    st.header_bytes += namelen + valuelen;
    if (st.header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    bool trailer = st.headers_done;
    if (n == ":method") {
      st.method = v;
    } else if (n == ":path") {
      st.path = v;
    } else if (n == ":status") {
      st.status = std::atoi(v.c_str());
    } else if (!n.starts_with(":")) {
      (trailer ? st.trailers : st.headers).emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    Stream& st = *it->second;
    base::MutexLock l(st.mu);
    if (self->opts.server && st.in.size() + len > kMaxRequestBody) {
      st.in.append(reinterpret_cast<const char*>(data), kMaxRequestBody - std::min(kMaxRequestBody, st.in.size()));
    } else {
      st.in.append(reinterpret_cast<const char*>(data), len);
    }
    // Readers take the body in pieces of kReadBatch: waking them for every
    // 16 KiB frame costs more than the copy.
    if (self->opts.server || st.in.size() >= kReadBatch) st.cv.SignalAll();
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    self->last_frame = self->opts.clock->Now();
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      self->ping_outstanding = false;
      base::MutexLock l(self->mu);
      for (auto it = self->pings.begin(); it != self->pings.end(); ++it) {
        if (std::equal(it->first.begin(), it->first.end(), f->ping.opaque_data)) {
          *it->second = 1;
          self->pings.erase(it);
          break;
        }
      }
      self->cv.SignalAll();
      return 0;
    }
    if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self->remote_max = nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    }
    if (f->hd.type == NGHTTP2_GOAWAY) self->goaway = true;
    auto it = self->streams.find(f->hd.stream_id);
    if (it == self->streams.end()) return 0;
    auto st = it->second;
    bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    {
      base::MutexLock l(st->mu);
      if (f->hd.type == NGHTTP2_HEADERS && !st->headers_done) st->headers_done = true;
      if (end) st->in_done = true;
      st->cv.SignalAll();
    }
    if (self->opts.server && end && (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA)) {
      self->Dispatch(st);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    {
      Stream& st = *it->second;
      base::MutexLock l(st.mu);
      if (error_code != NGHTTP2_NO_ERROR || !st.in_done) st.broken = true;
      st.cv.SignalAll();
    }
    self->streams.erase(it);
    self->active--;
    if (self->active == 0) self->idle_since = self->opts.clock->Now();
    return 0;
  }

  // The source of a stream's outgoing body: what the task has written so
  // far; deferred while it writes more; then the end, with trailers. The
  // bytes are not copied into nghttp2's frame buffer: SendData queues them
  // in the connection's output behind the frame header.
  static ssize_t ReadOut(nghttp2_session* s, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
    auto* st = static_cast<Stream*>(src->ptr);
    base::MutexLock l(st->mu);
    size_t n = std::min(length, st->out.size());
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == st->out.size() && st->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->out_trailers.empty()) {
        std::vector<nghttp2_nv> nv;
        for (const auto& [k, v] : st->out_trailers) nv.push_back(Nv(k, v));
        if (nghttp2_submit_trailer(s, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  // One DATA frame whose payload ReadOut left in the stream: its header,
  // then `length` bytes taken from the stream as references to the
  // buffers they were written into (no padding is ever asked for).
  static int SendData(nghttp2_session*, nghttp2_frame*, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* src, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto* st = static_cast<Stream*>(src->ptr);
    base::MutexLock l(st->mu);
    if (st->out.size() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    self->out.AppendCopy(framehd, 9);
    st->out.take_into(self->out, length);
    st->cv.SignalAll();
    return 0;
  }

  // DATA frames as large as the peer and the windows allow (nghttp2 stops
  // at 16 KiB otherwise): fewer frames, callbacks and wake-ups per chunk.
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t conn_window, int32_t stream_window,
                            uint32_t max_frame, void*) {
    return std::max<ssize_t>(1, std::min<ssize_t>({conn_window, stream_window, static_cast<ssize_t>(max_frame)}));
  }

  // ---- server ----

  class Writer : public ResponseWriter {
   public:
    Writer(std::shared_ptr<Impl> impl, std::shared_ptr<Stream> st, bool head)
        : impl_(std::move(impl)), st_(std::move(st)), head_(head) {}
    void SetHeader(std::string name, std::string value) override {
      if (!sent_) headers_.emplace_back(Lower(std::move(name)), std::move(value));
    }
    void WriteHeader(int status) override {
      if (sent_) return;
      sent_ = true;
      auto impl = impl_;
      auto st = st_;
      HeaderList h = headers_;
      impl->Post([impl, st, status, h] {
        std::string code = std::to_string(status);
        std::string colon = ":status";
        std::vector<nghttp2_nv> nv = {Nv(colon, code)};
        for (const auto& [k, v] : h) nv.push_back(Nv(k, v));
        nghttp2_data_provider dp;
        dp.source.ptr = st.get();
        dp.read_callback = ReadOut;
        if (nghttp2_submit_response(impl->session, st->id, nv.data(), nv.size(), &dp) != 0) {
          base::MutexLock l(st->mu);
          st->broken = true;
          st->cv.SignalAll();
        }
      });
    }
    bool Write(std::span<const uint8_t> data) override {
      if (!sent_) WriteHeader(200);
      if (head_) return true;
      if (data.empty()) return !Broken();
      const char* bytes = reinterpret_cast<const char*>(data.data());
      bool appended = false;
      {
        // Small writes (a batch's file heads, digests and small files) go
        // onto the last piece while it has room and nothing refers to it
        // yet, so they leave in full frames and records, not one each.
        base::MutexLock l(st_->mu);
        while (!st_->broken && st_->out.size() >= kStreamBuffer) st_->cv.Wait(st_->mu);
        if (st_->broken) return false;
        if (!st_->out.q.empty()) {
          Piece& back = st_->out.q.back();
          // References are made under the stream's lock only, so a count
          // of one here stays one while it is held.
          if (back.buf.use_count() == 1 && back.buf->size() + data.size() <= back.buf->capacity()) {
            back.buf->append(bytes, data.size());
            back.len += data.size();
            st_->out.bytes += data.size();
            appended = true;
          }
        }
      }
      if (appended) {
        Resume();
        return true;
      }
      std::string b = impl_->TakeBuffer();
      if (b.capacity() < kSmallPiece) b.reserve(kSmallPiece);
      b.assign(bytes, data.size());
      return Push(std::move(b));
    }
    bool WriteOwned(std::string& buf) override {
      if (!sent_) WriteHeader(200);
      if (head_) return true;
      if (buf.empty()) return !Broken();
      std::string mine = std::move(buf);
      buf = impl_->TakeBuffer();
      return Push(std::move(mine));
    }

    void SetTrailer(std::string name, std::string value) override {
      base::MutexLock l(st_->mu);
      st_->out_trailers.emplace_back(Lower(std::move(name)), std::move(value));
    }
    void Finish() {
      if (!sent_) WriteHeader(200);
      {
        base::MutexLock l(st_->mu);
        st_->out_done = true;
      }
      Resume();
    }

   private:
    // Queues `b` as the stream's next piece once there is room.
    bool Push(std::string b) {
      const size_t n = b.size();
      Piece p{std::make_shared<std::string>(std::move(b)), 0, n};
      {
        base::MutexLock l(st_->mu);
        while (!st_->broken && st_->out.size() >= kStreamBuffer) st_->cv.Wait(st_->mu);
        if (st_->broken) return false;
        st_->out.push(std::move(p));
      }
      Resume();
      return true;
    }
    bool Broken() {
      base::MutexLock l(st_->mu);
      return st_->broken;
    }
    void Resume() {
      auto impl = impl_;
      int32_t id = st_->id;
      impl->Post([impl, id] { nghttp2_session_resume_data(impl->session, id); });
    }
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<Stream> st_;
    bool head_;
    bool sent_ = false;
    HeaderList headers_;
  };

  void Dispatch(std::shared_ptr<Stream> st) {
    auto self = shared_from_this();
    std::vector<Task> finished;
    base::MutexLock l(mu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : finished) t.thread.join();  // already returned: no wait
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({std::thread([self, st, done] {
      base::NameThread("h2-stream");
      HttpRequest req;
      {
        base::MutexLock sl(st->mu);
        req.method = st->method;
        req.path = st->path;
        req.headers = st->headers;
        req.body.assign(st->in.data(), st->in.size());
      }
      req.ctx = self->opts.ctx;
      Writer w(self, st, req.method == "HEAD");
      self->opts.handler->ServeHTTP(req, w);
      w.Finish();
      done->store(true);
    }), done});
  }

  // ---- the I/O loop ----

  bool Flush() {
    const OutputQueue::WriteFn write = [this](std::span<const uint8_t> d) -> OutputQueue::Wrote {
      size_t put = 0;
      int rc = SSL_write_ex(SslOf(), d.data(), d.size(), &put);
      if (rc == 1) return {OutputQueue::Wrote::kTook, put};
      int err = SSL_get_error(SslOf(), rc);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return {OutputQueue::Wrote::kWait};
      return {OutputQueue::Wrote::kFailed};
    };
    // A payload buffer written whole goes back to the pool once no stream
    // holds a part of it still.
    const OutputQueue::ReleaseFn release = [this](std::shared_ptr<std::string> b) {
      if (b.use_count() == 1) GiveBack(std::move(*b));
    };
    while (true) {
      // Frames are gathered before they are written: their payloads are
      // references, so gathering copies nothing but headers.
      while (out.size() < kGatherOutput) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) return false;
        if (n == 0) break;
        out.AppendCopy(data, static_cast<size_t>(n));
      }
      if (out.empty()) break;
      bool progress = false;
      if (!out.WriteTo(write, release, &progress)) return false;
      if (progress) stalled_since = opts.clock->Now();
      if (!out.empty()) return true;  // the socket is full: the loop waits for it
    }
    // Nothing more to send for now: what the records left in the write
    // buffer goes out before the loop waits.
    if (wbuf == nullptr) return true;
    const int before = BIO_wpending(wbuf);
    if (before == 0) return true;
    const bool flushed = BIO_flush(wbuf) == 1;
    // Part of the buffer taken by a slow peer is progress too.
    if (BIO_wpending(wbuf) < before) stalled_since = opts.clock->Now();
    return flushed || BIO_should_retry(wbuf) != 0;
  }

  // Output not yet handed to the socket: frames or records.
  bool WritePending() const { return !out.empty() || (wbuf != nullptr && BIO_wpending(wbuf) > 0); }

  // TLS records go to the socket through a buffer, several to a system
  // call: one call per 16 KiB record was most of a sending connection's
  // kernel time, and woke the receiver as often. Flush empties the buffer
  // whenever it runs out of frames, so nothing waits in it.
  void BufferWrites() {
    SSL* ssl = SslOf();
    BIO* sock = SSL_get_wbio(ssl);
    BIO* buf = BIO_new(BIO_f_buffer());
    if (sock == nullptr || buf == nullptr || BIO_set_write_buffer_size(buf, kWriteBuffer) != 1 ||
        BIO_up_ref(sock) != 1) {
      BIO_free(buf);
      return;
    }
    BIO_push(buf, sock);
    SSL_set0_wbio(ssl, buf);  // drops the write side's own reference to `sock`
    wbuf = buf;
  }

  SSL* SslOf() const { return conn->ssl(); }

  bool ReadAvailable() {
    uint8_t buf[16384];
    while (true) {
      size_t got = 0;
      int rc = SSL_read_ex(SslOf(), buf, sizeof buf, &got);
      if (rc == 1) {
        if (nghttp2_session_mem_recv(session, buf, got) < 0) return false;
        continue;
      }
      int err = SSL_get_error(SslOf(), rc);
      drained = err == SSL_ERROR_WANT_READ;
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
  }

  bool CheckLiveness() {
    auto now = opts.clock->Now();
    if (WritePending() && now - stalled_since >= kH2WriteStall) return false;
    if (ping_outstanding && now - ping_sent >= kH2PingAnswer) return false;
    if (!ping_outstanding && now - last_frame >= kH2IdlePing) {
      uint8_t opaque[8] = {'k', 'i', 'v', 'o', 'l', 'i', 'v', 'e'};
      nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque);
      ping_outstanding = true;
      ping_sent = now;
    }
    if (opts.server && active == 0 && now - idle_since >= kH2ServerIdle) return false;
    return true;
  }

  void Loop() {
    ::fcntl(conn->fd(), F_SETFL, ::fcntl(conn->fd(), F_GETFL) | O_NONBLOCK);
    // Frames go out as soon as they are written: with Nagle's rule a small
    // frame (a request, a window update, a trailer) behind unacknowledged
    // data waits for the peer's delayed acknowledgement, tens of
    // milliseconds per chunk.
    const int one = 1;
    (void)::setsockopt(conn->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    BufferWrites();
    auto now = opts.clock->Now();
    last_frame = stalled_since = idle_since = now;
    bool ok = true;
    while (ok) {
      std::deque<std::function<void()>> todo;
      {
        base::MutexLock l(mu);
        todo.swap(commands);
      }
      for (auto& fn : todo) fn();
      ok = Flush() && CheckLiveness() && Flush() && !conn->Broken();
      if (!ok) break;
      if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0 && !WritePending()) break;
      pollfd p[2] = {{conn->fd(), static_cast<short>(POLLIN | (WritePending() ? POLLOUT : 0)), 0}, {wake_fd, POLLIN, 0}};
      // Records already read from the socket (read ahead, or behind the
      // bytes the handshake's checks read) raise no POLLIN. Once a read
      // has asked for more, what is left is part of a record, which only
      // the socket can complete: waiting for POLLIN then is right, where
      // reading again would spin.
      const bool buffered = !drained || SSL_pending(SslOf()) > 0;
      if (!buffered && ::poll(p, 2, 1000) < 0 && errno != EINTR) break;
      if ((p[1].revents & POLLIN) != 0) {
        uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || buffered) ok = ReadAvailable();
    }
    MarkDead();
  }
};

std::shared_ptr<H2Conn> H2Conn::Start(std::shared_ptr<TLSConn> conn, Options opts) {
  if (opts.clock == nullptr) opts.clock = &runtime::SystemClock();
  if (opts.server && opts.handler == nullptr) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->conn = std::move(conn);
  impl->opts = opts;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return nullptr;
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Impl::OnStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cb, Impl::SendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cb, Impl::DataLength);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_send_header_block_length(opt, 64 << 10);
  if (opts.server) {
    // The accepting side has consumed the preface when it checked it.
    if (opts.preface_read) nghttp2_option_set_no_recv_client_magic(opt, 1);
  } else {
    // Windows open as the reader consumes, so a slow reader bounds memory.
    nghttp2_option_set_no_auto_window_update(opt, 1);
  }
  int rc = opts.server ? nghttp2_session_server_new2(&impl->session, cb, impl.get(), opt)
                       : nghttp2_session_client_new2(&impl->session, cb, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rc != 0) return nullptr;
  std::vector<nghttp2_settings_entry> settings;
  if (opts.server) {
    settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kServerStreams},
                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kServerStreamWindow},
                {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
  } else {
    settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kClientStreamWindow},
                {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kClientMaxFrame},
                {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
  }
  if (nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return nullptr;
  }
  if (!opts.server &&
      nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, kClientConnWindow) != 0) {
    return nullptr;
  }
  impl->io = std::thread([impl] { base::NameThread("h2-io"); impl->Loop(); });
  return std::shared_ptr<H2Conn>(new H2Conn(impl));
}

H2Conn::~H2Conn() {
  Close();
  Wait();
}

void H2Conn::Close() {
  impl_->conn->Shutdown();
  impl_->Wake();
}

void H2Conn::Wait() {
  if (impl_->io.joinable()) impl_->io.join();
  std::vector<Impl::Task> tasks;
  {
    base::MutexLock l(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t.thread.join();
}

bool H2Conn::HasFreeSlot() const {
  return impl_->active.load() < static_cast<int>(std::min<uint32_t>(impl_->remote_max.load(), 1u << 30));
}

bool H2Conn::Reusable() const {
  base::MutexLock l(impl_->mu);
  return !impl_->dead && !impl_->goaway.load();
}

Status H2Conn::Ping(const runtime::Context& ctx) {
  auto state = std::make_shared<int>(0);
  std::array<uint8_t, 8> opaque{};
  static std::atomic<uint64_t> counter{1};
  uint64_t n = counter++;
  std::memcpy(opaque.data(), &n, 8);
  {
    base::MutexLock l(impl_->mu);
    impl_->pings.emplace_back(opaque, state);
  }
  auto impl = impl_;
  if (!impl->Post([impl, opaque] { nghttp2_submit_ping(impl->session, NGHTTP2_FLAG_NONE, opaque.data()); })) {
    return Fail(kErrConnectionUnavailable);
  }
  auto reg = ctx.OnDone([impl] {
    base::MutexLock l(impl->mu);
    impl->cv.SignalAll();
  });
  base::MutexLock l(impl->mu);
  while (*state == 0 && !ctx.Done()) impl->cv.Wait(impl->mu);
  if (*state == 1) return Ok();
  return Fail(kErrConnectionUnavailable);
}

namespace {

class ClientResponse final : public HttpResponse {
 public:
  ClientResponse(std::shared_ptr<H2Conn::Impl> impl, std::shared_ptr<Stream> st, runtime::Context ctx)
      : impl_(std::move(impl)), st_(std::move(st)), ctx_(std::move(ctx)) {}
  ~ClientResponse() override {
    bool open;
    {
      base::MutexLock l(st_->mu);
      open = !st_->in_done && !st_->broken;
    }
    size_t unread;
    {
      base::MutexLock l(st_->mu);
      unread = st_->in.size() + unconsumed_;
      // A body that has ended gets no more bytes.
      if (!open) impl_->GiveBack(st_->in);
    }
    auto impl = impl_;
    // Unread bytes still hold the connection's window.
    if (unread > 0) impl->Post([impl, unread] { nghttp2_session_consume_connection(impl->session, unread); });
    // Abandoning a body that has not ended resets its stream.
    if (open) {
      int32_t id = st_->id;
      impl->Post([impl, id] { nghttp2_submit_rst_stream(impl->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); });
    }
  }
  int status() const override { return st_->status; }
  const HeaderList& headers() const override { return st_->headers; }
  // The connection's thread writes the trailers as they arrive, until the
  // body ends: a reader that stopped short of the end (its read failed, the
  // stream broke) must not look at them meanwhile, and sees none. After
  // the end nothing writes them again.
  const HeaderList& trailers() const override {
    static const HeaderList kNone;
    base::MutexLock l(st_->mu);
    return st_->in_done ? st_->trailers : kNone;
  }
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = 0;
    {
      base::MutexLock l(st_->mu);
      if (auto st = Await(out.size()); !st) return Fail(st.error());
      if (st_->in.empty()) return size_t{0};
      n = st_->in.take(out.data(), out.size());
    }
    Consumed(n);
    return n;
  }
  Result<size_t> ReadSome(std::string& buf, size_t max) override {
    size_t n = 0;
    {
      base::MutexLock l(st_->mu);
      if (auto st = Await(max); !st) {
        buf.clear();
        return Fail(st.error());
      }
      if (st_->in.empty()) {
        buf.clear();
        return size_t{0};
      }
      n = st_->in.take_all(buf, max);
    }
    Consumed(n);
    return n;
  }

 private:
  // Until a batch of up to `want` bytes is in, the body ends (nothing in),
  // or the stream breaks.
  Status Await(size_t want) REQUIRES(st_->mu) {
    size_t enough = std::min(want, kReadBatch);
    while (st_->in.size() < enough && !st_->in_done && !st_->broken && !ctx_.Done()) st_->cv.Wait(st_->mu);
    if (!st_->in.empty() || st_->in_done) return Ok();
    return Fail(ctx_.Done() ? *ctx_.Err() : Error::Of(kErrTransportInterrupted));
  }

  void Consumed(size_t n) {
    // The window reopens in steps of 256 KiB: nghttp2 announces it only
    // once half of it is consumed, and every step costs the I/O thread a
    // wake-up.
    unconsumed_ += n;
    if (unconsumed_ >= (256u << 10) || n == 0) {
      auto impl = impl_;
      int32_t id = st_->id;
      size_t c = unconsumed_;
      unconsumed_ = 0;
      impl->Post([impl, id, c] { nghttp2_session_consume(impl->session, id, c); });
    }
  }

  std::shared_ptr<H2Conn::Impl> impl_;
  std::shared_ptr<Stream> st_;
  runtime::Context ctx_;
  size_t unconsumed_ = 0;
};

}  // namespace

Result<std::unique_ptr<HttpResponse>> H2Conn::RoundTrip(const HttpRequest& req) {
  auto st = std::make_shared<Stream>();
  st->in.buf = impl_->TakeBuffer();
  if (!req.body.empty()) st->out.push({std::make_shared<std::string>(req.body), 0, req.body.size()});
  st->out_done = true;
  auto impl = impl_;
  impl->active++;
  HttpRequest copy = req;
  // A connection that dies before its I/O thread runs the submission drops
  // it unrun; the stream must then end broken, or this caller would wait
  // for headers that never come.
  struct BreakUnlessSubmitted {
    std::shared_ptr<Stream> st;
    bool submitted = false;
    ~BreakUnlessSubmitted() {
      if (submitted) return;
      base::MutexLock l(st->mu);
      st->broken = true;
      st->cv.SignalAll();
    }
  };
  auto guard = std::make_shared<BreakUnlessSubmitted>();
  guard->st = st;
  // The command alone holds the guard, so dropping it unrun breaks the stream.
  bool posted = impl->Post([impl, st, copy, guard = std::move(guard)] {
    guard->submitted = true;
    std::string m = ":method", s = ":scheme", a = ":authority", p = ":path", https = "https",
                host(kAuthority);
    std::vector<nghttp2_nv> nv = {Nv(m, copy.method), Nv(s, https), Nv(a, host), Nv(p, copy.path)};
    for (const auto& [k, v] : copy.headers) nv.push_back(Nv(k, v));
    nghttp2_data_provider dp;
    dp.source.ptr = st.get();
    dp.read_callback = Impl::ReadOut;
    int32_t id = nghttp2_submit_request(impl->session, nullptr, nv.data(), nv.size(), copy.body.empty() ? nullptr : &dp,
                                        st.get());
    base::MutexLock l(st->mu);
    if (id < 0) {
      st->broken = true;
      impl->active--;
    } else {
      st->id = id;
      impl->streams[id] = st;
    }
    st->cv.SignalAll();
  });
  if (!posted) {
    impl->active--;
    return Fail(kErrTransportInterrupted);
  }
  auto reg = req.ctx.OnDone([st] {
    base::MutexLock l(st->mu);
    st->cv.SignalAll();
  });
  {
    base::MutexLock l(st->mu);
    while (!st->headers_done && !st->broken && !req.ctx.Done()) st->cv.Wait(st->mu);
    if (!st->headers_done || st->status == 0) {
      int32_t id = st->id;
      if (id > 0) {
        impl->Post([impl, id] { nghttp2_submit_rst_stream(impl->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); });
      }
      if (req.ctx.Done()) return Fail(*req.ctx.Err());
      return Fail(kErrTransportInterrupted);
    }
  }
  return std::unique_ptr<HttpResponse>(std::make_unique<ClientResponse>(impl, st, req.ctx));
}

}  // namespace kivo::landirect

// A small compositor of our own for tests: a Unix socket that answers the
// registry, binds, the data-control device, offers and sources, with knobs
// for the failures a real compositor can show (no manager, old versions, a
// closed connection, a protocol error, a source that never finishes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/clipboardintegration/waylandwire/conn.h"

namespace kivo::waylandwire::testing {

// The compositor takes its own value before a thread starts, so a test sets these fields first;
// changing its copy later has no effect. The defaults describe a working compositor whose
// selection is an offer without types.
struct FakeConfig {
  // The position gives the registry name: entry i is announced as name i + 1, so wl_seat is 1 and
  // the manager 2 here.
  std::vector<std::pair<std::string, uint32_t>> globals = {{"wl_seat", 7}, {"ext_data_control_manager_v1", 1}};
  bool selection = true;
  std::vector<std::string> types;
  // An offered type without an entry here is served as an empty transfer.
  std::map<std::string, std::vector<uint8_t>> data;
  bool hold_pipe = false;       // a source that never closes its pipe
  bool close_on_device = false;  // the compositor hangs up instead of answering
  bool error_on_device = false;  // a display error instead of the device
  // Applies to each batch of replies; 0, or a value not below the batch's length, leaves the batch
  // whole.
  size_t split_at = 0;          // events written in two pieces at this byte
  bool paste_during_take = false;  // a paste asked for as soon as a source takes the selection
};

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One thread accepts, one Serve thread runs per client and one writer per receive request. mu_
// guards the lists and source state shared with the test's calls, and is held around event writes
// so that two threads cannot interleave on one socket. An instance sets WAYLAND_DISPLAY for the
// whole process and unsets it at its end, so two must not overlap.
class FakeCompositor {
 public:
  explicit FakeCompositor(FakeConfig cfg) : cfg_(std::move(cfg)) {
    char tmpl[] = "/tmp/kivo-wl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/wayland-test";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    (void)::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::listen(listen_, 16);
    // The socket already listens, so a client may connect before this thread first runs. Starting
    // it in the body means that members declared after accept_, such as mu_, are already
    // constructed.
    accept_ = std::thread([this] { Accept(); });
    ::setenv("WAYLAND_DISPLAY", path_.c_str(), 1);
  }
  // The order matters. Shutting the listener down wakes accept4, and joining accept_ first means
  // no client or Serve thread is added afterwards. The client shutdowns then end the Serve loops,
  // which must be joined before writers_ because they add to it. Descriptors are closed last, so
  // that no running thread can meet a reused number.
  ~FakeCompositor() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard l(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (auto& t : writers_) t.join();
    for (int c : clients_) ::close(c);
    ::close(listen_);
    if (early_paste_ >= 0) ::close(early_paste_);
    std::filesystem::remove_all(dir_);
    ::unsetenv("WAYLAND_DISPLAY");
  }

  const std::string& path() const { return path_; }
  // The types the last source offered, in order.
  std::vector<std::string> SourceTypes() {
    std::lock_guard l(mu_);
    return source_types_;
  }
  // Stays true after Cancel; the end of the source's client resets it.
  bool HasSource() {
    std::lock_guard l(mu_);
    return source_client_ >= 0;
  }
  // Asks the current source for its bytes in `type`, as a pasting client.
  std::vector<uint8_t> Paste(const std::string& type) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    {
      // Covers the send alone: Serve needs this mutex to write its replies, so it must be free
      // during the read below.
      std::lock_guard l(mu_);
      Args a;
      a.String(type);
      // The client receives a duplicate of the write end. Ours is closed next, since the read loop
      // sees the end of the data only when no write end is left open. Without a source the send
      // fails on descriptor -1 and the result is empty.
      SendEvent(source_client_, source_id_, 0, a.bytes(), p[1]);
    }
    ::close(p[1]);
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof(buf));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(p[0]);
    return out;
  }
  // Tells the current source that another client took the selection.
  void Cancel() {
    std::lock_guard l(mu_);
    SendEvent(source_client_, source_id_, 1, {}, -1);
  }
  // Announces a new selection to every bound device: an empty one, or a
  // new offer of `types`.
  void AnnounceSelection(const std::vector<std::string>& types = {}) {
    std::lock_guard l(mu_);
    // The first offer made here is 0xff100001, clear of the 0xff000001 that Serve hands out. Offer
    // 0 stands for an empty selection.
    const uint32_t offer = types.empty() ? 0 : 0xff100000 + ++announced_;
    for (auto [fd, dev] : devices_) {
      // The offer is introduced first, then its types, then the selection that names it, so a
      // client knows the types by the time the selection changes.
      if (offer != 0) {
        Args o;
        o.Uint(offer);
        SendEvent(fd, dev, 0, o.bytes(), -1);
        for (const auto& t : types) {
          Args a;
          a.String(t);
          SendEvent(fd, offer, 0, a.bytes(), -1);
        }
      }
      Args a;
      a.Uint(offer);
      SendEvent(fd, dev, 1, a.bytes(), -1);
    }
  }
  // The read end of the pipe of the paste asked for during the take
  // (`paste_during_take`), or -1.
  int EarlyPaste() {
    // The descriptor stays owned by this object, which closes it in the destructor; the caller
    // only reads from it.
    std::lock_guard l(mu_);
    return early_paste_;
  }
  int Connections() const { return connections_.load(); }
  int Receives() const { return receives_.load(); }
  // Hangs up on every client, as a compositor that quits.
  void CloseClients() {
    std::lock_guard l(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
  }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connections_++;
      std::lock_guard l(mu_);
      clients_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Callers hold mu_ (or own the client exclusively).
  void SendEvent(int fd, uint32_t obj, uint16_t op, const std::vector<uint8_t>& args, int pass_fd) {
    std::vector<uint8_t> m(8);
    // The upper 16 bits hold the size with the header, the lower 16 the opcode. A selection event
    // has one 4-byte argument, so 4 + 8 = 12 with opcode 1 gives 0x000c0001.
    uint32_t w[2] = {obj, static_cast<uint32_t>((args.size() + 8) << 16) | op};
    std::memcpy(m.data(), w, 8);
    m.insert(m.end(), args.begin(), args.end());
    Write(fd, m, pass_fd);
  }
  void Write(int fd, const std::vector<uint8_t>& m, int pass_fd) {
    iovec iov{const_cast<uint8_t*>(m.data()), m.size()};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
      h.msg_control = control;
      h.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    (void)::sendmsg(fd, &h, MSG_NOSIGNAL);
  }

  // Reads requests, splits them into messages and dispatches on the interface of the target
  // object. Replies gather in out and are flushed once per read, so requests that arrive together
  // are answered together. The object table and the queue of received descriptors belong to this
  // thread alone.
  void Serve(int fd) {
    std::vector<uint8_t> buf;
    std::vector<int> fds;
    std::map<uint32_t, std::string> objects;  // id -> interface
    uint32_t registry = 0;
    std::vector<uint8_t> out;  // events of one request, written together
    auto event = [&](uint32_t obj, uint16_t op, const Args& a) {
      uint32_t w[2] = {obj, static_cast<uint32_t>((a.bytes().size() + 8) << 16) | op};
      const auto* p = reinterpret_cast<const uint8_t*>(w);
      out.insert(out.end(), p, p + 8);
      out.insert(out.end(), a.bytes().begin(), a.bytes().end());
    };
    for (;;) {
      uint8_t data[4096];
      alignas(cmsghdr) uint8_t control[256];
      iovec iov{data, sizeof(data)};
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof(control);
      ssize_t n = ::recvmsg(fd, &h, 0);
      if (n <= 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        // The length includes the control header: with one descriptor on a 64-bit system, 20 - 16
        // = 4 bytes, so k is 1.
        const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds.push_back(f);
        }
      }
      buf.insert(buf.end(), data, data + n);
      bool hang_up = false;
      for (;;) {
        Message m;
        size_t size = 0;
        // A message that is still incomplete stays in buf and is tried again after the next read.
        if (SplitMessage(buf, m, size) != Split::kMessage) break;
        // Copied because the erase below moves the bytes of buf.
        std::vector<uint8_t> args(m.args.begin(), m.args.end());
        const uint32_t obj = m.object;
        const uint16_t op = m.opcode;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
        size_t at = 0;
        // An id that was never bound gets an empty name, which no branch matches, so its request
        // is ignored.
        const std::string iface = obj == 1 ? "wl_display" : (obj == registry ? "wl_registry" : objects[obj]);
        if (iface == "wl_display" && op == 1) {
          registry = *DecodeUint(args, at);
          for (size_t i = 0; i < cfg_.globals.size(); ++i) {
            event(registry, 0, Args().Uint(static_cast<uint32_t>(i + 1)).String(cfg_.globals[i].first).Uint(
                                   cfg_.globals[i].second));
          }
        } else if (iface == "wl_display" && op == 0) {
          const uint32_t cb = *DecodeUint(args, at);
          // Queued behind the replies to earlier requests, which lets a client take this done as
          // the end of the globals.
          event(cb, 0, Args().Uint(0));
          event(1, 1, Args().Uint(cb));
        } else if (iface == "wl_registry" && op == 0) {
          (void)DecodeUint(args, at);
          auto name = DecodeString(args, at);
          (void)DecodeUint(args, at);
          objects[*DecodeUint(args, at)] = *name;
        } else if (iface.ends_with("data_control_manager_v1") && op == 1) {
          // The suffix test lets the ext and zwlr managers share this code.
          if (cfg_.close_on_device) {
            // The break leaves only the message loop; the flag ends the outer one before the
            // flush, so replies still queued are dropped.
            hang_up = true;
            break;
          }
          if (cfg_.error_on_device) {
            event(1, 0, Args().Uint(obj).Uint(1).String("refused"));
            continue;
          }
          const uint32_t dev = *DecodeUint(args, at);
          objects[dev] = "device";
          {
            std::lock_guard l(mu_);
            devices_.emplace_back(fd, dev);
          }
          if (cfg_.selection) {
            // Ids are per connection, so each client can be given the same one. Recording it in
            // objects is what makes a later receive request recognisable.
            const uint32_t offer = 0xff000001;
            objects[offer] = "offer";
            event(dev, 0, Args().Uint(offer));
            for (const auto& t : cfg_.types) event(offer, 0, Args().String(t));
            event(dev, 1, Args().Uint(offer));
          } else {
            event(dev, 1, Args().Uint(0));
          }
        } else if (iface.ends_with("data_control_manager_v1") && op == 0) {
          const uint32_t src = *DecodeUint(args, at);
          objects[src] = "source";
          std::lock_guard l(mu_);
          // Noted when the source is created, before it takes the selection; a newer source
          // replaces the older one and its types.
          source_client_ = fd;
          source_id_ = src;
          source_types_.clear();
        } else if (iface == "device" && op == 0 && cfg_.paste_during_take) {
          int p[2];
          if (::pipe2(p, O_CLOEXEC) != 0) continue;
          std::lock_guard l(mu_);
          Args a;
          a.String(source_types_.empty() ? std::string("text/plain") : source_types_.front());
          // Written at once, ahead of replies still waiting in out, so the paste reaches the
          // client before the answer to a sync that follows its request.
          SendEvent(fd, source_id_, 0, a.bytes(), p[1]);
          ::close(p[1]);
          early_paste_ = p[0];
        } else if (iface == "source" && op == 0) {
          std::lock_guard l(mu_);
          source_types_.push_back(*DecodeString(args, at));
        } else if (iface == "offer" && op == 0) {
          auto type = DecodeString(args, at);
          if (fds.empty()) continue;
          // Descriptors arrive apart from the message bytes, so they are matched to receive
          // requests in order of arrival.
          int f = fds.front();
          fds.erase(fds.begin());
          receives_++;
          std::vector<uint8_t> bytes = cfg_.data[*type];
          const bool hold = cfg_.hold_pipe;
          std::lock_guard l(mu_);
          // A thread of its own, because a write to a full pipe blocks and Serve has to keep
          // answering. The bytes are captured by value since the locals end with this branch.
          writers_.emplace_back([f, bytes, hold, this] {
            // A client that gives up closes its end mid-write: that must be
            // a write error here, not a SIGPIPE that ends the test program.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            size_t done = 0;
            while (done < bytes.size()) {
              ssize_t k = ::write(f, bytes.data() + done, bytes.size() - done);
              if (k <= 0) break;
              done += static_cast<size_t>(k);
            }
            while (hold && !stop_) {
              // POLLERR reports that the reader has closed its end; the 50 ms timeout lets the
              // loop notice stop_ as well.
              pollfd p{f, POLLERR, 0};
              if (::poll(&p, 1, 50) > 0) break;
            }
            ::close(f);
          });
        }
      }
      if (hang_up) break;
      if (!out.empty()) {
        // Held across both pieces, so an event sent by the test cannot land between the halves of
        // a message.
        std::lock_guard l(mu_);
        if (cfg_.split_at > 0 && cfg_.split_at < out.size()) {
          Write(fd, std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cfg_.split_at)), -1);
          std::this_thread::yield();
          Write(fd, std::vector<uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(cfg_.split_at), out.end()), -1);
        } else {
          Write(fd, out, -1);
        }
        out.clear();
      }
    }
    for (int f : fds) ::close(f);
    std::lock_guard l(mu_);
    // Otherwise AnnounceSelection would go on writing to a client that has left.
    std::erase_if(devices_, [fd](auto& d) { return d.first == fd; });
    if (source_client_ == fd) source_client_ = -1;
    ::shutdown(fd, SHUT_RDWR);
  }

  FakeConfig cfg_;
  std::string dir_, path_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> receives_{0};
  std::thread accept_;
  std::mutex mu_;
  // Descriptors stay here, open, even after their client has gone, until the destructor closes
  // them.
  std::vector<int> clients_;
  std::vector<std::thread> threads_, writers_;
  std::vector<std::pair<int, uint32_t>> devices_;
  int source_client_ = -1;
  uint32_t source_id_ = 0;
  uint32_t announced_ = 0;
  int early_paste_ = -1;
  std::vector<std::string> source_types_;
};

}  // namespace kivo::waylandwire::testing

// A compositor of our own for the virtual-keyboard tests: a Unix socket
// that answers the registry and round trips, records every request with
// its arguments (and a keymap descriptor's link count, offset and bytes),
// and can answer a chosen round trip with a protocol error.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/clipboardintegration/waylandwire/conn.h"

namespace kivo::quickpanel::testing {

namespace ww = waylandwire;

// One decoded client message. The descriptor fields keep their defaults unless the request was a
// keymap that came with a descriptor.
struct Request {
  std::string iface;  // of the object the request was sent to
  uint32_t object = 0;
  uint16_t opcode = 0;
  // The arguments as 32-bit words, in wire order. A bind leaves its interface string out, giving
  // {name, version, new id}.
  std::vector<uint32_t> words;
  std::string text;  // a bind's interface name
  // The keymap request's descriptor: its link count and contents.
  int links = -1;
  // The file position as the sender left it, since a passed descriptor shares it. Reading starts
  // there, so a sender that did not rewind after writing would leave fd_data empty.
  off_t offset = -1;
  std::vector<uint8_t> fd_data;
};

struct CompositorConfig {
  // Interface and version pairs. The registry name is the position plus one, so by default wl_seat
  // is 1 and the keyboard manager is 2.
  std::vector<std::pair<std::string, uint32_t>> globals = {{"wl_seat", 7}, {"zwp_virtual_keyboard_manager_v1", 1}};
  // The count restarts with each connection; 0 never matches, because the first sync is already 1.
  int error_at_sync = 0;  // answers this sync (1-based) with a protocol error
};

// A single thread accepts and serves clients one after another. Requests are gathered in a local
// list and published when the client hangs up, so a test must close its connection before reading
// them.
class RecordingCompositor {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit RecordingCompositor(CompositorConfig cfg) : cfg_(std::move(cfg)) {
    char tmpl[] = "/tmp/kivo-vkwl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/wayland-vk";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    // The zeroed struct supplies the terminator that memcpy leaves out.
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    (void)::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::listen(listen_, 8);
    thread_ = std::thread([this] { Accept(); });
  }
  ~RecordingCompositor() {
    // stop_ is read only between connections, so the join below waits until a connected client
    // hangs up. The socket is closed after the join because the thread still polls it until then.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // The requests of the last connection, once it has hung up.
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int Connections() const { return connections_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms timeout makes the loop look at stop_ again even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        // Cleared before the count rises, so whoever sees the new count no longer gets the
        // previous connection's requests.
        std::lock_guard l(mu_);
        requests_.clear();
      }
      ++connections_;
      Serve(c);
      ::close(c);
    }
  }
  void Event(int fd, uint32_t object, uint16_t opcode, const ww::Args& a) {
    std::vector<uint8_t> m(8);
    // The second header word holds the total size, header included, in its upper half and the
    // opcode in its lower half: one uint argument with opcode 1 gives 12 << 16 | 1.
    const uint32_t w[2] = {object, static_cast<uint32_t>((8 + a.bytes().size()) << 16) | opcode};
    std::memcpy(m.data(), w, 8);
    m.insert(m.end(), a.bytes().begin(), a.bytes().end());
    (void)::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
  }
  void Serve(int fd) {
    std::vector<Request> reqs;
    // Object 1 is the display from the start. Later ids are entered as the client creates them;
    // ids not tracked here are recorded as "?".
    std::map<uint32_t, std::string> objects = {{1, "wl_display"}};
    std::vector<uint8_t> buf;
    std::vector<int> fds;
    int syncs = 0;
    for (;;) {
      uint8_t data[4096];
      alignas(cmsghdr) uint8_t control[CMSG_SPACE(8 * sizeof(int))];
      iovec iov{data, sizeof(data)};
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(fd, &h, MSG_CMSG_CLOEXEC);
      if (n <= 0) break;
      // Descriptors travel beside the bytes and may arrive before their request is complete, so
      // they queue in fds until a keymap request takes the oldest.
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds.push_back(f);
        }
      }
      buf.insert(buf.end(), data, data + n);
      for (;;) {
        ww::Message m;
        size_t size = 0;
        // An incomplete message stays in buf until a later read brings the rest.
        if (ww::SplitMessage(buf, m, size) != ww::Split::kMessage) break;
        Request r;
        r.object = m.object;
        r.opcode = m.opcode;
        r.iface = objects.contains(m.object) ? objects[m.object] : "?";
        size_t at = 0;
        // A bind carries its string between the name and the version, so both are taken out before
        // the loop below reads the remaining words.
        if (r.iface == "wl_registry" && m.opcode == 0) {
          r.words.push_back(*ww::DecodeUint(m.args, at));
          r.text = ww::DecodeString(m.args, at).value_or("");
        }
        while (auto w = ww::DecodeUint(m.args, at)) r.words.push_back(*w);
        if (r.iface == "zwp_virtual_keyboard_v1" && m.opcode == 0 && !fds.empty()) {
          const int f = fds.front();
          fds.erase(fds.begin());
          struct stat st {};
          if (::fstat(f, &st) == 0) r.links = static_cast<int>(st.st_nlink);
          r.offset = ::lseek(f, 0, SEEK_CUR);
          uint8_t b[65536];
          ssize_t got;
          while ((got = ::read(f, b, sizeof(b))) > 0) r.fd_data.insert(r.fd_data.end(), b, b + got);
          ::close(f);
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
        if (r.iface == "wl_display" && r.opcode == 1) {
          // The new registry's id is the request's only argument; all globals are announced on it
          // at once.
          objects[r.words.at(0)] = "wl_registry";
          for (size_t i = 0; i < cfg_.globals.size(); ++i) {
            Event(fd, r.words[0], 0,
                  ww::Args()
                      .Uint(static_cast<uint32_t>(i + 1))
                      .String(cfg_.globals[i].first)
                      .Uint(cfg_.globals[i].second));
          }
        } else if (r.iface == "wl_display" && r.opcode == 0) {
          if (++syncs == cfg_.error_at_sync) {
            // The error goes to the display object, and this sync's callback gets no done event.
            // Reading goes on until the client hangs up.
            Event(fd, 1, 0, ww::Args().Uint(r.object).Uint(1).String("refused"));
          } else {
            // Done must precede the delete_id event on the display, which releases the callback's
            // id for reuse.
            Event(fd, r.words.at(0), 0, ww::Args().Uint(0));
            Event(fd, 1, 1, ww::Args().Uint(r.words[0]));
          }
        } else if (r.iface == "wl_registry" && r.opcode == 0) {
          // Word 2 is the new id, after name and version; requests to it are then recorded under
          // the bound interface.
          objects[r.words.at(2)] = r.text;
        } else if (r.iface == "zwp_virtual_keyboard_manager_v1" && r.opcode == 0) {
          // Word 0 is the seat, word 1 the new keyboard's id.
          objects[r.words.at(1)] = "zwp_virtual_keyboard_v1";
        }
        reqs.push_back(std::move(r));
      }
    }
    // Closes descriptors that no keymap request claimed.
    for (int f : fds) ::close(f);
    std::lock_guard l(mu_);
    requests_ = std::move(reqs);
  }

  CompositorConfig cfg_;
  std::string dir_, path_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace kivo::quickpanel::testing

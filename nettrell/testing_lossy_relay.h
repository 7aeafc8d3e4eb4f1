// Test helper (tests and benchmarks only, not part of the library): a UDP
// relay on 127.0.0.1 between two nodes that drops and reorders datagrams.
// Side 0 faces node a, side 1 node b: give a the port of side 0 as b's
// endpoint, then Start with both nodes' ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::nettrell::testing {

class LossyRelay {
 public:
  LossyRelay(double drop, double reorder) : drop_(drop), reorder_(reorder) {
    for (int& fd : fds_) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      int buf = 8 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
  }
  ~LossyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
  }
  uint16_t Port(int side) const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fds_[side], reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  // Datagrams arriving on side s go out of the other side to port `to[1-s]`.
  void Start(uint16_t to_a, uint16_t to_b) {
    to_[0] = to_a;
    to_[1] = to_b;
    thread_ = std::thread([this] { Run(); });
  }
  // Changes the share of datagrams dropped from now on (1: the path is cut).
  void SetDrop(double drop) { drop_ = drop; }
  uint64_t dropped() const { return dropped_; }
  uint64_t reordered() const { return reordered_; }
  uint64_t forwarded() const { return forwarded_; }

 private:
  void SendOut(int side, const std::vector<uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to_[side]);
    sendto(fds_[side], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ++forwarded_;
  }
  void Run() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<uint8_t> buf(65536);
    std::optional<std::pair<int, std::vector<uint8_t>>> held;
    while (!stop_) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (poll(p, 2, held ? 1 : 20) <= 0) {
        if (held) SendOut(held->first, held->second), held.reset();
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        if (!(p[s].revents & POLLIN)) continue;
        ssize_t n = recv(fds_[s], buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
        int out = 1 - s;
        if (u(rng) < drop_) {
          ++dropped_;
          continue;
        }
        if (!held && u(rng) < reorder_) {
          held.emplace(out, std::move(d));  // goes out after the next one
          ++reordered_;
          continue;
        }
        SendOut(out, d);
        if (held) SendOut(held->first, held->second), held.reset();
      }
    }
  }
  std::atomic<double> drop_;
  double reorder_;
  int fds_[2];
  uint16_t to_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0}, reordered_{0}, forwarded_{0};
  std::thread thread_;
};

}  // namespace kivo::nettrell::testing

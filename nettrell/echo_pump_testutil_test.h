// A stream of numbered chunks sent over one overlay TCP connection to an
// echoing peer and checked as it comes back, for the tests that move a
// connection's path about while it runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"
#include "nettrell/tcp_conn.h"

namespace kivo::nettrell::testing {

class EchoPump {
 public:
  explicit EchoPump(std::shared_ptr<TcpConn> conn) : conn_(std::move(conn)), thread_([this] { Run(); }) {}
  ~EchoPump() { (void)Stop(); }
  EchoPump(const EchoPump&) = delete;
  EchoPump& operator=(const EchoPump&) = delete;

  // Whether another 256 KiB come back within 15 s.
  bool Flows() {
    const uint64_t at = echoed_.load();
    return base::testing::WaitUntil([&] { return echoed_.load() >= at + (256u << 10); }, std::chrono::seconds(15));
  }

  // Stops the stream and returns the first fault it met ("" for none).
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void Run() {
    std::vector<uint8_t> out(16 << 10), in(16 << 10);
    for (uint32_t i = 0; !stop_.load(); ++i) {
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(i * 31 + 7));
      if (!conn_->Write(out)) {
        error_ = "write failed";
        return;
      }
      size_t got = 0;
      while (got < in.size()) {
        auto n = conn_->Read(std::span<uint8_t>(in.data() + got, in.size() - got),
                             runtime::SystemClock().Now() + std::chrono::seconds(20));
        if (!n || *n == 0) {
          error_ = fmt::format("stream stalled after {} bytes: {}", echoed_.load(),
                               n ? std::string("the peer closed it") : n.error().Text());
          return;
        }
        got += *n;
      }
      if (in != out) {
        error_ = "echo differs";
        return;
      }
      echoed_ += in.size();
    }
  }

  std::shared_ptr<TcpConn> conn_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> echoed_{0};
  std::string error_;  // read after the join
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace kivo::nettrell::testing

// Helpers of the tests of region choice: a DERP map's JSON, a map endpoint
// that is unreachable until told otherwise, and a recorder of a server's
// homing attempts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nettrell/derp_map.h"

namespace kivo::nettrell::testing {

inline std::string MapJson(const std::vector<DERPRegion>& regions) {
  nlohmann::json m{{"Regions", nlohmann::json::object()}};
  for (const auto& r : regions) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& n : r.Nodes)
      nodes.push_back({{"Name", n.Name}, {"RegionID", n.RegionID}, {"HostName", n.HostName}, {"IPv4", n.IPv4},
                       {"IPv6", n.IPv6}, {"STUNPort", n.STUNPort}, {"DERPPort", n.DERPPort},
                       {"InsecureForTests", n.InsecureForTests}});
    m["Regions"][std::to_string(r.RegionID)] = {{"RegionID", r.RegionID}, {"RegionCode", r.RegionCode},
                                                {"Nodes", nodes}};
  }
  return m.dump();
}

// The DERP-map endpoint: unreachable while `offline`, else `body`.
class MapEndpoint final : public HttpGetter {
 public:
  Result<Response> Get(const runtime::Context&, const std::string&,
                       const std::vector<std::pair<std::string, std::string>>&, size_t) override {
    std::lock_guard l(mu);
    ++calls;
    if (offline) return Fail(Error::New("connection refused"));
    return Response{200, "200 OK", "\"v1\"", body};
  }
  void SetOffline(bool v) {
    std::lock_guard l(mu);
    offline = v;
  }
  int Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  int calls = 0;
  bool offline = true;
  std::string body;
};

// What a server's OnHoming reported, in order.
class HomingEvents {
 public:
  void Push(std::optional<runtime::Duration> d) {
    std::lock_guard l(mu_);
    q_.push_back(d);
    cv_.notify_all();
  }
  // The next report; a test failure when none comes within a generous bound.
  std::optional<runtime::Duration> Next() {
    using namespace std::chrono_literals;
    std::unique_lock l(mu_);
    bool got = cv_.wait_for(l, 20s, [this] { return !q_.empty(); });
    EXPECT_TRUE(got) << "no homing attempt reported";
    if (!got) return 0s;
    auto d = q_.front();
    q_.pop_front();
    return d;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<runtime::Duration>> q_;
};

}  // namespace kivo::nettrell::testing

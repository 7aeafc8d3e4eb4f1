// Tests that run on a network namespace of their own: what they start
// after SetUp (services, relays, fake servers) inherits it, so they may
// stall, shape or name their network without touching anyone else's, and
// nothing they start can reach past it. Where namespaces cannot be made
// the test is skipped with the reason.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kivo::kivod::testing {

class OwnNetworkTest : public ::testing::Test {
 protected:
  // `links` sets up the namespace's links (by default only loopback);
  // `why` is the skip reason when it fails.
  explicit OwnNetworkTest(std::string links = "ip link set lo up", std::string why = "no loopback in the namespace")
      : links_(std::move(links)), why_(std::move(why)) {}

  void SetUp() override {
    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ns_ < 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces are not allowed here";
    in_ns_ = true;
    if (std::system(links_.c_str()) != 0) GTEST_SKIP() << why_;
  }
  // Back to the namespace the test came from, for the tests after it.
  void TearDown() override {
    if (in_ns_) {
      EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
    }
    if (home_ns_ >= 0) ::close(home_ns_);
  }

 private:
  std::string links_, why_;
  int home_ns_ = -1;
  bool in_ns_ = false;
};

}  // namespace kivo::kivod::testing

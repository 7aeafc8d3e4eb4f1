#include "app/service/cmd/kivo/ready_wait.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/fsutil/test_dir.h"

namespace kivo::cli {
namespace {

using fsutil::testing::TestDir;

// The check runs until it answers true; the socket appearing between two
// checks (here: created by the first check, as a starting service would)
// is followed by further checks until one succeeds.
TEST(WaitForSocketReady, ChecksUntilReadyAfterTheSocketAppears) {
  TestDir dir;
  const std::string sock = dir / "kivo.sock";
  int calls = 0;
  auto st = WaitForSocketReady(runtime::Context::Background(), sock, [&]() -> Result<bool> {
    ++calls;
    if (calls == 1) std::ofstream(sock) << "";
    return calls >= 3;
  });
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(calls, 3);
}

TEST(WaitForSocketReady, StopsOnTheCheckErrorOrTheContext) {
  TestDir dir;
  auto failed = WaitForSocketReady(runtime::Context::Background(), dir / "kivo.sock",
                                   []() -> Result<bool> { return Fail(Error::New("kivod exited before readiness")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "kivod exited before readiness");

  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  int calls = 0;
  auto cancelled = WaitForSocketReady(ctx, dir / "missing-dir/kivo.sock", [&]() -> Result<bool> {
    if (++calls == 2) cancel();
    return false;
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kivo::cli

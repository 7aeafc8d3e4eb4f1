// The role processes' shared services: a background call that outlives
// the callback that started it and ends at its own deadline, and the
// toolkit settings a role runs with.
#include "app/desktop/cmd/kivo-desktop/native_role.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include "app/desktop/cmd/kivo-desktop/gtk_display_testutil_test.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

// The background calls are detached and release their deadline timers a
// moment after the test has seen them end: their clock outlives the test.
runtime::FakeClock& Clock() {
  static runtime::FakeClock* clock = new runtime::FakeClock();
  return *clock;
}

TEST(NativeAsync, OutlivesItsCallerAndEndsAtItsOwnDeadline) {
  runtime::FakeClock& clock = Clock();
  const auto start = clock.Now();
  std::promise<Context> seen;
  std::promise<std::optional<Error>> ended;
  {
    // The UI callback: its own context ends as soon as it has started the
    // work, and the callback returns before the work does.
    auto [caller, cancel_caller] = Context::WithCancel(Context::Background());
    std::thread([&, caller = caller] {
      NativeAsync(clock, [&](const Context& ctx) -> Status {
        seen.set_value(ctx);
        ctx.Wait();
        ended.set_value(ctx.Err());
        return Fail(Error::New("dropped"));
      });
      (void)caller;
    }).join();
    cancel_caller();
  }
  Context ctx = seen.get_future().get();
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), start + 45s);
  EXPECT_FALSE(ctx.Done()) << "the caller's end must not stop the work";
  clock.Advance(44s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  auto err = ended.get_future().get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(runtime::kDeadlineExceeded)) << err->Text();
}

TEST(NativeAsync, CallsRunIndependently) {
  runtime::FakeClock& clock = Clock();
  std::latch release(1);
  std::promise<void> first_started, first_done, second_done;
  NativeAsync(clock, [&](const Context&) -> Status {
    first_started.set_value();
    release.wait();
    first_done.set_value();
    return Ok();
  });
  first_started.get_future().wait();
  // A call started while another is still running is not held behind it.
  NativeAsync(clock, [&](const Context&) -> Status {
    second_done.set_value();
    return Ok();
  });
  EXPECT_EQ(second_done.get_future().wait_for(10s), std::future_status::ready);
  release.count_down();
  first_done.get_future().wait();
}

TEST(ConfigureNativeRole, SetsTheFourSettingsAndKeepsTheFirstName) {
  const auto& release = releaseinfo::Current();
  const std::string version = release.version + "-build." + release.build_number;
  struct Case {
    std::string user_data, theme;
  } cases[] = {
      {"/home/u/.kivo", "system"},
      {"/tmp/profile two", "dark"},
      {"/tmp/p3", "light"},
  };
  for (const Case& c : cases) {
    ConfigureNativeRole(c.user_data, c.theme);
    auto s = CurrentNativeSettings();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->application_name, "Kivo");
    EXPECT_EQ(s->version, version);
    EXPECT_EQ(s->user_data, c.user_data);
    EXPECT_EQ(s->theme_source, c.theme);
    EXPECT_STREQ(g_get_application_name(), "Kivo");
  }
  EXPECT_NE(version.find("-build."), std::string::npos);
  EXPECT_FALSE(release.build_number.empty());
}

// Work handed to the toolkit's loop from another thread runs on the thread
// that turns the loop, never on the poster's, even while no loop runs.
TEST(PostToUi, RunsOnTheLoopsThreadAndNeverWaits) {
  const pid_t ui = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<pid_t> ran_on{0};
  std::thread([&] {
    PostToUi([&] { ran_on.store(static_cast<pid_t>(::syscall(SYS_gettid))); });
    EXPECT_EQ(ran_on.load(), 0) << "the work ran before the loop turned";
  }).join();
  EXPECT_EQ(ran_on.load(), 0);
  for (int i = 0; i < 100 && ran_on.load() == 0; i++) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran_on.load(), ui);
}

// A call that waits for the UI thread ends with its context when the loop
// does not turn, and gives the work's result when it does.
TEST(RunOnUi, WaitsForTheLoopOrTheEndOfItsContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::promise<bool> first;
  std::thread t([&, ctx = ctx] { first.set_value(RunOnUi(ctx, [ran] { ran->fetch_add(1); })); });
  auto got = first.get_future();
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout) << "it did not wait for the loop";
  cancel();
  EXPECT_FALSE(got.get()) << "the end of the context must end the wait";
  t.join();
  // The work it left behind runs at the loop's next turn, harmlessly.
  for (int i = 0; i < 100 && ran->load() == 0; i++) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran->load(), 1);

  std::atomic<bool> done{false};
  bool second = false;
  std::thread u([&] {
    second = RunOnUi(Context::Background(), [ran] { ran->fetch_add(1); });
    done.store(true);
  });
  while (!done.load()) g_main_context_iteration(nullptr, FALSE);
  u.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(ran->load(), 2);
}

bool PrefersDark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark == TRUE;
}

// A change of colour mode reaches the toolkit, and going back to "system"
// gives the toolkit the preference it had before the first choice.
TEST(SetNativeTheme, LightAndDarkAreAppliedAndSystemGivesThePreferenceBack) {
  if (const std::string why = processtest::OpenSharedGtkDisplay(); !why.empty()) GTEST_SKIP() << why;
  // The system's own preference here is dark.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  ConfigureNativeRole("/tmp/p", "system");
  EXPECT_TRUE(PrefersDark()) << "\"system\" leaves the toolkit alone";
  struct Step {
    const char* theme;
    bool dark;
  } steps[] = {{"light", false}, {"dark", true}, {"light", false}, {"system", true}, {"", true}, {"dark", true}};
  for (const Step& s : steps) {
    SetNativeTheme(s.theme);
    EXPECT_EQ(PrefersDark(), s.dark) << s.theme;
    ASSERT_TRUE(CurrentNativeSettings().has_value());
    EXPECT_EQ(CurrentNativeSettings()->theme_source, s.theme);
  }
}

}  // namespace
}  // namespace kivo::desktop

#include "app/desktop/cmd/kivo-desktop/panel_activation.h"

#include <gtest/gtest.h>

namespace kivo::desktop {
namespace {

TEST(PanelActivation, TheRecordCrossesProcessesWithEmptyFieldsLeftOut) {
  PanelActivation a;
  a.target = {0x4000012, 4321, 987654321, "原应用"};
  a.action = "toggle";
  a.trigger = "hotkey";
  a.warmth = "cold";
  a.target_capture_ns = 1200;
  a.process_launch_ns = 90000000;
  auto j = EncodeActivation(a);
  EXPECT_EQ(j.dump(),
            R"({"target":{"ID":67108882,"PID":4321,"Born":987654321,"Name":"原应用"},"action":"toggle",)"
            R"("trigger":"hotkey","warmth":"cold","target_capture_ns":1200,"process_launch_ns":90000000})");
  auto back = DecodeActivation(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->target.ID, a.target.ID);
  EXPECT_EQ(back->target.Born, a.target.Born);
  EXPECT_EQ(back->target.Name, "原应用");
  EXPECT_EQ(back->process_launch_ns, a.process_launch_ns);
  EXPECT_FALSE(back->favorites);

  PanelActivation failed;
  failed.error = "unsupported";
  failed.favorites = true;
  EXPECT_EQ(EncodeActivation(failed).dump(),
            R"({"target":{"ID":0,"PID":0,"Born":0,"Name":""},"error":"unsupported","favorites":true})");
  for (const char* bad : {R"("x")", R"({"target":5})", R"({"target":{"ID":"a"}})", R"({"favorites":"yes"})",
                          R"({"target":{"PID":1.5e40}})"}) {
    auto r = DecodeActivation(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid panel activation") << bad;
  }
}

}  // namespace
}  // namespace kivo::desktop

// When kivo status and kivo doctor tell the user to start the desktop
// program: a display in the session and a service whose clipboard is off.
#include "app/service/cmd/kivo/clipboard_hint.h"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/fake_service_test.h"

namespace kivo::cli {
namespace {

using nlohmann::json;

TEST(ClipboardOffHint, OnlyAHostWithoutAClipboardInASessionWithADisplay) {
  const std::string hint(kClipboardOffHint);
  struct Case {
    const char* caps;
    bool display;
    std::string want;
  } cases[] = {
      // The service as it starts: nothing declared yet.
      {R"({"host":{"observe":"unavailable","apply":"unavailable"},
           "effective":{"observe":"unavailable","apply":"unavailable"}})", true, hint},
      {R"({"host":{"observe":"unavailable","apply":"unavailable"},
           "effective":{"observe":"unavailable","apply":"unavailable"}})", false, ""},
      // Sync paused (or the engine suspended): the host has its clipboard,
      // only the effective abilities are narrowed.
      {R"({"host":{"observe":"available","apply":"available"},
           "effective":{"observe":"unavailable","apply":"unavailable"},"restrictions":["sync_disabled"]})", true, ""},
      // A record without the host part is judged by its effective part.
      {R"({"effective":{"observe":"unavailable","apply":"unavailable"}})", true, hint},
      {R"({"effective":{"observe":"available","apply":"available"}})", true, ""},
      // Half a clipboard is not off; the summary says which half is missing.
      {R"({"host":{"observe":"available","apply":"unavailable"}})", true, ""},
      {R"({"host":{"observe":"unavailable","apply":"permission_required"}})", true, ""},
      {R"({"host":{"observe":"unavailable"}})", true, ""},
      {R"({"host":"unavailable"})", true, ""},
      {R"([])", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipboardOffHint(json::parse(c.caps), c.display), c.want) << c.caps << " display=" << c.display;
  }
}

TEST(ClipboardOffHint, AnX11OrAWaylandDisplayCounts) {
  struct Case {
    std::optional<std::string> x11, wayland;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {":0", std::nullopt, true}, {std::nullopt, "wayland-0", true},
      {"", "", false},                     {"", "wayland-1", true},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv x("DISPLAY", c.x11), w("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(DisplayConfigured(), c.want) << c.x11.value_or("(unset)") << " " << c.wayland.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kivo::cli

/*
 * Pins the exact JSON text of an event and the input its reader accepts or refuses. The first test
 * compares encoded strings, so a change in field order fails it; the second goes through the
 * encoder and back, then feeds the reader handwritten JSON.
 */
#include "engine/events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::engine {
namespace {

TEST(EventJson, RevisionIsADecimalStringAndEmptyObjectsAreOmitted) {
  // The largest 64-bit value shows that no digit is lost on the way to text.
  Event e{.instance_id = "00112233aabbccdd", .revision = 18446744073709551615ull, .at_ms = 1700000000123,
          .kind = "lifecycle"};
  EXPECT_EQ(EncodeJson(e),
            R"({"instance_id":"00112233aabbccdd","revision":"18446744073709551615","at_ms":1700000000123,)"
            R"("kind":"lifecycle"})");
  e.objects = {{"history", "h1"}};
  e.revision = 7;
  EXPECT_EQ(EncodeJson(e),
            R"({"instance_id":"00112233aabbccdd","revision":"7","at_ms":1700000000123,"kind":"lifecycle",)"
            R"("objects":[{"type":"history","id":"h1"}]})");
}

TEST(EventJson, RoundTripsAndRejectsBadRevisions) {
  Event e{.instance_id = "i", .revision = 18446744073709551615ull, .at_ms = 5, .kind = "devices",
          .objects = {{"device", "d"}, {"candidate", "c"}}};
  auto back = EventFromJson(nlohmann::json::parse(EncodeJson(e)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, e);

  // An object with a revision alone is enough, since the other fields are optional.
  EXPECT_EQ(EventFromJson(nlohmann::json::parse(R"({"revision":12})"))->revision, 12u);
  EXPECT_EQ(EventFromJson(nlohmann::json::parse(R"({"revision":"0"})"))->revision, 0u);
  // The first six are malformed strings, the next two numbers that are not unsigned integers, and
  // the last three have a wrong type in another field.
  for (const char* bad : {R"({"revision":"01"})", R"({"revision":"-1"})", R"({"revision":" 1"})",
                          R"({"revision":"1 "})", R"({"revision":"18446744073709551616"})",
                          R"({"revision":""})", R"({"revision":-3})", R"({"revision":1.5})",
                          R"({"objects":{}})", R"({"objects":[1]})", R"({"kind":3})"}) {
    EXPECT_FALSE(EventFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace kivo::engine

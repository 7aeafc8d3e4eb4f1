/*
 * Checks how a host's declared abilities are put in canonical form, narrowed by the engine's
 * current conditions, and written to and read from JSON. The tests follow that path: NormalizeHost
 * validates and tidies a declaration, DeriveCapabilities computes what is effective from it, and
 * the JSON functions carry the result. The derivation tests start from one shared, normalized
 * declaration, so their expected lists are sorted. A last test covers the similar reduction of
 * device information to known values.
 */
#include "engine/capabilities.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/device_info.h"

namespace kivo::engine {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Declares one format outside the core list, application/x-custom, so that tests can tell the
// host's declaration, which keeps it, from the effective formats, which drop it.
HostCapabilities Declared() {
  HostCapabilities h;
  h.read_formats = {"text/plain", "text/html", "image/png", "application/x-custom"};
  h.write_formats = {"text/plain", "image/png", "image/gif"};
  h.read_files = true;
  h.write_files = true;
  h.observe = "available";
  h.apply = "permission_required";
  auto n = NormalizeHost(h);
  EXPECT_TRUE(n.has_value());
  return *n;
}

TEST(CapabilitiesTest, NormalizeHostCanonicalForm) {
  HostCapabilities h;
  // The first entry is trimmed and lowercased to "text/plain", which makes the second a duplicate:
  // three entries become two, in sorted order.
  h.read_formats = {" Text/Plain ", "text/plain", "image/png"};
  h.read_files = true;
  auto n = NormalizeHost(h);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(n->read_formats, (Strings{"image/png", "text/plain"}));
  EXPECT_TRUE(n->write_formats.empty());
  // Abilities the host leaves unset come out as "unsupported", not as an error.
  EXPECT_EQ(n->observe, "unsupported");
  EXPECT_EQ(n->apply, "unsupported");
  EXPECT_TRUE(n->read_files);
  EXPECT_FALSE(n->write_files);
}

TEST(CapabilitiesTest, NormalizeHostRefusals) {
  // Two bytes for "a/" plus 125 give 127, the longest type accepted; the next case adds one byte
  // and is refused.
  const std::string slash127 = "a/" + std::string(125, 'b');
  struct Case {
    const char* name;
    HostCapabilities h;
    std::string want;  // empty: accepted
  };
  // Only outer whitespace is forgiven in a MIME type; a space or tab inside it is refused. Ability
  // names must match exactly, so "Available" fails although MIME types may vary in case. The case
  // with a bad format and two bad abilities reports observe, which fixes the order of the checks.
  const Case cases[] = {
      {"127 bytes", {.read_formats = {slash127}}, ""},
      {"128 bytes", {.read_formats = {slash127 + "b"}}, "invalid MIME type in ReadFormats"},
      {"no slash", {.read_formats = {"textplain"}}, "invalid MIME type in ReadFormats"},
      {"space after slash", {.read_formats = {"text/ plain"}}, "invalid MIME type in ReadFormats"},
      {"blank only", {.read_formats = {"   "}}, "invalid MIME type in ReadFormats"},
      {"bad write, good read",
       {.read_formats = {"text/plain"}, .write_formats = {"text\tplain/x"}},
       "invalid MIME type in WriteFormats"},
      {"unknown observe", {.observe = "Available"}, "unknown observe ability"},
      {"unknown apply", {.apply = "yes"}, "unknown apply ability"},
      {"observe checked first",
       {.read_formats = {"bad"}, .observe = "maybe", .apply = "maybe"},
       "unknown observe ability"},
      {"every ability", {.observe = "unavailable", .apply = "permission_required"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeHost(c.h);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      // Stops the test here if the input was accepted, since there would be no error to read
      // below.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), kInvalidArgument);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(CapabilitiesTest, RunningWithEverythingAllowedKeepsOnlyCoreFormats) {
  // Conditions not named keep their defaults; the empty restrictions below show that these
  // restrict nothing.
  CapabilityConditions cond{.running = true, .sync_enabled = true};
  Capabilities caps = DeriveCapabilities(Declared(), cond);
  EXPECT_EQ(caps.host, Declared());
  EXPECT_EQ(caps.effective.read_formats, (Strings{"image/png", "text/html", "text/plain"}));
  EXPECT_EQ(caps.effective.write_formats, (Strings{"image/gif", "image/png", "text/plain"}));
  EXPECT_TRUE(caps.effective.read_files);
  EXPECT_EQ(caps.effective.observe, "available");
  EXPECT_TRUE(caps.restrictions.empty());
  // The core list has its own fixed order and is not sorted like the host's lists.
  EXPECT_EQ(caps.core_formats,
            (Strings{"text/plain", "text/html", "image/png", "image/tiff", "image/jpeg",
                     "image/webp", "image/gif", "image/heic", "image/heif"}));
  // With nothing restricted, the key is left out instead of being written as an empty list.
  EXPECT_FALSE(CapabilitiesToJson(caps).contains("restrictions"));
}

TEST(CapabilitiesTest, Derivation) {
  struct Case {
    const char* name;
    CapabilityConditions cond;
    Strings restrictions;
    Strings read, write;
    bool files;
    const char* observe;
    const char* apply;
  };
  // A blocking condition (not running, suspended, sync off) empties both format lists, clears the
  // file flags and turns observe to "unavailable". A refused type removes only its own: without
  // images, the write list of image/gif, image/png and text/plain shrinks to text/plain, and
  // observe stays "available". Apply keeps its declared value in every case.
  const Case cases[] = {
      {"stopped",
       {.running = false, .sync_enabled = true},
       {"not_running"}, {}, {}, false, "unavailable", "permission_required"},
      {"suspended and sync off",
       {.running = true, .suspended = true, .sync_enabled = false},
       {"suspended", "sync_disabled"}, {}, {}, false, "unavailable", "permission_required"},
      {"images refused",
       {.running = true, .sync_enabled = true, .images_allowed = false},
       {"images_disabled"}, {"text/html", "text/plain"}, {"text/plain"}, true, "available",
       "permission_required"},
      {"text and files refused",
       {.running = true, .sync_enabled = true, .text_allowed = false, .files_allowed = false},
       {"text_disabled", "files_disabled"}, {"image/png"}, {"image/gif", "image/png"}, false,
       "available", "permission_required"},
      {"blocking and type restrictions in table order",
       {.running = false, .suspended = true, .sync_enabled = false, .text_allowed = false,
        .images_allowed = false, .files_allowed = false},
       {"not_running", "suspended", "sync_disabled", "text_disabled", "images_disabled",
        "files_disabled"},
       {}, {}, false, "unavailable", "permission_required"},
  };
  const HostCapabilities host = Declared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capabilities caps = DeriveCapabilities(host, c.cond);
    // Compares order as well as content, so restrictions must come out in a fixed sequence.
    EXPECT_EQ(caps.restrictions, c.restrictions);
    EXPECT_EQ(caps.effective.read_formats, c.read);
    EXPECT_EQ(caps.effective.write_formats, c.write);
    EXPECT_EQ(caps.effective.read_files, c.files);
    EXPECT_EQ(caps.effective.write_files, c.files);
    EXPECT_EQ(caps.effective.observe, c.observe);
    EXPECT_EQ(caps.effective.apply, c.apply);
    EXPECT_EQ(caps.host, host) << "the host's declaration is shown unchanged";
  }
}

TEST(CapabilitiesTest, JsonWritesFieldOrderAndEmptyListsAndRoundTrips) {
  // Default conditions count as not running with sync off, hence the two restrictions expected
  // below. An "unsupported" observe stays so and does not become "unavailable".
  Capabilities caps = DeriveCapabilities(*NormalizeHost({}), CapabilityConditions{});
  // Shortens the expected text; the round trip below then also shows that the list is read from
  // the JSON, not refilled.
  caps.core_formats.resize(1);
  const std::string host_json =
      R"({"read_formats":[],"write_formats":[],"read_files":false,"write_files":false,)"
      R"("observe":"unsupported","apply":"unsupported"})";
  // Compares the dumped text, so a change in field order fails here even if the values are equal.
  EXPECT_EQ(CapabilitiesToJson(caps).dump(),
            R"({"host":)" + host_json + R"(,"core_formats":["text/plain"],"effective":)" + host_json +
                R"(,"restrictions":["not_running","sync_disabled"]})");
  // This JSON type sorts its keys, so reading back cannot depend on the written order.
  Json j = CapabilitiesToJson(caps);
  auto back = CapabilitiesFromJson(j);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, caps);

  auto host = HostCapabilitiesFromJson(Json::parse(R"({"read_formats":["text/plain"],"observe":"available"})"));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->read_formats, Strings{"text/plain"});
  // Reading does not normalize: a missing ability stays empty until NormalizeHost turns it into
  // "unsupported".
  EXPECT_EQ(host->apply, "");
  // Missing fields are accepted, but a field of the wrong type fails the whole read.
  EXPECT_FALSE(HostCapabilitiesFromJson(Json::parse(R"({"read_formats":"text/plain"})")).has_value());
  EXPECT_FALSE(HostCapabilitiesFromJson(Json::parse(R"({"read_files":1})")).has_value());
}

TEST(DeviceInfoTest, UnknownValuesBecomeUnknown) {
  EXPECT_EQ(NormalizeDeviceInfo({"computer", "linux"}), (DeviceInfo{"computer", "linux"}));
  // Matching is exact, so "Linux" is not taken for "linux".
  EXPECT_EQ(NormalizeDeviceInfo({"laptop", "Linux"}), (DeviceInfo{"unknown", "unknown"}));
  EXPECT_EQ(NormalizeDeviceInfo({}), (DeviceInfo{"unknown", "unknown"}));
  auto read = DeviceInfoFromJson(DeviceInfoToJson({"phone", "android"}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (DeviceInfo{"phone", "android"}));
}

}  // namespace
}  // namespace kivo::engine

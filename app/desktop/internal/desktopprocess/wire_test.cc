#include "app/desktop/internal/desktopprocess/wire.h"

#include <gtest/gtest.h>

namespace kivo::desktopprocess {
namespace {

Info SampleInfo() {
  return Info{"gui", 42, "2026-12-19T19:14:34.5Z", "/home/u/.config/kivo", "/usr/bin/kivo-desktop", "ab12"};
}

TEST(Wire, RecordsAreWrittenInTheirKeyOrder) {
  EXPECT_EQ(EncodeRequest(Request{SampleInfo(), "open", nullptr}),
            "{\"identity\":{\"role\":\"gui\",\"pid\":42,\"started_at\":\"2026-12-19T19:14:34.5Z\","
            "\"profile\":\"/home/u/.config/kivo\",\"binary_path\":\"/usr/bin/kivo-desktop\","
            "\"binary_sha256\":\"ab12\"},\"command\":\"open\",\"payload\":null}\n");
  Response r{SampleInfo(), std::nullopt, "", ""};
  std::string bare = EncodeResponse(r);
  EXPECT_EQ(bare.find("result"), std::string::npos);
  EXPECT_EQ(bare.find("error"), std::string::npos);
  nlohmann::ordered_json result;
  result["zeta"] = 1;
  result["alpha"] = 2;
  r.result = result;
  r.error = "busy";
  r.error_code = "unavailable";
  std::string full = EncodeResponse(r);
  EXPECT_TRUE(full.ends_with(",\"result\":{\"zeta\":1,\"alpha\":2},\"error\":\"busy\",\"error_code\":\"unavailable\"}\n"))
      << full;
  auto back = DecodeResponse(std::string_view(full).substr(0, full.size() - 1));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->result->dump(), "{\"zeta\":1,\"alpha\":2}") << "the owner's key order survives";
  EXPECT_EQ(back->identity, SampleInfo());
  EXPECT_EQ(back->error_code, "unavailable");
}

TEST(Wire, DecodersIgnoreUnknownKeysAndRefuseBrokenRecords) {
  auto req = DecodeRequest(R"({"identity":{"role":"cue","pid":7,"extra":1},"command":"x","later":[1]})");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->identity.role, "cue");
  EXPECT_EQ(req->identity.pid, 7);
  EXPECT_TRUE(req->payload.is_null());
  auto null_result = DecodeResponse(R"({"identity":{"role":"cue"},"result":null})");
  ASSERT_TRUE(null_result);
  EXPECT_FALSE(null_result->result.has_value());
  for (std::string_view bad : {
           std::string_view(R"({"command":"x"})"),
           std::string_view(R"({"identity":"me","command":"x"})"),
           std::string_view(R"({"identity":{"pid":-1}})"),
           std::string_view(R"({"identity":{"pid":1.5}})"),
           std::string_view(R"({"identity":{"role":3}})"),
           std::string_view(R"({"identity":{},"command":5})"),
           std::string_view(R"({"identity":{},"identity":{}})"),
           std::string_view(R"([1,2])"),
           std::string_view(R"({"identity":{}} trailing)"),
       }) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
  EXPECT_FALSE(DecodeResponse(R"({"identity":{},"error":7})"));
  std::string huge = R"({"identity":{},"command":")" + std::string(kMaxMessageBytes, 'x') + "\"}";
  EXPECT_FALSE(DecodeRequest(huge));
}

}  // namespace
}  // namespace kivo::desktopprocess

// The built kivod on a temporary profile takes a clip with an original
// image in a container format (GIF here) beside its PNG: a whole GIF is
// kept byte for byte, one cut short is refused with the container check's
// message and leaves nothing in the history.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::Reply;
using testing::WaitForFile;
using testing::kPng;

// A 1x1 GIF89a, complete.
const std::string kGif(
    "GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 35);

std::string Submission(const std::string& request_id, const std::string& gif) {
  return testing::PartsSubmission(request_id, {{"image/png", kPng}, {"image/gif", gif}});
}

TEST(KivodOriginalImagesTest, AWholeGifIsKeptBesideItsPngAndOneCutShortIsRefused) {
  TestDir home;
  const std::string sock = home / ".config/kivo/kivo.sock";
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  Reply cut = Call(sock, "POST", "/v1/submissions", Submission("gif-cut", kGif.substr(0, kGif.size() - 1)));
  EXPECT_EQ(cut.status, 400) << cut.raw;
  EXPECT_NE(cut.raw.find("invalid original image container"), std::string::npos) << cut.raw;

  Reply whole = Call(sock, "POST", "/v1/submissions", Submission("gif-whole", kGif));
  ASSERT_EQ(whole.status, 200) << whole.raw << k.Stderr();
  Reply page = Call(sock, "GET", "/v1/history");
  ASSERT_EQ(page.status, 200) << page.raw;
  ASSERT_EQ(page.body["items"].size(), 1u) << page.raw << "the refused clip left nothing";
  const nlohmann::json& item = page.body["items"][0];
  EXPECT_EQ(item.value("parts", nlohmann::json()),
            nlohmann::json::array(
                {{{"available", true}, {"kind", "representation"}, {"mime", "image/png"}, {"size", kPng.size()}},
                 {{"available", true}, {"kind", "representation"}, {"mime", "image/gif"}, {"size", kGif.size()}}}))
      << item.dump();
  Reply gif = Call(sock, "GET", "/v1/history/" + item.value("id", "") + "/content?part=1");
  EXPECT_EQ(gif.status, 200) << gif.raw;
  EXPECT_EQ(gif.raw.substr(gif.raw.size() - kGif.size()), kGif) << "kept byte for byte";

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod

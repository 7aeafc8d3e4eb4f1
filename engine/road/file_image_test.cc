// File images and backend send sets: which parts each backend is given, and
// how a single copied image file becomes a PNG picture for channel backends.
#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "engine/road/content_key.h"
#include "engine/road/file_image.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "engine/road/road_internal.h"
#include "engine/road/road_testutil_test.h"
#include "engine/road/send_set.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Rig;

// Makes real PNG, JPEG and WebP bytes and drives them through the picture code at three heights:
// the normaliser alone, the send set built from a content object, and whole commits through an
// engine rig. Files that must not be opened are given a path that does not exist, so a read would
// turn into an error. ChannelBackend keeps the views it was handed, and its channel list and
// preparing flag are changed between calls to see how the engine decides. The policy test stands
// apart and checks which parts BuildBackendSendSet picks.
std::string MakePNG(int w, int h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  // One value for all bytes compresses well, so even the 64 MiB of pixels of a 4096 x 4096 picture
  // make a PNG far below 16 MiB. The large cases thus test the pixel limit and not the byte limit.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0x80);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string MakeWebP(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0x40);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// Width and height of PNG bytes, or 0x0.
std::pair<int, int> PNGSize(const std::string& b) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return {0, 0};
  std::pair<int, int> wh{static_cast<int>(img.width), static_cast<int>(img.height)};
  // No pixels were read, so the read state that begin_read left open is freed by hand.
  png_image_free(&img);
  return wh;
}

TEST(FileImage, NormalizeAcceptsPNGJPEGAndWebPWithinTheLimits) {
  const std::string png = MakePNG(3, 2);
  auto same = NormalizeImageFilePNG(png);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, png);  // not re-encoded
  for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"jpeg", imagepreview::testing::Jpeg(5, 4, 0x20)},
                                    std::pair<const char*, std::string>{"webp", MakeWebP(5, 4)}}) {
    auto out = NormalizeImageFilePNG(bytes);
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_EQ(PNGSize(*out), (std::pair<int, int>{5, 4})) << name;
  }
  // 4096 * 4096 = 16777216, exactly the pixel limit, which is still accepted.
  EXPECT_TRUE(NormalizeImageFilePNG(MakePNG(4096, 4096)).has_value());
  struct Refused {
    const char* name;
    std::string bytes;
  };
  std::string cut_png = MakePNG(64, 64);
  // The closing IEND chunk takes 12 bytes, so a cut of 20 also removes the last 8 bytes of the
  // chunk before it.
  cut_png.resize(cut_png.size() - 20);
  // The two large pictures are each 4096 pixels over the limit. The GIF's length is given because
  // its zero bytes would otherwise end the string early.
  const Refused refused[] = {
      {"empty", ""},
      {"over 16 MiB", std::string(static_cast<size_t>(kFileImageMaxBytes) + 1, '\0')},
      {"gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
      {"garbage", "not an image at all"},
      {"too many pixels wide", MakePNG(4097, 4096)},
      {"too many pixels high", MakePNG(4096, 4097)},
      {"damaged png", cut_png},
  };
  for (const auto& r : refused) EXPECT_FALSE(NormalizeImageFilePNG(r.bytes).has_value()) << r.name;
}

// No data is set, so the bytes can come only from path, and size is what the copy recorded, right
// or wrong.
PartRec FileRec(const std::string& name, const std::string& path, int64_t size) {
  PartRec p;
  p.desc = PartDescriptor{"file", "", name, size};
  p.path = path;
  return p;
}

PartRec RepRec(std::string mime, std::string data) {
  PartRec p;
  p.desc = PartDescriptor{"representation", std::move(mime), "", static_cast<int64_t>(data.size())};
  p.data = std::make_shared<const std::string>(std::move(data));
  return p;
}

TEST(FileImage, SendSetFromTheFileImageOrTheFile) {
  fsutil::testing::TestDir dir;
  testing::MemContent content;
  const std::string png = MakePNG(2, 2);
  const std::string webp_path = dir.path() + "/pic.webp";
  const std::string webp = MakeWebP(6, 3);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(webp_path, std::ios::binary) << webp;
  const std::string missing = dir.path() + "/missing.png";

  // A usable file image: the file is never opened.
  ContentObj one;
  one.parts = {FileRec("a.png", missing, 10)};
  one.file_image_png = png;
  auto set = ImageFileSendSet(Bg(), content, one);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  ASSERT_EQ(set->parts.size(), 1u);
  EXPECT_EQ(set->parts[0].desc.mime, "image/png");
  EXPECT_EQ(*set->parts[0].data, png);
  EXPECT_EQ(set->total, static_cast<int64_t>(png.size()));
  EXPECT_EQ(set->hash, HashContentParts(set->parts));

  // An unusable file image: the WebP file is read and converted.
  ContentObj conv;
  conv.parts = {FileRec("pic.webp", webp_path, static_cast<int64_t>(webp.size()))};
  conv.file_image_png = "not a picture";
  set = ImageFileSendSet(Bg(), content, conv);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  ASSERT_EQ(set->parts.size(), 1u);
  EXPECT_EQ(PNGSize(*set->parts[0].data), (std::pair<int, int>{6, 3}));

  // Content that does not qualify gives an empty set, without reading.
  ContentObj two = one;
  // two still carries the valid file image copied from one: a second file empties the set before
  // the picture is looked at.
  two.parts.push_back(FileRec("b.png", missing, 10));
  ContentObj directory;
  directory.parts = {RepRec(std::string(kMimeDirectoryManifest), "{}"), FileRec("a.png", missing, 10)};
  ContentObj text;
  text.parts = {RepRec("text/plain", "hi")};
  ContentObj empty_file;
  empty_file.parts = {FileRec("a.png", missing, 0)};
  ContentObj huge_file;
  huge_file.parts = {FileRec("a.png", missing, kFileImageMaxBytes + 1)};
  ContentObj gif;
  const std::string gif_path = dir.path() + "/a.gif";
  const std::string gif_bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  std::ofstream(gif_path, std::ios::binary) << gif_bytes;
  // Unlike the cases above, this one is read: its size is in range and its path exists, and the
  // normaliser then turns the bytes down.
  gif.parts = {FileRec("a.gif", gif_path, static_cast<int64_t>(gif_bytes.size()))};
  for (const auto* c : {&two, &directory, &text, &empty_file, &huge_file, &gif}) {
    auto s = ImageFileSendSet(Bg(), content, *c);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_TRUE(s->parts.empty());
  }

  // A file that changed size since it was copied, or is gone.
  ContentObj grew;
  // With n bytes on disk and n - 1 recorded, the read may return up to n; n differs from n - 1, so
  // the length check fires.
  grew.parts = {FileRec("pic.webp", webp_path, static_cast<int64_t>(webp.size()) - 1)};
  auto changed = ImageFileSendSet(Bg(), content, grew);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().code(), kSourceChanged);
  EXPECT_EQ(changed.error().message(), "the image file changed during reading");
  ContentObj gone;
  gone.parts = {FileRec("x.png", missing, 10)};
  auto g = ImageFileSendSet(Bg(), content, gone);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().code(), kSourceChanged);
}

TEST(SendSet, PolicyFlagsAndOriginals) {
  ContentObj c;
  c.parts = {RepRec("text/plain", "t"), RepRec("image/png", "pp"), RepRec("image/tiff", "ttt"),
             RepRec("image/bmp", "bbbb"), RepRec(std::string(kMimeDirectoryManifest), "{}"),
             FileRec("f", "", 7)};
  auto mimes = [](const SendSet& s) {
    std::vector<std::string> out;
    for (const auto& p : s.parts) out.push_back(p.desc.kind == "file" ? "file" : p.desc.mime);
    return out;
  };
  // The first three flags admit text, images and files in that order, as the three policies here
  // show; the last argument of BuildBackendSendSet lets originals such as TIFF through.
  const BackendSyncPolicy images{false, true, false, 0};
  EXPECT_EQ(mimes(BuildBackendSendSet(c, images, false)), (std::vector<std::string>{"image/png"}));
  EXPECT_EQ(mimes(BuildBackendSendSet(c, images, true)), (std::vector<std::string>{"image/png", "image/tiff"}));
  const BackendSyncPolicy text{true, false, false, 0};
  // With originals asked for, BMP goes with the text flag, while TIFF went with the images flag
  // above.
  EXPECT_EQ(mimes(BuildBackendSendSet(c, text, true)), (std::vector<std::string>{"text/plain", "image/bmp"}));
  const BackendSyncPolicy files{false, false, true, 0};
  auto f = BuildBackendSendSet(c, files, false);
  EXPECT_EQ(mimes(f), (std::vector<std::string>{std::string(kMimeDirectoryManifest), "file"}));
  // 2 bytes of manifest and 7 recorded for the file.
  EXPECT_EQ(f.total, 9);
  EXPECT_EQ(f.hash, HashContentParts(f.parts));
  auto none = BuildBackendSendSet(c, BackendSyncPolicy{}, true);
  EXPECT_TRUE(none.parts.empty());
  EXPECT_TRUE(none.hash.empty());
}

// A plug-in backend whose targets are the user's channels.
class ChannelBackend final : public SyncBackend {
 public:
  std::string ID() const override { return "p.chan"; }
  std::string Kind() const override { return "webhook"; }
  // Registers one fixed target, ch1, whatever channels holds, and reports it done before
  // returning. mu is released before the host is called, since a call back into EnabledChannels
  // would take it again.
  Result<bool> Submit(const runtime::Context&, std::shared_ptr<BackendHost> host, BackendView view) override {
    {
      base::MutexLock l(mu);
      views.push_back(view);
    }
    TargetKey k{ID(), "group", "ch1", false};
    if (auto s = host->Register({k}); !s) return Fail(s.error());
    host->Report(k, kTargetSucceeded, std::nullopt);
    return true;
  }
  bool ExternalChannels() const override { return true; }
  bool ImageFilesAsImages() const override { return true; }
  bool Preparing() const override { return preparing.load(); }
  std::vector<std::string> EnabledChannels() override {
    base::MutexLock l(mu);
    return channels;
  }
  std::atomic<bool> preparing{false};
  base::Mutex mu;
  std::vector<std::string> channels GUARDED_BY(mu) = {"ch1"};
  std::vector<BackendView> views GUARDED_BY(mu);
};

// Writes back the whole value under the revision it was read at. It returns void because
// ASSERT_TRUE needs that; a failure ends this helper, not the calling test.
void Update(Rig& rig, const std::function<void(Settings&)>& fn) {
  auto st = rig.e->GetState(Bg());
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  fn(up.value);
  auto u = rig.e->UpdateSettings(Bg(), up);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
}

// Turns off one condition at a time and restores it before or together with the next change, so
// each false has one cause.
TEST(FileImage, WantedOnlyWhileAChannelBackendCanTakeIt) {
  auto chan = std::make_shared<ChannelBackend>();
  Rig rig({chan});
  EXPECT_TRUE(*rig.e->WantsClipboardFileImage(Bg()));
  chan->preparing = true;
  EXPECT_FALSE(*rig.e->WantsClipboardFileImage(Bg()));
  chan->preparing = false;
  {
    base::MutexLock l(chan->mu);
    chan->channels.clear();
  }
  EXPECT_FALSE(*rig.e->WantsClipboardFileImage(Bg()));
  {
    base::MutexLock l(chan->mu);
    chan->channels = {"ch1"};
  }
  // Text and files stay on and images are off, so the images flag alone withholds the picture.
  Update(rig, [](Settings& s) { s.backend_policies["p.chan"] = BackendSyncPolicy{true, false, true, 0}; });
  EXPECT_FALSE(*rig.e->WantsClipboardFileImage(Bg()));
  Update(rig, [](Settings& s) {
    s.backend_policies.erase("p.chan");
    s.sync.automatic = false;
  });
  EXPECT_FALSE(*rig.e->WantsClipboardFileImage(Bg()));
  Update(rig, [](Settings& s) { s.sync.automatic = true; });
  // This also proves that the erased policy no longer counts, which the false above could not
  // show.
  EXPECT_TRUE(*rig.e->WantsClipboardFileImage(Bg()));
  ASSERT_TRUE(rig.e->SetRuntimeState(Bg(), kRuntimeSuspended).has_value());
  EXPECT_FALSE(*rig.e->WantsClipboardFileImage(Bg()));
}

TEST(FileImage, ChannelBackendIsSentThePictureOfACopiedImageFile) {
  auto chan = std::make_shared<ChannelBackend>();
  Rig rig({chan});
  Update(rig, [](Settings& s) { s.sync.files = true; });
  const std::string png = MakePNG(2, 2);
  // The file is missing on disk, so the picture can come only from file_image_png. A failed commit
  // yields an empty string, which then fails the caller's comparison.
  auto commit = [&](const std::string& id, std::optional<std::vector<std::string>> devices) {
    ContentObj o;
    o.parts = {FileRec("a.png", rig.dir.path() + "/missing.png", 10)};
    o.file_image_png = png;
    SubmitRequest req;
    req.request_id = id;
    req.lease_id = rig.content->Import(rig.inst(), std::move(o));
    req.origin = "explicit";
    req.device_ids = std::move(devices);
    auto r = rig.road->CommitSubmission(*rig.e, Bg(), false, req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->backend_results.at(0).disposition : std::string();
  };
  EXPECT_EQ(commit("with-channel", std::nullopt), "queued");
  {
    base::MutexLock l(chan->mu);
    ASSERT_EQ(chan->views.size(), 1u);
    ASSERT_EQ(chan->views[0].parts.size(), 1u);
    EXPECT_EQ(chan->views[0].parts[0].desc.mime, "image/png");
    EXPECT_EQ(*chan->views[0].parts[0].data, png);
    chan->channels.clear();
  }
  // The channel list stays empty from here, so the commit that was queued before finds no targets.
  // The devices case below meets the same empty list and still ends as policy_filtered.
  EXPECT_EQ(commit("no-channel", std::nullopt), "no_targets");
  // Naming devices leaves a channel backend nothing to send.
  EXPECT_EQ(commit("devices", std::vector<std::string>{"peer1"}), "policy_filtered");
}

}  // namespace
}  // namespace kivo::engine::road

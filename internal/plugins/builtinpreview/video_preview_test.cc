#include "internal/plugins/builtinpreview/video_preview.h"

#include <gtest/gtest.h>

#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"

namespace kivo::builtinpreview {
namespace {

// An EBML element with a one-byte size (bodies here are under 127 bytes).
std::string El(uint64_t id, const std::string& body) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0) out += char(id >> shift & 0xff);
  return out + char(0x80 | body.size()) + body;
}

struct Got {
  nlohmann::json preview;
  std::string search;
};

Got Video(std::vector<FilePart> parts) {
  auto e = Enricher::New({});
  Files f(std::move(parts));
  EXPECT_TRUE((*e)->Enrich(runtime::Context::Background(), f));
  Got g;
  if (f.results.size() != 1) return g;
  for (const auto& a : f.results[0].annotations)
    if (a.type == "video_preview.v1") g.preview = nlohmann::json::parse(a.payload_json);
  for (const auto& d : f.results[0].search_docs)
    if (d.kind == "video_meta") g.search = d.text;
  return g;
}

TEST(VideoPreview, IsoBaseMedia) {
  const std::string phone = Mp4("isom", VideoTrak(true) + AudioTrak());
  auto g = Video({{"notes.txt", "", "x"}, {"DCIM/phone.MP4", "", phone}, {"b.mov", "", "x"}});
  EXPECT_EQ(g.preview, (nlohmann::json{{"filename", "phone.MP4"}, {"container", "MP4"}, {"duration_ms", 20000},
                                       {"width", 1080}, {"height", 1920}, {"fps", 30}, {"video_codec", "H.264"},
                                       {"audio_codec", "AAC"}, {"has_audio", true},
                                       {"bitrate_bps", phone.size() * 8 / 20}, {"file_count", 3},
                                       {"video_count", 2}}));
  EXPECT_EQ(g.search, "MP4 1080p 1080x1920 竖屏 portrait 30fps H.264 AAC");

  auto silent = Video({{"a.mov", "", Mp4("qt  ", VideoTrak(false))}});
  EXPECT_EQ(silent.preview["container"], "MOV");
  EXPECT_EQ(silent.preview["has_audio"], false);
  EXPECT_EQ(silent.preview["width"], 1920);
  EXPECT_EQ(silent.search, "MOV 1080p 1920x1080 横屏 landscape 30fps H.264 无音轨 静音 muted");
  EXPECT_FALSE(Video({{"song.mp4", "", Mp4("M4A ", AudioTrak())}}).preview.contains("has_audio"));
  EXPECT_EQ(Video({{"x.mp4", "", Mp4("M4V ", "")}}).preview["container"], "M4V");

  // The movie box beyond the first 512 KiB: the name and brand only.
  const std::string late = Box("ftyp", "isom" + Be32(0)) + Box("mdat", std::string(600 << 10, 'm')) +
                           Box("moov", Box("mvhd", Zeros(12) + Be32(1000) + Be32(20000) + Zeros(4)));
  EXPECT_EQ(Video({{"late.mp4", "", late}}).preview,
            (nlohmann::json{{"filename", "late.mp4"}, {"container", "MP4"}, {"file_count", 1}, {"video_count", 1}}));
  // A 64-bit size near the largest value is a cut-off box, never a read
  // outside the head.
  const std::string huge = Box("ftyp", "isom" + Be32(0)) + Be32(1) + "mdat" + std::string(8, '\xff') + Zeros(64);
  EXPECT_EQ(Video({{"h.mp4", "", huge}}).preview["container"], "MP4");
  // A version-1 movie header whose duration no millisecond count can hold
  // leaves the duration (and so the bit rate) unset.
  const std::string forged = Box("ftyp", "isom" + Be32(0)) +
                             Box("moov", Box("mvhd", std::string(1, '\x01') + Zeros(19) + Be32(1) + Be32(0x7fffffff) +
                                                         Be32(0xffffffff) + Zeros(4)));
  auto f = Video({{"f.mp4", "", forged}});
  ASSERT_FALSE(f.preview.is_null());
  EXPECT_FALSE(f.preview.contains("duration_ms")) << f.preview;
  EXPECT_FALSE(f.preview.contains("bitrate_bps")) << f.preview;
}

TEST(VideoPreview, MatroskaAndAvi) {
  const std::string header = El(0x1A45DFA3, El(0x4282, std::string("webm\0", 5)));
  double five_s = 5000.0;
  uint64_t bits;
  std::memcpy(&bits, &five_s, 8);
  std::string dur;
  for (int i = 7; i >= 0; --i) dur += char(bits >> (i * 8) & 0xff);
  const std::string info = El(0x1549A966, El(0x2AD7B1, "\x0f\x42\x40") + El(0x4489, dur));
  const std::string vtrack = El(0xAE, El(0x83, "\x01") + El(0x86, "V_VP9") + El(0x23E383, "\x01\xfc\xfc\x7b") +
                                          El(0xE0, El(0xB0, std::string("\x05\x00", 2)) + El(0xBA, "\x02\xd0")));
  const std::string atrack = El(0xAE, El(0x83, "\x02") + El(0x86, "A_OPUS"));
  // The segment's size is unknown, as a live recording leaves it.
  const std::string mkv = header + "\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff" + info +
                          El(0x1654AE6B, vtrack + atrack);
  auto g = Video({{"clip.mkv", "", mkv}});
  EXPECT_EQ(g.preview["container"], "WebM");
  EXPECT_EQ(g.preview["duration_ms"], 5000);
  EXPECT_EQ(g.preview["width"], 1280);
  EXPECT_EQ(g.preview["height"], 720);
  EXPECT_EQ(g.preview["fps"], 30);
  EXPECT_EQ(g.preview["video_codec"], "VP9");
  EXPECT_EQ(g.preview["audio_codec"], "Opus");
  EXPECT_EQ(g.preview["has_audio"], true);

  auto le = [](uint32_t v) { return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)}; };
  auto chunk = [&](const std::string& id, const std::string& body) { return id + le(body.size()) + body; };
  const std::string avih = le(40000) + le(0) + le(0) + le(0) + le(250) + le(0) + le(0) + le(0) + le(640) + le(360);
  const std::string strl = chunk("LIST", "strl" + chunk("strh", "vidsxvid"));
  const std::string avi = "RIFF" + le(0) + "AVI " + chunk("LIST", "hdrl" + chunk("avih", avih) + strl);
  auto a = Video({{"really.mp4", "", avi}});
  EXPECT_EQ(a.preview["container"], "AVI");
  EXPECT_EQ(a.preview["fps"], 25);
  EXPECT_EQ(a.preview["duration_ms"], 10000);
  EXPECT_EQ(a.preview["video_codec"], "MPEG-4");
  EXPECT_EQ(a.preview["has_audio"], false);
  EXPECT_EQ(a.search, "AVI 360p 640x360 横屏 landscape 25fps MPEG-4 无音轨 静音 muted");
}

TEST(VideoPreview, NamesAndTypes) {
  auto byMime = Video({{"clip.mp4/notes", "video/mp4; codecs=\"avc1\"", "short"}});
  EXPECT_EQ(byMime.preview["container"], "MP4");
  EXPECT_EQ(byMime.preview["filename"], "notes");
  EXPECT_TRUE(Video({{"clip.mp4/notes", "text/plain", "x"}}).preview.is_null());
  EXPECT_TRUE(Video({{"a.mp4", "", "x", false}}).preview.is_null());
  // A long non-ASCII name is cut on a character, so the preview stays text.
  const std::string name = "a" + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "é";
    return s;
  }() + ".mp4";
  auto cut = Video({{name, "", ""}});
  ASSERT_FALSE(cut.preview.is_null());
  EXPECT_EQ(cut.preview["filename"], name.substr(0, 255));
  EXPECT_EQ(VideoContainerFromName(" X.WebM "), "WebM");
  EXPECT_EQ(VideoContainerFromName("noext"), "");
  EXPECT_EQ(VideoContainerFromMIME(" Video/X-Matroska ;x=1"), "MKV");
}

TEST(VideoPreview, DisplayOperations) {
  struct Case {
    int64_t w, h, ms, bps;
    std::string tier, aspect, duration, bitrate;
  };
  const Case cases[] = {
      {1920, 1080, 400, 999, "1080p", "16:9", "00:01", "999 bps"},
      {1080, 1920, 59500, 999999, "1080p", "9:16", "01:00", "1000 Kbps"},
      {2560, 1080, 3600000, 1000000, "2K", "21:9", "1:00:00", "1.0 Mbps"},
      {3840, 1600, 0, 0, "4K", "21:9", "", ""},
      {854, 480, 1499, 1500, "480p", "16:9", "00:01", "2 Kbps"},
      {640, 360, 1500, -1, "360p", "16:9", "00:02", ""},
      {1000, 600, 0, 0, "480p", "16:9", "", ""},
      {0, 0, 0, 0, "", "MP4", "", ""},
  };
  for (const auto& c : cases) {
    VideoPreview v;
    v.container = "MP4";
    v.width = c.w, v.height = c.h, v.duration_ms = c.ms, v.bitrate_bps = c.bps;
    EXPECT_EQ(v.ResolutionTier(), c.tier) << c.w << "x" << c.h;
    EXPECT_EQ(v.AspectLabel(), c.aspect) << c.w << "x" << c.h;
    EXPECT_EQ(v.FormatDuration(), c.duration) << c.ms;
    EXPECT_EQ(v.FormatBitrate(), c.bitrate) << c.bps;
  }
  VideoPreview v;
  EXPECT_FALSE(v.Valid());
  v.container = "MP4";
  EXPECT_TRUE(v.Valid());
  v.video_codec = "H\x01";
  EXPECT_FALSE(v.Valid());
  v.video_codec = "\xC2\x85";  // U+0085, a C1 control
  EXPECT_FALSE(v.Valid());
  v.video_codec.clear();
  v.fps = -1;
  EXPECT_FALSE(v.Valid());
}

}  // namespace
}  // namespace kivo::builtinpreview

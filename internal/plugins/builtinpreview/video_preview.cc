/*
 * Builds a video preview from the name, size and first 512 KiB of the first video among an item's
 * file parts. VideoProvider picks the part and reads its head; ParseVideoHeader looks at the
 * leading bytes and hands them to the ISO, Matroska or AVI parser. Each parser sits on a small
 * walker that calls a visitor for every element it can read, and the visitors fill one shared
 * VideoPreview. The container guessed from the name or MIME type is set first, so a parser may
 * correct it. Unknown figures stay zero, empty or unset and are left out of the JSON.
 */
#include "internal/plugins/builtinpreview/video_preview.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "internal/base/gcc_warnings.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/plugins/builtinpreview/zip_directory.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

using Bytes = std::span<const uint8_t>;

// Details stored beyond this point are not seen: an MP4 whose "moov" follows a large media box
// gets no duration or picture size.
constexpr size_t kHeadBytes = 512 << 10;
constexpr size_t kNameBytes = 256;
// A picture side above this is treated as unknown, not clamped.
constexpr int64_t kMaxSide = 16384;
// Bounds the work on one time-to-sample table. Samples and time are summed over the same entries,
// so a capped table still gives a fair average rate.
constexpr uint32_t kSttsEntries = 4096;

// No bounds check here or in the readers below: the caller must know that the bytes from `at`
// onwards exist.
uint32_t Be32(Bytes b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint64_t Be64(Bytes b, size_t at) { return uint64_t{Be32(b, at)} << 32 | Be32(b, at + 4); }
uint32_t Le32(Bytes b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
// A view of the same bytes, not a copy, so it must not outlive the buffer.
std::string_view Text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string_view Code(Bytes b, size_t at) { return Text(b.subspan(at, 4)); }

bool ValidToken(std::string_view s) {
  if (!textutil::ValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    // Refuses control characters: below 0x20, DEL, and the range 0x80 to 0x9f.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    i += n == 0 ? 1 : n;
  }
  return true;
}

// A figure computed in floating point, truncated; one that a signed 64-bit
// value cannot hold (a forged 64-bit duration, say) is left unset instead
// of becoming an arbitrary number.
int64_t Truncate(double v) { return v >= 0 && v < 9.2e18 ? static_cast<int64_t>(v) : 0; }

// Zero stands for "unknown" and is also the answer for a rate outside 1 to 240. 29.97 becomes 30.
int64_t RoundFps(double fps) { return fps >= 1 && fps <= 240 ? static_cast<int64_t>(std::round(fps)) : 0; }

// The first `max` bytes of `s`, backed off to the start of a character, so
// a cut name stays text.
std::string CutOnCharacter(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[end] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so the cut moves back.
  size_t end = max;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// ISO base media file format.
using BoxVisitor = std::function<void(std::string_view type, Bytes body)>;

// Boxes that hold other boxes, and so are worth entering even when the head ends inside them.
bool IsIsoContainer(std::string_view t) {
  return t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl";
}

// Visits sibling boxes in file order. A box is a 4-byte size that includes its header, a 4-byte
// type and a body. The walk ends quietly at the first box that makes no sense, keeping what was
// found before it.
void WalkBoxes(Bytes data, const BoxVisitor& visit) {
  size_t at = 0;
  while (data.size() - at >= 8) {
    uint64_t size = Be32(data, at);
    const std::string_view type = Code(data, at + 4);
    size_t header = 8;
    const size_t left = data.size() - at;
    // Size 0 means that the box runs to the end of the data; size 1 means that the real size is a
    // 64-bit number after the type.
    if (size == 0) {
      size = left;
    } else if (size == 1) {
      if (left < 16) return;
      size = Be64(data, at + 8);
      header = 16;
    }
    // A size smaller than the header would make the body length below wrap around, and a tiny one
    // would hold up the walk.
    if (size < header) return;
    if (size > left) {
      // The box is cut off by the end of the data. A container is entered with the bytes present,
      // but a plain box is skipped because its fields may be incomplete.
      if (IsIsoContainer(type)) visit(type, data.subspan(at + header));
      return;
    }
    visit(type, data.subspan(at + header, static_cast<size_t>(size) - header));
    at += static_cast<size_t>(size);
  }
}

// Time scale and duration of an "mvhd" or "mdhd" body.
std::pair<uint32_t, uint64_t> ScaleAndDuration(Bytes b) {
  if (b.size() < 20) return {0, 0};
  // Version 0 has 32-bit times, which puts the scale at 12 and the duration at 16. Version 1 has
  // 64-bit times, so they move to 20 and 24 and the duration takes 8 bytes.
  if (b[0] == 0) return {Be32(b, 12), Be32(b, 16)};
  if (b[0] == 1 && b.size() >= 32) return {Be32(b, 20), Be64(b, 24)};
  return {0, 0};
}

// Takes the four-character code of the sample entry. An unknown code gives an empty name, which
// the JSON and the search text then leave out.
std::string IsoVideoCodec(std::string_view c) {
  if (c == "avc1" || c == "avc3") return "H.264";
  if (c == "hev1" || c == "hvc1") return "HEVC";
  if (c == "av01") return "AV1";
  if (c == "vp08") return "VP8";
  if (c == "vp09") return "VP9";
  if (c == "mp4v") return "MPEG-4";
  for (const char* p : {"apch", "apcn", "apcs", "apco", "ap4h", "ap4x"})
    if (c == p) return "ProRes";
  return {};
}

std::string IsoAudioCodec(std::string_view c) {
  if (c == "mp4a") return "AAC";
  if (c == ".mp3") return "MP3";
  if (c == "Opus") return "Opus";
  if (c == "fLaC") return "FLAC";
  if (c == "alac") return "ALAC";
  if (c == "ac-3" || c == "ec-3") return "AC-3";
  // Different layouts of uncompressed samples, all shown under one name.
  for (const char* p : {"lpcm", "sowt", "twos", "in24", "in32", "fl32"})
    if (c == p) return "PCM";
  return {};
}

// Kept apart from the codec names, because a track with an unknown codec still shows that the file
// has sound or pictures.
struct IsoTracks {
  bool video = false, audio = false;
};

// Gathers the facts of one track first and uses them after the walk, since the handler that tells
// sound from video may come after the other boxes.
void ParseTrak(Bytes trak, VideoPreview& v, IsoTracks& seen) {
  int64_t w = 0, h = 0;
  bool rotated = false;
  std::string handler, entry;
  uint32_t scale = 0;
  uint64_t media_duration = 0, samples = 0, time = 0;
  WalkBoxes(trak, [&](std::string_view type, Bytes b) {
    if (type == "tkhd") {
      // In version 0 the matrix starts at 40 and the height ends at 84. Version 1 is 12 bytes
      // longer, which gives 52 and 96.
      if (b.size() < 84) return;
      size_t m = 40;
      if (b[0] == 1) {
        if (b.size() < 96) return;
        m = 52;
      }
      const uint32_t m0 = Be32(b, m), m1 = Be32(b, m + 4), m3 = Be32(b, m + 12), m4 = Be32(b, m + 16);
      // Width and height are 16.16 fixed-point numbers; the shift keeps the whole part.
      w = Be32(b, m + 36) >> 16;
      h = Be32(b, m + 40) >> 16;
      // Zeros on the diagonal with both cross terms set mean a quarter turn, so a 1920x1080 track
      // is shown as 1080x1920.
      rotated = m0 == 0 && m4 == 0 && m1 != 0 && m3 != 0;
      if (w > kMaxSide || h > kMaxSide) w = 0, h = 0, rotated = false;
    } else if (type == "mdia") {
      WalkBoxes(b, [&](std::string_view t2, Bytes b2) {
        if (t2 == "hdlr" && b2.size() >= 12) handler = std::string(Code(b2, 8));
        else if (t2 == "mdhd") std::tie(scale, media_duration) = ScaleAndDuration(b2);
        else if (t2 == "minf")
          WalkBoxes(b2, [&](std::string_view t3, Bytes b3) {
            if (t3 != "stbl") return;
            WalkBoxes(b3, [&](std::string_view t4, Bytes b4) {
              // The first entry's code follows 4 bytes of version and flags, a 4-byte count and a
              // 4-byte entry size, hence offset 12. Later entries are not read.
              if (t4 == "stsd" && b4.size() >= 16) {
                entry = std::string(Code(b4, 12));
              } else if (t4 == "stts" && b4.size() >= 8) {
                // The least of the declared count, the entries that fit in the box and the cap, so
                // a false count cannot cause a read past the end.
                const uint64_t n = std::min<uint64_t>({Be32(b4, 4), (b4.size() - 8) / 8, kSttsEntries});
                for (uint64_t i = 0; i < n; ++i) {
                  const uint64_t count = Be32(b4, 8 + i * 8), delta = Be32(b4, 12 + i * 8);
                  // An entry stands for `count` samples in a row, each lasting `delta` ticks.
                  samples += count;
                  time += count * delta;
                }
              }
            });
          });
      });
    }
  });
  if (handler == "soun") {
    seen.audio = true;
    if (v.audio_codec.empty() && !entry.empty()) v.audio_codec = IsoAudioCodec(entry);
  } else if (handler == "vide") {
    seen.video = true;
    // The first video track with a usable size wins; later ones do not replace it.
    if (w > 0 && h > 0 && v.width == 0) {
      v.width = rotated ? h : w;
      v.height = rotated ? w : h;
    }
    if (v.video_codec.empty() && !entry.empty()) v.video_codec = IsoVideoCodec(entry);
    if (v.fps == 0 && scale != 0 && samples != 0) {
      // The summed sample times are preferred, and the duration of the media header is the
      // fallback.
      const uint64_t d = time != 0 ? time : media_duration;
      // With scale 30000 and 300 samples of 1001 ticks: 300 * 30000 / 300300 = 29.97, so 30.
      if (d != 0) v.fps = RoundFps(static_cast<double>(samples) * scale / static_cast<double>(d));
    }
  }
}

// Reads the brand for the container, the movie header for the duration, and each track through
// ParseTrak.
void ParseISOBMFF(Bytes data, VideoPreview& v) {
  IsoTracks seen;
  WalkBoxes(data, [&](std::string_view type, Bytes b) {
    if (type == "ftyp" && b.size() >= 4) {
      // The Apple brands override the container taken from the name. Any other brand sets MP4 only
      // when nothing is known yet, so a ".mov" name is kept.
      const std::string_view brand = Code(b, 0);
      if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") v.container = "M4V";
      else if (brand == "qt  ") v.container = "MOV";
      else if (v.container.empty()) v.container = "MP4";
    } else if (type == "moov") {
      WalkBoxes(b, [&](std::string_view t, Bytes body) {
        if (t == "mvhd") {
          auto [scale, duration] = ScaleAndDuration(body);
          // Ticks to milliseconds: 1500 ticks at a scale of 600 are 2500 ms.
          if (scale != 0 && duration != 0)
            v.duration_ms = Truncate(static_cast<double>(duration) * 1000 / scale);
        } else if (t == "trak") {
          ParseTrak(body, v, seen);
        }
      });
    }
  });
  // Sound is called present or absent only once a video track was seen; otherwise it stays unset,
  // which means unknown.
  if (seen.video) v.has_audio = seen.audio;
}

// Matroska and WebM.
constexpr uint64_t kSegment = 0x18538067, kInfo = 0x1549A966, kTracks = 0x1654AE6B, kTrackEntry = 0xAE,
                   kVideo = 0xE0;

// The leading zero bits of the first byte give the length, 1 to 4 bytes. The marker bit stays in
// the value, so the result compares directly with constants such as 0x1A45DFA3, whose first byte
// 0x1A means four bytes.
std::optional<std::pair<uint64_t, size_t>> ReadEBMLID(Bytes b, size_t at) {
  if (at >= b.size() || b[at] == 0) return std::nullopt;
  size_t len = 0;
  for (int bit = 7; bit >= 4; --bit)
    if (b[at] & (1 << bit)) {
      len = static_cast<size_t>(8 - bit);
      break;
    }
  if (len == 0 || b.size() - at < len) return std::nullopt;
  uint64_t id = 0;
  for (size_t i = 0; i < len; ++i) id = id << 8 | b[at + i];
  return std::pair{id, len};
}

struct EbmlSize {
  uint64_t value = 0;
  size_t len = 0;
  bool unknown = false;
};

// Like an ID but up to 8 bytes long and with the marker bit removed: 0x40 0x02 is two bytes with
// the value 2. A zero first byte is refused at once, which also guarantees that the loop looking
// for the marker ends.
std::optional<EbmlSize> ReadEBMLSize(Bytes b, size_t at) {
  if (at >= b.size() || b[at] == 0) return std::nullopt;
  size_t len = 1;
  while (!(b[at] & (0x80 >> (len - 1)))) ++len;
  if (b.size() - at < len) return std::nullopt;
  uint64_t v = b[at] & ((0x80 >> (len - 1)) - 1);
  for (size_t i = 1; i < len; ++i) v = v << 8 | b[at + i];
  // All value bits set is the reserved "unknown size": the single byte 0xFF gives 0x7F, which
  // equals `all`.
  const uint64_t all = (uint64_t{1} << (7 * len)) - 1;
  return EbmlSize{v, len, v == all};
}

using EbmlVisitor = std::function<void(uint64_t id, Bytes body)>;

// Visits sibling elements in order and stops at the first unreadable ID or size.
void WalkEBML(Bytes data, const EbmlVisitor& visit) {
  size_t at = 0;
  while (at < data.size()) {
    auto id = ReadEBMLID(data, at);
    if (!id) return;
    at += id->second;
    if (at >= data.size()) return;
    auto size = ReadEBMLSize(data, at);
    if (!size) return;
    at += size->len;
    const size_t left = data.size() - at;
    // With an unknown size or a body longer than the data, the end of the element cannot be found.
    // The listed containers are entered with the rest of the data, others are dropped, and the
    // walk ends either way.
    if (size->unknown || size->value > left) {
      const uint64_t i = id->first;
      if (i == kSegment || i == kInfo || i == kTracks || i == kTrackEntry || i == kVideo) visit(i, data.subspan(at));
      return;
    }
    visit(id->first, data.subspan(at, static_cast<size_t>(size->value)));
    at += static_cast<size_t>(size->value);
  }
}

// Big-endian with any number of bytes: an empty body is 0, and beyond eight bytes only the last
// eight count.
uint64_t Unsigned(Bytes b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}
// Strings may be padded with zero bytes at the end, which would spoil the comparisons.
std::string TextNoNul(Bytes b) {
  std::string_view s = Text(b);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

std::string MatroskaVideoCodec(std::string_view id) {
  if (id.starts_with("V_VP9")) return "VP9";
  if (id.starts_with("V_VP8")) return "VP8";
  if (id.starts_with("V_AV1")) return "AV1";
  // Searched anywhere in the ID and ahead of the V_MPEG4 test, since H.264 is written
  // "V_MPEG4/ISO/AVC" and would otherwise be called MPEG-4.
  if (id.find("AVC") != std::string_view::npos) return "H.264";
  if (id.find("HEVC") != std::string_view::npos) return "HEVC";
  if (id.starts_with("V_MPEG4")) return "MPEG-4";
  return {};
}

std::string MatroskaAudioCodec(std::string_view id) {
  if (id.starts_with("A_OPUS")) return "Opus";
  if (id.starts_with("A_VORBIS")) return "Vorbis";
  if (id.starts_with("A_AAC")) return "AAC";
  if (id.starts_with("A_FLAC")) return "FLAC";
  if (id.starts_with("A_MPEG/L3")) return "MP3";
  if (id.starts_with("A_AC3") || id.starts_with("A_EAC3")) return "AC-3";
  if (id.starts_with("A_PCM")) return "PCM";
  return {};
}

void ParseEBML(Bytes data, VideoPreview& v) {
  // The format's default of one million nanoseconds, or 1 ms, per tick, used when the file gives
  // no scale or a zero one.
  uint64_t scale = 1000000;
  double duration = 0;
  bool video = false, audio = false;
  WalkEBML(data, [&](uint64_t id, Bytes b) {
    if (id == 0x1A45DFA3) {
      WalkEBML(b, [&](uint64_t i, Bytes body) {
        if (i != 0x4282) return;
        // The document type tells WebM from Matroska and overrides the file name; any other type
        // leaves the container as it was.
        const std::string doc = textutil::ToLower(TextNoNul(body));
        if (doc == "webm") v.container = "WebM";
        else if (doc == "matroska") v.container = "MKV";
      });
    } else if (id == kSegment) {
      WalkEBML(b, [&](uint64_t i, Bytes body) {
        if (i == kInfo) {
          WalkEBML(body, [&](uint64_t j, Bytes e) {
            if (j == 0x2AD7B1) {
              if (uint64_t s = Unsigned(e); s != 0) scale = s;
            } else if (j == 0x4489) {
              // The duration is a big-endian float of 4 or 8 bytes. Its bits are read as an
              // integer and then copied into the float type.
              if (e.size() == 4) {
                float f;
                uint32_t bits = Be32(e, 0);
                std::memcpy(&f, &bits, 4);
                duration = f;
              } else if (e.size() == 8) {
                double d;
                uint64_t bits = Be64(e, 0);
                std::memcpy(&d, &bits, 8);
                duration = d;
              } else {
                duration = 0;
              }
            }
          });
        } else if (i == kTracks) {
          WalkEBML(body, [&](uint64_t j, Bytes track) {
            if (j != kTrackEntry) return;
            uint64_t type = 0, frame_ns = 0, w = 0, h = 0;
            std::string codec;
            // The fields are gathered before use because the track type may come after the codec
            // or the size.
            WalkEBML(track, [&](uint64_t k, Bytes e) {
              if (k == 0x83) type = Unsigned(e);
              else if (k == 0x86) codec = TextNoNul(e);
              else if (k == 0x23E383) frame_ns = Unsigned(e);
              else if (k == kVideo)
                WalkEBML(e, [&](uint64_t m, Bytes px) {
                  if (m == 0xB0) w = Unsigned(px);
                  else if (m == 0xBA) h = Unsigned(px);
                });
            });
            if (type == 1) {
              video = true;
              if (w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && v.width == 0) {
                v.width = static_cast<int64_t>(w);
                v.height = static_cast<int64_t>(h);
              }
              if (v.video_codec.empty()) v.video_codec = MatroskaVideoCodec(codec);
              // The frame time is in nanoseconds: 33,333,333 gives 30 fps.
              if (v.fps == 0 && frame_ns != 0) v.fps = RoundFps(1e9 / static_cast<double>(frame_ns));
            } else if (type == 2) {
              audio = true;
              if (v.audio_codec.empty()) v.audio_codec = MatroskaAudioCodec(codec);
            }
          });
        }
      });
    }
  });
  // Worked out after the walk, because the scale may follow the duration in the file. 5000 ticks
  // of 1,000,000 ns are 5000 ms.
  if (duration > 0 && scale != 0) {
    v.duration_ms = Truncate(duration * static_cast<double>(scale) / 1e6);
  }
  if (video) v.has_audio = audio;
}

// RIFF AVI.
using ChunkVisitor = std::function<void(std::string_view id, Bytes body)>;

// Sizes are little-endian and leave out the 8-byte chunk header. Unlike the other walkers, this
// one does not enter a chunk that runs past the data, so a header list must lie whole inside the
// head.
void WalkRIFF(Bytes data, const ChunkVisitor& visit) {
  size_t at = 0;
  while (data.size() - at >= 8) {
    const std::string_view id = Code(data, at);
    const uint64_t size = Le32(data, at + 4);
    if (size > data.size() - at - 8) return;
    visit(id, data.subspan(at + 8, static_cast<size_t>(size)));
    at += 8 + static_cast<size_t>(size);
    // Chunks start at even offsets and the padding byte is not part of the size: a 5-byte body
    // moves on by 8 + 5 + 1 = 14.
    if ((size & 1) && at < data.size()) ++at;
  }
}

std::string AviVideoCodec(Bytes code) {
  std::string c = TextNoNul(code);
  // These codes are written in either case, so they are compared in capitals.
  for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c == "H264" || c == "X264" || c == "AVC1") return "H.264";
  if (c == "H265" || c == "X265" || c == "HEVC") return "HEVC";
  if (c == "XVID" || c == "DIVX" || c == "DX50" || c == "FMP4") return "MPEG-4";
  if (c == "MJPG") return "MJPEG";
  return {};
}

// Needs at least 12 bytes, which ParseVideoHeader checks before the call; they are the RIFF tag,
// its size and the "AVI " form that subspan(12) skips.
void ParseAVI(Bytes data, VideoPreview& v) {
  v.container = "AVI";
  bool video = false, audio = false;
  WalkRIFF(data.subspan(12), [&](std::string_view id, Bytes b) {
    if (id != "LIST" || b.size() < 4 || Code(b, 0) != "hdrl") return;
    WalkRIFF(b.subspan(4), [&](std::string_view cid, Bytes c) {
      if (cid == "avih" && c.size() >= 40) {
        // Microseconds per frame, total frames, width and height of the main header.
        const uint32_t us = Le32(c, 0), frames = Le32(c, 16), w = Le32(c, 32), h = Le32(c, 36);
        if (w != 0 && h != 0 && w <= kMaxSide && h <= kMaxSide) v.width = w, v.height = h;
        if (us != 0) {
          v.fps = RoundFps(1e6 / us);
          // 250 frames of 40,000 microseconds are 10,000 ms. The product of two 32-bit numbers
          // fits in 64 bits, so the widening must come before the multiplication.
          if (frames != 0) v.duration_ms = static_cast<int64_t>(uint64_t{us} * frames / 1000);
        }
      } else if (cid == "LIST" && c.size() >= 4 && Code(c, 0) == "strl") {
        WalkRIFF(c.subspan(4), [&](std::string_view sid, Bytes s) {
          if (sid != "strh" || s.size() < 8) return;
          if (Code(s, 0) == "auds") audio = true;
          if (Code(s, 0) == "vids") {
            video = true;
            // The codec code follows the stream type at offset 4.
            if (v.video_codec.empty()) v.video_codec = AviVideoCodec(s.subspan(4, 4));
          }
        });
      }
    });
  });
  if (video) v.has_audio = audio;
}

// An average over the whole file, sound and container included: 1,000,000 bytes over 8000 ms are
// 1,000,000 bits per second. A rate already set is kept, so a second call changes nothing.
void FillBitrate(int64_t size, VideoPreview& v) {
  if (v.bitrate_bps == 0 && v.duration_ms > 0 && size > 0)
    v.bitrate_bps = Truncate(static_cast<double>(size) * 8 / (static_cast<double>(v.duration_ms) / 1000));
}

class VideoProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "video_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.video; }
  // An empty optional means that the item has no video to show. Reading the header only adds
  // detail, so failing to open or read the part is not an error and the preview is then made from
  // the name alone.
  Result<std::optional<ProviderOutput>> Enrich(const plugin::Context& ctx, plugin::ActionSource* source,
                                               const plugin::Item& item, const Resolved&) const override {
    if (item.type != "files" || source == nullptr) return std::optional<ProviderOutput>();
    const auto parts = source->Parts();
    int64_t files = 0, videos = 0, chosen = -1;
    std::string container;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].file) continue;
      // Counts file parts of every kind, while `videos` counts those recognised by name or MIME
      // type; only the first of these is opened.
      ++files;
      std::string c = VideoContainerFromName(parts[i].name);
      if (c.empty()) c = VideoContainerFromMIME(parts[i].mime);
      if (c.empty()) continue;
      ++videos;
      if (chosen < 0) chosen = static_cast<int64_t>(i), container = c;
    }
    if (chosen < 0) return std::optional<ProviderOutput>();
    const plugin::ActionPart& part = parts[static_cast<size_t>(chosen)];
    VideoPreview v;
    v.container = container;
    std::string_view name = textutil::TrimSpace(part.name);
    while (name.ends_with('/')) name.remove_suffix(1);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    name = name.substr(name.rfind('/') + 1);
    v.filename = name == "." ? std::string() : CutOnCharacter(name, kNameBytes);
    v.file_count = files;
    v.video_count = videos;
    if (part.size > 0) {
      if (auto r = source->OpenPart(ctx, chosen)) {
        std::vector<uint8_t> head;
        head.reserve(std::min<size_t>(kHeadBytes, static_cast<size_t>(part.size)));
        // More bytes than the limit also count as a good read, since a long video is meant to be
        // cut here; the extra ones are dropped below.
        bool read = ReadBounded(**r, kHeadBytes, head) || head.size() > kHeadBytes;
        (void)(*r)->Close();
        if (head.size() > kHeadBytes) head.resize(kHeadBytes);
        if (read && head.size() >= 12) ParseVideoHeader(head, part.size, v);
      }
    }
    FillBitrate(part.size, v);
    if (!v.Valid()) return std::optional<ProviderOutput>();
    ProviderOutput out = PreviewAnnotation(AnnotationType(), v.ToJson());
    if (std::string terms = BuildVideoSearchText(v); !terms.empty()) out.search_docs.push_back({"video_meta", terms});
    return std::optional<ProviderOutput>(std::move(out));
  }
};

}  // namespace

// The parser is chosen by the bytes and not by the file name, so a misnamed file is still read
// properly. Data that matches no form leaves the preview as it came in.
void ParseVideoHeader(Bytes head, int64_t size, VideoPreview& v) {
  if (head.size() >= 8 && Code(head, 4) == "ftyp") ParseISOBMFF(head, v);
  else if (head.size() >= 4 && Be32(head, 0) == 0x1A45DFA3) ParseEBML(head, v);
  else if (head.size() >= 12 && Code(head, 0) == "RIFF" && Code(head, 8) == "AVI ") ParseAVI(head, v);
  else if (head.size() >= 8 && (Code(head, 4) == "moov" || Code(head, 4) == "wide" || Code(head, 4) == "free"))
    ParseISOBMFF(head, v);
  FillBitrate(size, v);
}

// The last check before the preview is written out. The container is required, the other texts may
// be empty, and zero passes as "unknown" while a negative figure does not.
bool VideoPreview::Valid() const {
  if (container.empty() || container.size() > 16 || !ValidToken(container)) return false;
  if (filename.size() > kNameBytes || (!filename.empty() && !ValidToken(filename))) return false;
  for (const auto* c : {&video_codec, &audio_codec})
    if (c->size() > 32 || (!c->empty() && !ValidToken(*c))) return false;
  for (int64_t n : {duration_ms, width, height, fps, bitrate_bps, file_count, video_count})
    if (n < 0) return false;
  return true;
}

// Either side can reach a tier, so 1920x800 and the upright 1080x1920 are both "1080p". Below 480
// the shorter side names itself: 640x360 gives "360p".
std::string VideoPreview::ResolutionTier() const {
  if (width <= 0 || height <= 0) return {};
  const int64_t s = std::min(width, height), l = std::max(width, height);
  if (s >= 2160 || l >= 3840) return "4K";
  if (s >= 1440 || l >= 2560) return "2K";
  if (s >= 1080 || l >= 1920) return "1080p";
  if (s >= 720 || l >= 1280) return "720p";
  if (s >= 480) return "480p";
  return fmt::format("{}p", s);
}

// The tolerance windows do not overlap, so the order of the tests does not matter. A ratio outside
// them falls back to 16:9 or 9:16 by orientation, and without a size the container name is shown.
std::string VideoPreview::AspectLabel() const {
  if (width <= 0 || height <= 0) return container;
  const double r = static_cast<double>(width) / static_cast<double>(height);
  if (std::abs(r - 16.0 / 9) < 0.08) return "16:9";
  if (std::abs(r - 0.5625) < 0.06) return "9:16";
  if (std::abs(r - 1) < 0.05) return "1:1";
  if (std::abs(r - 4.0 / 3) < 0.06) return "4:3";
  if (std::abs(r - 0.75) < 0.06) return "3:4";
  if (std::abs(r - 7.0 / 3) < 0.12) return "21:9";
  return width >= height ? "16:9" : "9:16";
}

std::string VideoPreview::FormatDuration() const {
  if (duration_ms <= 0) return {};
  // Rounds to whole seconds before splitting, so 59,600 ms is "01:00" and not "00:60". A clip
  // under half a second shows as "00:01", and 3,725,000 ms as "1:02:05".
  int64_t s = static_cast<int64_t>(std::round(static_cast<double>(duration_ms) / 1000));
  if (s == 0) s = 1;
  const int64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  return h > 0 ? fmt::format("{}:{:02}:{:02}", h, m, sec) : fmt::format("{:02}:{:02}", m, sec);
}

std::string VideoPreview::FormatBitrate() const {
  if (bitrate_bps <= 0) return {};
  // One decimal from a million upwards: 2,500,000 gives "2.5 Mbps". Smaller rates are whole Kbps
  // or plain bps.
  if (bitrate_bps > 999999) return fmt::format("{:.1f} Mbps", static_cast<double>(bitrate_bps) / 1e6);
  if (bitrate_bps < 1000) return fmt::format("{} bps", bitrate_bps);
  return fmt::format("{:.0f} Kbps", static_cast<double>(bitrate_bps) / 1000);
}

nlohmann::ordered_json VideoPreview::ToJson() const {
  nlohmann::ordered_json j;
  jsonutil::PutIfNotEmpty(j, "filename", filename);
  j["container"] = container;
  jsonutil::PutIfNotZero(j, "duration_ms", duration_ms);
  jsonutil::PutIfNotZero(j, "width", width);
  jsonutil::PutIfNotZero(j, "height", height);
  jsonutil::PutIfNotZero(j, "fps", fps);
  jsonutil::PutIfNotEmpty(j, "video_codec", video_codec);
  jsonutil::PutIfNotEmpty(j, "audio_codec", audio_codec);
  // Written even when false, because a missing member means that it is not known whether there is
  // sound.
  if (has_audio) j["has_audio"] = *has_audio;
  jsonutil::PutIfNotZero(j, "bitrate_bps", bitrate_bps);
  jsonutil::PutIfNotZero(j, "file_count", file_count);
  jsonutil::PutIfNotZero(j, "video_count", video_count);
  return j;
}

std::string VideoContainerFromName(std::string_view name) {
  name = textutil::TrimSpace(name);
  size_t dot = std::string_view::npos;
  for (size_t i = name.size(); i-- > 0;) {
    // Stops at the last slash, so a dot in a folder name is not taken for an extension.
    if (name[i] == '/') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string_view::npos) return {};
  const std::string ext = textutil::ToLower(name.substr(dot));
  if (ext == ".mp4") return "MP4";
  if (ext == ".mov") return "MOV";
  if (ext == ".m4v") return "M4V";
  if (ext == ".mkv") return "MKV";
  if (ext == ".webm") return "WebM";
  if (ext == ".avi") return "AVI";
  return {};
}

std::string VideoContainerFromMIME(std::string_view mime) {
  // Drops parameters such as "; codecs=..." before comparing. Without a semicolon find gives npos
  // and the whole type is kept.
  const std::string m = textutil::ToLower(textutil::TrimSpace(mime.substr(0, mime.find(';'))));
  if (m == "video/mp4") return "MP4";
  if (m == "video/quicktime") return "MOV";
  if (m == "video/x-m4v") return "M4V";
  if (m == "video/matroska" || m == "video/x-matroska") return "MKV";
  if (m == "video/webm") return "WebM";
  if (m == "video/avi" || m == "video/x-msvideo") return "AVI";
  return {};
}

std::string BuildVideoSearchText(const VideoPreview& v) {
  // Empty terms may go in freely, since the loop at the end skips them.
  std::vector<std::string> terms = {v.container, v.ResolutionTier()};
  if (v.width > 0 && v.height > 0) {
    terms.push_back(fmt::format("{}x{}", v.width, v.height));
    if (v.Portrait()) terms.insert(terms.end(), {"竖屏", "portrait"});
    else terms.insert(terms.end(), {"横屏", "landscape"});
  }
  if (v.fps > 0) terms.push_back(fmt::format("{}fps", v.fps));
  terms.push_back(v.video_codec);
  terms.push_back(v.audio_codec);
  // Added only when the sound is known to be missing, not when it is unset.
  if (v.has_audio && !*v.has_audio) terms.insert(terms.end(), {"无音轨", "静音", "muted"});
  std::string out;
  for (const auto& t : terms) {
    const std::string_view s = textutil::TrimSpace(t);
    // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    if (!s.empty()) out += (out.empty() ? "" : " ") + std::string(s);
    KIVO_GCC_RESTORE
  }
  return out;
}

std::unique_ptr<Provider> NewVideoPreviewProvider() { return std::make_unique<VideoProvider>(); }

}  // namespace kivo::builtinpreview

/*
 * Turns clip headers into JSON and back, measures them against fixed and configured limits, and
 * cleans names and trace contexts. ParseClip checks the shape of received text and does not call
 * Validate or Fits, so a caller has to run those on the result before relying on its part sizes or
 * count. ToJson is also the input to the digest in HedgeView, so changing its member order or
 * which members it leaves out changes that digest as well.
 */
#include "internal/wire/clip_header.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::wire {
namespace {

using jsonfields::FieldReader;
using jsonfields::OJson;

// Quoted text: double quotes with backslash escapes for quotes, backslashes
// and anything not printable ASCII, so a hostile kind cannot forge log lines.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up positive, so they fall in the >= 0x7f
  // branch. The two UTF-8 bytes of an e-acute come out as \xc3\xa9.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// An empty view passes, so the length has to be settled by the caller. SanitizeTraceParent does
// that by slicing fixed widths.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The match is exact and case-sensitive. image/png is absent from the list, so Validate accepts a
// PNG as a "fmt" part and refuses it as an "image" part.
bool IsOriginalImageType(std::string_view mime) {
  static constexpr std::array<std::string_view, 6> kTypes = {"image/tiff", "image/jpeg", "image/gif",
                                                            "image/heic", "image/heif", "image/webp"};
  for (auto t : kTypes) {
    if (mime == t) return true;
  }
  return false;
}

// Checks run from the header's own fields to the parts and then their sum, and the first failure
// decides the message. Sizes here are the unpacked ones, not the bytes on the wire.
Status Clip::Validate() const {
  // An empty intent is accepted, which is also what ParseClip leaves when the member is absent.
  if (!send_intent.empty() && send_intent != kIntentAutomatic && send_intent != kIntentExplicit) {
    return Fail(Error::New("wire: invalid send intent"));
  }
  if (source_application && !sourceapp::Validate(*source_application)) {
    return Fail(Error::New("wire: invalid source application metadata"));
  }
  // Checked before the loop because the bound on the running sum depends on it: 4,096 parts of 4
  // GiB come to 2^44, far below the int64_t maximum.
  if (parts.size() > kMaxParts) return Fail(Error::New("wire: too many parts"));
  // Each size is capped at 4 GiB before it is added, so the running sum of
  // at most 4,096 of them cannot overflow.
  int64_t total = 0;
  for (const PartMeta& p : parts) {
    if (p.size < 0) return Fail(Error::New("wire: negative part size"));
    if (p.zstd_bytes != 0 &&
        (p.kind != kKindImage || p.name != "image/tiff" || p.zstd_bytes < 0 ||
         p.zstd_bytes > p.size + kMaxPackedOverhead)) {
      return Fail(Error::New("wire: invalid packed image size"));
    }
    if (p.kind == kKindFmt) {
      // Keeps one route for these formats: a JPEG labelled "fmt" would otherwise get by without
      // the image rules below.
      if (IsOriginalImageType(p.name)) {
        return Fail(Error::New("wire: original image requires the image part kind"));
      }
      if (p.size > kMaxFmtPart) return Fail(Error::New(fmt::format("wire: {} is {} bytes, over the limit", p.name, p.size)));
    } else if (p.kind == kKindFile) {
      if (p.size > kMaxFilePart) {
        return Fail(Error::New(fmt::format("wire: file {} is {} bytes, over the limit", p.name, p.size)));
      }
    } else if (p.kind == kKindImage) {
      // An image must hold at least one byte, whereas "fmt" and "file" parts may be empty.
      if (!IsOriginalImageType(p.name) || p.size < 1 || p.size > kMaxImagePart) {
        return Fail(Error::New("wire: invalid original image"));
      }
    } else {
      return Fail(Error::New(fmt::format("wire: unknown part kind {}", Quote(p.kind))));
    }
    total += p.size;
  }
  // Exactly 4 GiB passes, so one file of the largest allowed size fits only if the other parts add
  // no bytes.
  if (total > kMaxClipTotal) return Fail(Error::New("wire: clipboard message too large"));
  return Ok();
}

// Both limits are inclusive, and the file limit applies to "file" parts alone; other kinds count
// only towards the total. Default Limits are zero, which refuses any clip with a part of positive
// size.
Status Clip::Fits(const Limits& limits) const {
  int64_t total = 0;
  for (const PartMeta& p : parts) {
    if (p.kind == kKindFile && p.size > limits.file) {
      return Fail(Error::New(fmt::format("file {} is {} bytes, over the configured limit", p.name, p.size)));
    }
    // Saturate rather than overflow for headers that were never validated.
    total = (p.size > 0 && total > INT64_MAX - p.size) ? INT64_MAX : total + std::max<int64_t>(p.size, 0);
  }
  if (total > limits.total) return Fail(Error::New("clipboard is over the configured size limit"));
  return Ok();
}

// Sizes are inclusive at the top, and an empty part is not eligible. The part must be of kind
// "fmt", so a file that happens to be named text/plain does not qualify.
bool Clip::HedgeEligible() const {
  if (parts.size() != 1) return false;
  const PartMeta& p = parts[0];
  if (p.kind != kKindFmt || p.size < 1) return false;
  return (p.name == "text/plain" && p.size <= 4096) || (p.name == "image/png" && p.size <= 32768);
}

// Works on a copy, so the clip itself keeps its flags and trace. Every field not overridden here
// still counts: a different send_seq, ts or part size gives a different view.
std::string Clip::HedgeView() const {
  Clip c = *this;
  c.hedged = true;
  c.traceparent.clear();
  // `framed` names the body form of one connection, not the clip: the
  // session's copy is framed wherever the peer reads framed bodies, the
  // relay's never is. Keeping it in the view gave the two copies of one
  // clip different views, so the receiver took the relay copy for another
  // clip and the sender's queries and notices for unknown ones.
  c.framed = false;
  // Dump can fail, for instance on an id that is not UTF-8. Two such clips both give "", so an
  // empty view must not be taken as a match.
  auto text = jsonfields::Dump(c.ToJson());
  if (!text) return "";
  return cryptoutil::Sha256Hex(*text);
}

// The Put helpers leave out zero, false and empty values, while plain assignments are written even
// when empty. A reader therefore has to treat a missing optional member as its default, as
// ParseClip does.
OJson Clip::ToJson() const {
  OJson o = OJson::object();
  jsonfields::PutUint(o, "send_seq", send_seq);
  jsonfields::PutString(o, "send_intent", send_intent);
  jsonfields::PutBool(o, "hedged", hedged);
  jsonfields::PutBool(o, "framed", framed);
  if (source_application) o["source_application"] = sourceapp::ToJson(*source_application);
  jsonfields::PutString(o, "traceparent", traceparent);
  o["t"] = t;
  o["id"] = id;
  o["origin"] = origin;
  o["ts"] = ts;
  o["hash"] = hash;
  OJson list = OJson::array();
  for (const PartMeta& p : parts) {
    OJson e = OJson::object();
    e["kind"] = p.kind;
    e["name"] = p.name;
    e["size"] = p.size;
    jsonfields::PutInt(e, "zstd_bytes", p.zstd_bytes);
    list.push_back(std::move(e));
  }
  o["parts"] = std::move(list);
  return o;
}

// The reader calls return nothing here; a wrong member type is held by the reader and surfaces at
// Done. Unknown members are ignored, so a header with extra fields still parses.
Result<Clip> ParseClip(std::string_view json) {
  auto obj = jsonfields::ParseObject(json);
  if (!obj) return Fail(obj.error());
  Clip c;
  c.t.clear();  // a header must say it is one
  FieldReader r(*obj);
  r.Uint("send_seq", c.send_seq);
  r.String("send_intent", c.send_intent);
  r.Bool("hedged", c.hedged);
  r.Bool("framed", c.framed);
  if (const auto* app = r.Member("source_application")) {
    auto a = sourceapp::FromJson(*app);
    if (!a) return Fail(Error::New("wire: invalid source application metadata"));
    c.source_application = std::move(*a);
  }
  r.String("traceparent", c.traceparent);
  r.String("t", c.t);
  r.String("id", c.id);
  r.String("origin", c.origin);
  r.Int("ts", c.ts);
  r.String("hash", c.hash);
  if (const auto* parts = r.Member("parts")) {
    if (!parts->is_array()) return Fail(Error::New("wire: field \"parts\" must be a list"));
    // The frame limit bounds the count; Validate refuses more than 4,096.
    c.parts.reserve(std::min(parts->size(), kMaxParts + 1));
    for (const auto& e : *parts) {
      if (!e.is_object()) return Fail(Error::New("wire: field \"parts\" must be a list of objects"));
      PartMeta p;
      FieldReader pr(e);
      pr.String("kind", p.kind);
      pr.String("name", p.name);
      pr.Int("size", p.size);
      pr.Int("zstd_bytes", p.zstd_bytes);
      // Each part has its own reader, so its errors must be collected here; the outer Done does
      // not see them.
      if (auto st = pr.Done(); !st) return Fail(st.error());
      c.parts.push_back(std::move(p));
    }
  }
  if (auto st = r.Done(); !st) return Fail(st.error());
  // Comes after Done so that a wrongly typed "t" is reported as a type error. A missing "t" is
  // still empty at this point and is refused here.
  if (c.t != "clip") return Fail(Error::New("wire: not a clip record"));
  if (c.ts < 0) return Fail(Error::New("wire: negative clip time"));
  return c;
}

std::string NewID() { return cryptoutil::RandHex(16); }

std::string SanitizeTraceParent(std::string_view v) {
  // The length test must come first, since v[35] and v[52] are read without a bounds check. The
  // layout is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at 2, 35 and 52.
  if (v.size() != 55 || v.substr(0, 3) != "00-" || v[35] != '-' || v[52] != '-') return "";
  std::string_view trace = v.substr(3, 32), parent = v.substr(36, 16), flags = v.substr(53, 2);
  if (!IsLowerHex(trace) || !IsLowerHex(parent) || !IsLowerHex(flags)) return "";
  // An all-zero trace or parent id is refused, but the flags may be "00".
  if (trace.find_first_not_of('0') == std::string_view::npos) return "";
  if (parent.find_first_not_of('0') == std::string_view::npos) return "";
  return std::string(v);
}

std::string SafeName(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    // NULs go before any other test. Dropped later, a dot, a NUL and a dot would pass the
    // comparison below and then turn into "..".
    if (c == '\0') continue;
    s.push_back(c == '\\' ? '/' : c);
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Trailing slashes are already stripped, so "dir/name/" yields "name" rather than an empty
  // element. A string of slashes alone has shrunk to "/", which is left for the check below.
  if (s != "/") {
    if (size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  }
  // Tested on the final element, so "a/.." is caught here too. Longer runs of dots such as "..."
  // are ordinary names and pass.
  if (s.empty() || s == "." || s == ".." || s == "/") return "file";
  return s;
}

}  // namespace kivo::wire

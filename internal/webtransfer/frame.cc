/*
 * Reads and writes length-prefixed frames on a Stream, and builds, encodes, decodes and checks the
 * offers sent as JSON. A frame is a type byte, a four-byte big-endian length and the payload;
 * MaxPayload supplies the length limit to both WriteFrame and ReadHeader. ReadHeader has to run
 * before ReadPayload, because its result sizes the buffer, and ReadFrame does the two in that
 * order. DecodeOffer checks only the JSON's shape and leaves ranges, digests and the total to
 * ValidOffer.
 */
#include <array>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/first_value.h"
#include "internal/webtransfer/frame_internal.h"

namespace kivo::webtransfer {
namespace {

// Upper case is refused, so a digest has a single spelling and can be compared as text. 64 digits
// are the 32 bytes of a SHA-256.
bool LowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads exactly buf.size() bytes; false when the stream ended first.
Result<bool> ReadFull(Stream& s, std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline,
                      size_t* got_out) {
  size_t got = 0;
  // One read may return less than asked, so it repeats on the unfilled rest. An empty buffer
  // succeeds without touching the stream, which is how a frame without payload passes.
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got), deadline);
    if (!n) {
      if (got_out) *got_out = got;
      return Fail(n.error());
    }
    if (*n == 0) {
      if (got_out) *got_out = got;
      return false;
    }
    got += *n;
  }
  if (got_out) *got_out = got;
  return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): the two bytes C3 A9 count as
// one. It does not check that the text is valid UTF-8.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

size_t MaxPayload(uint8_t type) {
  switch (type) {
    case kHello:
    case kOffer:
    case kReject:
    case kData:
    case kDone:
    case kReceipt:
      return kChunk;
    default:
      return 0;  // busy, cancel and unknown types
  }
}

Status WriteFrame(Stream& s, uint8_t type, std::string_view payload) {
  if (payload.size() > MaxPayload(type)) return Fail(kErrMalformed);
  std::string buf(5 + payload.size(), '\0');
  buf[0] = static_cast<char>(type);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // Most significant byte first, as ReadHeader expects: a length of 258 is written as 0, 0, 1, 2.
  buf[1] = static_cast<char>(n >> 24);
  buf[2] = static_cast<char>(n >> 16);
  buf[3] = static_cast<char>(n >> 8);
  buf[4] = static_cast<char>(n);
  std::copy(payload.begin(), payload.end(), buf.begin() + 5);
  return s.Write(cryptoutil::AsBytes(buf));
}

Result<std::pair<uint8_t, uint32_t>> ReadHeader(Stream& s, std::optional<runtime::TimePoint> deadline) {
  std::array<uint8_t, 5> h{};
  size_t got = 0;
  auto full = ReadFull(s, h, deadline, &got);
  if (!full) {
    // An error after part of a header means a broken frame. With nothing read, the stream's own
    // error is passed on, so the caller can tell the two apart.
    if (got > 0) return Fail(kErrMalformed);
    return Fail(full.error());
  }
  // An end of stream between frames is kEOF; an end after, say, 3 of the 5 bytes is malformed.
  if (!*full) return Fail(got == 0 ? Error::Of(kEOF) : Error::Of(kErrMalformed));
  const uint8_t type = h[0];
  const uint32_t len = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | uint32_t{h[4]};
  // The length is checked here, before ReadFrame sizes its buffer from it, so a peer cannot make
  // it allocate more than MaxPayload allows.
  if (type < kHello || type > kCancel || len > MaxPayload(type)) {
    return Fail(Error::New(fmt::format("webtransfer: malformed frame: type {} length {}", type, len))
                    .WithCause(Error::Of(kErrMalformed)));
  }
  return std::pair{type, len};
}

Status ReadPayload(Stream& s, std::span<uint8_t> into, std::optional<runtime::TimePoint> deadline) {
  auto full = ReadFull(s, into, deadline, nullptr);
  // The header has promised these bytes, so an early end and a stream error both count as a
  // malformed frame.
  if (!full || !*full) return Fail(kErrMalformed);
  return Ok();
}

Result<Frame> ReadFrame(Stream& s, std::optional<runtime::TimePoint> deadline) {
  auto h = ReadHeader(s, deadline);
  if (!h) return Fail(h.error());
  Frame f;
  f.type = h->first;
  f.payload.resize(h->second);
  if (auto st = ReadPayload(s, {reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()}, deadline); !st) {
    return Fail(st.error());
  }
  return f;
}

Result<nlohmann::json> DecodeControl(std::string_view payload) {
  auto j = jsonutil::ParseStrict(payload);
  if (!j || !j->is_object()) return Fail(kErrMalformed);
  return std::move(*j);
}

std::optional<Offer> DecodeOffer(std::string_view payload) {
  auto first = jsonutil::ParseFirstValue(payload);
  if (!first || !first->value.is_object()) return std::nullopt;
  const auto& j = first->value;
  Offer o;
  // An absent or null key keeps the field's default and still succeeds; only a value of the wrong
  // type fails the offer.
  auto str = [](const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [](const nlohmann::json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (it->is_number_integer()) {
      out = it->get<int64_t>();
      return true;
    }
    return false;  // fractions and other types do not fit an integer
  };
  if (!str(j, "transferId", o.transfer_id) || !num(j, "total", o.total)) return std::nullopt;
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& m : *it) {
      if (!m.is_object()) return std::nullopt;
      Meta meta;
      if (!str(m, "kind", meta.kind) || !str(m, "name", meta.name) || !str(m, "mime", meta.mime) ||
          !num(m, "size", meta.size) || !str(m, "sha256", meta.sha256)) {
        return std::nullopt;
      }
      o.items.push_back(std::move(meta));
    }
  }
  return o;
}

std::string EncodeOffer(const Offer& o) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& m : o.items) {
    items.push_back(
        {{"kind", m.kind}, {"name", m.name}, {"mime", m.mime}, {"size", m.size}, {"sha256", m.sha256}});
  }
  nlohmann::ordered_json j = {{"transferId", o.transfer_id}, {"items", std::move(items)}, {"total", o.total}};
  // Without the replace handler, dump throws on invalid UTF-8, which a name could contain; here
  // such bytes become U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ValidOffer(const Offer& o) {
  if (o.transfer_id.empty() || o.transfer_id.size() > 64 || o.total < 0 || o.items.size() > kMaxItems) return false;
  int64_t sum = 0;
  for (const auto& m : o.items) {
    if (m.kind != "text" && m.kind != "image" && m.kind != "file") return false;
    if (CodePoints(m.name) > 255 || CodePoints(m.mime) > 255 || m.size < 0) return false;
    if (!LowerHexDigest(m.sha256)) return false;
    // Compares with the room left instead of adding first, so the sum cannot overflow. With a
    // maximum of 100 and a sum of 90, a size of 20 exceeds the 10 left and is refused.
    if (m.size > kMaxRunningSum - sum) return false;
    sum += m.size;
  }
  return sum == o.total;
}

std::string RandomID(size_t n) {
  // RandomBytes aborts the process when the system's source fails: there
  // is no safe way on without randomness.
  return encoding::Base64UrlEncode(cryptoutil::RandomBytes(n));
}

Result<Prepared> Prepare(std::vector<Item> items) {
  if (items.empty() || items.size() > kMaxItems) return Fail(kErrTooLarge);
  Prepared p;
  int64_t total = 0;
  for (auto& it : items) {
    if (it.meta.kind != "text" && it.meta.kind != "image" && it.meta.kind != "file") return Fail(kErrProtocol);
    // Size and digest are computed from the data, overwriting whatever the caller had set.
    it.meta.size = static_cast<int64_t>(it.data.size());
    it.meta.sha256 = cryptoutil::Sha256Hex(it.data);
    total += it.meta.size;
    if (total > kMaxTotal) return Fail(kErrTooLarge);
    p.offer.items.push_back(it.meta);
  }
  p.offer.transfer_id = RandomID(16);
  p.offer.total = total;
  // Moved only after the loop has copied each meta, so p.items and p.offer.items match index by
  // index.
  p.items = std::move(items);
  return p;
}

// Items lie back to back in the buffer, so the offset is the sum of the earlier sizes: with sizes
// 3, 5 and 2, item 2 starts at 8. The index must be below the item count, and the view is valid
// only while the buffer is unchanged.
std::string_view Pulled::Data(size_t i) const {
  size_t off = 0;
  for (size_t k = 0; k < i; ++k) off += static_cast<size_t>(items[k].size);
  return std::string_view(buffer).substr(off, static_cast<size_t>(items[i].size));
}

// Returns the one process-wide instance by reference, so a change made through it stays for later
// callers.
Limits& TestLimits() {
  static Limits l;
  return l;
}

}  // namespace kivo::webtransfer

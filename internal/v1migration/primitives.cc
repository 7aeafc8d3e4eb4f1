/*
 * Holds the decoding and cryptographic building blocks for reading the old profile's data. An
 * encrypted envelope goes through a strict fast scanner or, when that declines, the general JSON
 * parser, and is then opened with XChaCha20-Poly1305 into SecretBytes. Other helpers read files
 * with a size limit, derive keys, decode a compact binary form and compare content hashes.
 * Failures fall into two kinds: kErrUnsupportedSource for data whose form is not accepted, and
 * kErrContentMissing for files that cannot be read by ReadBounded or ciphertext that fails
 * authentication.
 */
#include "internal/v1migration/primitives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/textutil/utf8.h"
#include "internal/v1migration/blake3.h"
#include "internal/v1migration/errors.h"

namespace kivo::v1migration {

// Appends an 8-byte big-endian length and then the bytes, so 300 bytes start with 00 00 00 00 00
// 00 01 2c. The length keeps joined fields apart: "ab" + "c" and "a" + "bc" give different output.
void FieldBE(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  uint64_t n = b.size();
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(n >> (8 * i)));
  out.insert(out.end(), b.begin(), b.end());
}

Result<SecretBytes> OpenRaw(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad) {
  // libsodium takes the key and nonce as bare pointers and reads fixed sizes, so wrong lengths
  // must stop here. The minimum ciphertext length also keeps the subtraction below from wrapping;
  // a ciphertext of exactly the 16-byte tag is valid and opens to empty plaintext.
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return Fail(kErrUnsupportedSource);
  }
  SecretBytes out(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  // libsodium accepts a null output pointer only for empty plaintext; a
  // one-byte scratch keeps the call uniform.
  uint8_t scratch = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.empty() ? &scratch : out.data(), &n, nullptr,
                                                 ciphertext.data(), ciphertext.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    // A wrong key, nonce or associated data looks the same as damaged ciphertext: the tag does not
    // match and no plaintext is returned.
    return Fail(kErrContentMissing);
  }
  return out;
}

SecretBytes Derive(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::span<const uint8_t> info) {
  // HKDF with one output block: PRK = HMAC(salt, secret); OKM = HMAC(PRK,
  // info || 0x01). An empty salt is HMAC's zero key, as RFC 5869 asks.
  auto prk = cryptoutil::HmacSha256(salt, secret);
  std::vector<uint8_t> t(info.begin(), info.end());
  // The block counter of HKDF. It stays 1 because the result is a single HMAC-SHA-256 block of 32
  // bytes; a longer key would need further blocks.
  t.push_back(1);
  auto okm = cryptoutil::HmacSha256(prk, t);
  SecretBytes out{std::span<const uint8_t>(okm)};
  // The intermediate key and the plain copy of the result are wiped, leaving the SecretBytes as
  // the holder of the derived key.
  Wipe(std::span<uint8_t>(prk));
  Wipe(std::span<uint8_t>(okm));
  return out;
}

// Returns the whole file or an error, never a truncated prefix; a file of exactly limit bytes is
// accepted. limit must be below the largest size_t, since one is added to it.
Result<SecretBytes> ReadBounded(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(kErrContentMissing);
  SecretBytes data;
  // Sized from the file up front (one byte over, for the end-of-file
  // read), so that reading a large file neither copies nor wipes the bytes
  // read so far; a file that grows meanwhile still grows the buffer.
  if (struct stat st {}; ::fstat(fd, &st) == 0 && st.st_size >= 0) {
    data.Reserve(std::min<size_t>(size_t(st.st_size), limit) + 1);
  }
  bool ok = true;
  for (;;) {
    // Read up to one byte past the limit, which tells an oversized file.
    size_t want = std::min<size_t>(64 * 1024, limit + 1 - data.size());
    auto room = data.Grow(want);
    ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0) {
      // Takes back the room added for this read, so a retry after EINTR continues right after the
      // bytes already read.
      data.Shrink(data.size() - want);
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.Shrink(data.size() - want + size_t(n));
    if (n == 0) break;
    if (data.size() > limit) {
      ok = false;
      break;
    }
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return Fail(kErrContentMissing);
  return data;
}

Result<nlohmann::json> ParseJSON(std::span<const uint8_t> text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(kErrUnsupportedSource);
  return j;
}

Result<nlohmann::json> ReadJSON(const std::string& path) {
  auto data = ReadBounded(path, kMaxJsonBytes);
  // A read failure is reported as an unsupported source here, unlike the kErrContentMissing that
  // ReadBounded returns.
  if (!data) return Fail(kErrUnsupportedSource);
  return ParseJSON(data->span());
}

// Decodes bytes written as a JSON array of numbers. One element out of range or written as a
// float, such as 3.0, refuses the whole array.
Result<std::vector<uint8_t>> ByteString(const nlohmann::json& v) {
  if (!v.is_array()) return Fail(kErrUnsupportedSource);
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_number_integer() || e.is_number_float()) return Fail(kErrUnsupportedSource);
    // Unsigned values are compared as uint64_t, so one beyond the int64_t range is refused without
    // first being converted to a signed number.
    if (e.is_number_unsigned() ? e.get<uint64_t>() > 255 : (e.get<int64_t>() < 0 || e.get<int64_t>() > 255)) {
      return Fail(kErrUnsupportedSource);
    }
    out.push_back(uint8_t(e.get<int64_t>()));
  }
  return out;
}

Result<Encrypted> Encrypted::FromJson(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(kErrUnsupportedSource);
  Encrypted e;
  auto str = [&](const char* k, std::string& out) -> bool {
    auto it = v.find(k);
    if (it == v.end()) return true;  // absent fields stay empty and fail the checks of Open
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto bytes = [&](const char* k, std::vector<uint8_t>& out) -> bool {
    auto it = v.find(k);
    // Null counts as empty for the byte fields, whereas a null version or aead is refused as a
    // non-string.
    if (it == v.end() || it->is_null()) return true;
    auto b = ByteString(*it);
    if (!b) return false;
    out = std::move(*b);
    return true;
  };
  if (!str("version", e.version) || !str("aead", e.aead) || !bytes("nonce", e.nonce) ||
      !bytes("ciphertext", e.ciphertext)) {
    return Fail(kErrUnsupportedSource);
  }
  return e;
}

namespace {

// A cursor over the plain envelope form; any byte outside it makes the
// scan give up (ok = false), never guess.
struct PlainScan {
  std::span<const uint8_t> in;
  size_t pos = 0;
  bool ok = true;

  void Space() {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
  }
  // Skips white space before looking, and keeps that skip even when the byte does not match.
  // Callers can therefore try one byte after another.
  bool Eat(uint8_t c) {
    Space();
    if (pos < in.size() && in[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // A string of printable ASCII without escapes (which JSON takes as is).
  std::optional<std::string_view> Text() {
    if (!Eat('"')) return std::nullopt;
    const size_t from = pos;
    while (pos < in.size() && in[pos] != '"') {
      if (in[pos] < 0x20 || in[pos] > 0x7e || in[pos] == '\\') return std::nullopt;
      ++pos;
    }
    if (pos == in.size()) return std::nullopt;
    // The view points into the input and lives no longer than it. The pos++ steps over the closing
    // quote while the length is still taken up to it.
    return std::string_view(reinterpret_cast<const char*>(in.data()) + from, pos++ - from);
  }
  // null, or an array of integers 0 to 255 written without sign, fraction,
  // exponent or leading zero.
  bool Bytes(std::vector<uint8_t>& out) {
    Space();
    if (in.size() - pos >= 4 && std::memcmp(in.data() + pos, "null", 4) == 0) {
      pos += 4;
      return true;
    }
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    for (;;) {
      Space();
      const size_t from = pos;
      unsigned v = 0;
      while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9' && pos - from < 4) v = v * 10 + (in[pos++] - '0');
      const size_t digits = pos - from;
      // The loop above reads up to four digits so that 1234 is seen as too long rather than as 123
      // followed by a 4. 256 and 07 are refused as well, and no digits at all covers a trailing
      // comma such as [1,].
      if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && in[from] == '0')) return false;
      out.push_back(uint8_t(v));
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
    }
  }
};

}  // namespace

// nullopt means "not in the plain form", not "invalid": Encrypted::Parse then hands the same text
// to the general parser, which decides. What is accepted here must therefore decode as it would
// there.
std::optional<Encrypted> ScanPlainEnvelope(std::span<const uint8_t> text) {
  PlainScan s{text};
  Encrypted e;
  bool seen[4] = {};
  if (!s.Eat('{')) return std::nullopt;
  if (!s.Eat('}')) {
    for (;;) {
      auto key = s.Text();
      if (!key || !s.Eat(':')) return std::nullopt;
      int field = *key == "version" ? 0 : *key == "aead" ? 1 : *key == "nonce" ? 2 : *key == "ciphertext" ? 3 : -1;
      // Other and repeated fields are left to the general parser.
      if (field < 0 || seen[field]) return std::nullopt;
      seen[field] = true;
      if (field < 2) {
        auto v = s.Text();
        if (!v) return std::nullopt;
        (field == 0 ? e.version : e.aead) = std::string(*v);
      } else if (!s.Bytes(field == 2 ? e.nonce : e.ciphertext)) {
        return std::nullopt;
      }
      if (s.Eat('}')) break;
      if (!s.Eat(',')) return std::nullopt;
    }
  }
  s.Space();
  // Anything but white space after the closing brace sends the text to the general parser.
  if (s.pos != text.size()) return std::nullopt;
  return e;
}

Result<Encrypted> Encrypted::Parse(std::span<const uint8_t> text) {
  if (auto e = ScanPlainEnvelope(text)) return std::move(*e);
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  return FromJson(*j);
}

Result<SecretBytes> Encrypted::Open(std::span<const uint8_t> key, std::span<const uint8_t> aad) const {
  // The names are compared exactly, so an envelope that lacks either field stops here, before the
  // key is used.
  if (version != "V1" || aead != "XChaCha20Poly1305") return Fail(kErrUnsupportedSource);
  return OpenRaw(key, nonce, ciphertext, aad);
}

// Reads a number of 7-bit groups, lowest first, with the top bit meaning that more follow: ac 02
// gives 44 + (2 << 7) = 300. Running out of input or exceeding 64 bits clears ok_, after which
// later reads fail too. Failure returns 0, which is also a valid number, so callers have to check
// ok_.
uint64_t Postcard::Number() {
  if (!ok_) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= in_.size()) break;
    uint8_t b = in_[pos_++];
    if (i == 9 && b > 1) break;  // the tenth byte holds only bit 63
    v |= uint64_t(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  ok_ = false;
  return 0;
}

std::span<const uint8_t> Postcard::Vector() {
  uint64_t n = Number();
  if (!ok_) return {};
  // A length beyond the input becomes size + 1, which Take is certain to refuse. Casting it
  // directly could cut a huge length down to a small one where size_t has 32 bits.
  return Take(n > in_.size() ? in_.size() + 1 : size_t(n));
}

std::string Postcard::Text() {
  auto v = Vector();
  if (!ok_) return {};
  std::string s(reinterpret_cast<const char*>(v.data()), v.size());
  if (!textutil::ValidUtf8(s)) {
    ok_ = false;
    return {};
  }
  return s;
}

std::span<const uint8_t> Postcard::Take(size_t n) {
  // Compared with the bytes left instead of computing pos_ + n, which could overflow. Taking 0
  // bytes succeeds even at the end, so an empty span alone does not show failure.
  if (!ok_ || n > in_.size() - pos_) {
    ok_ = false;
    return {};
  }
  auto v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Accepts "blake3v1:" followed by 64 hex digits in either case; another prefix or length is a
// mismatch, not an error.
bool MatchesContentHash(std::string_view recorded, std::span<const uint8_t> digest) {
  auto colon = recorded.find(':');
  if (colon == std::string_view::npos || recorded.substr(0, colon) != "blake3v1") return false;
  auto hex = recorded.substr(colon + 1);
  if (hex.size() != 64 || digest.size() != 32) return false;
  std::array<uint8_t, 32> want{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    // Checked before the digits are combined, since -1 marks a character that is not hex. For "a7"
    // the result is 10 << 4 | 7 = 167.
    if (hi < 0 || lo < 0) return false;
    want[i] = uint8_t(hi << 4 | lo);
  }
  return cryptoutil::ConstantTimeEqual(want, digest);
}

std::string LowerHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

std::string GenerationToken(std::span<const uint8_t> generation_id) {
  Blake3 h;
  // The label goes in before the id, so the token differs from a plain hash of the id. Changing
  // the label or the order would give different tokens for the same generation.
  h.Update(label::kGenerationPath);
  h.Update(generation_id);
  auto d = h.Finish();
  return LowerHex(d);
}

}  // namespace kivo::v1migration

/*
 * Converts pairing tickets and typed codes between values and text, and ties failure reasons to
 * fixed errors. Going out, Text puts the prefix before the base64 of what Encode writes; coming
 * in, ParseText undoes both and leaves the member checks to ParseTicket. Refused input gives
 * nullopt, with no sign of which check failed. One constant table links reasons and error kinds,
 * read one way by Message and ToBase and the other way by ReasonOf.
 */
#include "internal/rendezvous/rendezvous.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"

namespace kivo::rendezvous {

namespace {

// One fixed error per reason: the identity ReasonOf looks for, the text
// people read.
constexpr ErrorKind kExpiredKind{"this code has expired or was already used; ask for a new one"};
constexpr ErrorKind kInvalidKind{"that is not a kivo pairing code"};
constexpr ErrorKind kIncompleteKind{"enter all 6 digits of the code"};
constexpr ErrorKind kRateLimitedKind{"too many tries; wait a minute and try again"};
constexpr ErrorKind kUnavailableKind{"the pairing code service is unavailable; pair with the full address instead"};

struct KindOfReason {
  Reason reason;
  const ErrorKind* kind;
};
// Holds pointers, not copies, because ReasonOf matches a kind by its address. A reason without a
// row here would be shown as unavailable.
constexpr KindOfReason kKinds[] = {{kExpired, &kExpiredKind},
                                   {kInvalid, &kInvalidKind},
                                   {kIncomplete, &kIncompleteKind},
                                   {kRateLimited, &kRateLimitedKind},
                                   {kUnavailable, &kUnavailableKind}};

const ErrorKind& KindOf(std::string_view reason) {
  for (const auto& k : kKinds) {
    if (k.reason == reason) return *k.kind;
  }
  return kUnavailableKind;
}

std::span<const uint8_t> AsBytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// A missing member, a non-string and bad base64 all give nullopt. Length is not checked here;
// ParseTicket does that for each member.
std::optional<std::vector<uint8_t>> Decode(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto b = encoding::Base64UrlDecode(it->get_ref<const std::string&>());
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The pointer leads into obj, so it holds only while that document lives unchanged. ParseTicket
// copies the strings before its document goes.
const std::string* StringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A typed code longer than this is not one, however it is padded: it
// bounds the normaliser's work on pasted junk.
constexpr size_t kMaxTypedCode = 4096;

}  // namespace

std::string Ticket::Encode() const {
  // ordered_json keeps insertion order, where plain json would sort the keys. ParseTicket demands
  // these same "v" and "kind" values, so both sides must change together.
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["kind"] = "kivo-pair";
  j["tp"] = transport;
  j["be"] = backend;
  j["dev"] = encoding::Base64UrlEncode(AsBytes(device));
  j["acc"] = encoding::Base64UrlEncode(AsBytes(access));
  j["tok"] = encoding::Base64UrlEncode(AsBytes(token));
  // Written as built (the member order is part of the format); ill-formed
  // UTF-8 in a backend made in code becomes U+FFFD rather than a throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Ticket::Text() const { return std::string(kTicketPrefix) + encoding::Base64UrlEncode(Encode()); }

std::optional<Ticket> ParseTicket(std::string_view json) {
  if (json.size() > kMaxTicketJSON) return std::nullopt;
  auto doc = jsonutil::ParseStrict(json, {.max_bytes = kMaxTicketJSON, .max_depth = 8});
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json& o = *doc;
  auto v = o.find("v");
  // The integer test comes before get, so "1" as a string and 1.0 as a float are both refused.
  if (v == o.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return std::nullopt;
  const std::string* kind = StringMember(o, "kind");
  const std::string* tp = StringMember(o, "tp");
  const std::string* be = StringMember(o, "be");
  // The order matters: each pointer is tested for null before it is read.
  if (!kind || *kind != "kivo-pair" || !tp || (*tp != "peer_sessions" && *tp != "object_store") || !be ||
      be->empty() || be->size() > kMaxBackend || !textutil::ValidUtf8(*be)) {
    return std::nullopt;
  }
  auto dev = Decode(o, "dev");
  auto acc = Decode(o, "acc");
  auto tok = Decode(o, "tok");
  // Key and token must match their sizes exactly, while access may be 1 to 1024 bytes.
  if (!dev || !acc || !tok || dev->size() != kDeviceKeyBytes || tok->size() != kTokenBytes || acc->empty() ||
      acc->size() > kMaxAccess) {
    return std::nullopt;
  }
  return Ticket{*tp, *be, std::move(*dev), std::move(*acc), std::move(*tok)};
}

std::optional<Ticket> ParseText(std::string_view text) {
  std::string s;
  // Capped so that a huge paste cannot reserve memory in proportion to its length.
  s.reserve(std::min(text.size(), kMaxTicketText + 1));
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(text, i, cp);
    if (n == 0) return std::nullopt;  // not UTF-8: no ticket text
    if (!textutil::IsWhiteSpace(cp)) {
      s.append(text.substr(i, n));
      // Counts only the bytes kept, so white space does not use up the limit, and an overlong text
      // stops the loop early.
      if (s.size() > kMaxTicketText) return std::nullopt;
    }
    i += n;
  }
  // Tested after the white space is gone, so a line break inside the prefix does no harm. Case
  // must match.
  if (!s.starts_with(kTicketPrefix)) return std::nullopt;
  auto json = encoding::Base64UrlDecode(std::string_view(s).substr(kTicketPrefix.size()));
  if (!json) return std::nullopt;
  return ParseTicket(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
}

std::vector<uint8_t> NewToken() { return cryptoutil::RandomBytes(kTokenBytes); }

std::optional<std::string> NormalizeCode(std::string_view typed) {
  // Also keeps the length within int32_t for the cast below.
  if (typed.size() > kMaxTypedCode) return std::nullopt;
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(ec);
  if (U_FAILURE(ec)) return std::nullopt;
  // Ill-formed UTF-8 becomes U+FFFD, which is no digit: not a code.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(typed.data(), static_cast<int32_t>(typed.size())));
  icu::UnicodeString n = nfkc->normalize(u, ec);
  if (U_FAILURE(ec)) return std::nullopt;
  std::string digits;
  // Steps by whole code points, so a surrogate pair is read as one character.
  for (int32_t i = 0; i < n.length(); i = n.moveIndex32(i, 1)) {
    UChar32 c = n.char32At(i);
    if (c >= '0' && c <= '9') {
      // A seventh digit ends it at once.
      if (digits.size() == 6) return std::nullopt;
      digits.push_back(static_cast<char>(c));
      continue;
    }
    // Runs on the normalised text: a full-width U+FF0D has already become "-", while the minus
    // sign U+2212 lies outside the range and is refused.
    if (c == '-' || (c >= 0x2010 && c <= 0x2015) || textutil::IsWhiteSpace(static_cast<char32_t>(c))) continue;
    return std::nullopt;
  }
  if (digits.size() != 6) return std::nullopt;
  return digits.substr(0, 3) + "-" + digits.substr(3);
}

std::string Code::Display() const {
  std::string s = code;
  for (char& c : s) {
    if (c == '-') c = ' ';
  }
  return s;
}

// The view is of the constant's text, not of the reason string, so it stays valid after this Error
// is gone.
std::string_view Error::Message() const { return KindOf(reason).text; }

base::Error Error::ToBase() const { return base::Error::Of(KindOf(reason)); }

// Walks from the outermost error down through its causes and returns the first kind found in the
// table. Equal text under another kind does not match.
std::string ReasonOf(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const auto& k : kKinds) {
      if (e->kind() == k.kind) return std::string(k.reason);
    }
  }
  return {};
}

}  // namespace kivo::rendezvous

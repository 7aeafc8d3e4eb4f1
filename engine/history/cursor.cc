/*
 * Turns a place in a listing into a signed text token and back, and reduces a listing filter to a
 * short key that can be compared. NormalizeFilter has to come before FilterKey, which hashes the
 * lists as they stand: the same kinds in another order would give another key. That key travels in
 * the cursor's payload. OpenCursor proves only that the token was signed with the given key and is
 * well formed; comparing its instance and filter with the current ones is left to the caller.
 */
#include "engine/history/cursor.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/tags.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::history {
namespace {

template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b,
// b and then a, b.
void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::string SealCursor(std::string_view key, const CursorPayload& p) {
  nlohmann::ordered_json j;
  if (!p.search_after.empty()) j["search_after"] = p.search_after;
  j["i"] = p.inst;
  j["f"] = p.filter;
  j["u"] = p.upper;
  j["a"] = p.after;
  j["t"] = p.after_time;
  const std::string body = j.dump();
  // The signature covers the JSON bytes, not their base64url text, so the reader must decode
  // before it can check.
  const auto mac = cryptoutil::HmacSha256(cryptoutil::AsBytes(key), cryptoutil::AsBytes(body));
  return encoding::Base64UrlEncode(body) + "." + encoding::Base64UrlEncode(mac);
}

std::optional<CursorPayload> OpenCursor(std::string_view key, std::string_view token) {
  // The base64url alphabet has no dot, so the first one is the separator.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto body = encoding::Base64UrlDecode(token.substr(0, dot));
  auto mac = encoding::Base64UrlDecode(token.substr(dot + 1));
  if (!body || !mac) return std::nullopt;
  // The check runs before the parse, so only bytes signed with this key reach the JSON reader.
  const auto want = cryptoutil::HmacSha256(cryptoutil::AsBytes(key), *body);
  if (!cryptoutil::ConstantTimeEqual(want, *mac)) return std::nullopt;
  // Without exceptions a failed parse yields a discarded value, which is not an object and is
  // refused below.
  auto j = nlohmann::json::parse(body->begin(), body->end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  CursorPayload p;
  auto str = [&](const char* k, std::string& out, bool required) {
    auto it = j.find(k);
    // A missing optional key leaves the field empty, which matches SealCursor leaving out an empty
    // search_after.
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!str("search_after", p.search_after, false) || !str("i", p.inst, true) || !str("f", p.filter, true) ||
      !num("u", p.upper) || !num("a", p.after) || !num("t", p.after_time)) {
    return std::nullopt;
  }
  return p;
}

Result<HistoryFilter> NormalizeFilter(const HistoryFilter& f) {
  // Zero means no bound on that side. The upper bound is exclusive, so 5 to 5 could match nothing
  // and is refused, while 5 to 6 is accepted.
  if (f.created_from_ms < 0 || f.created_before_ms < 0 ||
      (f.created_from_ms > 0 && f.created_before_ms > 0 && f.created_from_ms >= f.created_before_ms)) {
    return Fail(NewErr(kInvalidArgument, "invalid created time range"));
  }
  for (const auto& k : f.kinds) {
    if (!OneOf(k, kHistoryKinds)) return Fail(NewErr(kInvalidArgument, "unknown history kind"));
  }
  for (const auto& k : f.origin_kinds) {
    if (!OneOf(k, kHistoryOriginKinds)) return Fail(NewErr(kInvalidArgument, "unknown origin kind"));
  }
  auto tags = NormalizeTags(f.tags);
  if (!tags) return Fail(tags.error());
  HistoryFilter n = f;
  n.tags = std::move(*tags);
  SortUnique(n.kinds);
  SortUnique(n.origin_kinds);
  return n;
}

std::string FilterKey(const HistoryFilter& n) {
  // The ordered type keeps keys as inserted. Renaming or reordering them changes every filter's
  // key, and cursors already handed out would no longer match.
  nlohmann::ordered_json j;
  j["Kinds"] = n.kinds;
  j["Tags"] = n.tags;
  j["OriginKinds"] = n.origin_kinds;
  // Hex, so that any bytes serialise (JSON needs valid UTF-8).
  j["DeviceID"] = encoding::HexEncode(n.device_id);
  j["CreatedFromMs"] = n.created_from_ms;
  j["CreatedBeforeMs"] = n.created_before_ms;
  const auto d = cryptoutil::Sha256(j.dump());
  return encoding::Base64UrlEncode(std::span<const uint8_t>(d.data(), 12));
}

}  // namespace kivo::engine::history

/*
 * Turns relay answers from JSON into records and records back into JSON with a fixed key order.
 * Reading goes through Parse, which bounds the body, and then through the field helpers. A missing
 * or null field leaves the record's default, while a field of the wrong type refuses the whole
 * answer with nullopt. A returned record therefore proves that the types fit, not that the fields
 * were present; a caller that needs one must check it.
 */
#include "internal/relayclient/records.h"

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::relayclient::records {
namespace {

using nlohmann::json;

// False means a wrong type only; a missing or null key returns true and leaves `out` untouched.
bool Str(const json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Int(const json& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  // Must come before the conversion: is_number_integer also accepts unsigned values, and
  // 9223372036854775808 would turn negative as int64_t. A number written as 1.0 is a float and is
  // refused below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Null is accepted for the whole map but not for a single value. On false, `out` may already hold
// some pairs, so the callers drop the record.
bool HeaderMap(const json& j, std::vector<std::pair<std::string, std::string>>& out) {
  auto it = j.find("headers");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto h = it->begin(); h != it->end(); ++h) {
    if (!h.value().is_string()) return false;
    out.emplace_back(h.key(), h.value().get<std::string>());
  }
  return true;
}

std::optional<json> Parse(std::string_view body, size_t limit) {
  auto j = jsonutil::ParseStrict(body, {.max_bytes = limit, .max_depth = 16});
  // find on an array or a string simply finds nothing, so without the object check such a body
  // would pass as a record full of defaults.
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A repeated name keeps its first position and takes the last value. Names differing only in case
// stay separate keys.
nlohmann::ordered_json Headers(const std::vector<std::pair<std::string, std::string>>& h) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : h) o[k] = v;
  return o;
}

}  // namespace

// Also called for each element of upload_urls, which Parse has not checked to be an object, hence
// the check here.
std::optional<ChunkUploadGrant> ChunkUploadGrantFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ChunkUploadGrant g;
  if (!Int(j, "index", g.index) || !Str(j, "method", g.method) || !Str(j, "url", g.url) || !HeaderMap(j, g.headers) ||
      !Int(j, "expires_at_ms", g.expires_at_ms))
    return std::nullopt;
  return g;
}

std::optional<CreateTransferResponse> ParseCreateTransferResponse(std::string_view body) {
  auto j = Parse(body, 524'288);
  if (!j) return std::nullopt;
  CreateTransferResponse r;
  if (!Str(*j, "transfer_id", r.transfer_id) || !Int(*j, "expires_at_ms", r.expires_at_ms) ||
      !Int(*j, "max_chunk_bytes", r.max_chunk_bytes) || !Str(*j, "upload_mode", r.upload_mode))
    return std::nullopt;
  // Absent or null means no grants. One bad grant refuses the whole response, so a caller never
  // gets a partial list. Grants keep the array's order, and `index` is not compared with the
  // position.
  if (auto it = j->find("upload_urls"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& g : *it) {
      auto grant = ChunkUploadGrantFromJson(g);
      if (!grant) return std::nullopt;
      r.upload_urls.push_back(std::move(*grant));
    }
  }
  return r;
}

std::optional<ChunkUploadGrant> ParseChunkUploadGrant(std::string_view body) {
  auto j = Parse(body, 65'536);
  if (!j) return std::nullopt;
  return ChunkUploadGrantFromJson(*j);
}

std::optional<PresignedDownload> PresignedDownloadFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  PresignedDownload g;
  if (!Str(j, "method", g.method) || !Str(j, "url", g.url) || !HeaderMap(j, g.headers) ||
      !Int(j, "expires_at_ms", g.expires_at_ms) || !Int(j, "size", g.size))
    return std::nullopt;
  return g;
}

std::optional<PresignedDownload> ParsePresignedDownload(std::string_view body) {
  auto j = Parse(body, 65'536);
  if (!j) return std::nullopt;
  return PresignedDownloadFromJson(*j);
}

// An empty vector means the relay listed no transfers; nullopt means the answer could not be read.
// One bad entry refuses the whole list.
std::optional<std::vector<TransferSummary>> ParseTransferList(std::string_view body) {
  auto j = Parse(body, 8'388'608);
  if (!j) return std::nullopt;
  std::vector<TransferSummary> out;
  auto it = j->find("transfers");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& t : *it) {
    if (!t.is_object()) return std::nullopt;
    TransferSummary s;
    if (!Str(t, "transfer_id", s.transfer_id) || !Str(t, "available_bitmap", s.available_bitmap) ||
        !Int(t, "expires_at_ms", s.expires_at_ms))
      return std::nullopt;
    // Without an envelope the summary keeps a default one, so its presence cannot be told from the
    // result.
    if (auto e = t.find("envelope"); e != t.end() && !e->is_null()) {
      auto env = relaycrypto::EnvelopeFromJson(*e);
      if (!env) return std::nullopt;
      s.envelope = std::move(*env);
    }
    out.push_back(std::move(s));
  }
  return out;
}

nlohmann::ordered_json ToJson(const ChunkUploadGrant& g) {
  nlohmann::ordered_json o;
  o["index"] = g.index;
  o["method"] = g.method;
  o["url"] = g.url;
  // Left out when empty, which HeaderMap reads back as an empty list.
  if (!g.headers.empty()) o["headers"] = Headers(g.headers);
  o["expires_at_ms"] = g.expires_at_ms;
  return o;
}

nlohmann::ordered_json ToJson(const CreateTransferResponse& r) {
  nlohmann::ordered_json o;
  o["transfer_id"] = r.transfer_id;
  o["expires_at_ms"] = r.expires_at_ms;
  o["max_chunk_bytes"] = r.max_chunk_bytes;
  o["upload_mode"] = r.upload_mode;
  if (!r.upload_urls.empty()) {
    o["upload_urls"] = nlohmann::ordered_json::array();
    for (const auto& g : r.upload_urls) o["upload_urls"].push_back(ToJson(g));
  }
  return o;
}

nlohmann::ordered_json ToJson(const PresignedDownload& g) {
  nlohmann::ordered_json o;
  o["method"] = g.method;
  o["url"] = g.url;
  if (!g.headers.empty()) o["headers"] = Headers(g.headers);
  o["expires_at_ms"] = g.expires_at_ms;
  o["size"] = g.size;
  return o;
}

// The envelope is written even when it holds only defaults, unlike the optional lists in the other
// records.
nlohmann::ordered_json ToJson(const TransferSummary& s) {
  nlohmann::ordered_json o;
  o["transfer_id"] = s.transfer_id;
  o["envelope"] = s.envelope.ToJson();
  o["available_bitmap"] = s.available_bitmap;
  o["expires_at_ms"] = s.expires_at_ms;
  return o;
}

}  // namespace kivo::relayclient::records

/*
 * Turns wire records into JSON text and back. Reading starts with ParseObject, whose result a
 * FieldReader refers to without owning, so that object must outlive the reader. The typed readers
 * fetch through Member and, on a wrong type, leave the output alone and note an error; reading
 * goes on and the first error is kept. Callers therefore check Done before they use what was read.
 */
#include "internal/wire/json_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::wire::jsonfields {
namespace {

Error TypeError(const char* key, const char* type) {
  return Error::New(fmt::format("wire: field \"{}\" must be {}", key, type));
}

}  // namespace

Result<std::string> Dump(const OJson& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(std::string("wire: cannot encode record: ") + e.what()));
  }
}

std::string EncodeBytes(const std::vector<uint8_t>& b) { return encoding::Base64StdEncode(b); }

Result<std::vector<uint8_t>> DecodeBytes(std::string_view text) {
  auto b = encoding::Base64StdDecode(text);
  // Encoding the result again catches text that is not canonical: "QR==" can decode to the byte
  // 0x41, which encodes as "QQ==", so it is refused.
  if (!b || encoding::Base64StdEncode(*b) != text) return Fail(Error::New("wire: invalid base64"));
  return b;
}

const Json* FieldReader::Member(const char* key) {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::String(const char* key, std::string& out) {
  if (const Json* m = Member(key)) {
    if (!m->is_string()) return Failed(TypeError(key, "a string"));
    out = m->get<std::string>();
  }
}

void FieldReader::Int(const char* key, int64_t& out) {
  if (const Json* m = Member(key)) {
    // nlohmann's parser stores non-negative integers as unsigned, and is_number_integer is true
    // for those too. So -5 is taken here, 5 in the next branch, and 9223372036854775808 fails the
    // INT64_MAX check.
    if (m->is_number_integer() && !m->is_number_unsigned()) {
      out = m->get<int64_t>();
    } else if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(m->get<uint64_t>());
    } else {
      Failed(TypeError(key, "a 64-bit integer"));
    }
  }
}

void FieldReader::Uint(const char* key, uint64_t& out) {
  if (const Json* m = Member(key)) {
    if (m->is_number_unsigned()) {
      out = m->get<uint64_t>();
    } else if (m->is_number_integer() && m->get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(m->get<int64_t>());
    } else {
      Failed(TypeError(key, "an unsigned 64-bit integer"));
    }
  }
}

void FieldReader::Bool(const char* key, bool& out) {
  if (const Json* m = Member(key)) {
    if (!m->is_boolean()) return Failed(TypeError(key, "a boolean"));
    out = m->get<bool>();
  }
}

void FieldReader::Bytes(const char* key, std::vector<uint8_t>& out) {
  if (const Json* m = Member(key)) {
    if (!m->is_string()) return Failed(TypeError(key, "base64 text"));
    auto b = DecodeBytes(m->get_ref<const std::string&>());
    if (!b) return Failed(TypeError(key, "base64 text"));
    out = std::move(*b);
  }
}

void FieldReader::Strings(const char* key, std::vector<std::string>& out) {
  if (const Json* m = Member(key)) {
    if (!m->is_array()) return Failed(TypeError(key, "a list of strings"));
    // Filled apart from out, so ["a", 1] fails at the second element without leaving a half-read
    // list behind.
    std::vector<std::string> v;
    v.reserve(m->size());
    for (const auto& e : *m) {
      if (!e.is_string()) return Failed(TypeError(key, "a list of strings"));
      v.push_back(e.get<std::string>());
    }
    out = std::move(v);
  }
}

void FieldReader::Raw(const char* key, Json& out) {
  const Json* m = Member(key);
  // Unlike the typed readers, this overwrites out with null when the member is absent, and it
  // accepts any type.
  out = m ? *m : Json();
}

Status FieldReader::Done() const {
  if (err_) return Fail(*err_);
  return Ok();
}

Result<Json> ParseObject(std::string_view text) {
  auto v = jsonutil::ParseStrict(text, jsonutil::ParseLimits{.max_bytes = 1 << 20, .max_depth = 32});
  if (!v) return Fail(v.error().Wrap("wire"));
  if (!v->is_object()) return Fail(Error::New("wire: control message is not a JSON object"));
  return v;
}

}  // namespace kivo::wire::jsonfields

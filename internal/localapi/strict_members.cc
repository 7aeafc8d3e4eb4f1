#include "internal/localapi/strict_members.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::api {

MemberReader::MemberReader(const nlohmann::json& obj) : obj_(obj) {
  if (!obj.is_object()) st_ = kivo::Fail(Error::New("json: expected an object"));
}

MemberReader& MemberReader::Str(const char* key, std::string& out) {
  if (st_) st_ = jsonutil::OptionalString(obj_, key, out);
  return *this;
}

MemberReader& MemberReader::I64(const char* key, int64_t& out) {
  if (st_) st_ = jsonutil::OptionalInt(obj_, key, out);
  return *this;
}

MemberReader& MemberReader::Bool(const char* key, bool& out) {
  if (st_) st_ = jsonutil::OptionalBool(obj_, key, out);
  return *this;
}

MemberReader& MemberReader::Strings(const char* key, std::vector<std::string>& out) {
  const nlohmann::json* v = Array(key);
  if (v == nullptr) return *this;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      Refuse(fmt::format("json: field \"{}\" must hold strings", key));
      return *this;
    }
    out.push_back(e.get<std::string>());
  }
  return *this;
}

const nlohmann::json* MemberReader::Member(const char* key) {
  if (!st_) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() || it->is_null() ? nullptr : &*it;
}

const nlohmann::json* MemberReader::Object(const char* key) { return Typed(key, true, "an object"); }
const nlohmann::json* MemberReader::Array(const char* key) { return Typed(key, false, "an array"); }

const nlohmann::json* MemberReader::Typed(const char* key, bool object, const char* name) {
  const nlohmann::json* v = Member(key);
  if (v != nullptr && (object ? !v->is_object() : !v->is_array())) {
    Refuse(fmt::format("json: field \"{}\" must be {}", key, name));
  }
  return ok() ? v : nullptr;
}

void MemberReader::Refuse(std::string message) {
  if (st_) st_ = kivo::Fail(Error::New(std::move(message)));
}

void MemberReader::Take(const Status& st) {
  if (st_ && !st) st_ = st;
}

}  // namespace kivo::api

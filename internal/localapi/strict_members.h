// The strict member reading of the local API's typed records (package
// internal): jsonutil's getters over one object, keeping the first failure,
// so a decoder reads as its record's table and the record fails as a whole.
// An absent or null member leaves its field as it was.
//
// Thread-safety: one reader per decode; it borrows the object it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::api {

class MemberReader {
 public:
  // `obj` must be an object ("json: expected an object" otherwise).
  explicit MemberReader(const nlohmann::json& obj);

  MemberReader& Str(const char* key, std::string& out);
  MemberReader& I64(const char* key, int64_t& out);
  MemberReader& Bool(const char* key, bool& out);
  // A list of strings; an element that is not a string (null included) fails.
  MemberReader& Strings(const char* key, std::vector<std::string>& out);
  // The member `key`; nullptr when absent, null, or after a failure.
  const nlohmann::json* Member(const char* key);
  // Member() that must be an object, or an array.
  const nlohmann::json* Object(const char* key);
  const nlohmann::json* Array(const char* key);
  // Fails the read with `message` unless it failed already.
  void Refuse(std::string message);
  // Fails the read with a nested record's failure.
  void Take(const Status& st);
  bool ok() const { return st_.has_value(); }
  const Status& status() const { return st_; }

 private:
  const nlohmann::json* Typed(const char* key, bool object, const char* name);

  const nlohmann::json& obj_;
  Status st_;
};

}  // namespace kivo::api

// ParseStrict: ReadStrict (strict_reader.h) with a reader that builds the
// value and refuses what the DOM parser would let through.
//
// The DOM parser keeps the last of two equal keys, so the value is built
// here instead: the builder sees every key as it arrives (duplicates are
// found in the object being filled, which is the key set of its level).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/quote.h"
#include "internal/jsonutil/strict_reader.h"

namespace kivo::jsonutil {
namespace {

class StrictBuilder final : public StrictReader {
 public:
  Status Null() override { return Put(nullptr); }
  Status Bool(bool v) override { return Put(v); }
  Status Int(int64_t v) override { return Put(v); }
  Status Uint(uint64_t v) override { return Put(v); }
  Status Float(double v) override { return Put(v); }
  Status String(std::string& v) override { return Put(std::move(v)); }

  Status StartObject() override { return Open(Json::object()); }
  Status StartArray() override { return Open(Json::array()); }
  Status EndObject() override { return Close(); }
  Status EndArray() override { return Close(); }

  Status Key(std::string& k) override {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) return Fail(Error::New("json: duplicate key " + Quote(it->first)));
    slot_ = &it->second;
    return Ok();
  }

  Json TakeRoot() { return std::move(root_); }

 private:
  // Places a new value where the parser is: the root, the next array
  // element, or the member whose key came last.
  Json* Place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elems = parent.get_ref<Json::array_t&>();
      elems.push_back(std::move(v));
      return &elems.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Status Put(Json v) {
    Place(std::move(v));
    return Ok();
  }

  // Pointers on open_ stay valid: only the innermost open container grows,
  // and object members live in map nodes that never move.
  Status Open(Json container) {
    open_.push_back(Place(std::move(container)));
    return Ok();
  }

  Status Close() {
    open_.pop_back();
    return Ok();
  }

  Json root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

}  // namespace

Result<Json> ParseStrict(std::string_view text, const ParseLimits& limits) {
  StrictBuilder builder;
  if (Status st = ReadStrict(text, limits, builder); !st) return Fail(std::move(st).error());
  return builder.TakeRoot();
}

}  // namespace kivo::jsonutil

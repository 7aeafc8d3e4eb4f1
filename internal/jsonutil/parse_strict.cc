// ParseStrict: nlohmann's SAX parser driving a builder that refuses what the
// DOM parser would let through.
//
// The DOM parser keeps the last of two equal keys and has no depth limit, so
// the value is built here instead: the builder sees every key as it arrives
// (duplicates are found in the object being filled, which is the key set of
// its level) and every container as it opens (the open containers are the
// depth). nlohmann's parser itself is iterative, so deep input cannot
// exhaust the stack before the builder refuses it.
#include <exception>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/quote.h"
#include "internal/textutil/utf8.h"

namespace kivo::jsonutil {
namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

class StrictBuilder {
 public:
  explicit StrictBuilder(int max_depth) : max_depth_(max_depth < 0 ? 0 : static_cast<size_t>(max_depth)) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  // The JSON text parser never produces binary values.
  bool binary(Json::binary_t&) { return Refuse(Error::New("json: unexpected binary value")); }

  bool start_object(size_t) { return Open(Json::object()); }
  bool start_array(size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& k) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) return Refuse(Error::New("json: duplicate key " + Quote(it->first)));
    slot_ = &it->second;
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (complete_) return Refuse(Error::New("json: trailing data after value"));
    const size_t offset = position > 0 ? position - 1 : 0;
    // 406: a number too large for a double.
    const char* what = ex.id == 406 ? "number out of range" : "syntax error";
    return Refuse(Error::New(std::string("json: ") + what + " at offset " + std::to_string(offset)));
  }

  Json TakeRoot() { return std::move(root_); }
  const std::optional<Error>& error() const { return error_; }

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

  bool Put(Json v) {
    Place(std::move(v));
    if (open_.empty()) complete_ = true;
    return true;
  }

  // Pointers on open_ stay valid: only the innermost open container grows,
  // and object members live in map nodes that never move.
  bool Open(Json container) {
    if (open_.size() >= max_depth_) return Refuse(Error::New("json: nesting too deep"));
    open_.push_back(Place(std::move(container)));
    return true;
  }

  bool Close() {
    open_.pop_back();
    if (open_.empty()) complete_ = true;
    return true;
  }

  bool Refuse(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  const size_t max_depth_;
  Json root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  bool complete_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<Json> ParseStrict(std::string_view text, const ParseLimits& limits) {
  if (text.size() > limits.max_bytes) return Fail(Error::New("json: document too large"));
  if (!textutil::ValidUtf8(text)) return Fail(Error::New("json: invalid UTF-8"));
  // nlohmann skips a leading byte-order mark; JSON text must not have one.
  if (text.starts_with(kBom)) return Fail(Error::New("json: byte-order mark before value"));
  // nlohmann's lexer takes a NUL byte for the end of input, so "1\0junk"
  // would pass. A raw NUL is never valid JSON (inside a string it must be
  // escaped), so refuse it where it stands.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(Error::New("json: syntax error at offset " + std::to_string(nul)));
  }
  try {
    StrictBuilder builder(limits.max_depth);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (builder.error()) return Fail(*builder.error());
    if (!ok) return Fail(Error::New("json: syntax error"));
    return builder.TakeRoot();
  } catch (const std::exception&) {
    // Only allocation failure is expected here; nothing may escape, and the
    // exception's text could quote the input.
    return Fail(Error::New("json: parse failed"));
  }
}

}  // namespace kivo::jsonutil

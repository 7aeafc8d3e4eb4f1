// nlohmann's SAX parser drives the reader through an adapter that adds the
// checks the parser leaves out: the open containers are counted as they
// open (the parser itself is iterative, so deep input cannot exhaust the
// stack before the count refuses it), and a parse error after the value
// has ended is trailing data.
#include "internal/jsonutil/strict_reader.h"

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/textutil/utf8.h"

namespace kivo::jsonutil {
namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

class StrictSax {
 public:
  StrictSax(StrictReader& reader, int max_depth)
      : reader_(reader), max_depth_(max_depth < 0 ? 0 : static_cast<size_t>(max_depth)) {}

  bool null() { return Value(reader_.Null()); }
  bool boolean(bool v) { return Value(reader_.Bool(v)); }
  bool number_integer(Json::number_integer_t v) { return Value(reader_.Int(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Value(reader_.Uint(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Value(reader_.Float(v)); }
  bool string(Json::string_t& v) { return Value(reader_.String(v)); }
  // The JSON text parser never produces binary values.
  bool binary(Json::binary_t&) { return Refuse(Error::New("json: unexpected binary value")); }

  bool start_object(size_t) { return Open() && Check(reader_.StartObject()); }
  bool start_array(size_t) { return Open() && Check(reader_.StartArray()); }
  bool end_object() { return Close(reader_.EndObject()); }
  bool end_array() { return Close(reader_.EndArray()); }
  bool key(Json::string_t& k) { return Check(reader_.Key(k)); }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (complete_) return Refuse(Error::New("json: trailing data after value"));
    const size_t offset = position > 0 ? position - 1 : 0;
    // 406: a number too large for a double.
    const char* what = ex.id == 406 ? "number out of range" : "syntax error";
    return Refuse(Error::New(std::string("json: ") + what + " at offset " + std::to_string(offset)));
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool Check(Status st) { return st ? true : Refuse(std::move(st).error()); }

  bool Value(Status st) {
    if (!Check(std::move(st))) return false;
    if (depth_ == 0) complete_ = true;
    return true;
  }

  bool Open() {
    if (depth_ >= max_depth_) return Refuse(Error::New("json: nesting too deep"));
    ++depth_;
    return true;
  }

  bool Close(Status st) {
    --depth_;
    if (depth_ == 0) complete_ = true;
    return Check(std::move(st));
  }

  bool Refuse(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  StrictReader& reader_;
  const size_t max_depth_;
  size_t depth_ = 0;
  bool complete_ = false;
  std::optional<Error> error_;
};

}  // namespace

Status ReadStrict(std::string_view text, const ParseLimits& limits, StrictReader& reader) {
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
    StrictSax sax(reader, limits.max_depth);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (sax.error()) return Fail(*sax.error());
    if (!ok) return Fail(Error::New("json: syntax error"));
    return Ok();
  } catch (const std::exception&) {
    // Only allocation failure is expected here; nothing may escape, and the
    // exception's text could quote the input.
    return Fail(Error::New("json: parse failed"));
  }
}

}  // namespace kivo::jsonutil

/*
 * Writes and reads the JSON exchanged with the service. JsonWriter appends members to one string
 * in call order, and Finish closes the object. JsonReader goes the other way: it looks up members
 * of a parsed object, leaves an output as it was when the member is absent, and keeps the first
 * error as a status that turns later reads into no-ops, so a caller can read many fields and check
 * once. RawMembers splits an object into keys and untouched value text, using a small scanner for
 * the boundaries and the full parser for the final check.
 */
#include "internal/localapi/json_codec.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"
#include "internal/jsonutil/first_value.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"

namespace kivo::api {

// The result includes the surrounding quotes; StrBytes relies on that when it strips them.
std::string Quote(std::string_view s) { return jsonutil::Dump(Json(std::string(s))); }

// The buffer holds just the opening brace before the first member, so a size above 1 means a comma
// is due.
void JsonWriter::Key(std::string_view key) {
  if (out_.size() > 1) out_.push_back(',');
  out_.push_back('"');
  out_.append(key);  // keys are our own ASCII names
  out_.append("\":");
}

JsonWriter& JsonWriter::Str(std::string_view key, std::string_view v) {
  Key(key);
  out_ += Quote(v);
  return *this;
}
// Like Str, but bytes that are not well-formed UTF-8 are copied through unchanged instead of going
// to the JSON library. For the bytes a, 0xFF, b it quotes "a", appends 0xFF as it is, then quotes
// "b". The output is then not valid UTF-8 either, so the receiver must expect that.
JsonWriter& JsonWriter::StrBytes(std::string_view key, std::string_view v) {
  Key(key);
  out_.push_back('"');
  size_t run = 0;  // start of the well-formed run being collected
  auto flush = [&](size_t end) {
    if (end == run) return;
    std::string quoted = Quote(v.substr(run, end - run));
    // Drops the quotes that Quote adds: "ab" is 4 characters long, and 2 are copied from index 1.
    out_.append(quoted, 1, quoted.size() - 2);
  };
  for (size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    if (size_t n = textutil::DecodeCodePoint(v, i, cp); n != 0) {
      i += n;
      continue;
    }
    flush(i);
    out_.push_back(v[i]);
    // The next run starts after the bad byte, which has just been written.
    run = ++i;
  }
  flush(v.size());
  out_.push_back('"');
  return *this;
}
JsonWriter& JsonWriter::StrOmit(std::string_view key, std::string_view v) {
  return v.empty() ? *this : Str(key, v);
}
JsonWriter& JsonWriter::I64(std::string_view key, int64_t v) {
  Key(key);
  out_ += std::to_string(v);
  return *this;
}
// Zero is left out. A reader keeps its default for an absent member, so this suits fields whose
// default is zero.
JsonWriter& JsonWriter::I64Omit(std::string_view key, int64_t v) {
  return v == 0 ? *this : I64(key, v);
}
JsonWriter& JsonWriter::U64(std::string_view key, uint64_t v) {
  Key(key);
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Bool(std::string_view key, bool v) {
  Key(key);
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::BoolOmit(std::string_view key, bool v) { return v ? Bool(key, v) : *this; }
// Keeps two cases apart: no value writes null, an empty list writes [].
JsonWriter& JsonWriter::Strings(std::string_view key,
                                const std::optional<std::vector<std::string>>& v) {
  Key(key);
  if (!v) {
    out_ += "null";
    return *this;
  }
  out_.push_back('[');
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) out_.push_back(',');
    out_ += Quote((*v)[i]);
  }
  out_.push_back(']');
  return *this;
}
JsonWriter& JsonWriter::StringsOmit(std::string_view key, const std::vector<std::string>& v) {
  return v.empty() ? *this : Strings(key, v);
}
// The text is inserted unchecked, so it must be exactly one valid JSON value or the whole object
// breaks.
JsonWriter& JsonWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_.append(json);
  return *this;
}
JsonWriter& JsonWriter::RawOmit(std::string_view key, const RawJson& v) {
  return v.empty() ? *this : Raw(key, v.text);
}
JsonWriter& JsonWriter::Value(std::string_view key, const Json& v) {
  Key(key);
  out_ += jsonutil::Dump(v);
  return *this;
}
JsonWriter& JsonWriter::ValueOmit(std::string_view key, const std::optional<Json>& v) {
  return v ? Value(key, *v) : *this;
}
// Hands the buffer over by move, so the writer is finished after this call and must not be used
// again.
std::string JsonWriter::Finish() {
  out_.push_back('}');
  return std::move(out_);
}

Result<Json> ParseFirstValue(std::string_view text) {
  // Blank input gets its own EOF error instead of a parse error.
  if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) return Fail(Error::New("EOF"));
  // Replies are bounded by the transport, not here; the depth is the raw
  // member scanner's below.
  jsonutil::ParseLimits limits;
  limits.max_bytes = std::numeric_limits<size_t>::max();
  limits.max_depth = 512;
  auto first = jsonutil::ParseFirstValue(text, limits);
  if (!first) return Fail(first.error());
  return std::move(first->value);
}

// The whole text must be one value, with nothing but whitespace around it. No value is built.
bool IsJsonValue(std::string_view text) { return Json::accept(text); }

namespace {

// A minimal scanner over JSON text that finds where each value ends.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Reads one string at the cursor and moves past its closing quote. With out set, the text is
  // decoded; with nullptr, only its end is found.
  bool String(std::string* out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    size_t start = i_++;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        if (out) {
          // The slice still has its quotes, so the library parses it as a complete value and
          // resolves the escapes.
          Json j = Json::parse(t_.substr(start, i_ - start), nullptr, false);
          if (j.is_discarded() || !j.is_string()) return false;
          *out = j.get<std::string>();
        }
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') ++i_;
      ++i_;
    }
    return false;
  }
  // Moves past one value of any kind, calling itself for nested ones. The depth limit bounds the
  // recursion, so deeply nested input fails instead of exhausting the stack.
  bool Value(int depth) {
    if (depth > 512) return false;
    Space();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      Space();
      if (i_ < t_.size() && t_[i_] == close) {
        ++i_;
        return true;
      }
      for (;;) {
        if (c == '{') {
          Space();
          if (!String(nullptr)) return false;
          Space();
          if (i_ >= t_.size() || t_[i_] != ':') return false;
          ++i_;
        }
        if (!Value(depth + 1)) return false;
        Space();
        if (i_ >= t_.size()) return false;
        // After a comma the loop demands another element: in [1,] the next Value call meets the
        // bracket, consumes nothing and fails.
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        if (t_[i_] != close) return false;
        ++i_;
        return true;
      }
    }
    size_t start = i_;
    // Numbers and the words true, false and null run up to the next delimiter. In 12] the token is
    // 12; the library then judges the token, so tru is refused.
    while (i_ < t_.size() && std::string_view("{}[],: \t\r\n\"").find(t_[i_]) == std::string_view::npos) {
      ++i_;
    }
    if (start == i_) return false;
    return Json::accept(t_.substr(start, i_ - start));
  }
  size_t pos() const { return i_; }
  void Advance() { ++i_; }
  bool AtEnd() const { return i_ >= t_.size(); }
  char Peek() const { return t_[i_]; }

 private:
  std::string_view t_;
  // Index of the next unread byte. A backslash at the very end can push it one past the size, so
  // bounds are tested with < and >= rather than equality.
  size_t i_ = 0;
};

}  // namespace

// Returns the members in text order, duplicates included. Keys are decoded; values are views into
// text without the whitespace around them, so text must outlive the result. For {"a": 1 , "b":[2]}
// the values are 1 and [2]. Whatever follows the closing brace is ignored.
Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view text) {
  const auto bad = [] { return Fail(Error::New("json: malformed object")); };
  std::vector<std::pair<std::string, std::string_view>> out;
  Scanner s(text);
  s.Space();
  if (s.AtEnd() || s.Peek() != '{') return bad();
  s.Advance();
  s.Space();
  // An empty object is handled apart because the loop below requires a key on each round.
  if (!s.AtEnd() && s.Peek() == '}') {
    s.Advance();
  } else {
    for (;;) {
      s.Space();
      std::string key;
      if (!s.String(&key)) return bad();
      s.Space();
      if (s.AtEnd() || s.Peek() != ':') return bad();
      s.Advance();
      s.Space();
      size_t start = s.pos();
      if (!s.Value(0)) return bad();
      out.emplace_back(std::move(key), text.substr(start, s.pos() - start));
      s.Space();
      if (s.AtEnd()) return bad();
      if (s.Peek() == ',') {
        s.Advance();
        continue;
      }
      if (s.Peek() != '}') return bad();
      s.Advance();
      break;
    }
  }
  // The scanner finds where values end; the full parser has the last word
  // on what is valid (UTF-8 inside strings, number syntax).
  if (!Json::accept(text.substr(0, s.pos()))) return bad();
  return out;
}

// Keeps a pointer to j, which must outlive the reader. Null is accepted and behaves like an object
// without members.
JsonReader::JsonReader(const Json& j) : j_(&j) {
  if (!j.is_object() && !j.is_null()) {
    status_ = kivo::Fail(Error::New("json: cannot decode value: expected an object"));
  }
}

// Returns nullptr once an error is stored, which makes every later read a no-op.
const Json* JsonReader::Find(const char* key) {
  if (!ok() || !j_->is_object()) return nullptr;
  auto it = j_->find(key);
  return it == j_->end() ? nullptr : &*it;
}

// Only the first failure is kept, so the status names the member that broke first.
void JsonReader::Fail(const char* key, std::string_view want) {
  if (ok()) status_ = kivo::Fail(Error::New(fmt::format("json: cannot decode \"{}\": expected {}", key, want)));
}

void JsonReader::Str(const char* key, std::string& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Fail(key, "a string");
  out = v->get<std::string>();
}

void JsonReader::I64(const char* key, int64_t& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  // The library counts unsigned numbers as integers too and parses non-negative ones as unsigned.
  // This branch therefore takes the signed ones; the next admits unsigned values up to
  // 9223372036854775807. A fraction such as 1.5 matches neither.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    Fail(key, "a 64-bit integer");
  }
}

void JsonReader::U64(const char* key, uint64_t& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    Fail(key, "an unsigned 64-bit integer");
  }
}

void JsonReader::Int(const char* key, int& out) {
  // Starting from the current value keeps it when the member is absent, null or wrong: with out at
  // 7 and no member, v stays 7 and is written back.
  int64_t v = out;
  I64(key, v);
  if (v < INT32_MIN || v > INT32_MAX) return Fail(key, "an integer");
  out = static_cast<int>(v);
}

void JsonReader::Bool(const char* key, bool& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return Fail(key, "a boolean");
  out = v->get<bool>();
}

// Null counts as absent and leaves out as it was. The value goes through a temporary, so a wrong
// type does not change out either.
void JsonReader::OptBool(const char* key, std::optional<bool>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  bool b = false;
  Bool(key, b);
  if (ok()) out = b;
}

void JsonReader::OptStr(const char* key, std::optional<std::string>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  std::string s;
  Str(key, s);
  if (ok()) out = std::move(s);
}

void JsonReader::OptI64(const char* key, std::optional<int64_t>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  int64_t x = 0;
  I64(key, x);
  if (ok()) out = x;
}

void JsonReader::U64String(const char* key, uint64_t& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Fail(key, "a decimal string");
  const std::string& s = v->get_ref<const std::string&>();
  // The largest value, 18446744073709551615, has 20 digits, so longer text is refused at once,
  // even when it is only padded with zeros.
  if (s.empty() || s.size() > 20) return Fail(key, "a decimal string");
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(key, "a decimal string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so x cannot wrap. At x = 1844674407370955161 a last digit of 5
    // gives a bound equal to x and passes; a 6 lowers the bound by one and fails.
    if (x > (UINT64_MAX - d) / 10) return Fail(key, "a decimal string");
    x = x * 10 + d;
  }
  out = x;
}

void JsonReader::Strings(const char* key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (auto st = DecodeValue(*v, out); !st && ok()) status_ = st;
}

// Decodes into a temporary, so out changes only when the whole list is good.
void JsonReader::OptStrings(const char* key, std::optional<std::vector<std::string>>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  std::vector<std::string> t;
  if (auto st = DecodeValue(*v, t); !st) {
    if (ok()) status_ = st;
    return;
  }
  out = std::move(t);
}

void JsonReader::U64s(const char* key, std::vector<uint64_t>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Fail(key, "an array");
  // Old contents are replaced, not added to. On a bad element the ones before it stay in out, so
  // check the status before using the list.
  out.clear();
  for (const auto& e : *v) {
    if (e.is_number_unsigned()) {
      out.push_back(e.get<uint64_t>());
    } else if (e.is_number_integer() && e.get<int64_t>() >= 0) {
      out.push_back(static_cast<uint64_t>(e.get<int64_t>()));
    } else {
      return Fail(key, "unsigned integers");
    }
  }
}

// Unlike the typed reads, this one passes null on: a present null overwrites out, and only an
// absent member leaves it alone.
void JsonReader::Value(const char* key, Json& out) {
  const Json* v = Find(key);
  if (v != nullptr) out = *v;
}

// Here null and absent are the same, so an empty optional cannot tell them apart.
void JsonReader::OptValue(const char* key, std::optional<Json>& out) {
  const Json* v = Find(key);
  if (v != nullptr && !v->is_null()) out = *v;
}

// The member is base64 text and out receives the decoded bytes, which may include NUL. Text that
// does not decode leaves out unchanged.
void JsonReader::Bytes(const char* key, std::string& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Fail(key, "base64 text");
  auto b = encoding::Base64StdDecode(v->get_ref<const std::string&>());
  if (!b) return Fail(key, "base64 text");
  out.assign(b->begin(), b->end());
}

void JsonReader::BoolMap(const char* key, std::map<std::string, bool>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return Fail(key, "an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_boolean()) return Fail(key, "booleans");
    // Merges into the map: a key already present is overwritten and other entries stay.
    out[it.key()] = it.value().get<bool>();
  }
}

// As in the reader, null succeeds and leaves out unchanged.
Status DecodeValue(const Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return kivo::Fail(Error::New("json: cannot decode value: expected a string"));
  out = j.get<std::string>();
  return {};
}

Status DecodeValue(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return kivo::Fail(Error::New("json: cannot decode value: expected a boolean"));
  out = j.get<bool>();
  return {};
}

// Accepts any value, null included, so it cannot fail.
Status DecodeValue(const Json& j, Json& out) {
  out = j;
  return {};
}

}  // namespace kivo::api

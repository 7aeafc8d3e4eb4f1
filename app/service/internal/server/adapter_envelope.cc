#include "app/service/internal/server/adapter_envelope.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/textutil/utf8.h"

namespace kivo::server {
namespace {

using nlohmann::json;
constexpr size_t kMaxDepth = 64;

// A SAX consumer that keeps nothing of the document but the keys of the
// objects still open and the top level's two strings.
class Checker {
 public:
  bool null() { return Scalar(nullptr); }
  bool boolean(bool) { return Scalar(nullptr); }
  bool number_integer(json::number_integer_t) { return Scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(nullptr); }
  bool string(json::string_t& s) { return Scalar(&s); }
  bool binary(json::binary_t&) { return Bad(); }
  bool start_object(size_t) {
    if (!Value()) return false;
    keys_.emplace_back();
    return keys_.size() <= kMaxDepth || Bad();
  }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) return Bad();
    if (keys_.size() == 1) {
      if (k != "session" && k != "method" && k != "value") return Bad();
      top_key_ = k;
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    if (keys_.empty()) return Bad();  // the root must be an object
    if (!Value()) return false;
    keys_.emplace_back();  // arrays have no keys; the entry counts depth
    return keys_.size() <= kMaxDepth || Bad();
  }
  bool end_array() {
    keys_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return Bad(); }

  bool failed() const { return failed_; }
  AdapterEnvelope env;

 private:
  // A value where one may stand; the root must be an object.
  bool Value() {
    if (keys_.empty() && seen_root_) return Bad();
    if (keys_.empty()) seen_root_ = true;
    return true;
  }
  bool Scalar(json::string_t* s) {
    if (keys_.empty()) return Bad();  // a scalar root
    // "session" and "method" keep their text; their types are checked on
    // the walk that follows.
    if (keys_.size() == 1 && top_key_ != "value" && s != nullptr) {
      (top_key_ == "session" ? env.session : env.method) = *s;
    }
    return true;
  }
  bool Bad() {
    failed_ = true;
    return false;
  }

  std::vector<std::set<std::string, std::less<>>> keys_;
  std::string top_key_;
  bool seen_root_ = false, failed_ = false;
};

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string token opening at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the (already checked) JSON value starting at s[i].
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
           s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
      ++i;
    }
    return i;
  }
  size_t depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = StringEnd(s, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

Result<AdapterEnvelope> DecodeAdapterEnvelope(std::string_view body) {
  auto bad = [] { return Fail(Error::New("invalid adapter request")); };
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos ||
      !textutil::ValidUtf8(body)) {
    return bad();
  }
  Checker c;
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &c, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || c.failed()) return bad();

  // The document is valid: walk its top level to find the raw "value".
  // Top-level keys are one of three names, so a key with escapes is read
  // through the parser.
  size_t i = SkipSpace(body, 0) + 1;  // past '{'
  for (i = SkipSpace(body, i); i < body.size() && body[i] == '"';) {
    size_t kend = StringEnd(body, i);
    std::string_view raw_key = body.substr(i, kend - i);
    std::string key(raw_key.substr(1, raw_key.size() - 2));
    if (key.find('\\') != std::string::npos) key = json::parse(raw_key).get<std::string>();
    size_t v = SkipSpace(body, SkipSpace(body, kend) + 1);  // past ':'
    size_t vend = ValueEnd(body, v);
    if (key == "value") c.env.raw_value = body.substr(v, vend - v);
    if (key != "value" && body[v] != '"' && body.substr(v, 4) != "null") return bad();
    i = SkipSpace(body, vend);
    if (i < body.size() && body[i] == ',') i = SkipSpace(body, i + 1);
  }
  return std::move(c.env);
}

}  // namespace kivo::server

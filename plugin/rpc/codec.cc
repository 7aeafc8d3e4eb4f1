#include "plugin/rpc/codec.h"

#include <nlohmann/json.hpp>


#include "internal/jsonutil/html_safe.h"
#include "internal/textutil/utf8.h"

namespace kivo::rpc {
namespace {

constexpr int kMaxDepth = 32;

// One pass over the payload that checks the token rules (depth, duplicate
// names per object, where the first value ended, so that a later syntax
// error reads as trailing content) while it builds the value: control
// payloads are read on every call, and scanning them twice cost more than
// the rest of a small call's decoding.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string detail;
  bool first_done = false;

  bool null() override { return Put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return Put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return Put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return Put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return Put(Json(v)) != nullptr; }
  bool string(string_t& v) override { return Put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(k);
    if (!inserted) {
      detail = "duplicate key";
      return false;
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (detail.empty()) detail = first_done ? "trailing content" : "invalid JSON";
    return false;
  }

 private:
  // Places a value where the parse stands and gives where it went.
  Json* Put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      first_done = true;
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().push_back(std::move(v));
      return &top.get_ref<Json::array_t&>().back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool Open(Json container) {
    if (first_done) {
      detail = "trailing content";
      return false;
    }
    if (static_cast<int>(stack_.size()) + 1 > kMaxDepth) {
      detail = "JSON nested too deeply";
      return false;
    }
    // Nothing is added to a container while a child of it is open, so the
    // pointers on the stack stay valid.
    Json* at = Put(std::move(container));
    first_done = false;
    stack_.push_back(at);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) first_done = true;
    return true;
  }
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;  // the member a value of the open object goes to
};

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexLower(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// A lower-case letter, then at most `max_rest` (or any number, when -1)
// characters accepted by `rest`.
template <class F>
bool Ident(std::string_view s, int max_rest, F rest) {
  if (s.empty() || !Lower(s[0])) return false;
  if (max_rest >= 0 && s.size() - 1 > static_cast<size_t>(max_rest)) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!rest(s[i])) return false;
  return true;
}
bool WordChar(char c) { return Lower(c) || Digit(c) || c == '_'; }
bool DashChar(char c) { return WordChar(c) || c == '-'; }

}  // namespace

Result<Json> ScanPayload(std::string_view payload) {
  if (!textutil::ValidUtf8(payload)) return Fail(ProtoErr("payload is not valid UTF-8"));
  size_t i = 0;
  while (i < payload.size() &&
         (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\r' || payload[i] == '\n'))
    ++i;
  if (i == payload.size() || payload[i] != '{') return Fail(ProtoErr("payload must be a JSON object"));
  Builder b;
  bool ok = Json::sax_parse(payload.begin(), payload.end(), &b, Json::input_format_t::json, true);
  if (!ok) return Fail(ProtoErr(b.detail.empty() ? "invalid JSON" : b.detail));
  return std::move(b.root);
}

std::string EncodeJson(const OJson& j) {
  return jsonutil::HtmlSafe(j.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

OJson ToJson(U64 u) { return OJson(std::to_string(u.v)); }

Result<U64> ParseU64(const Json& j) {
  if (!j.is_string()) return Fail(ProtoErr("invalid uint64 string"));
  const std::string& s = j.get_ref<const std::string&>();
  if (s.empty() || s.size() > 20 || !AllDigits(s) || (s.size() > 1 && s[0] == '0'))
    return Fail(ProtoErr("invalid uint64 string"));
  if (s.size() == 20 && s > "18446744073709551615") return Fail(ProtoErr("uint64 out of range"));
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return U64{v};
}

Status Empty::FromJson(const Json& j) {
  if (!j.is_object() || !j.empty()) return Fail(ProtoErr("invalid payload"));
  return Ok();
}

bool Members::Only(std::initializer_list<std::string_view> known) const {
  if (!j_.is_object()) return false;
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    bool found = false;
    for (auto k : known)
      if (it.key() == k) found = true;
    if (!found) return false;
  }
  return true;
}

const Json* Members::Raw(std::string_view k) const {
  auto it = j_.find(k);
  return it == j_.end() ? nullptr : &*it;
}

// A JSON null leaves the zero value, as the Go-style decoders of plug-in
// authors write it; any other wrong type is refused.
bool Members::Str(std::string_view k, std::string& out) const {
  const Json* r = Raw(k);
  if (!r || r->is_null()) return true;
  if (!r->is_string()) return false;
  out = r->get<std::string>();
  return true;
}
bool Members::Bool(std::string_view k, bool& out) const {
  const Json* r = Raw(k);
  if (!r || r->is_null()) return true;
  if (!r->is_boolean()) return false;
  out = r->get<bool>();
  return true;
}
bool Members::Int(std::string_view k, int64_t& out) const {
  const Json* r = Raw(k);
  if (!r || r->is_null()) return true;
  if (r->is_number_integer() && !r->is_number_unsigned()) {
    out = r->get<int64_t>();
    return true;
  }
  if (r->is_number_unsigned()) {
    uint64_t u = r->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}
bool Members::Uint(std::string_view k, U64& out) const {
  const Json* r = Raw(k);
  if (!r) return true;
  auto v = ParseU64(*r);
  if (!v) return false;
  out = *v;
  return true;
}
bool Members::Strings(std::string_view k, std::vector<std::string>& out) const {
  const Json* r = Raw(k);
  if (!r || r->is_null()) return true;
  if (!r->is_array()) return false;
  std::vector<std::string> v;
  for (const auto& e : *r) {
    if (!e.is_string()) return false;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return true;
}

OJson StringsJson(const std::vector<std::string>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The patterns are small enough to match by hand, which keeps them exact
// (anchored) and free of a regular-expression engine's cost.
bool MatchAnnotationType(std::string_view s) {
  if (s.size() > 64) return false;
  size_t dot = s.rfind(".v");
  if (dot == std::string_view::npos) return false;
  std::string_view name = s.substr(0, dot), ver = s.substr(dot + 2);
  if (!Ident(name, -1, WordChar) || ver.empty() || ver[0] == '0') return false;
  for (char c : ver)
    if (!Digit(c)) return false;
  return true;
}
bool MatchEnrichDocKind(std::string_view s) { return Ident(s, 31, WordChar); }
bool MatchEnrichName(std::string_view s) { return Ident(s, 31, DashChar); }
bool MatchHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!HexLower(c)) return false;
  return true;
}
bool MatchConnID(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(Lower(c) || (c >= 'A' && c <= 'Z') || Digit(c) || c == '.' || c == '_' || c == ':' || c == '-'))
      return false;
  return true;
}
bool MatchActionID(std::string_view s) { return Ident(s, -1, DashChar); }

}  // namespace kivo::rpc

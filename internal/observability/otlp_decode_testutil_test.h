// Decoding what the OTLP export sent, for tests: the wire fields of a
// protobuf message, key-values (a boolean value reads "bool:true" or
// "bool:false", so it never passes for the text "true") and the spans of
// a traces request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/observability/otlp.h"

namespace kivo::observability::wiretest {

// EXPECT_TRUE records a failure but lets the test go on, so a message that does not decode reads
// as one without fields. The payloads are views, so the bytes behind m must outlive the result.
inline std::vector<otlp::WireField> Fields(std::string_view m) {
  auto f = otlp::DecodeFields(m);
  EXPECT_TRUE(f.has_value()) << "the message does not decode";
  return f ? *f : std::vector<otlp::WireField>{};
}

// A varint or fixed field with this number adds an empty view, since its value is not held in the
// payload.
inline std::vector<std::string_view> All(std::string_view m, uint32_t number) {
  std::vector<std::string_view> out;
  for (const auto& f : Fields(m)) {
    if (f.number == number) out.push_back(f.payload);
  }
  return out;
}

// Takes the first occurrence, where a protobuf parser would keep the last one of a singular field.
inline std::optional<otlp::WireField> One(std::string_view m, uint32_t number) {
  for (const auto& f : Fields(m)) {
    if (f.number == number) return f;
  }
  return std::nullopt;
}

// A key that occurs twice keeps its last value; a value that is neither string nor boolean reads
// as empty text.
inline std::map<std::string, std::string> KeyValues(std::string_view m, uint32_t number) {
  std::map<std::string, std::string> out;
  for (auto kv : All(m, number)) {
    auto key = One(kv, 1);
    auto any = One(kv, 2);
    auto s = any ? One(any->payload, 1) : std::nullopt;
    auto b = any ? One(any->payload, 2) : std::nullopt;  // bool_value
    out[std::string(key ? key->payload : "")] =
        b ? std::string(b->value ? "bool:true" : "bool:false") : std::string(s ? s->payload : "");
  }
  return out;
}

struct Span {
  std::string trace_id, span_id, parent;
  std::string name;
  uint64_t kind = 0;
  std::map<std::string, std::string> attrs;
  bool error = false;
};

inline std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the index from going negative for bytes above 0x7f: 0xac gives 10 and
  // 12, so "ac".
  for (unsigned char c : s) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// Descends from resource entries (field 1) through scope entries (field 2) to spans (field 2),
// flattening them in wire order.
inline std::vector<Span> DecodeSpans(std::string_view body) {
  std::vector<Span> out;
  for (auto rs : All(body, 1)) {
    for (auto ss : All(rs, 2)) {
      for (auto sp : All(ss, 2)) {
        Span s;
        s.trace_id = Hex(One(sp, 1)->payload);
        s.span_id = Hex(One(sp, 2)->payload);
        if (auto p = One(sp, 4)) s.parent = Hex(p->payload);
        s.name = std::string(One(sp, 5)->payload);
        s.kind = One(sp, 6)->value;
        s.attrs = KeyValues(sp, 9);
        auto status = One(sp, 15);
        // Status code 2 is ERROR; a span without a status, or with a status that has no code, is
        // no error.
        s.error = status && One(status->payload, 3) && One(status->payload, 3)->value == 2;
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

}  // namespace kivo::observability::wiretest

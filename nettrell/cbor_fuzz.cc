// The address record's CBOR reader on arbitrary bytes: it never crashes or
// nests past its bound, and a decoded tree of the kinds the writer emits
// writes out canonically to bytes that decode to the same tree and write
// out the same again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "nettrell/cbor.h"

using namespace kivo::nettrell::cbor;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "cbor_fuzz: %s\n", what);
  std::abort();
}

int Depth(const Value& v) {
  int d = 0;
  for (const Value& i : v.items) d = std::max(d, Depth(i));
  for (const MapEntry& e : v.map) d = std::max({d, Depth(e.key), Depth(e.value)});
  return d + (v.kind == Kind::kArray || v.kind == Kind::kMap ? 1 : 0);
}

// False when the tree holds a kind the writer has no form for.
bool Write(const Value& v, Writer& w) {
  switch (v.kind) {
    case Kind::kUint: w.Uint(v.u); return true;
    case Kind::kNegInt:
      if (v.u > static_cast<uint64_t>(INT64_MAX)) return false;
      w.Int(-1 - static_cast<int64_t>(v.u));
      return true;
    case Kind::kBytes:
      w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.str.data()), v.str.size()));
      return true;
    case Kind::kText: w.Text(v.str); return true;
    case Kind::kBool: w.Bool(v.b); return true;
    case Kind::kArray:
      w.ArrayHeader(v.items.size());
      for (const Value& i : v.items)
        if (!Write(i, w)) return false;
      return true;
    case Kind::kMap:
      w.MapHeader(v.map.size());
      for (const MapEntry& e : v.map)
        if (!Write(e.key, w) || !Write(e.value, w)) return false;
      return true;
    default: return false;
  }
}

bool Same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.u != b.u || a.b != b.b || a.str != b.str || a.items.size() != b.items.size() ||
      a.map.size() != b.map.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!Same(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.map.size(); ++i)
    if (!Same(a.map[i].key, b.map[i].key) || !Same(a.map[i].value, b.map[i].value)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto v = Decode(in);
  if (!v) {
    if (v.error().message().rfind("cbor: ", 0) != 0) Die("an error without its prefix");
    return 0;
  }
  // The top item is at level 0, so containers nest at most bound + 1 deep
  // (the deepest one empty).
  if (Depth(*v) > kMaxDepth + 1) Die("a tree deeper than the bound");
  if (auto shallow = Decode(in, 1); shallow && Depth(*shallow) > 2) Die("a tree deeper than a bound of 1");
  Writer w;
  if (!Write(*v, w)) return 0;
  auto bytes = w.Take();
  auto again = Decode(bytes);
  if (!again) Die("the writer's bytes do not decode");
  if (!Same(*v, *again)) Die("the writer's bytes decode to another tree");
  Writer w2;
  if (!Write(*again, w2) || w2.Take() != bytes) Die("the canonical form is not stable");
  return 0;
}

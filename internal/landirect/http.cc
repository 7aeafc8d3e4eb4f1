/*
 * Matches header names exactly, case included, so lookups need the lower-case form, and builds the
 * default ReadSome on a transport's Read.
 */
#include "internal/landirect/http.h"

#include <algorithm>

namespace kivo::landirect {

std::vector<std::string> HeaderValues(const HeaderList& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (k == name) out.push_back(v);
  }
  return out;
}

Result<size_t> HttpResponse::ReadSome(std::string& buf, size_t max) {
  // Pieces of at most 512 KiB, like the readers before this call.
  buf.resize(std::min<size_t>(max, 512 << 10));
  auto n = Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  // A failed read leaves buf empty, so zero filler never passes for body bytes.
  buf.resize(n ? *n : 0);
  return n;
}

std::string HeaderValue(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace kivo::landirect

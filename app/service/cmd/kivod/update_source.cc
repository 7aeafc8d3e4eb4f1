#include "app/service/cmd/kivod/update_source.h"

#include <charconv>

namespace kivo::kivod {
namespace {

// A canonical decimal number at the front of `s`, consumed.
std::optional<uint64_t> Number(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || n > 19 || (n > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + n, v);
  if (r.ec != std::errc()) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool Eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

class LeastSource final : public UpdateSource {
 public:
  Result<std::string> Manifest(const runtime::Context&) override { return Fail(Missing()); }
  Result<std::unique_ptr<server::ByteStream>> Open(const runtime::Context&, const std::string&) override {
    return Fail(Missing());
  }

 private:
  static Error Missing() { return Error::Coded("unavailable", "desktop updates are not part of this build"); }
};

}  // namespace

std::optional<NumberedVersion> ParseNumberedVersion(std::string_view s) {
  NumberedVersion v;
  auto a = Number(s);
  if (!a || !Eat(s, ".")) return std::nullopt;
  auto b = Number(s);
  if (!b || !Eat(s, ".")) return std::nullopt;
  auto c = Number(s);
  if (!c || !Eat(s, "-build.")) return std::nullopt;
  auto d = Number(s);
  if (!d || !s.empty() || *d < 1 || *d > 999'999'999) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  v.build = *d;
  return v;
}

UpdateSourceFactory LeastUpdateSources() {
  return [](const UpdateSourceConfig&) { return std::make_shared<LeastSource>(); };
}

}  // namespace kivo::kivod

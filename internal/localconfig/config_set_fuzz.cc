// `kivo config set KEY VALUE` on arbitrary keys and values: the input is
// the key, a NUL byte, then the value. Whatever Set gives reads back as a
// valid file, setting the same value again on it changes nothing, and no
// member of the record changes outside the one the key names (nor a
// derived member of the relay section when the key is in it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/screen_fuzz.h"
#include "internal/localconfig/toml_read.h"

using namespace kivo::localconfig;

namespace {

[[noreturn]] void Die(const char* what, std::string_view key) {
  std::fprintf(stderr, "config_set_fuzz: %s (key \"%.*s\")\n", what, static_cast<int>(key.size()), key.data());
  std::abort();
}

// The dotted paths of `a` and `b` whose values differ.
void Diff(const nlohmann::json& a, const nlohmann::json& b, const std::string& at, std::vector<std::string>& out) {
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      const std::string p = at.empty() ? it.key() : at + "." + it.key();
      if (!b.contains(it.key())) {
        out.push_back(p);
      } else {
        Diff(it.value(), b[it.key()], p, out);
      }
    }
    for (auto it = b.begin(); it != b.end(); ++it)
      if (!a.contains(it.key())) out.push_back(at.empty() ? it.key() : at + "." + it.key());
    return;
  }
  if (a != b) out.push_back(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (fuzzing::ReachesTomlFault(in)) return 0;
  const size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view key = in.substr(0, nul), value = in.substr(nul + 1);
  static const Config defaults = Default();
  auto text = Set(key, value, defaults);
  if (!text) return 0;
  auto c = Parse(*text);
  if (!c) Die("Set gave a file that does not read", key);
  auto again = Set(key, value, *c);
  if (!again || *again != *text) Die("setting the same value again changed the file", key);

  // The key as the record's dotted path, as TOML reads it (quotes, escapes
  // and white space around the dots resolved, as Set resolves them).
  std::string path;
  auto k = ReadToml(std::string(key) + " = true");
  if (!k) Die("Set took a key that does not read", key);
  for (const toml::table* t = &*k; t != nullptr && t->size() == 1;) {
    auto it = t->begin();
    path += (path.empty() ? "" : ".") + std::string(it->first.str());
    t = it->second.as_table();
  }
  std::vector<std::string> changed;
  Diff(ToJson(defaults), ToJson(*c), "", changed);
  for (const std::string& p : changed) {
    const bool inside = p == path || p.starts_with(path + ".") || path.starts_with(p + ".");
    const bool derived = path.starts_with("sync.relay") && p.starts_with("sync.relay");
    if (!inside && !derived) {
      std::fprintf(stderr, "config_set_fuzz: %s changed\n", p.c_str());
      Die("a member outside the key changed", key);
    }
  }
  return 0;
}

// The in-place edits of the plug-in lists and of an instance's `enabled`
// line, on arbitrary files and ids. The input is a control byte (bit 0:
// the `order` list rather than `lua`; bit 1: the `enabled` edit; bit 2:
// enable), an id count in the next byte, each id with a one-byte length,
// then the file. The commands write an edit only when it reads back to
// the intended lists (or switch); such an edit must leave every other
// member of the record as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/localconfig/parse.h"
#include "internal/localconfig/plugin_edit.h"
#include "internal/localconfig/screen_fuzz.h"

using namespace kivo::localconfig;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "plugin_list_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || fuzzing::ReachesTomlFault(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const uint8_t ctl = data[0];
  const size_t count = data[1] % 4;
  size_t off = 2;
  std::vector<std::string> ids;
  for (size_t i = 0; i < count && off < size; ++i) {
    const size_t n = std::min<size_t>(data[off], size - off - 1);
    ids.emplace_back(reinterpret_cast<const char*>(data + off + 1), n);
    off += 1 + n;
  }
  const std::string text(reinterpret_cast<const char*>(data + off), size - off);
  auto before = Parse(text);
  if (!before) return 0;  // an invalid file is never edited

  if (!(ctl & 2)) {
    const std::string_view key = (ctl & 1) ? "order" : "lua";
    const std::string edited = RewritePluginList(text, ids, key);
    auto after = Parse(edited);
    if (!after) return 0;
    auto& list = (ctl & 1) ? after->plugins.order : after->plugins.lua;
    if (list != ids) return 0;  // refused by the command: the lists differ
    Config want = *before;
    ((ctl & 1) ? want.plugins.order : want.plugins.lua) = ids;
    if (!(*after == want)) Die("a list edit changed another member");
    return 0;
  }
  if (ids.empty()) return 0;
  const std::string& id = ids[0];
  const bool enable = ctl & 4;
  const std::string edited = RewriteExternalEnabled(text, id, enable);
  auto after = Parse(edited);
  if (!after) return 0;
  const Instance* in = after->plugins.instances.Find(id);
  const Instance* was = before->plugins.instances.Find(id);
  // Enabling drops the line (the default is on); disabling writes false.
  const bool done = enable ? (in == nullptr || !in->enabled.has_value()) : (in != nullptr && in->enabled == false);
  if (!done) return 0;
  Config want = *before;
  if (in != nullptr) {
    Instance w = was ? *was : *in;
    w.enabled = in->enabled;
    want.plugins.instances.Set(id, w);
  }
  if (!(*after == want)) Die("an enabled edit changed another member");
  return 0;
}

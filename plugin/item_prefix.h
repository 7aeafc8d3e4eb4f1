// A processing context that gives out its item with the text cut to its
// first bytes. A processor that reads only the start of a text asks for
// that much instead of GetItem(): its cost then stays the same whatever the
// text's size, where a whole copy of a text of tens of megabytes would take
// most of the time the pipeline allows a processor.
//
// Thread-safety: as the context's GetItem().
#pragma once

#include <cstddef>
#include <string_view>

#include "plugin/plugin.h"

namespace kivo::plugin {

class ItemPrefixSource {
 public:
  virtual ~ItemPrefixSource() = default;
  // The item GetItem() gives, its text cut to at most `max_text_bytes`
  // where a character starts (a shorter text whole).
  virtual Item GetItemPrefix(size_t max_text_bytes) const = 0;
};

// `text` cut to at most `max_bytes` where a character starts (a shorter
// text whole), as GetItemPrefix cuts an item's text.
inline std::string_view TextPrefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace kivo::plugin

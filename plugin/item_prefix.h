// A processing context that gives out its item with the text cut to its
// first bytes. A processor that reads only the start of a text asks for
// that much instead of GetItem(): its cost then stays the same whatever the
// text's size, where a whole copy of a text of tens of megabytes would take
// most of the time the pipeline allows a processor.
//
// Thread-safety: as the context's GetItem().
#pragma once

#include <cstddef>

#include "plugin/plugin.h"

namespace kivo::plugin {

class ItemPrefixSource {
 public:
  virtual ~ItemPrefixSource() = default;
  // The item GetItem() gives, its text cut to at most `max_text_bytes`
  // where a character starts (a shorter text whole).
  virtual Item GetItemPrefix(size_t max_text_bytes) const = 0;
};

}  // namespace kivo::plugin

// Ghost: an element that stopped being built while its style has an exit
// transition; its last subtree is kept (renumbered from 0) and painted
// fading out until the transition has played. Ui's lifetime settling makes
// and drops ghosts; damage and paint read them.
//
// Thread-safety: plain values owned by the Ui of one window.
#pragma once

#include <cstdint>
#include <vector>

#include "app/desktop/internal/ui/element.h"

namespace kivo::ui {

struct Ghost {
  std::vector<Element> tree;  // root at 0
  ExitTransition exit;
  double start_ms = 0;
  uint64_t id = 0;
};

}  // namespace kivo::ui

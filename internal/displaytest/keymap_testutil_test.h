// A test's hold on an X server's keyboard mapping: what it was when the
// hold was taken is given back when the hold goes, however the test ends,
// so a test that remaps keys leaves the server as it found it.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace kivo::displaytest {

class SavedKeyboardMapping {
 public:
  explicit SavedKeyboardMapping(Display* x) : x_(x) {
    XDisplayKeycodes(x_, &lo_, &hi_);
    map_ = XGetKeyboardMapping(x_, static_cast<KeyCode>(lo_), hi_ - lo_ + 1, &per_);
  }
  ~SavedKeyboardMapping() {
    if (map_ == nullptr) return;
    XChangeKeyboardMapping(x_, lo_, per_, map_, hi_ - lo_ + 1);
    XSync(x_, False);
    XFree(map_);
  }
  SavedKeyboardMapping(const SavedKeyboardMapping&) = delete;
  SavedKeyboardMapping& operator=(const SavedKeyboardMapping&) = delete;

  // False when the server gave no mapping.
  bool ok() const { return map_ != nullptr; }
  // Symbols per key code.
  int per() const { return per_; }
  // Up to `n` key codes without any symbol in the saved mapping, from the
  // top.
  std::vector<KeyCode> Spare(size_t n) const {
    std::vector<KeyCode> out;
    for (int kc = hi_; kc >= lo_ && out.size() < n; --kc) {
      bool empty = true;
      for (int k = 0; k < per_; ++k) empty = empty && map_[(kc - lo_) * per_ + k] == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(kc));
    }
    return out;
  }

 private:
  Display* x_;
  int lo_ = 0, hi_ = 0, per_ = 0;
  KeySym* map_ = nullptr;
};

}  // namespace kivo::displaytest

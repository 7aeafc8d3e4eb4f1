/*
 * Computes small animations on the element being built, using the state and channels that element
 * keeps under the caller's key. The functions that return a value only report it, and the caller
 * applies it; the two Apply functions write to the current element's style. Call each one in every
 * frame while its element is open, as that is what advances its channels.
 */
#include "app/desktop/internal/desktopkit/motion.h"

#include <string>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {
namespace {

struct errorShakeState {
  int64_t seq = 0;
  bool active = false;
};

struct detailSwitchState {
  bool initialized = false;
  std::string lastKey;
};

// The error shake and the detail switch both use ".state", with different types, so on one element
// they need different keys.
std::string K(std::string_view key, std::string_view suffix) {
  std::string s(key);
  s += suffix;
  return s;
}

}  // namespace

MorphBox SnappyMorphBox(ui::Ui& ui, std::string_view key, bool jump, MorphBox target) {
  bool& init = ui.State<bool>(K(key, ".init"), false);
  std::string w = K(key, ".w"), h = K(key, ".h"), r = K(key, ".r");
  if (!init || jump) {
    init = true;
    ui.JumpChannel(w, target.Width);
    ui.JumpChannel(h, target.Height);
    ui.JumpChannel(r, target.Radius);
    return target;
  }
  return MorphBox{static_cast<float>(ui.SpringTo(w, target.Width, snappySpring)),
                  static_cast<float>(ui.SpringTo(h, target.Height, snappySpring)),
                  static_cast<float>(ui.SpringTo(r, target.Radius, snappySpring))};
}

void seedSnappyMorphBox(ui::Ui& ui, std::string_view key, float width, float height, float radius) {
  // Marks the box as seen, so the next morph takes the spring branch. Calling this every frame
  // would pin the box to the seed.
  ui.State<bool>(K(key, ".init"), false) = true;
  ui.JumpChannel(K(key, ".w"), width);
  ui.JumpChannel(K(key, ".h"), height);
  ui.JumpChannel(K(key, ".r"), radius);
}

float SnappyErrorShake(ui::Ui& ui, std::string_view key, int64_t error_seq, bool still) {
  // The slot starts with the current number, so an error that is already there counts as seen.
  errorShakeState& st = ui.State<errorShakeState>(K(key, ".state"), errorShakeState{error_seq, false});
  std::string x = K(key, ".x");
  // The number is still recorded, so an error that arrives meanwhile does not shake once this is
  // lifted.
  if (still) {
    st.seq = error_seq;
    st.active = false;
    return 0;
  }
  if (error_seq != st.seq) {
    st.seq = error_seq;
    st.active = true;
    ui.JumpChannel(x, 6);
  }
  if (!st.active) return 0;
  float v = static_cast<float>(ui.SpringTo(x, 0, shakeSpring));
  if (v == 0) st.active = false;
  return v;
}

float DetailSwitchProgress(ui::Ui& ui, std::string_view key, std::string_view detail_key, bool reduce_motion) {
  detailSwitchState& st = ui.State<detailSwitchState>(K(key, ".state"));
  std::string p = K(key, ".p");
  if (!st.initialized) {
    ui.JumpChannel(p, 1);
    st.initialized = true;
    st.lastKey = std::string(detail_key);
  } else if (detail_key != st.lastKey) {
    bool restart = !st.lastKey.empty() && !detail_key.empty() && !reduce_motion;
    ui.JumpChannel(p, restart ? 0 : 1);
    st.lastKey = std::string(detail_key);
  }
  // Set every frame, so a run already under way ends at once when reduced motion is turned on.
  if (reduce_motion) {
    ui.JumpChannel(p, 1);
    return 1;
  }
  return static_cast<float>(ui.Animate(p, 1, 180, kEaseRail));
}

void ApplyDetailSwitchMotion(ui::Ui& ui, float progress) {
  // At 0.5 the shift is 14 * 0.5 = 7 and the opacity 0.45 + 0.275 = 0.725.
  if (!(progress < 0.999f)) return;
  ui::Style& s = ui.Current().style;
  s.transform.tx = 14 * (1 - progress);
  s.transform.ty = 0;
  s.opacity = 0.45f + 0.55f * progress;
}

void ApplyStaleDimming(ui::Ui& ui, std::string_view key, bool stale) {
  // 1 - (1 - t)^3 exactly: with x(u) = u, y(u) = 3u(1-u)^2 + 3u^2(1-u) + u^3.
  static constexpr ui::CubicBezier kEaseOutCubic{1.0 / 3, 1, 2.0 / 3, 1};
  double v = ui.Animate(K(key, ".stale"), stale ? 0.78 : 1, 140, kEaseOutCubic, /*opacity_only=*/true);
  // Opacity is assigned, not multiplied, so it replaces an earlier value; near 1 the style is left
  // alone.
  if (v < 0.999) ui.Current().style.opacity = static_cast<float>(v);
}

}  // namespace kivo::desktopkit

// The rows the dispatcher's own groups share: a switch and a number choice.
#include <charconv>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::desktopui {
namespace {

// A switch showing `shown`; the new value when the user flipped it and no
// mutation runs, else none (the next frame shows the saved value again).
std::optional<bool> switchRow(settingsFrame& f, std::string_view id, std::string_view label,
                              std::string_view description, bool shown, bool dim, bool disabled) {
  std::optional<bool> out;
  // The translated label is both the row's title and the switch's accessible name; the switch
  // hides its own copy so that it does not appear twice.
  const std::string& text = f.tr(label);
  f.ui.Key(std::string(id));
  desktopkit::SettingsRow(f.kit, f.ui, text, f.tr(description), dim, nullptr, [&] {
    // The widget flips this local value, so a refused flip leaves no trace in the config.
    bool value = shown;
    auto st = revorir::Switch(f.kit.rv(), f.ui, &value,
                              {.Label = text, .HideLabel = true, .Disabled = disabled || f.showBusy()});
    if (st.changed && value != shown && !f.busy()) out = value;
  });
  return out;
}

}  // namespace

// f.changed is set on an accepted flip and not reset otherwise, so rows drawn one after another
// can share it.
void settingsSwitchRow(settingsFrame& f, std::string_view id, std::string_view label, std::string_view description,
                       bool& key, bool dim, bool disabled) {
  if (auto v = switchRow(f, id, label, description, key, dim, disabled)) {
    key = *v;
    f.changed = true;
  }
}

// An unset key shows the fallback and stays unset until the user flips the switch. With a fallback
// of true the switch shows on, a flip stores false, and a second flip stores an explicit true, not
// the unset state.
void settingsOptionalSwitchRow(settingsFrame& f, std::string_view id, std::string_view label,
                               std::string_view description, std::optional<bool>& key, bool fallback, bool dim,
                               bool disabled) {
  if (auto v = switchRow(f, id, label, description, key.value_or(fallback), dim, disabled)) {
    key = *v;  // written explicitly from now on
    f.changed = true;
  }
}

void settingsNumberChoiceRow(settingsFrame& f, std::string_view id, std::string_view label,
                             std::string_view description, int64_t& key, std::string_view unit,
                             const std::vector<int64_t>& options, bool dim, bool disabled) {
  auto labelOf = [&](int64_t n) {
    return n == 0 ? f.tr("无限制") : fmt::format("{} {}", n, f.tr(unit));
  };
  std::vector<desktopkit::SelectItem> items;
  bool listed = false;
  for (int64_t n : options) {
    items.push_back({std::to_string(n), labelOf(n)});
    listed = listed || n == key;
  }
  // With a stored 45 and the options 7, 30, 90 and 0, "45" is added as the last item. Once another
  // value is chosen, the next frame no longer lists it.
  if (!listed) items.push_back({std::to_string(key), labelOf(key)});  // a value set elsewhere still shows
  const std::string& text = f.tr(label);
  f.ui.Key(std::string(id));
  desktopkit::SettingsRow(f.kit, f.ui, text, f.tr(description), dim, nullptr, [&] {
    std::string value = std::to_string(key);
    auto r = desktopkit::Select(f.kit, f.ui,
                                {.Items = items, .Value = &value, .Label = text, .Disabled = disabled || f.showBusy()});
    if (!r.Changed || f.busy()) return;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole string must parse as one int64_t; leftover characters, overflow or an unchanged
    // number leave the key and f.changed as they were.
    if (ec != std::errc() || end != value.data() + value.size() || n == key) return;
    key = n;
    f.changed = true;
  });
}

}  // namespace kivo::desktopui

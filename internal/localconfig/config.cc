/*
 * Supplies the starting values of a configuration record and the equality test for plug-in
 * instances. Fields that Default() leaves alone keep their in-class initialisers, so the relay and
 * the external API start switched off.
 */
#include "internal/localconfig/config.h"

namespace kivo::localconfig {

bool Instance::operator==(const Instance& o) const {
  // Table is a shared_ptr, whose own == compares addresses; two reads of one file would then
  // differ. Contents are compared instead, and an absent table equals only another absent one, not
  // an empty one.
  auto same_table = [](const Table& a, const Table& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
  };
  return implementation == o.implementation && enabled == o.enabled && sync == o.sync &&
         on_error == o.on_error && same_table(config, o.config) && rules == o.rules &&
         disabled_default_tags == o.disabled_default_tags && enabled_optional_tags == o.enabled_optional_tags &&
         preview == o.preview && security == o.security && cue_allow_local_copy == o.cue_allow_local_copy;
}

Config Default() {
  Config c;
  c.desktop.color_mode = "system";
  c.desktop.tray_icon = "cat";
  c.desktop.update_channel = "stable";
  c.desktop.mode = "normal";
  c.desktop.quick_panel_shortcut = "Ctrl+Alt+V";
  c.desktop.cue.duration_ms = kCueDefaultDurationMS;
  c.desktop.cue.shortcut = "Space";
  auto obs = observability::Default();
  c.logging = obs.logging;
  c.telemetry = obs.telemetry;
  c.sync.automatic = true;
  c.sync.files = true;
  c.sync.enabled = true;
  c.sync.introductions = true;
  c.sync.lan_direct.enabled = true;
  c.sync.cross_network_file_max_bytes = 100 * kMiB;
  c.plugins.mirror_url = std::string(kOfficialPluginMirrorURL);
  c.history.auto_cleanup = true;
  c.history.retention_days = 180;
  c.history.excluded_tags = {"favorite"};
  // kGiB is int64_t, so the product 4294967296 does not overflow as 32-bit arithmetic would.
  c.storage.max_bytes = 4 * kGiB;
  c.external_api.listen = "127.0.0.1:17420";
  c.external_api.allow_read = true;
  c.external_api.allow_write = true;
  return c;
}

}  // namespace kivo::localconfig

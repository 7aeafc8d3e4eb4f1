/*
 * Holds the starter configuration as one constant, hands it out as a view and puts the same bytes
 * on disk through a temporary file. The writer depends on its order: check, create, set the mode,
 * fill, flush, close, link, sync the directory. One status value carries the first failure past
 * the remaining steps to the close, so the descriptor is released either way. The link, not the
 * opening check, decides who creates the file, so concurrent callers need no lock.
 */
#include "internal/localconfig/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/fsutil/atomic_file.h"

namespace kivo::localconfig {
namespace {

// The raw string keeps backslashes as typed, as in the classify pattern, and ends only at the
// closing delimiter with its toml tag. It starts right after the parenthesis, so the file has no
// blank first line, and ends with a line feed. ReadToml refuses control characters even inside
// comments, so one pasted in here would make every fresh file invalid. Edits reach only files
// created afterwards, because an existing one is not rewritten.
constexpr std::string_view kTemplate = R"toml(# Kivo configuration. Saving this file applies it at once.
# A file with an error is ignored and the previous settings stay in force until it is fixed.
# `kivo config` shows the settings in force and any error in this file.

# Desktop program. `mode` and `start_in_background` apply on the next launch; the login
# registration (`launch_at_login`) is applied by a running desktop session in normal mode.
# [desktop]
# update_channel = "stable"        # "stable" or "alpha"
# language = ""                    # "zh-CN", "en", "ja", "pt-BR", "ru", "de"; "" follows the system (applies at once)
# mode = "normal"                  # "normal" or "lightweight"
# launch_at_login = false
# start_in_background = false
# system_window_frame = false      # native title bar; applies when the window is reopened
# tray_icon = "cat"                # "cat", "amber-tabby", "tuxedo-one-bit", "pastel-calico", "voxel-siamese",
#                                  # "mint-lcd", "violet-arcade", "moon-dither", "tin-robot", "golden-shaded",
#                                  # "glyph" (applies at once)
# quick_panel_shortcut = "Ctrl+Alt+V"
# On Windows "Win+V" is a further choice;
# on macOS the default is "Cmd+Ctrl+V".
# quick_panel_double_tap = ""      # off, "alt", "control" or "meta"
# quick_panel_position = "center"  # "center", "cursor" or "caret" (caret: macOS and Windows)

# [desktop.shortcuts]
# "clipboard.search" = ["mod+f"]   # an empty list disables the binding

# [desktop.notifications]
# enabled = true
# device_pairing = true

# [desktop.cue]
# enabled = true
# duration_ms = 5000               # 2000..15000
# shortcut = "Space"               # "" disables the keyboard trigger

# Telemetry. All four remote signals (logs, metrics, analytics, traces) default to on;
# traces use a fixed 1% root sample when enabled. telemetry.enabled = false stops all
# uploads. The signal switches reload without a restart.
# [logging]
# level = "info"                   # "debug", "info", "warn" or "error"

# [telemetry]
# enabled = true
# endpoint = "https://collector.example.com/i"   # a change needs a restart

# [telemetry.logs]
# enabled = true
# level = "warn"

# [telemetry.metrics]
# enabled = true

# [telemetry.analytics]
# enabled = true

# [telemetry.traces]
# enabled = true

# The name the other devices see. Default: this computer's host name.
# Takes effect on the next connection to each device.
# device_name = "my-laptop"

# Pairing-code service. Default: KIVO_RENDEZVOUS_URL, else the built-in service.
# rendezvous_url = "https://rendezvous.example.com"

# Opt-in loopback HTTP API for local clipboard integrations.
# [external_api]
# enabled = false
# listen = "127.0.0.1:17420"
# allow_read = true
# allow_write = true

[history]
# Automatic cleanup applies without a restart and removes the oldest entries first.
# auto_cleanup = true
# retention_days = 180             # 0 is no age limit
# max_items = 0                    # 0 is no count limit
# excluded_tags = ["favorite"]     # an item carrying any of these tags exactly is never deleted automatically

[storage]
# Storage that Kivo manages itself: 1 to 8 GiB, default 4 GiB.
# max_bytes = "4GiB"
# `inbox` is an absolute directory for received files that you manage yourself. Empty means
# a "Kivo" folder in the system downloads directory. These files are outside `max_bytes`
# and outside cleanup. A change needs a restart of kivod.
# inbox = ""

[sync]
# automatic = true                 # send new copies automatically
# on_restore = false               # also send an item restored from history to the clipboard
# files = true                     # allow sending and receiving files
# enabled = true                   # false pauses sync both ways; devices stay connected
# 100 MiB is both the default and the hard limit; 0 disables cross-network file transfers.
# cross_network_file_max_bytes = "100MiB"

# [sync.lan_direct]
# enabled = true

# [sync.directories]
# automatic = false

# The relay is an optional zero-knowledge, end-to-end encrypted temporary HTTP relay, used
# as a fallback for offline peers. It is separate from the overlay network's DERP relays.
# Signing in to the cloud account (`kivo cloud login`, or the desktop settings) turns it on.
# [sync.relay]
# enabled = false
# url = "https://relay.example.com"  # the makers' relay service, KIVO_RELAY_URL, or a self-hosted HTTPS address
# access_key = ""                    # a cloud API key entered by hand, a self-hosted relay's key, or KIVO_RELAY_ACCESS_KEY
# max_bytes = "25MiB"                # default 25 MiB, at most 100 MiB

# What the built-in device-to-device sync ("builtin.nettrell") sends and accepts. Applies to
# transfers started after the change. Uncomment the header too.
# [plugins.instances."builtin.nettrell".sync]
# text = true                      # text, HTML and other non-image formats
# images = true
# files = true

# "builtin.security" runs in the guard stage, before the standard processors and the sync
# backends. It detects private keys, API tokens, password managers and sensitive files
# locally. Changes need a restart.
# [plugins.instances."builtin.security"]
# enabled = true
# [plugins.instances."builtin.security".security]
# mode = "block"                   # "block", "block_sync" or "expire"
# expire_seconds = 300             # 10..86400, used in "expire" mode
# tag = "sensitive"                # applied in "block_sync" and "expire" modes
# intercept_received = true        # also inspect received items
# notify = true                    # a notification naming only the category

# "builtin.classify" adds stable tags for text, image, files, folder and link content.
# Link text also gets the text tag. It never changes content.
# [plugins.instances."builtin.classify"]
# enabled = true
# The five default full-text rules and the e-mail rule can be switched off by tag:
# disabled_default_tags = ["builtin:email"]
# The JSON, CSV/TSV, IPv6 and date rules are optional and off by default:
# enabled_optional_tags = ["builtin:json", "builtin:table_text", "builtin:ipv6", "builtin:date"]
# Each matching rule adds its tag to new text (after a service restart):
# [[plugins.instances."builtin.classify".rules]]
# pattern = '\bKIV-[0-9]+\b'
# tag = "Issue"

# "builtin.preview" enriches committed history items in the background with structured
# preview annotations and derived search text. External enricher plug-ins use the same
# contract and can override or extend previews through `plugins.order`. Needs a restart.
# [plugins.instances."builtin.preview"]
# enabled = true
# [plugins.instances."builtin.preview".preview]
# link_preview = true              # fetch titles and descriptions of links
# fetch_favicon = true             # fetch the site icon of a link
# fetch_thumbnail = true           # fetch a link's preview image
# video_preview = true             # previews of video links and files
# request_timeout_sec = 8          # 2..15 seconds per page fetch
# excluded_domains = []            # for example ["intranet.example.com", "localhost"]

# GitHub plug-ins are listed in `order` as "owner.plugin"; changes need a restart.
# Lua plug-ins installed under this profile's plugins/lua/<name>/ (a spec.toml and its
# script) run in the order of `lua`. Saving a script applies at once; a change of the
# list needs a restart of kivod.
# [plugins]
# Plug-in downloads use the official mirror and fall back to GitHub;
# an empty mirror_url downloads from GitHub directly.
# mirror_url = ""
# lua = ["example.lua-urltag"]
# on_error: what happens to a copy when a plug-in fails. "continue" (the default) syncs the
# copy as usual - so a plug-in meant to keep secrets off your other devices lets them
# through whenever it fails; "block_sync" keeps the copy on this device. The built-in
# sensitive-content guard always blocks sync when it fails, whatever this says.
# Set it here for every plug-in, or per plug-in (which wins). Needs a restart.
# on_error = "continue"
# [plugins.instances."example.lua-urltag"]
# on_error = "block_sync"
# A plug-in's own settings live here, not in its directory, so installing or upgrading
# never replaces them:
# [plugins.instances."example.lua-urltag".config]
# tag = "link"
)toml";

std::string TempSuffix() {
  uint64_t r = 0;
  // A failed or short read falls back to the process id, which differs between processes running
  // at the same time. The suffix need not be secret: if the name is taken, O_EXCL makes the open
  // fail instead of reusing that file.
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint64_t>(::getpid());
  // Zero padding gives a fixed 16 digits: process id 4660 becomes 0000000000001234.
  return fmt::format("{:016x}", r);
}

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run.
std::string_view TemplateText() { return kTemplate; }

// The parent directory must already exist; nothing here creates it, and a missing one surfaces as
// the "create" error for the temporary name.
Status WriteTemplate(const std::string& path) {
  // A shortcut for the usual start, when the file is there. A failure for any reason, such as a
  // dangling symbolic link at `path`, falls through to the steps below, whose own errors decide
  // the result.
  if (::access(path.c_str(), F_OK) == 0) return Ok();
  auto slash = path.rfind('/');
  // "config.toml" gives ".", "/config.toml" gives "/", and "/a/b/config.toml" gives "/a/b". The
  // root needs its own case because the part before its slash is empty.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // The temporary file sits beside the target because a hard link cannot cross file systems.
  const std::string tmp = dir + "/.kivo-config-" + TempSuffix();
  // Written under a temporary name and flushed, then linked into place: the
  // link fails when the file appeared meanwhile, which keeps it untouched.
  // (WriteFileAtomic renames, which would replace such a file.)
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Returning before the cleanup object exists matters: when O_EXCL finds the name taken, that
  // file belongs to someone else and must not be unlinked.
  if (fd < 0) return Fail(fsutil::ErrnoError("create " + tmp, errno));
  // Removes the temporary name on every later return. After a successful link the data has two
  // names, so dropping this one leaves `path` intact. The reference stays valid because `tmp` is
  // declared earlier and so is destroyed later.
  struct Cleanup {
    const std::string& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  Status st = Ok();
  // The mode given to open is reduced by the umask: with 0200 set, the file would end up 0400.
  // This sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) st = Fail(fsutil::ErrnoError("chmod " + tmp, errno));
  if (st) {
    // This call and Fsync return the error number itself, zero meaning success, whereas the plain
    // system calls here leave it in errno.
    if (int e = fsutil::DefaultFs().Write(fd, kTemplate.data(), kTemplate.size())) {
      st = Fail(fsutil::ErrnoError("write " + tmp, e));
    }
  }
  if (st) {
    if (int e = fsutil::DefaultFs().Fsync(fd)) st = Fail(fsutil::ErrnoError("sync " + tmp, e));
  }
  // close stands first in the condition so that it runs even after a failure; its own error counts
  // only when nothing failed before, which keeps the first cause in the message.
  if (::close(fd) != 0 && st) st = Fail(fsutil::ErrnoError("close " + tmp, errno));
  // Nothing incomplete gets past this point, so `path` can only ever be linked to a fully flushed
  // file.
  if (!st) return st;
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    // When two processes start together, one links and the other lands here; both report success,
    // as with the early return above.
    if (errno == EEXIST) return Ok();
    return Fail(fsutil::ErrnoError("create " + path, errno));
  }
  // Flushing the file does not make its new directory entry durable, so the directory is synced as
  // well. An error here is returned although `path` already exists with its full text; a later
  // call then finds it and succeeds at the first check.
  return fsutil::SyncDir(dir);
}

}  // namespace kivo::localconfig

// What the About page keeps between frames (settings_about.h): its dialogs,
// the pending update check, the sponsors list with its avatars, and the
// hooks through which the GUI session reaches the desktop's update owner.
// The window holds it as `about`; it starts zeroed.
//
// The update hooks are the session's: `updateRead` copies the status the
// session holds (it must not block: it runs every frame the page or the
// manual-update dialog is drawn), `updateCheck` starts a check and returns
// at once (the session reports its end with CompleteUpdateCheck),
// `updateSetPrefs` applies preference changes and returns at once. Unset,
// the page shows the default status and offers nothing that needs them.
//
// Thread-safety: the window's UI thread; the hooks are called there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/bitmap.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// The update status of this installation as the page reads it. The
// default is the least one: not supported, owner "direct", nothing found.
struct UpdateStatus {
  bool Supported = false;
  std::string Owner = "direct";  // "direct", an outside owner, or empty: not decided yet
  bool AutoCheckUpdate = false;
  bool AutoDownloadUpdate = false;
  std::string AvailableVersion;
};

// One entry of the sponsors feed.
struct Sponsor {
  std::string ID, Name, URL, Since, Note, Avatar, Tier;
};

struct aboutState {
  std::string version, buildNumber;  // empty: the program's own
  std::function<UpdateStatus()> updateRead;
  std::function<void()> updateCheck;
  std::function<void(std::optional<bool> autoCheck, std::optional<bool> autoDownload)> updateSetPrefs;
  std::function<Status(const std::string&)> copyText;
  std::function<Result<std::vector<Sponsor>>(const runtime::Context&)> fetchSponsors;
  std::function<Result<std::string>(const runtime::Context&, const std::string& url)> fetchAvatar;

  bool alphaWarningOpen = false;
  std::string pendingChannel;
  bool manualUpdateOpen = false;
  std::string updateNotice;
  bool updateChecking = false;
  bool copiedCommand = false;

  bool sponsorsStarted = false, sponsorsLoaded = false;
  std::vector<Sponsor> sponsors;
  std::map<std::string, std::shared_ptr<ui::Bitmap>> sponsorAvatars;
  std::set<std::string> sponsorAvatarStarted;
  // Avatar downloads wait here (sponsor id, URL) for one of the few
  // download slots; see startSponsorAvatarLoads.
  std::vector<std::pair<std::string, std::string>> avatarQueue;
  int avatarsRunning = 0;
};

}  // namespace kivo::desktopui

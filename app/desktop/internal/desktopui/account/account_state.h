// The account and integration pages' records kept in the window's view
// state: the external API page (token and port draft) and the classifier's
// rules editor. They start empty with the window, are never saved and die
// with it.
//
// The token is the one secret these records hold: it lives only in the
// window's memory, is never logged, and reaches the screen only through the
// page's secret bar (masked until revealed, and masked in the element dump
// either way).
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/cloudauth/api.h"
#include "internal/cloudauth/login.h"
#include "internal/cloudauth/session.h"
#include "internal/plugins/builtinclassify/settings.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

class cloudSessionWatch;

struct externalAPISettingsState {
  std::string portDraft;     // the port field's text
  std::string syncedListen;  // the configured `listen` the draft last followed
  std::string token;         // as the service last gave it; empty: none known
  bool tokenLoaded = false;  // a read has finished (either way)
  bool tokenLoading = false;
  bool tokenBusy = false;  // a generation or rotation is in flight
  bool tokenVisible = false;
  bool tokenJustUpdated = false;  // set once for the window's life
  bool rotateDialogOpen = false;
};

// The rules editor of the classifier's page. `index` equals saved.size()
// while a new rule is added.
struct classificationSettings {
  std::vector<builtinclassify::Rule> saved;
  builtinclassify::Rule draft;
  bool open = false;
  int index = 0;
  bool invalid = false;
  // The last rule save still waiting for the service: the rules it
  // replaced and the rule typed. When the service refuses the save and the
  // replaced rules come back, the editor opens again with the typed rule
  // instead of losing it; an accepted save clears it.
  bool pending = false;
  std::vector<builtinclassify::Rule> pendingBefore;
  builtinclassify::Rule pendingDraft;
  int pendingIndex = 0;
};

// The relay URL field of the account settings: its draft, the configured
// URL the draft last followed, and the draft's error.
struct relaySettingsState {
  std::string urlDraft, urlSynced, urlErr;
};

// The cloud page's view of the account (cloud_settings.h): the session file
// as last examined, the session read from it, the one account operation
// that may run and the relay usage snapshot. The live mirror's wake
// scheduling reads `busy` and `busySince`.
struct cloudAccountState {
  // The session follower: what the file was at its last examination.
  std::string loadedDir;
  int64_t loadedModNs = 0, loadedSize = 0;
  uint64_t loadedInode = 0;
  bool hasFile = false;
  runtime::TimePoint lastStatAt{};  // zero: examine on the next call
  // The profile folder's watch (cloud_session_watch.h), started for the
  // folder `watchTried` names (once per folder, whether it could be
  // watched or not). `watchFiles` clear: look on the timer only.
  std::shared_ptr<cloudSessionWatch> watch;
  std::string watchTried;
  bool watchFiles = true;
  bool signedIn = false, reauthRequired = false;
  cloudauth::Session session;  // holds tokens: never logged, never drawn

  // The running operation. `op` numbers operations: a continuation of an
  // older one (cancelled, then overtaken) leaves the newer one's state.
  bool busy = false;
  runtime::TimePoint busySince{};
  std::string busyLabel;
  std::string err;
  std::string notice;  // what the last sign-out could not do (source text)
  runtime::CancelFunc cancel;
  uint64_t op = 0;

  // The relay usage snapshot.
  bool usageLoaded = false, usageLoading = false, usageStale = false;
  cloudauth::RelayUsage usage;
  std::string usageErr;
  runtime::TimePoint usageFetchedAt{}, usageLastTryAt{};

  // Seams: a replacement of the browser sign-in and the client of every
  // cloud call (null: each call's default client).
  std::function<Result<cloudauth::Session>(const runtime::Context&, const cloudauth::LoginOptions&)> loginFn;
  std::shared_ptr<const cloudauth::HttpClient> httpClient;

  // Busy for 120 ms or more (or since an unknown time).
  bool showBusy(runtime::TimePoint now) const;
};

}  // namespace kivo::desktopui

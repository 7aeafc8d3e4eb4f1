// The cloud page's services group and the relay usage behind it: when the
// usage snapshot is fetched (every 30 s while good, a failure retried after
// 3 s, 15 s each, none while an account operation runs), which results are
// dropped (a newer fetch, another sign-in, a custom relay meanwhile), and
// the figures the page shows (relayUsageMetrics, a pure function).
//
// Thread-safety: the window's UI thread; the fetch task works on copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/account/account_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/cloudauth/session.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {


struct relayUsageFigures {
  double usedPercent = 0;  // 0..100, unrounded
  int64_t remainingBytes = 0;
  std::string tone;  // "ok", "warn", "err"
  std::string percentLabel, resetLabel;
  int64_t maxTransferBytes = 0;
  std::string planLabel;
  std::string freshnessLabel;  // translated
};

// From the snapshot, its fetch time, the session's credential and the
// language; `now` on the mirror's clock.
relayUsageFigures relayUsageMetrics(const cloudAccountState& c, const frameContext& v, runtime::TimePoint now);
// The percent label, never rounding up to a full 100 % that is not reached.
std::string relayPercentLabel(double usedPercent);
// The period end for display in `language` ("—" when blank, verbatim when
// not RFC 3339).
std::string relayResetLabel(std::string_view periodEnd, std::string_view language);

// The official relay: no relay URL, and the official mode unset or on.
bool officialRelayInUse(const localconfig::Config& cfg);
void ensureCloudUsageLoaded(const accountView& v, const localconfig::Config& cfg);
void refreshCloudUsage(const accountView& v, const localconfig::Config& cfg);
std::string cloudUsageManageURL(const cloudAccountState& c);

// When the window must draw again for the account on its own: the session
// file's next look (every 400 ms while the cloud page shows, unless the
// profile folder is watched: its changes wake the window) and the next
// usage fetch or retry (30 s / 3 s while the cloud or sync page shows a
// signed-in account); only moments still ahead of `now`, so one that no
// frame will consume (a custom relay never fetches) cannot keep the window
// awake. None while an account operation runs (its own indicator wakes).
// `page` and `section`: the window's workspace and settings section.
std::optional<runtime::TimePoint> cloudWakeDue(const cloudAccountState& c, std::string_view page,
                                               std::string_view section, runtime::TimePoint now);

void cloudServicesGroup(const accountPage& f);
// The quota meter (cloud_quota_meter.cc): loading, the meter with at most
// one of the error, exhausted and warning bars, or the error bar alone.
void cloudQuotaMeterBlock(const accountPage& f);

// The used and remaining segments inside an open quota bar, `fill` the
// token of the used part; the cloud page's meter and the relay group's
// summary row draw the same proportions.
void quotaBarSegments(ui::Ui& ui, const desktopkit::Kit& kit, double usedPercent, std::string_view fill);

}  // namespace kivo::desktopui

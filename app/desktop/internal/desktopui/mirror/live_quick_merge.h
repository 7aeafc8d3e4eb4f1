// Merged-text apply: the Quick Panel's multi-selection merged into one new
// history item, then pasted or copied.
//
// The plain text of every selected item is read through the service, joined
// by the chosen separator (at most 16 MiB with the separators) and
// submitted as one local-only item under a request id that is stable for
// the selection and separator. The request id is the guard against a
// second commit: a submission whose outcome was never confirmed (a timeout,
// a broken connection) is first looked up by its request id on the next
// attempt, and sent again under the same id only when the service has no
// committed item for it; once committed, the history id is kept and a later
// apply of the same selection goes straight to the paste controller.
//
// liveMergeAndApply and startMergedApply (methods of quickPanelState) run on
// the panel's UI thread; the reading and submitting run on one task of the
// panel's mirror, on copies of the ids and records, and hand their outcome
// back through the bridge's mergeDone queue. The functions below are that
// task's steps; they may run on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

inline constexpr size_t kMergeLimit = 16 * 1024 * 1024;

inline constexpr ErrorKind kMergeTooLarge{"merged content exceeds limit"};
inline constexpr ErrorKind kMergeNoPlainText{"history item has no plain-text representation"};
inline constexpr ErrorKind kMergeContentUnavailable{"history item content unavailable"};
inline constexpr ErrorKind kMergeCommitFailed{"merged commit failed"};
inline constexpr ErrorKind kMergeEmptyHistoryID{"merged commit returned empty history id"};

// What one attempt left: the committed item's id or an error, and the
// request id (possibly none) with whether its submission is unconfirmed.
struct mergeOutcome {
  std::string historyID;
  std::string requestID;
  bool unconfirmed = false;
  std::optional<Error> error;
};

using mergeItems = std::map<std::string, api::HistoryItem>;

mergeOutcome fetchAndSubmitMergedText(const runtime::Context& ctx, api::Client& client, std::string requestID,
                                      bool unconfirmed, const std::vector<std::string>& ids, const mergeItems& items,
                                      std::string_view separator);
Result<std::string> readMergedTextParts(const runtime::Context& ctx, api::Client& client,
                                        const std::vector<std::string>& ids, const mergeItems& items,
                                        std::string_view separator);
Result<int> resolvePlainTextPart(const runtime::Context& ctx, api::Client& client, const std::string& id,
                                 const mergeItems& items);
// Looks the request id up: a committed id ends the attempt, otherwise the
// request id to submit under (the same, or a new one after a failure).
mergeOutcome resolveUnconfirmedMerge(const runtime::Context& ctx, api::Client& client, const std::string& requestID);

// A deadline, a "timeout" refusal or no answer of the service at all: the
// submission may have reached it.
bool isUnconfirmedSubmitError(const Error& e);
bool qpIsPlainTextMIME(std::string_view mime);
// "qp-merge-" and 16 lower-case hexadecimal digits.
std::string qpMergeRequestID();
// The text the panel shows for a failed merge (source text).
std::string qpMergeFailureMessage(const Error& e);

}  // namespace kivo::desktopui

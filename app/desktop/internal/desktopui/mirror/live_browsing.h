// The history window: a run of consecutive hits of the current search, read
// in pages of 50 through the service's opaque cursors, with the checkpoints
// (page starts and their cursors) that let it be read again from the middle.
//
// readHistoryWindow fills a window in one of three modes: the next page
// (appended), the page above (the window moves up) and a reload in place
// (the window is re-read where it is, kept on the page that holds the rows
// the user looks at). A reload starts at the nearest checkpoint at or above
// the window, so its cost does not grow with the depth of the window; when
// the service no longer knows that cursor (it restarted, its cursors are of
// another instance) the reload looks for the window from the top, a bounded
// number of pages, and otherwise shows the top.
//
// Thread-safety: the reader works on its own copies and may run on any
// thread; rememberHistoryCheckpoint is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "internal/localapi/client.h"

namespace kivo::desktopui {

inline constexpr int kHistoryPage = 50;
inline constexpr size_t kHistoryWindowMax = 500;
inline constexpr size_t kMaxCheckpoints = 128;
// Pages a reload reads past the window's position while it looks for the
// rows the user was looking at, before it settles where it started.
inline constexpr int kReloadSearchPages = 20;
// Pages read from the top when the service refused the checkpoint's cursor.
inline constexpr int kRecoverySearchPages = 20;

inline constexpr ErrorKind kChangedDuringPagination{"history changed during pagination"};
inline constexpr ErrorKind kChangedDuringReconciliation{"history changed during reconciliation"};

std::vector<historyCheckpoint> rememberHistoryCheckpoint(std::vector<historyCheckpoint> checkpoints, int64_t offset,
                                                         std::string cursor);

struct historyWindow {
  api::HistorySearchPage page;  // every hit of the window; the last page's cursor and revision
  int64_t offset = 0;
  std::vector<historyCheckpoint> checkpoints;
};

// The search request of one page.
struct historySearchRequest {
  HistorySearchQuery query;
  std::string cursor;
  int limit = kHistoryPage;
  nlohmann::json toJson() const;
};

Result<historyWindow> readHistoryWindow(const runtime::Context& ctx, api::Client& client, bool more, bool previous,
                                        int64_t offset, size_t limit, uint64_t revision,
                                        const historySearchRequest& request, const std::vector<std::string>& anchors,
                                        std::vector<historyCheckpoint> checkpoints);

}  // namespace kivo::desktopui

// The makers' announcements for the desktop program: a JSON feed fetched
// over HTTPS (plain HTTP only from this machine), every entry checked
// strictly; one bad entry rejects the whole feed, so the window never
// shows half a document. Action links must be HTTPS.
//
// Bounds: 8 s per fetch, redirects included (at most 5, each to an
// allowed feed address); 1 MiB of body.
//
// Thread-safety: Fetch holds no shared state; fetches may run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpcurl/exchange.h"
#include "internal/runtime/context.h"

namespace kivo::announcements {

inline constexpr size_t kBodyLimit = 1 << 20;
inline constexpr size_t kActionURLLimit = 2048;
inline constexpr int kMaxRequests = 6;  // the first and at most 5 redirects

struct Announcement {
  std::string id, severity, title, content;
  std::string action_url;  // empty when none
  bool require_acknowledgement = false;
  std::string published_at;
  std::optional<std::string> ends_at;
  bool operator==(const Announcement&) const = default;
};

// KIVO_ANNOUNCEMENTS_URL (trimmed) when set, else the release server's
// "/announcements".
std::string DefaultEndpoint();

// One HTTP exchange; the seam tests and benchmarks replace.
using Transport = std::function<httpcurl::Outcome(const runtime::Context&, const httpcurl::Request&,
                                                  const httpcurl::Options&)>;

Result<std::vector<Announcement>> Fetch(const runtime::Context& ctx, const Transport& transport,
                                        std::string endpoint, std::string_view target_version,
                                        std::string_view channel, std::string_view locale);

bool AllowedFeedURL(std::string_view text);
bool AllowedActionURL(std::string_view text);
Result<std::vector<Announcement>> ParseResponse(std::string_view body);
bool IsRFC3339(std::string_view text);

// The request's address: the endpoint with its own query parameters kept
// and the feed's set, all in form encoding, names sorted.
Result<std::string> RequestURL(const std::string& endpoint, std::string_view target_version, std::string_view channel,
                               std::string_view locale);

}  // namespace kivo::announcements

/*
 * Checks the settings as given and derives their normalised copy. Validate stops at the first
 * violation and changes nothing. Normalized does not call Validate, so a time-out or a domain
 * outside the limits passes through it; the caller has to check first if it relies on them.
 */
#include "internal/plugins/builtinpreview/settings.h"

#include <algorithm>
#include <string_view>

#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

using textutil::TrimSpace;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Status Settings::Validate() const {
  if (request_timeout_sec != 0 && (request_timeout_sec < 2 || request_timeout_sec > 15)) {
    return Fail(Error::New("request_timeout_sec must be between 2 and 15"));
  }
  if (!excluded_domains) return Ok();
  if (excluded_domains->size() > 64) return Fail(Error::New("at most 64 excluded domains are allowed"));
  for (const auto& d : *excluded_domains) {
    std::string_view t = TrimSpace(d);
    // Limits apply to the trimmed entry and count bytes: 253 pass, 254 fail. Spaces around an
    // entry are tolerated, spaces inside it are not.
    if (t.empty() || t.size() >= 254 || !textutil::ValidUtf8(t) ||
        std::any_of(t.begin(), t.end(), IsSpace)) {
      return Fail(Error::New("invalid excluded domain entry"));
    }
  }
  return Ok();
}

Settings Settings::Normalized() const {
  Settings n;
  // An unset switch becomes true; an explicit false stays false.
  auto on = [](const std::optional<bool>& b) { return std::optional<bool>(b.value_or(true)); };
  n.link_preview = on(link_preview);
  n.fetch_favicon = on(fetch_favicon);
  n.fetch_thumbnail = on(fetch_thumbnail);
  n.otp_preview = on(otp_preview);
  n.color_preview = on(color_preview);
  n.json_preview = on(json_preview);
  n.qr_preview = on(qr_preview);
  n.video_preview = on(video_preview);
  n.archive_preview = on(archive_preview);
  n.csv_preview = on(csv_preview);
  n.spreadsheet_preview = on(spreadsheet_preview);
  n.request_timeout_sec = request_timeout_sec == 0 ? 8 : request_timeout_sec;
  if (excluded_domains) {
    std::vector<std::string> out;
    for (const auto& d : *excluded_domains) {
      std::string t(TrimSpace(d));
      // The trailing dot and upper case go before the duplicate search, so "Example.COM." and
      // "example.com" become one entry.
      if (t.ends_with('.')) t.pop_back();
      for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
      out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end());
    // A list left empty stays unset, so it compares equal to no list.
    if (!out.empty()) n.excluded_domains = std::move(out);
  }
  return n;
}

}  // namespace kivo::builtinpreview

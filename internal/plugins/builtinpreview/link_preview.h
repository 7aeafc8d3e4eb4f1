// The link preview ("link_preview.v1"): for a text clip that is nothing
// but one http(s) address and carries "builtin:link", the page's title,
// description, site name and canonical address from its head, read from
// at most its first 512 KiB through the SSRF-safe client, with the site's
// icon and the page's image made into small assets and one or two search
// documents ("link_title", "link_desc"). The user's excluded
// domains hold for every request of a preview, redirects included.
//
// Thread-safety: pure functions; the provider holds only its options.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plugins/builtinpreview/enricher.h"
#include "internal/plugins/builtinpreview/safe_http.h"

namespace kivo::builtinpreview {

inline constexpr size_t kPageBytes = 512 << 10;

// The payload record is the plug-in contract's, which the desktop reads.
using plugin::LinkPreviewV1;

// What a page's head says; every field empty when absent.
struct HeadInfo {
  std::string canonical, site_name, title, description, icon, image;
};

// The address of a clip that is one http(s) URL (at most 2048 bytes, no
// white space inside, a host, no user information), in its normal form.
std::optional<std::string> ExtractStandaloneURL(std::string_view text);
// `host` against cleaned entries: "*.d" matches d and every name under
// it, any other entry only itself.
bool IsExcludedDomain(std::string_view host, const std::vector<std::string>& excluded);
// The head of `html` up to the first `body` start tag; addresses resolved
// against `base`.
HeadInfo ParseHTMLMeta(std::string_view html, const std::string& base);
std::optional<std::string> ResolveRef(const std::string& base, std::string_view ref);
std::string SanitizeURL(std::string_view s);
// Valid UTF-8 only, controls of U+0000 to U+00FF dropped, white-space runs
// made one space, trimmed, at most `limit` code points.
std::string CleanText(std::string_view s, size_t limit);

struct LinkFetchOptions {
  bool allow_loopback = false;
  Resolver resolver;  // the system resolver when empty
};

struct LinkFetch {
  LinkPreviewV1 record;
  std::vector<plugin::EnrichmentAsset> assets;  // "favicon", then "thumbnail"
};

// The record for `url` with its images, or the page's fetch error ("http
// status 404", "response is not HTML", a transport error or refusal of the
// client). A failed image only leaves its asset out.
Result<LinkFetch> FetchLinkPreview(const runtime::Context& ctx, const std::string& url, const Resolved& s,
                                       const LinkFetchOptions& o);

std::unique_ptr<Provider> NewLinkPreviewProvider(LinkFetchOptions o);

}  // namespace kivo::builtinpreview

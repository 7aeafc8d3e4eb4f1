// The checks an enricher's result must pass before anything of it is kept:
// fixed limits on search documents, tags, annotations and their assets, the
// annotation types the enricher declared, and the fields of
// "link_preview.v1" payloads with their asset references.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "plugin/records.h"

namespace kivo::engine::registry {

Status ValidateEnrichmentResult(const std::vector<std::string>& declared_types, const plugin::EnrichmentResult& r);
Status ValidateLinkPreviewV1(std::string_view payload, const std::map<std::string, int64_t>& asset_sizes);
// Valid UTF-8 of at most `max_chars` code points, without control characters
// other than tab and line feed.
bool ValidPlainText(std::string_view text, size_t max_chars);

}  // namespace kivo::engine::registry

// What enrichment plug-ins attached to history items, as clients see it:
// the annotations of an item and one opened asset of an annotation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/history_records.h"

namespace kivo::engine {

struct HistoryAnnotationAsset {
  std::string key;
  std::string mime;
  int64_t size = 0;
};

struct HistoryAnnotation {
  std::string plugin_id;
  std::string type;
  std::string plugin_version;
  // The stored payload: one JSON value, as its text was stored. It is kept
  // as text because its key order is part of it (the preview payloads fix
  // theirs) and a parsed value would not keep that order.
  std::string payload = "null";
  std::vector<HistoryAnnotationAsset> assets;
  int64_t updated_at_ms = 0;
};

// The JSON record: "plugin_id", "type", "plugin_version", "payload",
// "assets" (left out when empty; each "key", "mime", "size"),
// "updated_at_ms"; the payload is parsed keeping its keys in stored order.
nlohmann::ordered_json HistoryAnnotationToJson(const HistoryAnnotation& a);

// An annotation asset opened for reading; destroying the reader closes the
// file and lets the history delete it if it was replaced meanwhile.
struct OpenedAnnotationAsset {
  HistoryAnnotationAsset asset;
  std::unique_ptr<PartByteReader> reader;
};

}  // namespace kivo::engine

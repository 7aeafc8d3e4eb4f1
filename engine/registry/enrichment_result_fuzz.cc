// An enricher plug-in's result, built from arbitrary bytes: the status, the
// search documents, the tags and the annotations with their assets, the
// annotation types the enricher declared. The check never crashes, and what
// it accepts stays within the fixed bounds: at most 16 documents, 32
// distinct tags and 8 annotations of distinct declared types, each with at
// most 8 assets.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/registry/enrichment_result.h"

using namespace kivo;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "enrichment_result_fuzz: %s\n", what);
  std::abort();
}

const char* const kTypes[] = {"link_preview.v1", "summary.v1", "ocr.v1", "", "Bad Type", "x.v1"};
const char* const kMimes[] = {"image/png", "image/jpeg", "image/webp", "image/gif", ""};
const char* const kKinds[] = {"title", "body", "ocr", "summary", "url", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> declared;
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) declared.push_back(in.PickValueInArray(kTypes));
  plugin::EnrichmentResult r;
  r.status = in.ConsumeBool() ? "ok" : in.ConsumeRandomLengthString(8);
  for (int i = in.ConsumeIntegralInRange(0, 18); i > 0; --i) {
    plugin::EnrichmentSearchDoc d;
    d.kind = in.ConsumeBool() ? in.PickValueInArray(kKinds) : in.ConsumeRandomLengthString(12);
    d.text = in.ConsumeRandomLengthString(256);
    r.search_docs.push_back(std::move(d));
  }
  for (int i = in.ConsumeIntegralInRange(0, 34); i > 0; --i) r.add_tags.push_back(in.ConsumeRandomLengthString(70));
  for (int i = in.ConsumeIntegralInRange(0, 9); i > 0; --i) {
    plugin::EnrichmentAnnotation a;
    a.type = in.ConsumeBool() ? in.PickValueInArray(kTypes) : in.ConsumeRandomLengthString(20);
    a.payload_json = in.ConsumeRandomLengthString(512);
    for (int k = in.ConsumeIntegralInRange(0, 9); k > 0; --k) {
      plugin::EnrichmentAsset as;
      as.key = in.ConsumeRandomLengthString(12);
      as.mime = in.PickValueInArray(kMimes);
      as.data.resize(in.ConsumeIntegralInRange<size_t>(0, 300000));
      a.assets.push_back(std::move(as));
    }
    r.annotations.push_back(std::move(a));
  }
  if (!engine::registry::ValidateEnrichmentResult(declared, r)) return 0;
  if (r.search_docs.size() > 16 || r.add_tags.size() > 32 || r.annotations.size() > 8) Die("past a count bound");
  std::set<std::string> tags(r.add_tags.begin(), r.add_tags.end()), types;
  if (tags.size() != r.add_tags.size()) Die("a tag twice");
  for (const auto& a : r.annotations) {
    if (!types.insert(a.type).second) Die("an annotation type twice");
    if (std::find(declared.begin(), declared.end(), a.type) == declared.end()) Die("an undeclared annotation type");
    if (a.assets.size() > 8) Die("too many assets");
  }
  return 0;
}

/*
 * Runs ContinuationPolicy over a table of small changes to a state that passes every check. The
 * expected code and message show which check refused, so the table fixes the order of the checks
 * as well as their outcome.
 */
#include "engine/relaysend/continuation_policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::engine::relaysend {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

road::PartRec Part(std::string_view kind, std::string_view mime, int64_t size) {
  road::PartRec p;
  p.desc.kind = std::string(kind);
  p.desc.mime = std::string(mime);
  p.desc.size = size;
  return p;
}

// The allowed state, with one text, one image and one file part so that each permission has a part
// depending on it. A case that expects a refusal must break this state itself.
struct Fixture {
  PolicySnapshot s;
  road::BackendView v;
  Fixture() {
    s.trust_now = {7, true};
    s.session_trust_rev = 7;
    s.binding_sync = true;
    s.engine.lifecycle = "running";
    s.engine.runtime = "active";
    s.engine.settings.sync.enabled = true;
    s.engine.settings.limits.max_total_bytes = 100 * kMiB;
    s.engine.settings.sync.cross_network_file_max_bytes = 50 * kMiB;
    // The last value is auto_file_max_bytes; at zero it does not stop the 30 MiB file in the
    // allowed case.
    s.backend = {true, true, true, 0};
    s.binding_policy = {"bidirectional", "bidirectional", "bidirectional"};
    v.parts = {Part(road::kKindRepresentation, "text/plain", 10), Part(road::kKindRepresentation, "image/webp", 20),
               Part(road::kKindFile, "application/pdf", 30 * kMiB)};
    // The sum of the three parts, kept by hand: a case that adds a part has to raise it if the
    // total limit is to see that part.
    v.total = 30 * kMiB + 30;
  }
};

TEST(ContinuationPolicyTest, FirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string code, message;  // empty: allowed
  };
  const std::string denied = "peer binding no longer allows this transfer";
  const std::string local = "local sync policy no longer allows this transfer";
  const std::string cross = "files exceed the cross-network file limit";
  // Two cases rest on sums. The lowered total limit of 20 MiB is under the fixture's 30 MiB and 30
  // bytes. The 40 MiB directory passes because only the 30 MiB file counts against the 50 MiB
  // cross-network limit; counted together they would make 70 MiB.
  const Case cases[] = {
      {"allowed", [](Fixture&) {}, "", ""},
      {"trust revision moved", [](Fixture& f) { f.s.trust_now.first = 8; }, "permission_denied", denied},
      {"no longer trusted", [](Fixture& f) { f.s.trust_now.second = false; }, "permission_denied", denied},
      {"binding sync off", [](Fixture& f) { f.s.binding_sync = false; }, "permission_denied", denied},
      {"trust first, then the engine",
       [](Fixture& f) {
         // Two checks are broken at once; the permission_denied answer proves that the binding is
         // looked at before the lifecycle.
         f.s.binding_sync = false;
         f.s.engine.lifecycle = "stopping";
       },
       "permission_denied", denied},
      {"engine stopping", [](Fixture& f) { f.s.engine.lifecycle = "stopping"; }, "invalid_state",
       "the engine is not running"},
      {"networking suspended", [](Fixture& f) { f.s.engine.runtime = "suspended"; }, "suspended",
       "the host suspended networking"},
      {"sync off", [](Fixture& f) { f.s.engine.settings.sync.enabled = false; }, "sync_disabled",
       "sync was turned off during transfer"},
      {"images no longer allowed here", [](Fixture& f) { f.s.backend.images = false; }, "sync_disabled", local},
      {"the binding receives only images", [](Fixture& f) { f.s.binding_policy.images = "receive_only"; },
       "sync_disabled", local},
      {"a manual send ignores the binding's directions",
       [](Fixture& f) {
         // The same setting would refuse the image part of an automatic send; manual skips the
         // narrowing by the binding.
         f.s.binding_policy.images = "disabled";
         f.v.manual = true;
       },
       "", ""},
      {"files disabled on the binding", [](Fixture& f) { f.s.binding_policy.files = "disabled"; }, "sync_disabled",
       local},
      {"a directory needs the files permission",
       [](Fixture& f) {
         f.s.backend.files = false;
         // The part has the representation kind, so only its mime can make it need the files
         // permission.
         f.v.parts = {Part(road::kKindRepresentation, road::kMimeDirectoryManifest, 100)};
       },
       "sync_disabled", local},
      {"text not allowed", [](Fixture& f) { f.s.backend.text = false; }, "sync_disabled", local},
      {"over the total limit", [](Fixture& f) { f.s.engine.settings.limits.max_total_bytes = 20 * kMiB; },
       "limit_exceeded", "the content is over the configured size limit"},
      {"over the file limit", [](Fixture& f) { f.s.engine.settings.limits.max_file_bytes = 10 * kMiB; },
       "limit_exceeded", "a file is over the configured size limit"},
      {"files across networks are off", [](Fixture& f) { f.s.engine.settings.sync.cross_network_file_max_bytes = 0; },
       "limit_exceeded", cross},
      {"files add up past the cross-network limit",
       [](Fixture& f) {
         // 30 MiB and 25 MiB make 55 MiB, over the cross-network limit of 50 but under the total
         // limit of 100, so the refusal can only come from the former.
         f.v.parts.push_back(Part(road::kKindFile, "application/zip", 25 * kMiB));
         f.v.total += 25 * kMiB;
       },
       "limit_exceeded", cross},
      {"a directory is not counted but needs the limit on",
       [](Fixture& f) { f.v.parts.push_back(Part(road::kKindRepresentation, road::kMimeDirectoryManifest, 40 * kMiB)); },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change leaks into the next.
    Fixture f;
    c.change(f);
    auto e = ContinuationPolicy(f.s, f.v);
    if (c.code.empty()) {
      EXPECT_FALSE(e.has_value()) << e->Text();
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(e->message(), c.message);
  }
}

}  // namespace
}  // namespace kivo::engine::relaysend

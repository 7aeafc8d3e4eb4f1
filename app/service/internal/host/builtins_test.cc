/*
 * Builds the preview plug-in through the public factory, unwraps it as the engine would see it,
 * and checks that the content limit can still be reached by a dynamic_cast.
 */
#include "app/service/internal/host/builtins.h"

#include <gtest/gtest.h>

#include "engine/registry/enrichment_run.h"
#include "engine/registry/plugin_ref.h"

namespace kivo::host {
namespace {

TEST(BuiltinsTest, ThePreviewEnricherTellsTheEngineItsImageLimit) {
  auto b = NewBuiltinPlugins();
  localconfig::Config c;
  auto inst = b->Build("builtin.preview", c);
  ASSERT_TRUE(inst) << inst.error().message();
  auto p = engine::Unwrap(inst->plugin);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetSpec().id, "builtin.preview");
  ASSERT_NE(dynamic_cast<plugin::Enricher*>(p.get()), nullptr);
  // The engine asks this optional operation before it loads an item.
  auto* lim = dynamic_cast<engine::registry::EnrichmentContentLimit*>(p.get());
  ASSERT_NE(lim, nullptr);
  // 8 * 1024 * 1024 = 8388608, the 8 MiB limit for images; the other two kinds answer 0.
  EXPECT_EQ(lim->ContentLimit("image"), 8388608);
  EXPECT_EQ(lim->ContentLimit("files"), 0);
  EXPECT_EQ(lim->ContentLimit("text"), 0);
}

}  // namespace
}  // namespace kivo::host

/*
 * Drives the hooks against a scratch tree under /tmp: a cancelled install, then install, read,
 * remove and read again. Each step relies on what the one before left on disk, so their order
 * matters.
 */
#include "app/desktop/cmd/kivo-desktop/cli_install_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kivo::desktop {
namespace {

TEST(CliInstallActions, EachBindingIsANewGenerationAndEndedContextsTouchNothing) {
  char tmpl[] = "/tmp/tray-cliact-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/app");
  for (const char* n : {"kivo-desktop", "kivo", "kivod"}) {
    std::ofstream(root + "/app/" + n) << "#!/bin/sh\n";
    std::filesystem::permissions(root + "/app/" + n, std::filesystem::perms::owner_all);
  }
  cliinstall::Environment env;
  // Only HOME gets a value, a path inside the scratch tree; other variables read as empty, which
  // keeps the settings of whoever runs the test out of it.
  env.getenv = [root](const std::string& n) { return n == "HOME" ? root + "/home" : std::string(); };
  env.flatpak_info = root + "/none";
  CliInstallHooks h = BindCliInstallActions(root + "/app/kivo-desktop", 41, env);
  EXPECT_EQ(h.generation, 42u);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  cliinstall::Answer late = h.install(ctx);
  ASSERT_TRUE(late.error);
  // The cancelled hook returned before Run, so not even the directory for the links may exist.
  EXPECT_FALSE(std::filesystem::exists(root + "/home/.local/bin"));
  cliinstall::Answer in = h.install(runtime::Context::Background());
  EXPECT_FALSE(in.error) << in.error->Text();
  EXPECT_TRUE(h.read(runtime::Context::Background()).state.complete);
  EXPECT_FALSE(h.remove(runtime::Context::Background()).error);
  EXPECT_FALSE(h.read(runtime::Context::Background()).state.installed);
  CliInstallHooks lost = BindCliInstallActions("", 0, env);
  EXPECT_TRUE(lost.read(runtime::Context::Background()).error->Is(cliinstall::kErrShippedPairUnavailable));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kivo::desktop

#include "app/service/internal/luascripts/install.h"

#include "app/service/internal/luascripts/luascripts.h"

#include <gtest/gtest.h>

namespace kivo::luascripts {
namespace {

struct Fake {
  int prepared = 0, closed = 0, committed = 0;
  std::optional<Error> prepare_error, commit_error;
};

class FakePrepared final : public PreparedInstall {
 public:
  explicit FakePrepared(Fake& f) : f_(f) {}
  Result<std::string> Commit(const runtime::Context& ctx, const ActivateFn& activate) override {
    ++f_.committed;
    if (auto e = ctx.Err()) return Fail(*e);
    if (f_.commit_error) return Fail(*f_.commit_error);
    if (activate) {
      bool selected = false;
      auto st = activate([&] { selected = true; return Status(); }, InstalledScript{"clip-tools", "abc", "/p"});
      if (!st) return Fail(st.error());
      if (!selected) return Fail(Error::New("plugin activation did not select the installation"));
    }
    return std::string("clip-tools");
  }
  Status Close() override {
    ++f_.closed;
    return Ok();
  }

 private:
  Fake& f_;
};

class FakeInstaller final : public Installer {
 public:
  explicit FakeInstaller(Fake& f) : f_(f) {}
  Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context&, const std::string&,
                                                          const std::string&, const std::string&, const std::string&,
                                                          const std::string&, const InstallOptions&) override {
    ++f_.prepared;
    if (f_.prepare_error) return Fail(*f_.prepare_error);
    return std::unique_ptr<PreparedInstall>(std::make_unique<FakePrepared>(f_));
  }

 private:
  Fake& f_;
};

Result<std::string> Install(Fake& f, const runtime::Context& ctx, const ActivateFn& activate = nullptr) {
  FakeInstaller inst(f);
  return InstallWithActivation(ctx, inst, "/plugins/lua", activate, "https://example.com/r", "", "", "", {});
}

TEST(InstallWithActivation, StagingIsRemovedOnEveryWayOut) {
  Fake ok;
  EXPECT_EQ(Install(ok, runtime::Context::Background()), "clip-tools");
  EXPECT_EQ(ok.closed, 1);

  Fake bad_prepare;
  bad_prepare.prepare_error = Error::New("invalid plugin repository path");
  auto r = Install(bad_prepare, runtime::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid plugin repository path");
  EXPECT_EQ(bad_prepare.closed, 0);  // nothing was staged

  Fake bad_commit;
  bad_commit.commit_error = Error::New("plugin is installed at a different commit; use --replace");
  EXPECT_FALSE(Install(bad_commit, runtime::Context::Background()));
  EXPECT_EQ(bad_commit.closed, 1);

  Fake cancelled;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  EXPECT_FALSE(Install(cancelled, ctx));
  EXPECT_EQ(cancelled.closed, 1);
}

// This build's installer stages nothing: the refusal names the missing
// installer and carries the reason "unsupported".
TEST(InstallWithActivation, DefaultInstallerRefuses) {
  auto r = InstallWithActivation(runtime::Context::Background(), "/plugins/lua", nullptr, "https://example.com/r", "",
                                 "", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the plug-in installer is not part of this build");
  EXPECT_TRUE(r.error().Is(kUnavailable));
}

}  // namespace
}  // namespace kivo::luascripts

// A channel backend's receiver: resolving, authorising and receiving.
#include "engine/devices/receiver.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::devices {
namespace {

using fsutil::testing::TestDir;
runtime::Context Bg() { return runtime::Context::Background(); }
constexpr std::string_view kBackend = "acme.groups";

// A backend without behaviour: the tests call the receiver themselves, so the plug-in only has to
// exist.
class NoPlugin final : public plugin::Plugin {
 public:
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  plugin::Spec GetSpec() const override { return {}; }
  Status Start(const plugin::Context&) override { return Ok(); }
};

// One engine with a receiver for kBackend. Members are destroyed in reverse order, so the receiver
// goes before the engine it refers to, and the engine before its directory. The admission lambda
// captures this, so a Fixture must stay where it was made.
struct Fixture {
  TestDir tmp;
  // Borrowed: Open moves the component into the engine's slots, so the pointer is good only while
  // e lives.
  Devices* dev = nullptr;
  std::unique_ptr<Engine> e;
  std::shared_ptr<std::atomic<bool>> changing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<plugin::Receiver> receiver;
  std::vector<std::string> admitted;  // channel ids handed to the admission

  void Open(Settings st) {
    Options o;
    o.data_dir = tmp / "d";
    o.settings = std::move(st);
    NewSeams s;
    auto d = NewDevices();
    dev = d.get();
    auto plugin = std::make_shared<NoPlugin>();
    // Two backend ids are known so that a test can offer one backend's channel to the other's
    // receiver.
    d->SetChannelBackends([plugin](std::string_view id) -> std::optional<Devices::ChannelBackendRef> {
      if (id != kBackend && id != "acme.other") return std::nullopt;
      return Devices::ChannelBackendRef{plugin, false, nullptr};
    });
    // Admits whatever reaches it and notes the channel, so admitted lists exactly the deliveries
    // that passed Receive's own checks.
    d->SetChannelAdmission([this](Engine&, const Devices::ChannelDelivery& del) {
      admitted.push_back(del.channel);
      return true;
    });
    s.slots.devices = std::move(d);
    auto made = Engine::New(Bg(), std::move(o), std::move(s));
    // A fatal assertion leaves only Open, not the test that called it; that is why the tests wrap
    // Open in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(made) << made.error().Text();
    e = std::move(*made);
    receiver = dev->NewChannelReceiver(std::string(kBackend), changing);
  }
  // The receiver is held as plugin::Receiver and its other interfaces are reached by a cast. A
  // reference cast throws std::bad_cast if the object lacks the interface, so a test can't go on
  // with a null one.
  plugin::ChannelResolver& resolver() { return dynamic_cast<plugin::ChannelResolver&>(*receiver); }
  plugin::ChannelAuthorizer& authorizer() { return dynamic_cast<plugin::ChannelAuthorizer&>(*receiver); }
};

// Sync is on with the files switch off and the backend policies emptied, so directories are
// refused while text and images pass.
Settings Syncing() {
  Settings st = DefaultSettings();
  st.sync.enabled = true;
  st.sync.files = false;
  st.backend_policies.clear();
  return st;
}

// Makes n text parts of the given size: Parts(2, 400) is 800 bytes together, and Parts(0, 1) has
// no part at all.
plugin::Received Parts(size_t n, size_t bytes) {
  plugin::Received r;
  r.transfer = "t1";
  for (size_t i = 0; i < n; ++i) r.parts.push_back({"text/plain", std::vector<uint8_t>(bytes, 'x')});
  return r;
}

TEST(ChannelReceiver, ResolvesOnlyEnabledChannelsWhileSyncing) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open(Syncing()));
  const std::vector<uint8_t> group{'g', '1'};
  auto c = f.e->AddChannel(Bg(), kBackend, group, "");
  ASSERT_TRUE(c);
  // The channel is stored and enabled already, but the backend does not sync before Start, so the
  // answer is empty and not an error.
  EXPECT_EQ(*f.resolver().ResolveChannel(Bg(), group), "") << "the engine does not run yet";
  ASSERT_TRUE(f.e->Start(Bg()));
  EXPECT_EQ(*f.resolver().ResolveChannel(Bg(), group), c->id);
  EXPECT_EQ(*f.resolver().ResolveChannel(Bg(), std::vector<uint8_t>{'n', 'o'}), "");
  // The call takes the revision the caller last saw. Disabling returns a new one, which the later
  // enabling has to pass instead of c->revision.
  auto off = f.e->SetChannelEnabled(Bg(), c->id, c->revision, false);
  ASSERT_TRUE(off);
  auto disabled = f.resolver().ResolveChannel(Bg(), group);
  ASSERT_TRUE(disabled) << "a disabled channel is no error";
  EXPECT_EQ(*disabled, "");
  ASSERT_TRUE(f.e->SetChannelEnabled(Bg(), c->id, off->revision, true));
  // The receiver shares this flag through the shared_ptr, so its next call sees the change without
  // being made anew.
  f.changing->store(true);
  EXPECT_EQ(*f.resolver().ResolveChannel(Bg(), group), "") << "changing versions";
  f.changing->store(false);
  ASSERT_TRUE(f.e->Stop(Bg()));

  // Both questions pass the history's read gate: a closed engine answers
  // its refusal, not an empty answer.
  ASSERT_TRUE(f.e->Close(Bg()));
  auto closed = f.resolver().ResolveChannel(Bg(), group);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), "closed");
  auto not_authorised = f.authorizer().AuthorizeChannel(Bg(), c->id, "text/plain");
  ASSERT_FALSE(not_authorised);
  EXPECT_EQ(not_authorised.error().code(), "closed");
}

TEST(ChannelReceiver, AuthorisesByTheBackendPolicyAndTheFilesSwitch) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open(Syncing()));
  auto c = f.e->AddChannel(Bg(), kBackend, {'g'}, "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(f.e->Start(Bg()));
  struct Case {
    std::string mime;
    bool allowed;
  };
  for (const auto& k : std::vector<Case>{{"", true},
                                         {"text/plain", true},
                                         {"image/png", true},
                                         {std::string(kDirectoryMime), false}}) {
    auto got = f.authorizer().AuthorizeChannel(Bg(), c->id, k.mime);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, k.allowed) << k.mime;
  }
  EXPECT_FALSE(*f.authorizer().AuthorizeChannel(Bg(), "nope", "text/plain"));
  // Stopped but not closed: the read gate still lets the question through, so the answer is false
  // where a closed engine gives an error.
  ASSERT_TRUE(f.e->Stop(Bg()));
  EXPECT_FALSE(*f.authorizer().AuthorizeChannel(Bg(), c->id, "")) << "not syncing: nothing, not even no type";
}

TEST(ChannelReceiver, ReceiveTakesBoundedContentFromEnabledChannelsOnly) {
  Fixture f;
  Settings st = Syncing();
  st.limits.max_total_bytes = 1000;
  ASSERT_NO_FATAL_FAILURE(f.Open(st));
  auto c = f.e->AddChannel(Bg(), kBackend, {'g'}, "");
  // The same context bytes under another backend make a separate channel, whose id the receiver
  // for kBackend must refuse.
  auto other = f.e->AddChannel(Bg(), "acme.other", {'g'}, "");
  ASSERT_TRUE(c && other);
  ASSERT_TRUE(f.e->Start(Bg()));
  // 800 bytes in two parts stay under the limit of 1000; the refused case below has 2 times 600,
  // which is 1200.
  ASSERT_TRUE(f.receiver->Receive(Bg(), c->id, Parts(2, 400)));
  EXPECT_EQ(f.admitted, (std::vector<std::string>{c->id}));

  // The first part is acceptable, so the refusal must come from looking at the second one too.
  plugin::Received empty_data = Parts(1, 10);
  empty_data.parts.push_back({"text/html", {}});
  plugin::Received no_type = Parts(1, 10);
  no_type.parts[0].mime.clear();
  struct Case {
    const char* what;
    std::string channel;
    plugin::Received content;
  };
  const std::vector<Case> cases = {
      {"no parts", c->id, Parts(0, 1)},
      {"17 parts", c->id, Parts(17, 1)},
      {"a part without data", c->id, empty_data},
      {"a part without a type", c->id, no_type},
      {"over the receive limit together", c->id, Parts(2, 600)},
      {"another backend's channel", other->id, Parts(1, 10)},
      {"unknown channel", "nope", Parts(1, 10)},
  };
  // Code and message are compared for each case because the plug-in must not learn from them which
  // check refused.
  for (const auto& k : cases) {
    auto got = f.receiver->Receive(Bg(), k.channel, k.content);
    ASSERT_FALSE(got) << k.what;
    EXPECT_EQ(got.error().code(), kUnavailable) << k.what;
    EXPECT_EQ(got.error().message(), "the content was declined") << k.what;
  }
  auto off = f.e->SetChannelEnabled(Bg(), c->id, c->revision, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(f.receiver->Receive(Bg(), c->id, Parts(1, 10))) << "disabled";
  // The one entry is the accepted delivery from the start of the test.
  EXPECT_EQ(f.admitted.size(), 1u) << "nothing refused reached the admission";
  ASSERT_TRUE(f.e->Stop(Bg()));
}

TEST(ChannelReceiver, APartOverTheRepresentationLimitIsDeclined) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open(Syncing()));  // no whole-clip limit set
  auto c = f.e->AddChannel(Bg(), kBackend, {'g'}, "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(f.e->Start(Bg()));
  plugin::Received big;
  // One byte over 64 MiB, or 67108865 bytes. A part of exactly kMaxChannelPartBytes would pass the
  // size check.
  big.parts.push_back({"text/plain", std::vector<uint8_t>(static_cast<size_t>(kMaxChannelPartBytes) + 1, 'x')});
  auto got = f.receiver->Receive(Bg(), c->id, big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the content was declined");
  EXPECT_TRUE(f.admitted.empty());
  ASSERT_TRUE(f.e->Stop(Bg()));
}

}  // namespace
}  // namespace kivo::engine::devices

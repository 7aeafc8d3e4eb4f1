/*
 * Runs the Wayland client code against FakeCompositor, from the socket path and wire format up to
 * reading images, owning a selection and watching it change. A typical test fills a FakeConfig,
 * starts the fake and calls the client, which finds the socket through WAYLAND_DISPLAY or is given
 * path() directly. That variable belongs to the whole process and is set and unset by the fake, so
 * fakes live in scopes that do not overlap and these tests cannot share a process in parallel.
 * Effects that arrive on other threads are awaited with bounded waits, so a lost event shows up as
 * a failed expectation.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <cstdlib>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/waylandwire/conn.h"
#include "internal/clipboardintegration/waylandwire/data_control.h"
#include "internal/clipboardintegration/waylandwire/fake_compositor_test.h"

namespace kivo::waylandwire {
namespace {

using testing::Bytes;
using testing::FakeCompositor;
using testing::FakeConfig;

// A null value removes the variable, which lets a table tell unset apart from blank.
void SetEnv(const char* name, const char* v) {
  if (v == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, v, 1);
  }
}

TEST(SocketPathTest, DisplayAndRuntimeDirectory) {
  // A null pointer means the variable is unset, and an empty want means that no path can be
  // formed. Blanks around either value are trimmed, a trailing slash on the directory is not
  // doubled, and an absolute display needs no directory.
  struct Case {
    const char* display;
    const char* runtime;
    std::string want;
  } cases[] = {
      {" wayland-1 ", "/run/user/1000", "/run/user/1000/wayland-1"},
      {"wayland-1", " /run/user/7/ ", "/run/user/7/wayland-1"},
      {"wayland-1", nullptr, ""},
      {"wayland-1", "  ", ""},
      {"/tmp/abs-socket", "/run/user/1000", "/tmp/abs-socket"},
      {"/tmp/abs-socket", nullptr, "/tmp/abs-socket"},
      {nullptr, "/run/user/1000", ""},
      {"   ", "/run/user/1000", ""},
  };
  for (const Case& c : cases) {
    SetEnv("WAYLAND_DISPLAY", c.display);
    SetEnv("XDG_RUNTIME_DIR", c.runtime);
    // The display may be null here, and a null character pointer must not be streamed.
    EXPECT_EQ(SocketPath(), c.want) << (c.display ? c.display : "(unset)");
  }
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(WireFormatTest, StringsArePaddedToWords) {
  // 7 characters: length word 8 and 8 bytes; 8 characters: 9 and 12.
  EXPECT_EQ(Args().String("abcdefg").bytes().size(), 12u);
  EXPECT_EQ(Args().String("abcdefgh").bytes().size(), 16u);
  // The name takes 7 characters and a zero, so 8 bytes without padding; the whole is 4 + 4 + 8 + 4
  // = 20 bytes.
  auto b = Args().Uint(5).String("wl_seat").Uint(3).bytes();
  auto g = DecodeGlobalEvent(b);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, 5u);
  EXPECT_EQ(g->interface, "wl_seat");
  EXPECT_EQ(g->version, 3u);
}

TEST(WireFormatTest, MalformedArgumentsAreRefused) {
  auto good = Args().Uint(5).String("wl_seat").Uint(3).bytes();
  // Without the version word, with a zero length, with a length past the end.
  EXPECT_FALSE(DecodeGlobalEvent(std::span<const uint8_t>(good).first(good.size() - 4)));
  // A string's length counts its terminating zero, so even an empty string has length 1 and 0 is
  // malformed.
  EXPECT_FALSE(DecodeGlobalEvent(Args().Uint(5).Uint(0).Uint(3).bytes()));
  // The length claims 4000 bytes while only the 4 of the version word follow.
  EXPECT_FALSE(DecodeGlobalEvent(Args().Uint(5).Uint(4000).Uint(3).bytes()));
  EXPECT_FALSE(DecodeGlobalEvent(Args().Uint(5).bytes()));
  // A string whose terminating zero is missing.
  auto no_zero = Args().Uint(4).bytes();
  // The length of 4 covers exactly these bytes, so the last one, 'd', stands where the zero has to
  // be.
  no_zero.insert(no_zero.end(), {'a', 'b', 'c', 'd'});
  size_t at = 0;
  EXPECT_FALSE(DecodeString(no_zero, at));

  Message m;
  size_t size = 0;
  // The size is in the upper half of the second word, which is the last two bytes in little-endian
  // order.
  std::vector<uint8_t> header = {1, 0, 0, 0, 0, 0, 4, 0};  // size 4 < 8
  EXPECT_EQ(SplitMessage(header, m, size), Split::kInvalid);
  // The header announces 12 bytes and 9 are present: a valid start that needs 3 more, not an
  // error.
  std::vector<uint8_t> partial = {1, 0, 0, 0, 0, 0, 12, 0, 9};
  EXPECT_EQ(SplitMessage(partial, m, size), Split::kNeedMore);
}

TEST(ConnTest, OversizedRequestIsRefusedBeforeSending) {
  FakeCompositor fake(FakeConfig{});
  auto c = Conn::Dial(fake.path());
  ASSERT_TRUE(c) << c.error().message();
  // The largest argument block is kMaxMessage - kHeaderSize, so this is one byte too many.
  std::vector<uint8_t> big(kMaxMessage - kHeaderSize + 1);
  auto st = (*c)->Send(1, 0, big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wayland: message too large");
  // The connection is still usable: nothing was sent.
  EXPECT_TRUE((*c)->DiscoverGlobals());
}

TEST(ConnTest, RegistryKeepsTheLastAnnouncement) {
  FakeConfig cfg;
  // The fake names these 1, 2 and 3 by position. The second wl_seat must replace the first, so
  // name 3 and version 8 are expected.
  cfg.globals = {{"wl_seat", 1}, {"wl_compositor", 4}, {"wl_seat", 8}};
  FakeCompositor fake(cfg);
  auto c = Conn::Dial(fake.path());
  ASSERT_TRUE(c);
  auto r = (*c)->DiscoverGlobals();
  ASSERT_TRUE(r) << r.error().message();
  // Id 1 is the display, so the first id a client allocates is 2.
  EXPECT_EQ(r->id, 2u);
  EXPECT_EQ(r->globals.at("wl_seat").name, 3u);
  EXPECT_EQ(r->globals.at("wl_seat").version, 8u);
  EXPECT_EQ(r->globals.at("wl_compositor").version, 4u);
}

TEST(ConnTest, EventsSplitAcrossReadsAreDispatchedWholeInOrder) {
  // The registry's events arrive in two pieces cut inside a message; each
  // is dispatched once, whole, in arrival order.
  for (size_t split : {3, 9, 21, 40}) {
    // The first event is 28 bytes long: 8 of header, 4 of name, 12 of string and 4 of version.
    // Cuts at 3, 9 and 21 fall in its header, name and string, and 40 falls in the second event,
    // right after its name.
    FakeConfig cfg;
    cfg.globals = {{"wl_seat", 1}, {"ext_data_control_manager_v1", 1}, {"wl_output", 3}};
    cfg.split_at = split;
    FakeCompositor fake(cfg);
    auto c = Conn::Dial(fake.path());
    ASSERT_TRUE(c);
    Conn& conn = **c;
    // The registry is requested by hand because DiscoverGlobals returns globals keyed by
    // interface, which would hide their order and an event dispatched twice.
    const uint32_t reg = conn.AllocateID();
    ASSERT_TRUE(conn.Send(kDisplayID, 1, Args().Uint(reg).bytes()));
    std::vector<std::string> seen;
    ASSERT_TRUE(conn.Roundtrip([&](const Message& m, const std::function<int()>&) {
      // Events that do not decode as a global are passed over.
      if (auto g = DecodeGlobalEvent(m.args)) seen.push_back(g->interface);
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"wl_seat", "ext_data_control_manager_v1", "wl_output"}))
        << "split at " << split;
  }
}

TEST(ConnTest, EventsAfterTheCallbackStayBuffered) {
  FakeCompositor fake(FakeConfig{});
  auto c = Conn::Dial(fake.path());
  ASSERT_TRUE(c);
  Conn& conn = **c;
  // Two syncs sent at once: the compositor's answers arrive together; the
  // second done must still end the second wait.
  const uint32_t a = conn.AllocateID(), b = conn.AllocateID();
  ASSERT_TRUE(conn.Send(kDisplayID, 0, Args().Uint(a).bytes()));
  ASSERT_TRUE(conn.Send(kDisplayID, 0, Args().Uint(b).bytes()));
  // Counts what reaches the handler before the first done. The fake queues done ahead of
  // delete_id, so the wait ends with nothing counted.
  int others = 0;
  ASSERT_TRUE(conn.ReadUntilCallback(a, [&](const Message&, const std::function<int()>&) { ++others; }));
  // If the second done had been thrown away with the first wait, this deadline would turn an
  // endless wait into a failure.
  conn.SetDeadline(Clock::now() + std::chrono::seconds(2));
  // With no handler given, other events, such as the delete_id of the first callback, are skipped.
  ASSERT_TRUE(conn.ReadUntilCallback(b, nullptr));
  // delete_id of the first callback came before its done: not a done.
  EXPECT_EQ(others, 0);
}

// One configuration of the fake and the result ReadImage must give for it. An empty want_mime with
// an empty want_code is a success that found no image.
struct ImageCase {
  const char* name;
  FakeConfig cfg;
  std::string want_mime;
  // Position in the offered types, not in the accepted list; -1 when nothing was read.
  int want_index;
  std::string want_code;  // empty: no error
};

std::vector<uint8_t> Png() {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                            0,    0,   0,   1,   0,    0,    0,    1,    8, 2, 0, 0,  0,   0,   0,   0,   0};
  return b;
}
std::vector<uint8_t> Jpeg() { return {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xff, 0xd9}; }

TEST(ReadImageTest, SelectionsAndTheirOutcomes) {
  auto cfg = [](std::vector<std::string> types, std::map<std::string, std::vector<uint8_t>> data = {}) {
    FakeConfig c;
    c.types = std::move(types);
    c.data = std::move(data);
    return c;
  };
  FakeConfig empty;
  empty.selection = false;
  FakeConfig old_wlr = cfg({"image/png"}, {{"image/png", Png()}});
  old_wlr.globals = {{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 1}};
  // Copied from the version 1 case so that only the manager's version differs: 1 is refused and 2
  // is used.
  FakeConfig new_wlr = old_wlr;
  new_wlr.globals = {{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 2}};
  FakeConfig no_seat = cfg({"image/png"}, {{"image/png", Png()}});
  no_seat.globals = {{"ext_data_control_manager_v1", 1}};
  // An image is offered in this configuration and the next, so the failure has to come from the
  // connection and not from an empty clipboard.
  FakeConfig closes = cfg({"image/png"});
  closes.close_on_device = true;
  FakeConfig refuses = cfg({"image/png"});
  refuses.error_on_device = true;
  std::vector<uint8_t> webp = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 30, 0, 0, 0};

  // Text alone is no error, while an image type outside the accepted list is "unsupported". With
  // PNG and JPEG both present, JPEG is expected at index 2 although PNG comes first in both lists.
  // An alias such as image/x-png is reported under its accepted name, with the index of the
  // offered one.
  std::vector<ImageCase> cases = {
      {"empty clipboard", empty, "", -1, ""},
      {"text only", cfg({"text/plain"}), "", -1, ""},
      {"bmp only", cfg({"text/plain", "image/bmp"}), "", -1, "unsupported"},
      {"png and jpeg", cfg({"text/plain", "image/png", "image/jpeg"}, {{"image/png", Png()}, {"image/jpeg", Jpeg()}}),
       "image/jpeg", 2, ""},
      {"offered under another spelling", cfg({"image/x-png"}, {{"image/x-png", Png()}}), "image/png", 0, ""},
      {"truncated webp", cfg({"image/webp"}, {{"image/webp", webp}}), "", -1, "invalid_argument"},
      {"wlr version 1", old_wlr, "", -1, "unavailable"},
      {"wlr version 2", new_wlr, "image/png", 0, ""},
      {"no seat", no_seat, "", -1, "unavailable"},
      {"compositor closes", closes, "", -1, "unavailable"},
      {"protocol error", refuses, "", -1, "unavailable"},
  };
  // image/bmp is left out on purpose: the "bmp only" case depends on it.
  const std::vector<std::string> accepted = {"image/png", "image/jpeg", "image/tiff", "image/webp",
                                             "image/gif", "image/heic", "image/heif"};
  for (const ImageCase& c : cases) {
    FakeCompositor fake(c.cfg);
    // A limit of 0 does not mean zero bytes: the cases that succeed return their full data with
    // it.
    ImageRead r = ReadImage(runtime::Context::Background(), accepted, 0);
    EXPECT_EQ(r.mime, c.want_mime) << c.name;
    EXPECT_EQ(r.index, c.want_index) << c.name;
    if (c.want_code.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when r.err is
      // set.
      EXPECT_FALSE(r.err) << c.name << ": " << r.err->message();
      if (!c.want_mime.empty()) {
        // The data is stored under the offered spelling, so it is looked up through the index and
        // not through r.mime.
        EXPECT_EQ(r.bytes, c.cfg.data.at(c.cfg.types[static_cast<size_t>(c.want_index)]));
      }
    } else {
      // An assertion, because the lines below dereference r.err; a failure here ends the whole
      // test, not just this case.
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_TRUE(clipboardintegration::IsImageCapture(*r.err)) << c.name;
      EXPECT_EQ(r.err->code(), c.want_code) << c.name;
      EXPECT_TRUE(r.bytes.empty()) << c.name;
    }
  }
}

TEST(ReadImageTest, LimitsAndDeadlines) {
  const std::vector<std::string> accepted = {"image/png"};
  FakeConfig cfg;
  cfg.types = {"image/png"};
  cfg.data = {{"image/png", Png()}};
  {
    FakeCompositor fake(cfg);
    // The image is 33 bytes, so the limit of 32 is one byte short.
    ImageRead r = ReadImage(runtime::Context::Background(), accepted, static_cast<int64_t>(Png().size()) - 1);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code(), "limit_exceeded");
    // A negative limit is an invalid argument, unlike 0 above.
    r = ReadImage(runtime::Context::Background(), accepted, -1);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code(), "invalid_argument");
  }
  {
    // A source that never closes its pipe: the caller's deadline ends it.
    cfg.hold_pipe = true;
    // hold_pipe stays set in cfg, so the fakes in the blocks below hold their pipes too.
    FakeCompositor fake(cfg);
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(200));
    ImageRead r = ReadImage(ctx, accepted, 0);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code(), "unavailable");
    cancel();
  }
  {
    // A caller that gives up ends a transfer that would otherwise wait for
    // its 10 s deadline.
    FakeCompositor fake(cfg);
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread giver([&, cancel = cancel] {
      // Waiting for the receive request makes the cancel land during the transfer and not before
      // it, which the last block covers.
      base::testing::WaitUntil([&] { return fake.Receives() > 0; }, std::chrono::seconds(5));
      cancel();
    });
    const auto start = Clock::now();
    ImageRead r = ReadImage(ctx, accepted, 0);
    // Joined before the assertions: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the program.
    giver.join();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code(), "unavailable");
    // Well below the 10 s transfer deadline, so passing shows that the cancel ended the read.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  {
    // An ended context touches no compositor.
    FakeCompositor fake(cfg);
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    cancel();
    ImageRead r = ReadImage(ctx, accepted, 0);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code(), "unavailable");
    // The error alone would not tell an early return from a failed exchange; the count shows that
    // no connection was accepted.
    EXPECT_EQ(fake.Connections(), 0);
  }
  ::unsetenv("WAYLAND_DISPLAY");
  ImageRead r = ReadImage(runtime::Context::Background(), accepted, 0);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->code(), "unavailable");
}

TEST(DataControlTest, AvailabilityNeedsASeatAndAUsableManager) {
  // A seat announced with version 0 counts as no seat, and the zwlr manager is usable from version
  // 2 while the ext one is from version 1.
  struct Case {
    std::vector<std::pair<std::string, uint32_t>> globals;
    bool want;
  } cases[] = {
      {{{"wl_seat", 1}, {"ext_data_control_manager_v1", 1}}, true},
      {{{"wl_seat", 1}, {"zwlr_data_control_manager_v1", 2}}, true},
      {{{"wl_seat", 1}, {"zwlr_data_control_manager_v1", 1}}, false},
      {{{"wl_seat", 1}}, false},
      {{{"ext_data_control_manager_v1", 1}}, false},
      {{{"wl_seat", 0}, {"ext_data_control_manager_v1", 1}}, false},
  };
  for (const Case& c : cases) {
    FakeConfig cfg;
    cfg.globals = c.globals;
    FakeCompositor fake(cfg);
    EXPECT_EQ(DataControlAvailable(), c.want) << c.globals.size();
  }
  EXPECT_FALSE(DataControlAvailable());  // no compositor at all
}

TEST(SourceTest, ServesEveryOfferedTypeUntilCancelled) {
  FakeCompositor fake(FakeConfig{});
  std::vector<uint8_t> big(3 << 20);
  // Neighbouring bytes differ, for example 9 * 31 = 279 is stored as 23, so a lost or doubled byte
  // shifts the rest and fails the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  auto src = Source::Take({{"text/plain;charset=utf-8", Bytes("hello")}, {"image/png", big}},
                          Clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(src) << src.error().message();
  // Read without waiting, so Take must return only after the compositor has handled the offers.
  EXPECT_EQ(fake.SourceTypes(), (std::vector<std::string>{"text/plain;charset=utf-8", "image/png"}));
  EXPECT_EQ(fake.Paste("text/plain;charset=utf-8"), Bytes("hello"));
  // Far more than a pipe holds, so the transfer waits on the reader.
  EXPECT_EQ(fake.Paste("image/png"), big);
  // A type that was not offered must still have its pipe closed, or Paste would never return.
  EXPECT_EQ(fake.Paste("text/html"), std::vector<uint8_t>{});
  EXPECT_FALSE((*src)->Done());
  fake.Cancel();
  // The cancel is handled on another thread, so allow up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && !(*src)->Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE((*src)->Done());
}

// A paste that arrives while the selection is being taken is answered with
// an empty pipe at once; its descriptor must not stay queued, or the next
// paste would be served into this earlier pipe and its own never closed.
TEST(SourceTest, APasteAskedDuringTheTakeIsClosedAndTheNextOneServed) {
  FakeConfig cfg;
  cfg.paste_during_take = true;
  FakeCompositor fake(cfg);
  auto src = Source::Take({{"text/plain", Bytes("hello")}}, Clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(src) << src.error().message();
  const int early = fake.EarlyPaste();
  ASSERT_GE(early, 0);
  pollfd p{early, POLLIN, 0};
  // A pipe closed without data raises a hang-up, which poll reports without being asked for it.
  // The timeout makes a pipe left open a failure instead of a read that blocks.
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the early paste's pipe was left open";
  char b[16];
  // Zero is end of file: the pipe was closed and no bytes were written into it.
  EXPECT_EQ(::read(early, b, sizeof(b)), 0);
  EXPECT_EQ(fake.Paste("text/plain"), Bytes("hello"));
}

TEST(SourceTest, EndsWhenTheCompositorGoes) {
  FakeCompositor fake(FakeConfig{});
  auto src = Source::Take({{"text/plain", Bytes("x")}}, Clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(src) << src.error().message();
  fake.CloseClients();
  // No cancel event is sent here; the closed connection alone has to end the source.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return (*src)->Done(); }, std::chrono::seconds(5)));
}

TEST(SourceTest, NoDataControlNoSelection) {
  FakeConfig cfg;
  // The seat is usable, so the manager's version is the one reason for refusal.
  cfg.globals = {{"wl_seat", 1}, {"zwlr_data_control_manager_v1", 1}};
  FakeCompositor fake(cfg);
  auto src = Source::Take({{"text/plain", Bytes("x")}}, Clock::now() + std::chrono::seconds(2));
  EXPECT_FALSE(src);
  // The fake notes a source as soon as one is created, so this shows that Take gave up before that
  // step.
  EXPECT_FALSE(fake.HasSource());
}

TEST(WatchTest, SelectionEventsAfterTheFirstAreChanges) {
  FakeCompositor fake(FakeConfig{});
  // Becomes readable once a nonzero value is written, which is how the test asks the watcher to
  // return.
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<int> changes{0};
  std::atomic<bool> connected{false};
  base::Mutex mu;
  std::vector<std::vector<std::string>> types;
  std::thread t([&] {
    (void)WatchSelection(stop, [&] { connected = true; }, [&](const std::vector<std::string>& offered) {
      {
        base::MutexLock l(mu);
        types.push_back(offered);
      }
      // Raised after the list is stored, so a count of 3 means that three lists are already in
      // types.
      changes++;
    });
  });
  for (int i = 0; i < 200 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected);
  // The fake sends a selection as soon as the device is bound; that first one is the starting
  // state and must not be reported.
  EXPECT_EQ(changes.load(), 0);
  fake.AnnounceSelection();
  for (int i = 0; i < 200 && changes.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(changes.load(), 1);
  // Each selection comes with its own offer's types, so a client can know
  // its own selection again.
  fake.AnnounceSelection({"text/plain", "application/x-mine"});
  // Sent right behind the previous one without a wait: both must be reported, not only the latest.
  fake.AnnounceSelection({"image/png"});
  for (int i = 0; i < 200 && changes.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(changes.load(), 3);
  {
    base::MutexLock l(mu);
    EXPECT_EQ(types, (std::vector<std::vector<std::string>>{
                         {}, {"text/plain", "application/x-mine"}, {"image/png"}}));
  }
  // An eventfd takes its value as 8 bytes, hence the 64-bit integer.
  uint64_t one = 1;
  (void)!::write(stop, &one, sizeof(one));
  // Joined before stop is closed and before the locals that the callbacks capture by reference go
  // away.
  t.join();
  ::close(stop);
}

}  // namespace
}  // namespace kivo::waylandwire

// LAN direct over real interfaces: in a network namespace of its own, a
// veth pair named lan0/lan1 with private addresses (and a shared-range
// address and a "tun" link that must not count); the endpoints find them
// through the system's interface list (no test prefixes), and a payload is
// pulled across: once with both ends in one namespace, and once between
// two namespaces (two devices on one link). Skipped where namespaces or
// veth links cannot be made.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>

#include "internal/fsutil/test_dir.h"
#include "internal/landirect/client.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/payload_handler.h"
#include "internal/landirect/pull.h"

namespace kivo::landirect {
namespace {

using runtime::Context;

// Exit status with which a child asks the parent test to skip. It has to differ from 0 (passed)
// and from the 1 that Fail returns.
constexpr int kSkip = 77;

// Reads from a string it does not own, so the string must outlive every reader that a Source's
// open hands out.
class MemFile : public ReadAtCloser {
 public:
  explicit MemFile(const std::string* d) : d_(d) {}
  Result<size_t> ReadAt(std::span<uint8_t> out, int64_t off) override {
    // An offset at or past the end gives 0 bytes and a read across the end is cut short: with 5
    // bytes stored, offset 3 and a 10-byte buffer, n is 2.
    size_t o = static_cast<size_t>(off), n = o >= d_->size() ? 0 : std::min(out.size(), d_->size() - o);
    std::copy_n(d_->data() + o, n, out.data());
    return n;
  }

 private:
  const std::string* d_;
};

// Children report through stderr and their exit status, because a gtest assertion failing in a
// forked process would not reach the parent's results. Returning 1 lets callers write `return
// Fail(...)`.
int Fail(const char* what) {
  std::fprintf(stderr, "netns child: %s\n", what);
  return 1;
}

// Runs in the child, inside its own network namespace.
int Child(const std::string& dir) {
  // This has to come first: the shell commands, endpoints and threads started later inherit the
  // new namespace from the calling thread.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("netns child: unshare");
    return kSkip;
  }
  // Only loopback so far: nothing counts as the LAN.
  auto none = Endpoint::New();
  if (none || !none.error().Is(kErrEndpointUnavailable)) return Fail("an endpoint without a LAN interface");
  // The commands are chained with && so that one failing step gives a nonzero status and the child
  // asks for a skip instead of testing a half-made network.
  if (std::system("ip link add lan0 type veth peer name lan1 && ip addr add 10.99.0.1/24 dev lan0 && "
                  "ip addr add 10.99.0.2/24 dev lan1 && ip addr add 100.64.0.9/10 dev lan0 && "
                  "ip link set lo up && ip link set lan0 up && ip link set lan1 up && "
                  "ip link add tun7 type veth peer name tun8 && ip addr add 10.98.0.1/24 dev tun7 && "
                  "ip link set tun7 up && ip link set tun8 up") != 0) {
    return kSkip;
  }
  auto sender = Endpoint::New();
  auto receiver = Endpoint::New();
  if (!sender || !receiver) return Fail("no endpoint on lan0/lan1");
  auto addrs = (*sender)->Addrs();
  // lan0's and lan1's private addresses; not the shared range on lan0, not
  // the tunnel, not the link-local IPv6 addresses.
  if (addrs.size() != 2 || !addrs[0].starts_with("10.99.0.") || !addrs[1].starts_with("10.99.0.")) {
    return Fail("unexpected listener addresses");
  }
  // One file runs 77 bytes past kChunkSize and the other is tiny, so both a payload larger than
  // one chunk and a small one are pulled. The keys are the entry ids used below; id 1 is the
  // directory and has no content here.
  std::map<uint32_t, std::string> files = {{2, std::string(kChunkSize + 77, 'z')}, {3, "hello"}};
  Source s;
  s.entries = {{1, "pack", 0, 0, 0, true},
               {2, "pack/big", static_cast<int64_t>(files[2].size()), 3, 0644, false},
               {3, "pack/hi.txt", 5, 3, 0644, false}};
  s.open = [&](const Context&, uint32_t id) -> Result<std::unique_ptr<ReadAtCloser>> {
    return std::unique_ptr<ReadAtCloser>(std::make_unique<MemFile>(&files.at(id)));
  };
  s.verify = [](const Context&, uint32_t) -> Status { return Ok(); };
  Secret tok;
  tok.fill(9);
  std::string token = EncodeLANSecret(tok), id = "abcdefabcdefabcdefabcdefabcdefab";
  auto handler = std::move(*NewHandler(id, token, std::move(s)));
  auto bg = Context::Background();
  // Serve runs on a thread of its own while this one dials and pulls. The lambda captures locals
  // by reference, so they must stay alive until served has finished. Serve is given the receiver's
  // fingerprint and Dial the sender's: each end names the other.
  auto served = std::async(std::launch::async, [&] {
    return Serve(**sender, bg, (*receiver)->Fingerprint(), id, token, handler.get());
  });
  auto client = Dial(**receiver, bg, addrs, (*sender)->Fingerprint());
  if (!client) return Fail("dial");
  // The totals have to agree with the Source's entries: two files and one directory make 3
  // entries, and the bytes are the big file plus the 5 of "hello".
  Destination d{.peer_id = "p", .directory = dir + "/in", .state_dir = dir + "/state",
                .total_bytes = static_cast<int64_t>(files[2].size() + 5), .file_count = 2, .entry_count = 3};
  std::filesystem::create_directories(d.directory);
  auto roots = Pull(bg, client->get(), id, token, nullptr, d);
  // Both files sit under "pack", so the three entries come back as a single root.
  if (!roots || roots->size() != 1) return Fail("pull");
  (*client)->Close();
  served.wait();
  if (fsutil::testing::ReadFile(d.directory + "/pack/big") != files[2]) return Fail("content differs");
  if (fsutil::testing::ReadFile(d.directory + "/pack/hi.txt") != "hello") return Fail("content differs");
  return 0;
}

TEST(LANDirectNetns, PullOverVethInterfaces) {
  ::signal(SIGPIPE, SIG_IGN);
  fsutil::testing::TestDir dir;
  pid_t pid = ::fork();
  // Only the forked child changes namespace; the test process keeps its own network. _exit ends
  // the child without running this frame's destructors or the exit handlers copied from the
  // parent.
  if (pid == 0) ::_exit(Child(dir.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "network namespaces or veth links cannot be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One line over a pipe between the test and a child.
bool SendLine(int fd, const std::string& s) {
  std::string line = s + "\n";
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Reads one byte at a time because nothing is buffered between calls: a larger read could swallow
// the start of the next line. End of file or an error also ends the line, so an empty result does
// not prove that an empty line was sent.
std::string RecvLine(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// Keeps a reference to `files`, which must outlive the Source and any handler built from it.
// files[3] has to be 5 bytes long to match the size stated here.
Source PackSource(std::map<uint32_t, std::string>& files) {
  Source s;
  s.entries = {{1, "pack", 0, 0, 0, true},
               {2, "pack/big", static_cast<int64_t>(files[2].size()), 3, 0644, false},
               {3, "pack/hi.txt", 5, 3, 0644, false}};
  s.open = [&files](const Context&, uint32_t id) -> Result<std::unique_ptr<ReadAtCloser>> {
    return std::unique_ptr<ReadAtCloser>(std::make_unique<MemFile>(&files.at(id)));
  };
  s.verify = [](const Context&, uint32_t) -> Status { return Ok(); };
  return s;
}

// Both children know the id and token from these shared definitions, so only the address and the
// fingerprints travel over the pipes.
constexpr char kPairID[] = "0123012301230123abcdabcdabcdabcd";

std::string PairToken() {
  Secret tok;
  tok.fill(5);
  return EncodeLANSecret(tok);
}

// The sending device: makes the link, hands its far end to the receiver's
// namespace, then serves.
int SenderChild(int in, int out) {
  if (::unshare(CLONE_NEWNET) != 0) return kSkip;
  if (std::system("ip link set lo up && ip link add lan0 type veth peer name far0") != 0) return kSkip;
  SendLine(out, "ready");
  // Waits for the receiver's pid, which names the namespace that far0 is moved into. The parent
  // sends it only after both children reported ready, so the receiver has already left the
  // original namespace by then.
  std::string peer_pid = RecvLine(in);
  if (std::system(("ip link set far0 netns " + peer_pid + " && ip addr add 10.77.0.1/24 dev lan0 && "
                   "ip link set lan0 up").c_str()) != 0) {
    return Fail("moving the link");
  }
  auto ep = Endpoint::New();
  if (!ep) return Fail("sender endpoint");
  auto addrs = (*ep)->Addrs();
  // A line is sent even when there is no address, since the parent reads exactly two lines here,
  // address first and fingerprint second.
  SendLine(out, addrs.empty() ? "" : addrs[0]);
  SendLine(out, (*ep)->Fingerprint());
  std::string receiver_pin = RecvLine(in);
  // The size and fill byte are repeated in ReceiverChild, which has no access to this map; change
  // them together.
  std::map<uint32_t, std::string> files = {{2, std::string(kChunkSize + 99, 'y')}, {3, "hello"}};
  auto handler = std::move(*NewHandler(kPairID, PairToken(), PackSource(files)));
  auto st = Serve(**ep, Context::Background(), receiver_pin, kPairID, PairToken(), handler.get());
  return st ? 0 : Fail("serve");
}

int ReceiverChild(int in, int out, const std::string& dir) {
  if (::unshare(CLONE_NEWNET) != 0) return kSkip;
  if (std::system("ip link set lo up") != 0) return kSkip;
  SendLine(out, "ready");
  // "linked" arrives only after the sender has reported its address, which it does after moving
  // far0, so the interface is already here when it is renamed.
  if (RecvLine(in) != "linked") return Fail("no link");
  // Interface names are per namespace, so this end can be called lan0 as well. The address is set
  // here because moving a link to another namespace drops its addresses.
  if (std::system("ip link set far0 name lan0 && ip addr add 10.77.0.2/24 dev lan0 && ip link set lan0 up") != 0) {
    return Fail("taking the link");
  }
  auto ep = Endpoint::New();
  if (!ep) return Fail("receiver endpoint");
  SendLine(out, (*ep)->Fingerprint());
  // Declarators in one declaration are initialised left to right, so the address is read before
  // the fingerprint, matching the order in which the parent sends them.
  std::string sender_addr = RecvLine(in), sender_pin = RecvLine(in);
  if (!sender_addr.starts_with("10.77.0.1:")) return Fail("sender address");
  auto client = Dial(**ep, Context::Background(), {sender_addr}, sender_pin);
  if (!client) return Fail("dial across namespaces");
  Destination d{.peer_id = "p", .directory = dir + "/in", .state_dir = dir + "/state",
                .total_bytes = kChunkSize + 99 + 5, .file_count = 2, .entry_count = 3};
  std::filesystem::create_directories(d.directory);
  auto roots = Pull(Context::Background(), client->get(), kPairID, PairToken(), nullptr, d);
  (*client)->Close();
  if (!roots) return Fail("pull across namespaces");
  if (fsutil::testing::ReadFile(d.directory + "/pack/big") != std::string(kChunkSize + 99, 'y')) {
    return Fail("content differs");
  }
  return 0;
}

TEST(LANDirectNetns, PullBetweenTwoNamespaces) {
  ::signal(SIGPIPE, SIG_IGN);
  fsutil::testing::TestDir dir;
  // to_* carries lines from the parent to a child and from_* carries them back; index 0 is the
  // read end and 1 the write end. The children never talk directly: the parent relays each line.
  int to_s[2], from_s[2], to_r[2], from_r[2];
  // Bitwise | makes all four calls and is 0 only if each returned 0.
  ASSERT_EQ(::pipe(to_s) | ::pipe(from_s) | ::pipe(to_r) | ::pipe(from_r), 0);
  pid_t sender = ::fork();
  if (sender == 0) ::_exit(SenderChild(to_s[0], from_s[1]));
  pid_t receiver = ::fork();
  if (receiver == 0) ::_exit(ReceiverChild(to_r[0], from_r[1], dir.path()));
  bool ready = RecvLine(from_s[0]) == "ready" && RecvLine(from_r[0]) == "ready";
  if (ready) {
    // The order of this exchange matters, as each side blocks on its next line: the pid lets the
    // sender move the link, its address shows that the move is done, "linked" lets the receiver
    // set up its end, and then the fingerprints cross over.
    SendLine(to_s[1], std::to_string(receiver));
    std::string addr = RecvLine(from_s[0]), sender_pin = RecvLine(from_s[0]);
    SendLine(to_r[1], "linked");
    std::string receiver_pin = RecvLine(from_r[0]);
    SendLine(to_s[1], receiver_pin);
    SendLine(to_r[1], addr);
    SendLine(to_r[1], sender_pin);
  }
  for (int fd : {to_s[1], to_r[1]}) ::close(fd);
  int s_status = 0, r_status = 0;
  ::waitpid(receiver, &r_status, 0);
  ::waitpid(sender, &s_status, 0);
  for (int fd : {to_s[0], from_s[0], from_s[1], to_r[0], from_r[0], from_r[1]}) ::close(fd);
  // Checked before the expectations because kSkip is nonzero and would fail them; one child unable
  // to set up is enough to skip the test.
  if (WEXITSTATUS(s_status) == kSkip || WEXITSTATUS(r_status) == kSkip) {
    GTEST_SKIP() << "network namespaces or veth links cannot be made here";
  }
  EXPECT_EQ(WEXITSTATUS(r_status), 0);
  EXPECT_EQ(WEXITSTATUS(s_status), 0);
}

}  // namespace
}  // namespace kivo::landirect

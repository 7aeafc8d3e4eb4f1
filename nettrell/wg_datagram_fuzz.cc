// A run of UDP datagrams handed to a device as its receiving thread hands
// them, from one source whose owner holds the key of the device's one
// peer. Each record is a control byte, a length byte and that many bytes:
//   ctl % 4 == 0  the bytes as a datagram (bit 2: with mac1 made right)
//   ctl % 4 == 1  a genuine initiation from the peer; the device's answer
//                 is read from the socket and, when it is a response,
//                 gives the peer a session
//   ctl % 4 == 2  the bytes as an IPv6 packet sealed in the peer's session
//                 (bit 2: its source set to the peer's allowed address;
//                 bit 3: the last counter again, a replay)
//   ctl % 4 == 3  the clock moves on (2^(ctl/8 % 21) ms) and the device's
//                 timers run
// With the first byte odd the device demands cookies from every handshake.
// Each input meets the device with its peer just added.
// Only packets sealed by the peer are delivered, each counter at most once,
// and each delivered packet lies inside the datagram it came in.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "internal/runtime/clock.h"
#include "nettrell/keys.h"
#include "nettrell/wg_crypto.h"
#include "nettrell/wg_device.h"
#include "nettrell/wg_messages.h"
#include "nettrell/wg_noise.h"

using namespace kivo::nettrell;
using namespace kivo::nettrell::wg;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "wg_datagram_fuzz: %s\n", what);
  std::abort();
}

const NodePrivate kLocal = NodePrivate::FromClamped(Key32{1, 2, 3});
const NodePrivate kRemote = NodePrivate::FromClamped(Key32{4, 5, 6});
constexpr std::array<uint8_t, 16> kRemoteAddr{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The peer's socket: where the device sends its answers.
struct Socket {
  int fd = -1;
  sockaddr_in6 addr{};
  Socket() {
    fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Die("no socket for the peer");
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { close(fd); }
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) Die("the device's answer did not arrive");
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const LocalStatic remote = LocalStatic::From(kRemote.Raw32());
  static const LocalStatic local = LocalStatic::From(kLocal.Raw32());
  static const PeerStatic local_at_remote = PeerStatic::From(remote, local.pub, {});
  static Socket sock;
  // Never destroyed: the stack's threads read it until the process ends.
  static kivo::runtime::FakeClock& clock = *new kivo::runtime::FakeClock;
  // Two devices, one that demands cookies from every handshake and one
  // that never does under this load. A device of its own per input would
  // cost three threads each; replacing the peer instead leaves nothing of
  // the last input (sessions, handshakes, endpoint, replay windows).
  static Device* devices[2] = {nullptr, nullptr};
  Device*& dev = devices[data[0] & 1];
  if (dev == nullptr) {
    DeviceOptions o;
    o.private_key = kLocal;
    o.listen_address = "::1";
    o.clock = &clock;
    o.handshake_load_limit = (data[0] & 1) ? 0 : 64;
    auto d = Device::Open(std::move(o));
    if (!d) Die("the device does not open");
    dev = d->release();
    dev->Stop();
  }
  // A second later: the last input's handshakes no longer count as load.
  clock.Advance(std::chrono::seconds(1));
  PeerConfig pc;
  pc.public_key = kRemote.Public();
  pc.allowed_ips = {Prefix6{kRemoteAddr, 128}};
  if (!dev->AddPeer(pc)) Die("the peer was refused");

  std::optional<SessionKeys> session;
  uint64_t counter = 0;
  std::set<uint64_t> delivered_counters;
  std::vector<uint8_t> msg;
  for (size_t off = 1; off + 2 <= size;) {
    const uint8_t ctl = data[off];
    const size_t n = std::min<size_t>(data[off + 1], size - off - 2);
    std::span<const uint8_t> bytes(data + off + 2, n);
    off += 2 + n;
    std::optional<uint64_t> sealed_counter;
    HandshakeState hs;
    switch (ctl % 4) {
      case 0:
        msg.assign(bytes.begin(), bytes.end());
        if ((ctl & 4) && (msg.size() == kInitiationSize || msg.size() == kResponseSize)) {
          const size_t m = Mac1Offset(msg);
          Bytes16 mac = Mac(local.mac1_key, std::span<const uint8_t>(msg).first(m));
          std::memcpy(msg.data() + m, mac.data(), mac.size());
        }
        break;
      case 1:
        msg.resize(kInitiationSize);
        // A later timestamp each time, or the device takes it for a replay.
        CreateInitiation(msg.data(), remote, local_at_remote, hs, 77,
                         MakeTai64n(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        clock.Now().time_since_epoch()).count() + static_cast<int64_t>(off)));
        break;
      case 2: {
        if (!session) continue;
        std::vector<uint8_t> packet(bytes.begin(), bytes.end());
        if ((ctl & 4) && packet.size() >= 40) {
          packet[0] = 0x60;
          std::memcpy(packet.data() + 8, kRemoteAddr.data(), 16);
        }
        if (!(ctl & 8) || counter == 0) ++counter;
        sealed_counter = counter - 1;
        msg.assign(kTransportHeaderSize + packet.size() + kAeadTagSize, 0);
        msg[0] = static_cast<uint8_t>(MessageType::kTransport);
        PutLE32(msg.data() + 4, session->remote_index);
        PutLE64(msg.data() + 8, *sealed_counter);
        AeadSeal(msg.data() + kTransportHeaderSize, session->send, *sealed_counter, packet, {});
        break;
      }
      case 3:
        // At most some 17 minutes a record, so the clock, which only moves
        // on, stays far from the end of its range over a long run.
        clock.Advance(std::chrono::milliseconds(int64_t{1} << ((ctl >> 3) % 21)));
        dev->Tick();
        msg.clear();
        break;
    }
    const auto before = dev->Stats();
    std::vector<std::span<const uint8_t>> deliver;
    if (!msg.empty()) dev->HandleDatagram(msg, sock.addr, deliver);
    for (auto p : deliver) {
      if (p.data() < msg.data() || p.data() + p.size() > msg.data() + msg.size()) Die("a packet outside its datagram");
      if (!sealed_counter) Die("a packet was delivered that the peer never sealed");
      if (!delivered_counters.insert(*sealed_counter).second) Die("a replayed packet was delivered");
    }
    // Read what the device sent, so the socket holds nothing for the next
    // record; a response to the initiation gives the peer its session.
    const auto after = dev->Stats();
    for (uint64_t i = before.tx_datagrams; i < after.tx_datagrams; ++i) {
      auto answer = sock.Receive();
      if (ctl % 4 == 1 && answer.size() == kResponseSize && answer[0] == 2) {
        if (auto keys = ConsumeResponse(remote, local_at_remote, hs, answer)) {
          session = keys;
          counter = 0;
          delivered_counters.clear();
        }
      }
    }
  }
  return 0;
}

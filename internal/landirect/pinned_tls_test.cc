/*
 * Tests the pinned TLS configuration at three levels: the text form of secrets, the fields of a
 * generated certificate, and real handshakes. Handshake joins two ends by a socket pair and runs
 * Side on each, the accepting end on a thread of its own. The ends are either two PinnedTLS
 * objects or one of them against a RawPeer, which can present what PinnedTLS would not. Validity
 * times are judged by fake clocks, so an early or expired certificate needs no waiting. A refusal
 * is asserted on the end that has to make it, since the other end may fail later or for another
 * reason.
 */
#include "internal/landirect/pinned_tls.h"

#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::landirect {
namespace {

using namespace std::chrono_literals;

TEST(PinnedTLS, SecretsDecodeOnlyInTheirExactForm) {
  Secret s;
  // Gives 32 different bytes from 1 to 218, so a lost or reordered byte changes the text.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string text = EncodeLANSecret(s);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(DecodeLANSecret(text), s);
  std::string leftover = text;
  // 43 characters hold 258 bits for 256 bits of secret, so the last one ends in two zero bits.
  // Here the last byte 218 gives 'o' (101000), and the next letter 'p' (101001) sets a leftover
  // bit that a strict decoder must refuse.
  leftover.back() = leftover.back() == 'A' ? 'B' : static_cast<char>(leftover.back() + 1);  // low bits set
  // Lengths 44 and 42, padding, a set leftover bit, and '+', which belongs to the standard
  // alphabet but not to the URL-safe one.
  const std::string bad[] = {"", text + "A", text.substr(0, 42), text + "=", leftover,
                             std::string(42, 'A') + "+", std::string(43, '*')};
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(DecodeLANSecret(b));
  }
}

TEST(PinnedTLS, CertificateFields) {
  // A fixed whole second, so that the validity bounds can be compared exactly.
  runtime::TimePoint now = std::chrono::system_clock::from_time_t(1'750'000'000);
  auto cert = MakeEphemeralCert(now);
  ASSERT_TRUE(cert);
  X509* x = (*cert)->x509();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);
  time_t before = 1'750'000'000 - 60, after = 1'750'000'000 + 86400;
  ASN1_TIME* nb = ASN1_TIME_set(nullptr, before);
  ASN1_TIME* na = ASN1_TIME_set(nullptr, after);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), nb), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), na), 0);
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  // Exactly the two usage extensions, extended usage listing server first.
  ASSERT_EQ(X509_get_ext_count(x), 2);
  // This returns a decoded copy that the test must free. Its sequence keeps the encoded order,
  // which the key usage flags read above cannot show.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  char group[32] = {};
  size_t glen = 0;
  // OpenSSL reports the P-256 curve under the name prime256v1.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, pub), 1);  // self-signed
  EXPECT_EQ((*cert)->pin(), encoding::Base64UrlEncode(cryptoutil::Sha256((*cert)->der())));
  EXPECT_EQ((*cert)->pin().size(), 43u);
  auto other = MakeEphemeralCert(now);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->pin(), (*cert)->pin());  // a fresh key every time
}

// One side of a handshake over a socket pair: the handshake, the connection
// check, then one byte each way so that a refusal by the peer (which in TLS
// 1.3 may come after our side finished) is seen.
bool Side(SSL_CTX* ctx, int fd, bool server, const PinnedTLS* check, bool* resumable = nullptr) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The connection check comes before any application byte, as it must in real use. A null check
  // leaves the verdict to the handshake alone, which is how raw peers run.
  bool ok = (server ? SSL_accept(ssl) : SSL_connect(ssl)) == 1 && (check == nullptr || check->Check(ssl));
  char c = 'x';
  ok = ok && SSL_write(ssl, &c, 1) == 1 && SSL_read(ssl, &c, 1) == 1 && c == 'x';
  // Read after SSL_read because TLS 1.3 session tickets arrive after the handshake and are only
  // processed by a later read. The shutdown that follows wakes a peer still blocked in its own
  // read when this side has refused.
  if (resumable != nullptr) *resumable = SSL_SESSION_is_resumable(SSL_get0_session(ssl)) == 1;
  ::shutdown(fd, SHUT_RDWR);
  // Does not close the descriptor: SSL_set_fd leaves it with the caller, and Handshake closes it.
  SSL_free(ssl);
  return ok;
}

// Returns the server's verdict first and the client's second. The sockets block, so the two sides
// need two threads; s_ok is read, and the descriptors closed, only after the join.
std::pair<bool, bool> Handshake(SSL_CTX* server, const PinnedTLS* server_check, SSL_CTX* client,
                                const PinnedTLS* client_check, bool* client_resumable = nullptr) {
  ::signal(SIGPIPE, SIG_IGN);  // a refused peer may have closed before our write
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {false, false};
  bool s_ok = false;
  std::thread t([&] { s_ok = Side(server, fds[0], true, server_check); });
  bool c_ok = Side(client, fds[1], false, client_check, client_resumable);
  t.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return {s_ok, c_ok};
}

// A peer built directly on OpenSSL, to present what our configuration never
// would: no or other ALPN, a second certificate, TLS 1.2.
struct RawPeer {
  // Owned and freed by the destructor, which is why copying is deleted.
  SSL_CTX* ctx;
  explicit RawPeer(bool server, const Certificate& cert, std::string_view alpn, const Certificate* extra = nullptr,
                   int max_version = TLS1_3_VERSION) {
    ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_use_certificate(ctx, cert.x509());
    SSL_CTX_use_PrivateKey(ctx, cert.key());
    // Takes a reference of its own, so the caller keeps `extra`. The peer then receives two
    // certificates, where the check admits exactly one.
    if (extra != nullptr) SSL_CTX_add1_chain_cert(ctx, extra->x509());
    SSL_CTX_set_max_proto_version(ctx, max_version);
    // Accepts whatever certificate the other side shows, so that a failed handshake can be put
    // down to the PinnedTLS side.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    if (!server && !alpn.empty()) {
      // ALPN names travel with a length byte in front: "h2" becomes 2, 'h', '2'.
      std::string wire(1, static_cast<char>(alpn.size()));
      wire += alpn;
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    if (server && !alpn.empty()) {
      // Picks the client's first offer by its length byte. With an empty `alpn` no callback is
      // set, and the server then answers without choosing a protocol.
      SSL_CTX_set_alpn_select_cb(
          ctx,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
            if (inlen < 1) return SSL_TLSEXT_ERR_NOACK;
            *out = in + 1;
            *outlen = in[0];
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
  }
  ~RawPeer() { SSL_CTX_free(ctx); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
};

TEST(PinnedTLS, HandshakeAdmitsOnlyThePinnedPeer) {
  runtime::FakeClock clock(std::chrono::system_clock::now());
  auto now = clock.Now();
  auto a = *MakeEphemeralCert(now), b = *MakeEphemeralCert(now), stranger = *MakeEphemeralCert(now);
  // Its validity starts 60 s before its maker's time, so at now + 1 min, which is still in the
  // future for `clock`.
  auto fast = *MakeEphemeralCert(now + 2min);  // its maker's clock runs 2 min ahead
  // Named after the peer it admits: it presents a and expects b, while dial_a presents b and
  // expects a.
  auto accept_b = PinnedTLS::Make(a, b->pin(), true, clock);
  auto dial_a = PinnedTLS::Make(b, a->pin(), false, clock);
  ASSERT_TRUE(accept_b && dial_a);
  // Starts as true so that the expectation below fails if the handshake never stores an answer.
  bool resumable = true;
  EXPECT_EQ(Handshake(accept_b->ctx(), accept_b.get(), dial_a->ctx(), dial_a.get(), &resumable), std::pair(true, true));
  EXPECT_FALSE(resumable) << "the accepting side issued a session ticket";

  // A dialler with the right pin for the server but the wrong certificate.
  auto dial_as_stranger = PinnedTLS::Make(stranger, a->pin(), false, clock);
  // Looks at the server's result, because a TLS 1.3 client can finish its handshake before the
  // server has judged the client's certificate.
  EXPECT_FALSE(Handshake(accept_b->ctx(), accept_b.get(), dial_as_stranger->ctx(), dial_as_stranger.get()).first);
  // A dialler that expects another server.
  auto dial_wrong_pin = PinnedTLS::Make(b, stranger->pin(), false, clock);
  EXPECT_FALSE(Handshake(accept_b->ctx(), accept_b.get(), dial_wrong_pin->ctx(), dial_wrong_pin.get()).second);
  // A peer certificate that is not yet valid here.
  auto accept_fast = PinnedTLS::Make(a, fast->pin(), true, clock);
  auto dial_fast = PinnedTLS::Make(fast, a->pin(), false, clock);
  EXPECT_FALSE(Handshake(accept_fast->ctx(), accept_fast.get(), dial_fast->ctx(), dial_fast.get()).first);
  // Past the peer certificate's 24 hours.
  runtime::FakeClock later(now + 25h);
  auto accept_late = PinnedTLS::Make(a, b->pin(), true, later);
  EXPECT_FALSE(Handshake(accept_late->ctx(), accept_late.get(), dial_a->ctx(), dial_a.get()).first);
}

TEST(PinnedTLS, HandshakeRefusesOtherProtocolsAndChains) {
  runtime::FakeClock clock(std::chrono::system_clock::now());
  auto a = *MakeEphemeralCert(clock.Now()), b = *MakeEphemeralCert(clock.Now());
  auto accept_b = PinnedTLS::Make(a, b->pin(), true, clock);
  auto dial_a = PinnedTLS::Make(b, a->pin(), false, clock);
  struct Case {
    const char* name;
    RawPeer peer;
    bool peer_is_server;
  };
  // Each raw peer holds the pinned certificate and departs in one point. A client without ALPN
  // never triggers the select callback, so it is refused by Check; one offering only http/1.1 is
  // already refused by the callback.
  Case cases[] = {
      {"client without ALPN", RawPeer(false, *b, ""), false},
      {"client offering http/1.1", RawPeer(false, *b, "http/1.1"), false},
      {"client with a second certificate", RawPeer(false, *b, "h2", a.get()), false},
      {"client limited to TLS 1.2", RawPeer(false, *b, "h2", nullptr, TLS1_2_VERSION), false},
      {"server choosing no protocol", RawPeer(true, *a, ""), true},
      {"server with a second certificate", RawPeer(true, *a, "h2", b.get()), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer_is_server) {
      EXPECT_FALSE(Handshake(c.peer.ctx, nullptr, dial_a->ctx(), dial_a.get()).second);
    } else {
      EXPECT_FALSE(Handshake(accept_b->ctx(), accept_b.get(), c.peer.ctx, nullptr).first);
    }
  }
  // The raw peer itself is sound: with h2 and one certificate it is admitted.
  RawPeer good_client(false, *b, "h2"), good_server(true, *a, "h2");
  EXPECT_TRUE(Handshake(accept_b->ctx(), accept_b.get(), good_client.ctx, nullptr).first);
  EXPECT_TRUE(Handshake(good_server.ctx, nullptr, dial_a->ctx(), dial_a.get()).second);
}

TEST(PinnedTLS, NoConfigurationForAPinThatDoesNotDecode) {
  runtime::FakeClock clock;
  auto a = *MakeEphemeralCert(clock.Now());
  // One character too few and one too many around the required 43, once for each role.
  EXPECT_EQ(PinnedTLS::Make(a, a->pin().substr(0, 42), false, clock), nullptr);
  EXPECT_EQ(PinnedTLS::Make(a, a->pin() + "A", true, clock), nullptr);
}

}  // namespace
}  // namespace kivo::landirect

#include "internal/landirect/pinned_tls.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::landirect {
namespace {

constexpr unsigned char kALPN[] = {2, 'h', '2'};
constexpr size_t kReadBuffer = 128 << 10;

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Replaces OpenSSL's chain verification: the peer's chain (leaf included)
// must be the one pinned certificate.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  const auto* tls = static_cast<const PinnedTLS*>(arg);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  int n = chain != nullptr ? sk_X509_num(chain) : (leaf != nullptr ? 1 : 0);
  if (leaf == nullptr || !tls->CheckCertificate(leaf, n)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

bool AddExt(X509* x, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::optional<Secret> DecodeLANSecret(std::string_view text) {
  if (text.size() != 43) return std::nullopt;
  auto b = encoding::Base64UrlDecode(text);
  if (!b || b->size() != 32) return std::nullopt;
  Secret s;
  std::copy(b->begin(), b->end(), s.begin());
  return s;
}

std::string EncodeLANSecret(const Secret& s) { return encoding::Base64UrlEncode(s); }

std::string PinOf(const std::vector<uint8_t>& der) { return EncodeLANSecret(cryptoutil::Sha256(der)); }

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<const Certificate>> MakeEphemeralCert(runtime::TimePoint now) {
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  if (c->key_ == nullptr) return Fail(Error::New("landirect: key generation failed"));
  c->x509_ = X509_new();
  X509* x = c->x509_;
  time_t t = std::chrono::system_clock::to_time_t(now);
  X509_NAME* empty = X509_NAME_new();
  bool ok = x != nullptr && empty != nullptr && X509_set_version(x, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 && X509_set_subject_name(x, empty) == 1 &&
            X509_set_issuer_name(x, empty) == 1 && ASN1_TIME_set(X509_getm_notBefore(x), t - 60) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x), t + 24 * 3600) != nullptr && X509_set_pubkey(x, c->key_) == 1 &&
            AddExt(x, NID_key_usage, "critical,digitalSignature") &&
            AddExt(x, NID_ext_key_usage, "serverAuth,clientAuth") && X509_sign(x, c->key_, EVP_sha256()) > 0;
  X509_NAME_free(empty);
  if (!ok) return Fail(Error::New("landirect: certificate signing failed"));
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return Fail(Error::New("landirect: certificate encoding failed"));
  c->der_.resize(static_cast<size_t>(len));
  unsigned char* p = c->der_.data();
  i2d_X509(x, &p);
  c->pin_ = PinOf(c->der_);
  return std::shared_ptr<const Certificate>(std::move(c));
}

std::unique_ptr<PinnedTLS> PinnedTLS::Make(std::shared_ptr<const Certificate> cert, std::string_view peer_pin,
                                           bool accepting, const runtime::Clock& clock) {
  auto pin = DecodeLANSecret(peer_pin);
  if (!pin || cert == nullptr) return nullptr;
  std::unique_ptr<PinnedTLS> t(new PinnedTLS());
  t->cert_ = std::move(cert);
  t->pin_ = *pin;
  t->accepting_ = accepting;
  t->clock_ = &clock;
  t->ctx_ = SSL_CTX_new(accepting ? TLS_server_method() : TLS_client_method());
  SSL_CTX* ctx = t->ctx_;
  if (ctx == nullptr) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, t->cert_->x509()) == 1 && SSL_CTX_use_PrivateKey(ctx, t->cert_->key()) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) return nullptr;
  // No resumption in either direction: every connection proves its pin.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // Each read from the socket takes whatever has arrived, up to a few
  // records, instead of a record's 5-byte header and then its body: two
  // system calls per 16 KiB record were most of a receiving connection's
  // thread time.
  SSL_CTX_set_read_ahead(ctx, 1);
  // A write that must wait is retried with the connection's output, which
  // may have grown (and moved) meanwhile; OpenSSL refuses a moved buffer
  // unless told, and the connection would fail.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
  if (accepting) {
    SSL_CTX_set_alpn_select_cb(ctx, SelectH2, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    if (SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN) != 0) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, t.get());
  return t;
}

PinnedTLS::~PinnedTLS() { SSL_CTX_free(ctx_); }

bool PinnedTLS::CheckCertificate(X509* leaf, int chain_len) const {
  if (leaf == nullptr || chain_len != 1) return false;
  time_t now = std::chrono::system_clock::to_time_t(clock_->Now());
  // X509_cmp_time: -1 when the certificate's time is before now.
  if (X509_cmp_time(X509_get0_notBefore(leaf), &now) > 0) return false;
  if (X509_cmp_time(X509_get0_notAfter(leaf), &now) < 0) return false;
  int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return false;
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(leaf, &p);
  auto digest = cryptoutil::Sha256(der);
  return cryptoutil::ConstantTimeEqual(digest, pin_);
}

bool PinnedTLS::Check(SSL* ssl) const {
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  if (proto_len != 2 || proto[0] != 'h' || proto[1] != '2') return false;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // The client sees the server's leaf in the chain; the server sees only
  // the certificates that came after the client's leaf.
  int n = chain != nullptr ? sk_X509_num(chain) : 0;
  if (accepting_) n += 1;
  return CheckCertificate(leaf, n);
}

}  // namespace kivo::landirect

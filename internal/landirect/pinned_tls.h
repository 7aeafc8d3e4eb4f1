// The ephemeral certificate of a LAN direct endpoint, its pin, and the TLS
// configuration that admits exactly the peer whose pin came over the
// authenticated peer session. No authority, host name or stored key takes
// part.
//
// Certificate: a fresh ECDSA P-256 key, serial 1, empty subject and issuer,
// valid from 60 s before to 24 h after the endpoint's creation, key usage
// digital signature, extended usage server then client authentication, no
// other extension, self-signed with SHA-256; held in memory only.
// Pin: SHA-256 of the certificate's DER, as 43 characters of unpadded
// URL-safe base64 (the session token has the same form).
//
// A PinnedTLS is one role's OpenSSL context: TLS 1.3 only, ALPN "h2" only,
// our certificate as the only one, a peer certificate required, no session
// tickets or resumption. The connection check (Check, also run inside the
// handshake) admits a peer only when ALPN is "h2", it presented exactly one
// certificate, that certificate is valid at the local clock's time, and its
// DER hashes to the pin (compared in constant time).
//
// Thread-safety: a Certificate is immutable; a PinnedTLS may be used by
// several connections at once (OpenSSL contexts are shared read-only once
// built).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::landirect {

using Secret = std::array<uint8_t, 32>;

// 32 bytes from exactly 43 characters of strict unpadded URL-safe base64.
std::optional<Secret> DecodeLANSecret(std::string_view text);
std::string EncodeLANSecret(const Secret& s);

class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const std::vector<uint8_t>& der() const { return der_; }
  const std::string& pin() const { return pin_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  friend Result<std::shared_ptr<const Certificate>> MakeEphemeralCert(runtime::TimePoint now);
  Certificate() = default;
  EVP_PKEY* key_ = nullptr;
  X509* x509_ = nullptr;
  std::vector<uint8_t> der_;
  std::string pin_;
};

Result<std::shared_ptr<const Certificate>> MakeEphemeralCert(runtime::TimePoint now);

// The pin of DER bytes.
std::string PinOf(const std::vector<uint8_t>& der);

class PinnedTLS {
 public:
  // Nothing when `peer_pin` does not decode (or OpenSSL cannot build the
  // context). `clock` must outlive the configuration.
  static std::unique_ptr<PinnedTLS> Make(std::shared_ptr<const Certificate> cert, std::string_view peer_pin,
                                         bool accepting, const runtime::Clock& clock);
  ~PinnedTLS();
  PinnedTLS(const PinnedTLS&) = delete;
  PinnedTLS& operator=(const PinnedTLS&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  bool accepting() const { return accepting_; }
  // The connection check on a finished handshake.
  bool Check(SSL* ssl) const;
  // The certificate part of the check (count, time, pin), for the
  // handshake's own verification.
  bool CheckCertificate(X509* leaf, int chain_len) const;

 private:
  PinnedTLS() = default;
  std::shared_ptr<const Certificate> cert_;
  Secret pin_{};
  bool accepting_ = false;
  const runtime::Clock* clock_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace kivo::landirect

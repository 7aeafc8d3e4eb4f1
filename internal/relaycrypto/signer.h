// Signer: the device identity as the relay code sees it. Relay code passes
// a Signer around and never holds the private key; the identity applies
// the relay-auth and envelope-signature labels itself when it signs.
//
// IdentitySigner is the one implementation, a view of an identity that
// must outlive it.
//
// Thread-safety: signing keeps no state; one Signer serves many threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/identity/identity.h"

namespace kivo::relaycrypto {

class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string DeviceID() const = 0;
  // The 32-byte Ed25519 public key.
  virtual std::vector<uint8_t> Public() const = 0;
  virtual Result<identity::X25519PrivateKey> RelayX25519Key() const = 0;
  // Ed25519 over the relay-auth label followed by `message`.
  virtual std::array<uint8_t, 64> SignRelayAuth(std::span<const uint8_t> message) const = 0;
  // Ed25519 over the envelope-signature label followed by `message`.
  virtual std::array<uint8_t, 64> SignRelayEnvelope(std::span<const uint8_t> message) const = 0;
};

class IdentitySigner final : public Signer {
 public:
  explicit IdentitySigner(const identity::Identity& id) : id_(id) {}
  std::string DeviceID() const override { return id_.DeviceID(); }
  std::vector<uint8_t> Public() const override { return id_.Public(); }
  Result<identity::X25519PrivateKey> RelayX25519Key() const override { return id_.RelayX25519Key(); }
  std::array<uint8_t, 64> SignRelayAuth(std::span<const uint8_t> m) const override { return id_.SignRelayAuth(m); }
  std::array<uint8_t, 64> SignRelayEnvelope(std::span<const uint8_t> m) const override {
    return id_.SignRelayEnvelope(m);
  }

 private:
  const identity::Identity& id_;
};

}  // namespace kivo::relaycrypto

// Shared fixtures of the relayclient tests: a test relay on loopback, a
// client bound to it, device identities and a logger that keeps records.
#pragma once

#include <gtest/gtest.h>

#include <numeric>

#include "internal/base/mutex.h"
#include "internal/identity/identity.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relaycrypto/signer.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/testrelay/test_relay.h"

namespace kivo::relayclient::testutil {

// The seed is 32 consecutive bytes from `start`, so equal starts give equal identities: 1 gives
// bytes 1 to 32 and 50 gives 50 to 81.
inline identity::Identity MakeIdentity(uint8_t start) {
  std::vector<uint8_t> s(32);
  std::iota(s.begin(), s.end(), start);
  return *identity::Identity::FromSeed(s);
}

struct Record {
  LogLevel level;
  std::string message;
  std::vector<LogAttr> attrs;
  // Returns the first match. A missing key and an empty value both come back as an empty string;
  // Has tells them apart.
  std::string Get(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.key == key) return a.value;
    }
    return {};
  }
  bool Has(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.key == key) return true;
    }
    return false;
  }
};

class MemoryLogger final : public Logger {
 public:
  explicit MemoryLogger(bool debug = true) : debug_(debug) {}
  bool DebugEnabled() const override { return debug_; }
  void Log(LogLevel level, std::string_view message, std::span<const LogAttr> attrs) override {
    base::MutexLock l(mu_);
    // The attributes arrive as a view of the caller's memory, so they are copied for the record to
    // outlive the call.
    records_.push_back({level, std::string(message), {attrs.begin(), attrs.end()}});
  }
  std::vector<Record> Records() const {
    base::MutexLock l(mu_);
    return records_;
  }
  // Records of one relay step.
  std::vector<Record> Step(std::string_view step) const {
    std::vector<Record> out;
    // Records() locks and copies, so the filter runs on a snapshot without holding the mutex.
    for (const auto& r : Records()) {
      if (r.Get("relay_step") == step) out.push_back(r);
    }
    return out;
  }

 private:
  const bool debug_;
  mutable base::Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
};

// A relay, a mailbox owner and a sender registered in its mailbox.
class RelayFixture : public ::testing::Test {
 protected:
  // The logger comes first because MakeClient hands it to the client. Registering the sender is
  // itself a relay request, so the log is cleared last and each test counts from zero.
  void SetUp() override {
    logger_ = std::make_shared<MemoryLogger>();
    client_ = MakeClient({});
    mailbox_ = *relaycrypto::DeriveMailboxID(relay_.Origin(), owner_.Public());
    token_ = *relaycrypto::NewDeliveryToken();
    ASSERT_TRUE(client_->RegisterSender(ctx_, &owner_signer_, mailbox_, relaycrypto::TokenHash(token_), 0));
    relay_.ClearRequests();
  }
  // Fills in only what the test left unset. A failed construction is recorded as a test failure
  // and gives a null pointer.
  std::shared_ptr<Client> MakeClient(Config cfg) {
    if (cfg.base_url.empty()) cfg.base_url = relay_.Origin();
    if (!cfg.logger) cfg.logger = logger_;
    auto c = Client::New(std::move(cfg));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c.value_or(nullptr);
  }
  std::vector<testrelay::Seen> Seen(bool storage) const {
    std::vector<testrelay::Seen> out;
    for (auto& s : relay_.Requests()) {
      if (s.storage == storage) out.push_back(s);
    }
    return out;
  }

  // Declared first, so it is destroyed last: the fixture's client goes before the relay joins its
  // threads.
  testrelay::Relay relay_;
  std::shared_ptr<MemoryLogger> logger_;
  std::shared_ptr<Client> client_;
  identity::Identity owner_ = MakeIdentity(1);
  identity::Identity sender_ = MakeIdentity(50);
  // Built from the identities above, so it has to stay declared after them.
  relaycrypto::IdentitySigner owner_signer_{owner_};
  relaycrypto::IdentitySigner sender_signer_{sender_};
  std::string mailbox_, token_;
  runtime::Context ctx_ = runtime::Context::Background();
};

}  // namespace kivo::relayclient::testutil

// Shared fixtures of the relay send tests: a sender and a recipient, a
// temporary inbox, a storage budget and a part store that count what they
// hand out, plans built from parts, and opening a sealed payload the way
// the recipient does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/relaysend/payload.h"
#include "engine/relaysend/plan.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/relayclient/relayclient_testutil_test.h"
#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/frames.h"

namespace kivo::engine::relaysend::testutil {

// A log record as one line: "<debug|warn> <message> key=value ...".
inline std::string Line(const relayclient::testutil::Record& r) {
  std::string s = r.level == relayclient::LogLevel::kWarn ? "warn " : "debug ";
  s += r.message;
  for (const auto& a : r.attrs) s += " " + a.key + "=" + a.value;
  return s;
}

// An all-or-nothing budget behind one lock, so parallel reservations cannot pass the limit
// together. With a limit of 100 and 60 reserved, a request for 40 succeeds and one for 41 leaves
// the count at 60.
class FakeBudget final : public StorageBudget {
 public:
  explicit FakeBudget(int64_t limit) : limit_(limit) {}
  bool TryReserve(int64_t n) override {
    base::MutexLock l(mu_);
    if (reserved_ + n > limit_) return false;
    reserved_ += n;
    return true;
  }
  void Release(int64_t n) override {
    base::MutexLock l(mu_);
    // Nothing checks the amount against what was reserved; a test sees balanced use when
    // Reserved() is back at 0.
    reserved_ -= n;
  }
  int64_t Reserved() const {
    base::MutexLock l(mu_);
    return reserved_;
  }

 private:
  const int64_t limit_;
  mutable base::Mutex mu_;
  int64_t reserved_ GUARDED_BY(mu_) = 0;
};

// Stored parts by path; `short_by` makes a part yield fewer bytes than it
// holds.
class PartStore {
 public:
  // A second Put on the same path replaces the entry. Keep short_by between 0 and the size of the
  // bytes, since Opener subtracts it in unsigned arithmetic.
  void Put(const std::string& path, std::string bytes, int64_t short_by = 0) {
    base::MutexLock l(mu_);
    parts_[path] = {std::move(bytes), short_by};
  }
  int Open() const {
    base::MutexLock l(mu_);
    return opened_;
  }
  int Closed() const {
    base::MutexLock l(mu_);
    return closed_;
  }
  PartOpener Opener() {
    // The returned function holds a pointer to this store, which must therefore outlive it and the
    // readers it makes. An unknown path fails without counting as opened.
    return [this](const runtime::Context&, const road::PartRec& p) -> Result<std::unique_ptr<plugin::PartReader>> {
      base::MutexLock l(mu_);
      auto it = parts_.find(p.path);
      if (it == parts_.end()) return Fail(NewErr(kNotFound, "no such part"));
      ++opened_;
      // Each reader gets its own copy, so a later Put does not change a part already open. Ten
      // bytes with a short_by of 3 yield the first seven.
      std::string b = it->second.first.substr(0, it->second.first.size() - it->second.second);
      return std::make_unique<Reader>(this, std::move(b));
    };
  }

 private:
  class Reader final : public plugin::PartReader {
   public:
    Reader(PartStore* s, std::string b) : s_(s), b_(std::move(b)) {}
    Result<size_t> Read(std::span<uint8_t> p) override {
      if (pos_ >= b_.size()) return Fail(plugin::kEndOfPart);
      // Small pieces, as a socket or file would give them.
      const size_t n = std::min({p.size(), b_.size() - pos_, size_t{7000}});
      std::copy_n(b_.data() + pos_, n, p.data());
      pos_ += n;
      return n;
    }
    Status Close() override {
      base::MutexLock l(s_->mu_);
      // Counts calls, not readers: a reader closed twice counts twice, and Closed() equal to
      // Open() is what a test expects after clean-up.
      ++s_->closed_;
      return {};
    }

   private:
    PartStore* s_;
    std::string b_;
    size_t pos_ = 0;
  };
  mutable base::Mutex mu_;
  std::map<std::string, std::pair<std::string, int64_t>> parts_ GUARDED_BY(mu_);
  int opened_ GUARDED_BY(mu_) = 0;
  int closed_ GUARDED_BY(mu_) = 0;
};

inline road::PartRec MemPart(std::string mime, std::string bytes) {
  road::PartRec p;
  p.desc.kind = std::string(road::kKindRepresentation);
  p.desc.mime = std::move(mime);
  // The size is taken before the bytes are moved away on the next line.
  p.desc.size = static_cast<int64_t>(bytes.size());
  p.data = std::make_shared<const std::string>(std::move(bytes));
  return p;
}
inline road::PartRec StoredPart(std::string kind, std::string mime, std::string path, int64_t size) {
  road::PartRec p;
  // Reads kind before it is moved from below. The size is whatever the test declares and may
  // differ from what PartStore holds for the path.
  p.desc.name = kind == "file" ? "f.bin" : "";
  p.desc.kind = std::move(kind);
  p.desc.mime = std::move(mime);
  p.desc.size = size;
  p.path = std::move(path);
  return p;
}
// Bytes that do not compress to nothing, and differ by seed.
inline std::string Noise(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  // The added 1 keeps seed 0 from starting at zero, a state that the xor-shift steps below would
  // never leave.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Holds both ends of a transfer: MakePlan and Deps set up sealing by the sender, and
// OpenAsRecipient undoes it with the recipient's keys. Sealing and the default opening read the
// same fake clock, so a test controls the envelope's age.
class PayloadFixture : public ::testing::Test {
 protected:
  RelayPlan MakePlan(std::vector<road::PartRec> parts, std::string id = "0123456789abcdef0123456789abcdef") {
    RelayPlan p;
    p.peer_id = recipient_.DeviceID();
    p.peer_pk = recipient_.Public();
    p.effective_max = int64_t{100} << 20;
    p.key = road::TargetKey{"builtin.nettrell", "device", p.peer_id, false};
    p.view.id = std::move(id);
    p.view.ts_ms = 1'700'000'000'000;
    p.view.hash = std::string(64, 'a');
    // The total is summed before the parts are moved into the view, and the wire clip is built
    // after both because it is derived from the view.
    for (const auto& part : parts) p.view.total += part.desc.size;
    p.view.parts = std::move(parts);
    p.clip = WireClipOf(p.view, sender_.DeviceID());
    return p;
  }
  SealDeps Deps() {
    SealDeps d;
    d.signer = &sender_signer_;
    d.clock = &clock_;
    d.open = store_.Opener();
    return d;
  }
  std::string Staging() const { return dir_.path() + "/inbox/kivo-recv"; }
  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A staging directory that was never created counts as empty instead of making the iterator
    // throw.
    if (!std::filesystem::exists(Staging(), ec)) return out;
    for (const auto& e : std::filesystem::directory_iterator(Staging())) out.push_back(e.path().filename().string());
    return out;
  }

  // Opens a payload as its recipient: verify, unwrap, open every chunk,
  // split the plaintext.
  struct Opened {
    relaycrypto::VerifiedEnvelope v;
    std::vector<uint8_t> plain;
    PayloadSpans spans;
  };
  Opened OpenAsRecipient(const std::string& origin, const relaycrypto::Envelope& env,
                         const std::function<std::vector<uint8_t>(int64_t)>& chunk) {
    return OpenAsRecipient(origin, env, clock_.Now(), chunk);
  }
  Opened OpenAsRecipient(const std::string& origin, const relaycrypto::Envelope& env, runtime::TimePoint now,
                         const std::function<std::vector<uint8_t>(int64_t)>& chunk) {
    Opened o;
    // Each failed step records a test failure and returns what was opened so far, so later steps
    // never run on an empty result.
    auto v = relaycrypto::VerifyEnvelope(origin, recipient_.DeviceID(), sender_.Public(), env, now);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
    if (!v) return o;
    o.v = *v;
    auto cek = relaycrypto::OpenCEK(&recipient_signer_, origin, *v);
    EXPECT_TRUE(cek.has_value());
    if (!cek) return o;
    // The cipher is tied to the transfer, both devices and the chunk count, so these have to be
    // the values used for sealing.
    auto c = relaycrypto::ChunkCipher::New(*cek, env.transfer_id, sender_.DeviceID(), recipient_.DeviceID(),
                                           env.total_chunks);
    EXPECT_TRUE(c.has_value());
    if (!c) return o;
    for (int64_t i = 0; i < env.total_chunks; ++i) {
      auto pt = c->OpenChunk(i, chunk(i), v->chunk_hashes[static_cast<size_t>(i)]);
      EXPECT_TRUE(pt.has_value()) << "chunk " << i;
      if (!pt) return o;
      o.plain.insert(o.plain.end(), pt->begin(), pt->end());
    }
    auto s = SplitPayloadPlaintext(o.plain);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    // The spans point into o.plain. Moving the result keeps them valid, but a copy's spans still
    // refer to the first object's bytes.
    if (s) o.spans = *s;
    return o;
  }

  fsutil::testing::TestDir dir_;
  runtime::FakeClock clock_;
  identity::Identity sender_ = relayclient::testutil::MakeIdentity(50);
  identity::Identity recipient_ = relayclient::testutil::MakeIdentity(1);
  // Members are initialised in declaration order, so the identities must stay above the signers
  // built from them.
  relaycrypto::IdentitySigner sender_signer_{sender_};
  relaycrypto::IdentitySigner recipient_signer_{recipient_};
  PartStore store_;
  const std::string origin_ = "https://relay.example.test";
};

}  // namespace kivo::engine::relaysend::testutil

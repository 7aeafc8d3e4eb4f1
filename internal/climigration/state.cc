/*
 * Turns a profile's setup record into JSON and back, and decides from it whether the profile may
 * be used. A readiness check runs from Required through Profile to Read; Profile fills gaps from
 * the desktop's setup file in the returned state only and writes nothing back. Write is the one
 * path here that changes the record. Nothing is kept between calls, so a check sees the files as
 * they are at that moment.
 */
#include "internal/climigration/state.h"

#include <cerrno>

#include <nlohmann/json.hpp>

namespace kivo::climigration {
namespace {

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// An empty status fails, so a file holding {} is an invalid record, while a missing file is no
// record at all. A pending record passes with any outcome text.
bool ValidRecord(const State& s) {
  if (s.status == "pending") return true;
  return s.status == "complete" && (s.outcome == "imported" || s.outcome == "no_source" || s.outcome == "fresh");
}

// Records the rename's failure so Write can tell it apart.
class RenameWatch : public fsutil::Fs {
 public:
  explicit RenameWatch(fsutil::Fs& inner) : inner_(inner) {}
  int Write(int fd, const void* d, size_t n) override { return inner_.Write(fd, d, n); }
  int Fsync(int fd) override { return inner_.Fsync(fd); }
  // Hands the inner result on unchanged; the flag reflects the latest rename only.
  int Rename(const std::string& a, const std::string& b) override {
    int e = inner_.Rename(a, b);
    rename_failed_ = e != 0;
    return e;
  }
  bool rename_failed() const { return rename_failed_; }

 private:
  fsutil::Fs& inner_;
  bool rename_failed_ = false;
};

}  // namespace

State Complete(std::string outcome) {
  State s;
  s.status = "complete";
  s.outcome = std::move(outcome);
  return s;
}

// Empty and false fields are left out, and Read gives them the same defaults back:
// Complete("fresh") becomes {"status":"complete","outcome":"fresh"} plus a newline.
std::string EncodeState(const State& s) {
  // Field order is fixed: nlohmann's ordered_json keeps insertion order.
  nlohmann::ordered_json j;
  j["status"] = s.status;
  if (!s.outcome.empty()) j["outcome"] = s.outcome;
  if (s.initialized) j["initialized"] = true;
  if (s.resume_desktop) j["resume_desktop"] = true;
  if (!s.source.empty()) j["source"] = s.source;
  if (!s.source_service.empty()) j["source_service"] = s.source_service;
  if (!s.source_id.empty()) j["source_id"] = s.source_id;
  if (!s.keyslot_sha256.empty()) j["keyslot_sha256"] = s.keyslot_sha256;
  return j.dump() + "\n";
}

Result<State> Read(const std::string& dir) {
  auto bytes = fsutil::ReadFileNoFollow(Join(dir, kStateFile), 1 << 20);
  if (!bytes) {
    // Only a missing file means "no record"; taking other failures that way would make an
    // initialised profile look new.
    if (fsutil::ErrnoOf(bytes.error()) == ENOENT) return State{};
    return Fail(Error::New("cannot read CLI migration state; check data-directory permissions"));
  }
  auto invalid = [] { return Fail(Error::New("invalid CLI initialization state; run `kivo init` or `kivo migrate`")); };
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid();
  State s;
  // An absent or null member keeps the default and succeeds; a wrong type fails the whole record.
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto boolean = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  bool ok = str("status", s.status) && str("outcome", s.outcome) && boolean("initialized", s.initialized) &&
            boolean("resume_desktop", s.resume_desktop) && str("source", s.source) &&
            str("source_service", s.source_service) && str("source_id", s.source_id) &&
            str("keyslot_sha256", s.keyslot_sha256);
  if (!ok || !ValidRecord(s)) return invalid();
  return s;
}

Status Write(const std::string& dir, const State& s, fsutil::Fs& fs) {
  if (auto st = fsutil::EnsurePrivateDir(dir); !st) return st;
  RenameWatch watch(fs);
  fsutil::WriteOptions wo;
  wo.mode = 0600;
  auto st = fsutil::WriteFileAtomic(Join(dir, kStateFile), EncodeState(s), wo, watch);
  if (!st && watch.rename_failed()) return Fail(st.error().Wrap("publish CLI migration state"));
  return st;
}

ProfileResult Profile(const std::string& dir) {
  auto rec = Read(dir);
  if (!rec) return {State{}, rec.error()};
  State s = *rec;
  // The merge below can only fill initialized, outcome and source, so a record that has all three
  // gains nothing from the setup file and must not fail because of a damaged one.
  if (s.status == "complete" || (s.initialized && !s.outcome.empty() && !s.source.empty())) return {s, std::nullopt};
  auto bytes = fsutil::ReadFileNoFollow(Join(dir, kDesktopSetupFile), 1 << 20);
  if (!bytes) {
    if (fsutil::ErrnoOf(bytes.error()) == ENOENT) return {s, std::nullopt};
    return {s, bytes.error()};
  }
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  bool complete = false;
  std::string source;
  bool ok = !j.is_discarded() && j.is_object();
  if (ok && j.contains("complete")) {
    ok = j["complete"].is_boolean() || j["complete"].is_null();
    if (j["complete"].is_boolean()) complete = j["complete"].get<bool>();
  }
  if (ok && j.contains("source")) {
    ok = j["source"].is_string() || j["source"].is_null();
    if (j["source"].is_string()) source = j["source"].get<std::string>();
  }
  if (!ok) return {s, Error::New("invalid desktop setup state")};
  // Recorded values win and the status stays pending. For example, a bare pending record merged
  // with {"complete":true,"source":"/old"} gets initialized true, outcome "fresh" and source
  // "/old", and so is Ready().
  if (s.status == "pending") {
    s.initialized = s.initialized || complete;
    if (complete && s.outcome.empty()) s.outcome = "fresh";
    if (s.source.empty()) s.source = source;
  } else if (complete) {
    // The status is empty here: Read yields only pending, complete or no record, and complete has
    // already returned.
    s = Complete("fresh");
  }
  return {s, std::nullopt};
}

Status Required(const std::string& dir) {
  auto p = Profile(dir);
  // Checked before Ready(), because Profile can return an error together with a state that is
  // already initialized.
  if (p.error) return Fail(*p.error);
  if (p.state.Ready()) return Ok();
  return Fail(Error::New(
      "profile is not initialized yet; run `kivo init` to get started (or `kivo migrate` to import Kivo v1 history)"));
}

}  // namespace kivo::climigration

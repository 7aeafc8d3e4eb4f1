// Candidates: devices that trusted devices vouch for, and the requests and
// ignores the user made about them.
#include "internal/store/devices.h"
#include "internal/store/sql.h"

namespace kivo::store {

namespace {
// One introducer can fill at most half of the total, so two full ones reach 256 and newer rows of
// a third push out the oldest.
constexpr int64_t kVouchesPerIntroducer = 128;
constexpr int64_t kVouchesTotal = 256;
}  // namespace

// ---- candidates ----

Status DeviceRoster::ReplaceVouches(std::string_view introducer_id, std::string_view instance_id,
                             const std::vector<store::Candidate>& vouches, int64_t now_ms, int64_t max_age_ms) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  // Rows are merged by key, not swapped as a set: an earlier vouch by this introducer that is
  // missing from the list keeps its old seen_ms and leaves by age or by a cap.
  for (const auto& v : vouches) {
    auto known = c.QueryOptionalInt("SELECT 1 FROM devices WHERE id = ?", {v.DeviceID});
    if (!known) return Fail(known.error());
    // A device already in devices gets no row. Rows stored before it was added stay; Candidates
    // hides them.
    if (known->has_value()) continue;
    // The introducer is part of the key, so two introducers vouching for one device hold a row
    // each. A repeated vouch restarts its row's age.
    if (auto r = c.Exec("INSERT INTO candidates (device_id, instance_id, introducer_id, name, address, seen_ms) "
                        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, instance_id, introducer_id) DO UPDATE SET "
                        "name = excluded.name, address = excluded.address, seen_ms = excluded.seen_ms",
                        {v.DeviceID, std::string(instance_id), std::string(introducer_id), v.Name, Blob{v.Address},
                         now_ms});
        !r) {
      return Fail(r.error());
    }
  }
  // The limit itself survives: with now_ms 10000 and max_age_ms 3000, a row seen at 6999 goes and
  // one at 7000 stays, matching the >= in Candidates.
  if (auto r = c.Exec("DELETE FROM candidates WHERE seen_ms < ?", {now_ms - max_age_ms}); !r) return Fail(r.error());
  // Rows of one call share now_ms, so rowid settles which of them stay. This cap must precede the
  // total one: 300 new rows from one introducer would otherwise evict all older rows of the others
  // and only then shrink to 128.
  if (auto r = c.Exec("DELETE FROM candidates WHERE introducer_id = ?1 AND rowid NOT IN (SELECT rowid FROM candidates "
                      "WHERE introducer_id = ?1 ORDER BY seen_ms DESC, rowid DESC LIMIT ?2)",
                      {std::string(introducer_id), kVouchesPerIntroducer});
      !r) {
    return Fail(r.error());
  }
  if (auto r = c.Exec("DELETE FROM candidates WHERE rowid NOT IN (SELECT rowid FROM candidates "
                      "ORDER BY seen_ms DESC, rowid DESC LIMIT ?)",
                      {kVouchesTotal});
      !r) {
    return Fail(r.error());
  }
  return txn->Commit();
}

// A device that another introducer also vouches for stays a candidate. Having nothing to delete is
// still Ok.
Status DeviceRoster::DropIntroducer(std::string_view introducer_id) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("DELETE FROM candidates WHERE introducer_id = ?", {std::string(introducer_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

// Filters by age itself, since expired rows are deleted only when ReplaceVouches runs. A device
// may appear several times, newest first within an instance. Ignored devices are included;
// IgnoredCandidates lists them separately.
Result<std::vector<store::Candidate>> DeviceRoster::Candidates(int64_t now_ms, int64_t max_age_ms) {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare(
      "SELECT device_id, instance_id, introducer_id, name, address, seen_ms FROM candidates c "
      "WHERE seen_ms >= ? AND NOT EXISTS (SELECT 1 FROM devices d WHERE d.id = c.device_id) "
      "ORDER BY device_id, instance_id, seen_ms DESC");
  if (!st) return Fail(st.error());
  st->Bind(1, now_ms - max_age_ms);
  std::vector<store::Candidate> out;
  if (auto r = st->ForEach([&](const Row& row) {
    out.push_back(store::Candidate{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Bytes(4), row.Int(5)});
  });
      !r) {
    return Fail(r.error());
  }
  return out;
}

// Keyed by device alone, so an ignore covers every instance and introducer. Lifting one that was
// not set is Ok.
Status DeviceRoster::SetCandidateIgnored(std::string_view device_id, bool ignored, int64_t now_ms) {
  base::MutexLock l(db_.mu);
  auto r = ignored ? db_.main->Exec("INSERT INTO candidate_ignored (device_id, ms) VALUES (?, ?) "
                               "ON CONFLICT(device_id) DO UPDATE SET ms = excluded.ms",
                               {std::string(device_id), now_ms})
                   : db_.main->Exec("DELETE FROM candidate_ignored WHERE device_id = ?", {std::string(device_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::set<std::string>> DeviceRoster::IgnoredCandidates() {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare("SELECT device_id FROM candidate_ignored");
  if (!st) return Fail(st.error());
  auto texts = st->Collect(FirstText);
  if (!texts) return Fail(texts.error());
  return std::set<std::string>(texts->begin(), texts->end());
}

// One request per device: asking for a device through instance A at 1000 and through B at 2000
// leaves only B with 2000.
Status DeviceRoster::RequestCandidate(std::string_view device_id, std::string_view instance_id, int64_t now_ms) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("INSERT INTO candidate_requests (device_id, instance_id, requested_ms) VALUES (?, ?, ?) "
                     "ON CONFLICT(device_id) DO UPDATE SET instance_id = excluded.instance_id, "
                     "requested_ms = excluded.requested_ms",
                     {std::string(device_id), std::string(instance_id), now_ms});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<CandidateRequest>> DeviceRoster::CandidateRequests(int64_t now_ms, int64_t max_age_ms) {
  base::MutexLock l(db_.mu);
  // This read also writes: expired requests are deleted first, so the SELECT below needs no age
  // condition.
  if (auto r = db_.main->Exec("DELETE FROM candidate_requests WHERE requested_ms < ?", {now_ms - max_age_ms}); !r) {
    return Fail(r.error());
  }
  auto st = db_.main->Prepare("SELECT device_id, instance_id, requested_ms FROM candidate_requests");
  if (!st) return Fail(st.error());
  std::vector<CandidateRequest> out;
  if (auto r = st->ForEach([&](const Row& row) {
    out.push_back(CandidateRequest{row.Text(0), row.Text(1), row.Int(2)});
  });
      !r) {
    return Fail(r.error());
  }
  return out;
}

Status DeviceRoster::ClearCandidateRequest(std::string_view device_id) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("DELETE FROM candidate_requests WHERE device_id = ?", {std::string(device_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- relay ----

}  // namespace kivo::store

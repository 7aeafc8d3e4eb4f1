// Candidates and vouches, relay routes, tokens and official mailboxes.
#include "internal/store/sql.h"
#include "internal/store/store.h"

namespace kivo::store {

namespace {
constexpr int64_t kVouchesPerIntroducer = 128;
constexpr int64_t kVouchesTotal = 256;
}  // namespace

// ---- candidates ----

Status Store::ReplaceVouches(std::string_view introducer_id, std::string_view instance_id,
                             const std::vector<store::Candidate>& vouches, int64_t now_ms, int64_t max_age_ms) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  for (const auto& v : vouches) {
    auto known = c.QueryOptionalInt("SELECT 1 FROM devices WHERE id = ?", {v.DeviceID});
    if (!known) return Fail(known.error());
    if (known->has_value()) continue;
    if (auto r = c.Exec("INSERT INTO candidates (device_id, instance_id, introducer_id, name, address, seen_ms) "
                        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, instance_id, introducer_id) DO UPDATE SET "
                        "name = excluded.name, address = excluded.address, seen_ms = excluded.seen_ms",
                        {v.DeviceID, std::string(instance_id), std::string(introducer_id), v.Name, Blob{v.Address},
                         now_ms});
        !r) {
      return Fail(r.error());
    }
  }
  if (auto r = c.Exec("DELETE FROM candidates WHERE seen_ms < ?", {now_ms - max_age_ms}); !r) return Fail(r.error());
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

Status Store::DropIntroducer(std::string_view introducer_id) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("DELETE FROM candidates WHERE introducer_id = ?", {std::string(introducer_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<store::Candidate>> Store::Candidates(int64_t now_ms, int64_t max_age_ms) {
  base::MutexLock l(mu_);
  auto st = db_->Prepare(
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

Status Store::SetCandidateIgnored(std::string_view device_id, bool ignored, int64_t now_ms) {
  base::MutexLock l(mu_);
  auto r = ignored ? db_->Exec("INSERT INTO candidate_ignored (device_id, ms) VALUES (?, ?) "
                               "ON CONFLICT(device_id) DO UPDATE SET ms = excluded.ms",
                               {std::string(device_id), now_ms})
                   : db_->Exec("DELETE FROM candidate_ignored WHERE device_id = ?", {std::string(device_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::set<std::string>> Store::IgnoredCandidates() {
  base::MutexLock l(mu_);
  auto st = db_->Prepare("SELECT device_id FROM candidate_ignored");
  if (!st) return Fail(st.error());
  auto texts = st->Collect(FirstText);
  if (!texts) return Fail(texts.error());
  return std::set<std::string>(texts->begin(), texts->end());
}

Status Store::RequestCandidate(std::string_view device_id, std::string_view instance_id, int64_t now_ms) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("INSERT INTO candidate_requests (device_id, instance_id, requested_ms) VALUES (?, ?, ?) "
                     "ON CONFLICT(device_id) DO UPDATE SET instance_id = excluded.instance_id, "
                     "requested_ms = excluded.requested_ms",
                     {std::string(device_id), std::string(instance_id), now_ms});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<CandidateRequest>> Store::CandidateRequests(int64_t now_ms, int64_t max_age_ms) {
  base::MutexLock l(mu_);
  if (auto r = db_->Exec("DELETE FROM candidate_requests WHERE requested_ms < ?", {now_ms - max_age_ms}); !r) {
    return Fail(r.error());
  }
  auto st = db_->Prepare("SELECT device_id, instance_id, requested_ms FROM candidate_requests");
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

Status Store::ClearCandidateRequest(std::string_view device_id) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("DELETE FROM candidate_requests WHERE device_id = ?", {std::string(device_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- relay ----

Status Store::UpsertRelayRoute(const store::RelayRoute& r) {
  if (r.OriginalImagesV2 && !r.OriginalImages) {
    return Fail(Error::New("store: original_images_v2 requires original_images"));
  }
  base::MutexLock l(mu_);
  Conn& c = *db_;
  const int64_t updated = r.UpdatedMs > 0 ? r.UpdatedMs : Now();
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  auto n = c.Exec(
      "INSERT INTO device_relay_routes (device_id, relay_origin, mailbox_id, delivery_token, max_bytes, epoch, "
      "updated_ms, multi_origin) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(device_id) DO UPDATE SET "
      "relay_origin = excluded.relay_origin, mailbox_id = excluded.mailbox_id, "
      "delivery_token = excluded.delivery_token, max_bytes = excluded.max_bytes, epoch = excluded.epoch, "
      "updated_ms = excluded.updated_ms, multi_origin = excluded.multi_origin "
      "WHERE excluded.updated_ms >= device_relay_routes.updated_ms",
      {r.DeviceID, r.RelayOrigin, r.MailboxID, r.DeliveryToken, r.MaxBytes, static_cast<int64_t>(r.Epoch), updated,
       int64_t{r.MultiOrigin ? 1 : 0}});
  if (!n) return Fail(n.error());
  if (*n == 0) return txn->Commit();
  const char* tables[] = {"device_relay_original_images", "device_relay_original_images_v2"};
  const bool flags[] = {r.OriginalImages, r.OriginalImagesV2};
  for (int i = 0; i < 2; ++i) {
    std::string sql = flags[i] ? std::string("INSERT OR IGNORE INTO ") + tables[i] + " (device_id) VALUES (?)"
                               : std::string("DELETE FROM ") + tables[i] + " WHERE device_id = ?";
    if (auto x = c.Exec(sql, {r.DeviceID}); !x) return Fail(x.error());
  }
  return txn->Commit();
}

Result<store::RelayRoute> Store::RelayRoute(std::string_view device_id) {
  base::MutexLock l(mu_);
  auto st = db_->Prepare(
      "SELECT device_id, relay_origin, mailbox_id, delivery_token, max_bytes, epoch, updated_ms, "
      "EXISTS(SELECT 1 FROM device_relay_original_images o WHERE o.device_id = r.device_id), "
      "EXISTS(SELECT 1 FROM device_relay_original_images_v2 o WHERE o.device_id = r.device_id), multi_origin "
      "FROM device_relay_routes r WHERE device_id = ?");
  if (!st) return Fail(st.error());
  st->BindAll(device_id);
  auto row = st->Optional([](const Row& r) {
    return store::RelayRoute{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), static_cast<uint64_t>(r.Int(5)),
                             r.Int(6),  r.Bool(7), r.Bool(8), r.Bool(9)};
  });
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kNoRelayRoute);
  return std::move(**row);
}

Status Store::DeleteRelayRoute(std::string_view device_id) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("DELETE FROM device_relay_routes WHERE device_id = ?", {std::string(device_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status Store::UpsertRelayToken(const store::RelayToken& t) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("INSERT INTO device_relay_tokens (device_id, relay_origin, delivery_token, token_hash, epoch, "
                     "created_ms) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, relay_origin) DO NOTHING",
                     {t.DeviceID, t.RelayOrigin, t.DeliveryToken, t.TokenHash, static_cast<int64_t>(t.Epoch),
                      t.CreatedMs > 0 ? t.CreatedMs : Now()});
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {
constexpr char kTokenCols[] = "device_id, relay_origin, delivery_token, token_hash, epoch, created_ms";

Result<std::vector<store::RelayToken>> scanRelayTokens(Result<Stmt> st) {
  if (!st) return Fail(st.error());
  std::vector<store::RelayToken> out;
  if (auto r = st->ForEach([&](const Row& row) {
    out.push_back(store::RelayToken{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                                    static_cast<uint64_t>(row.Int(4)), row.Int(5)});
  });
      !r) {
    return Fail(r.error());
  }
  return out;
}
}  // namespace

Result<store::RelayToken> Store::RelayToken(std::string_view device_id, std::string_view origin) {
  base::MutexLock l(mu_);
  auto st = db_->Prepare(std::string("SELECT ") + kTokenCols +
                         " FROM device_relay_tokens WHERE device_id = ? AND relay_origin = ?");
  if (st) st->Bind(1, device_id).Bind(2, origin);
  auto rows = scanRelayTokens(std::move(st));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(kNoRelayToken);
  return rows->front();
}

Result<std::vector<store::RelayToken>> Store::DeleteRelayTokens(std::string_view device_id) {
  base::MutexLock l(mu_);
  auto st = db_->Prepare(std::string("DELETE FROM device_relay_tokens WHERE device_id = ? RETURNING ") + kTokenCols);
  if (st) st->Bind(1, device_id);
  return scanRelayTokens(std::move(st));
}

Result<std::vector<store::RelayToken>> Store::RelayTokens() {
  base::MutexLock l(mu_);
  return scanRelayTokens(db_->Prepare(std::string("SELECT ") + kTokenCols + " FROM device_relay_tokens"));
}

Status Store::RememberOfficialRelayMailbox(std::string_view origin) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("INSERT INTO relay_official_mailboxes (origin, stop_after_ms) VALUES (?, 0) "
                     "ON CONFLICT(origin) DO UPDATE SET stop_after_ms = 0 WHERE stop_after_ms <> 0",
                     {std::string(origin)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> Store::RelayMailboxDrain(std::string_view origin, int64_t stop_after_ms) {
  base::MutexLock l(mu_);
  // One statement: the conditional update and the read of the time in force.
  auto r = db_->QueryOptionalInt(
      "UPDATE relay_official_mailboxes SET stop_after_ms = CASE WHEN stop_after_ms = 0 THEN ? ELSE stop_after_ms END "
      "WHERE origin = ? RETURNING stop_after_ms",
      {stop_after_ms, std::string(origin)});
  if (!r) return Fail(r.error());
  if (!r->has_value()) return Fail(kNoRows);
  return **r;
}

Result<std::map<std::string, int64_t>> Store::OfficialRelayMailboxes() {
  base::MutexLock l(mu_);
  auto st = db_->Prepare("SELECT origin, stop_after_ms FROM relay_official_mailboxes");
  if (!st) return Fail(st.error());
  std::map<std::string, int64_t> out;
  if (auto r = st->ForEach([&](const Row& row) {
    out[row.Text(0)] = row.Int(1);
  });
      !r) {
    return Fail(r.error());
  }
  return out;
}

}  // namespace kivo::store

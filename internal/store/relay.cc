// Candidates and vouches, relay routes, tokens and official mailboxes.
#include "internal/store/sql.h"
#include "internal/store/relay.h"

namespace kivo::store {

// Stores a device's route and its two image flags in one write transaction, so the route row and
// the flag rows change together. A flag has no column of its own: it is true when the device has a
// row in that flag's table. The V2 flag without the plain one is refused before the lock is taken,
// and nothing is written.
Status Relay::UpsertRelayRoute(const store::RelayRoute& r) {
  if (r.OriginalImagesV2 && !r.OriginalImages) {
    return Fail(Error::New("store: original_images_v2 requires original_images"));
  }
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  // A time of zero or less means the caller has none, so the store's clock stands in. The chosen
  // value also decides the conflict: a lower time than the stored one loses, an equal one wins.
  const int64_t updated = r.UpdatedMs > 0 ? r.UpdatedMs : db_.Now();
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
  // No row changed means the stored route is newer. That counts as success, and the return must
  // come before the flag writes, or an outdated call would change the flags of the newer route.
  if (*n == 0) return txn->Commit();
  const char* tables[] = {"device_relay_original_images", "device_relay_original_images_v2"};
  const bool flags[] = {r.OriginalImages, r.OriginalImagesV2};
  // The flag tables reference device_relay_routes, so these rows can only follow the route row.
  // Table names cannot be bound as parameters, hence the joined text built from the two constants
  // above.
  for (int i = 0; i < 2; ++i) {
    std::string sql = flags[i] ? std::string("INSERT OR IGNORE INTO ") + tables[i] + " (device_id) VALUES (?)"
                               : std::string("DELETE FROM ") + tables[i] + " WHERE device_id = ?";
    if (auto x = c.Exec(sql, {r.DeviceID}); !x) return Fail(x.error());
  }
  return txn->Commit();
}

// Reads the route and both flags in one statement. The column order must match the field order of
// the struct, as the lambda fills it by position.
Result<store::RelayRoute> Relay::RelayRoute(std::string_view device_id) {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare(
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

// Succeeds for a device without a route too, as the row count is not looked at. The flag rows go
// by the schema's cascade; tokens hang on the device, not the route, and stay.
Status Relay::DeleteRelayRoute(std::string_view device_id) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("DELETE FROM device_relay_routes WHERE device_id = ?", {std::string(device_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

// The first token for a device and origin stays: a later one is dropped and still returns Ok. Read
// it back with RelayToken to learn which one is in force.
Status Relay::UpsertRelayToken(const store::RelayToken& t) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("INSERT INTO device_relay_tokens (device_id, relay_origin, delivery_token, token_hash, epoch, "
                     "created_ms) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, relay_origin) DO NOTHING",
                     {t.DeviceID, t.RelayOrigin, t.DeliveryToken, t.TokenHash, static_cast<int64_t>(t.Epoch),
                      t.CreatedMs > 0 ? t.CreatedMs : db_.Now()});
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {
// scanRelayTokens reads these columns by index, so a change of order here must be made there as
// well.
constexpr char kTokenCols[] = "device_id, relay_origin, delivery_token, token_hash, epoch, created_ms";

// Takes the prepare result itself, so callers can pass a failed one on and get its error back.
// Callers hold db_.mu, since the statement runs here.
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

Result<store::RelayToken> Relay::RelayToken(std::string_view device_id, std::string_view origin) {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare(std::string("SELECT ") + kTokenCols +
                         " FROM device_relay_tokens WHERE device_id = ? AND relay_origin = ?");
  if (st) st->Bind(1, device_id).Bind(2, origin);
  auto rows = scanRelayTokens(std::move(st));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(kNoRelayToken);
  // Device and origin form the table's primary key, so there is at most one row.
  return rows->front();
}

// Removes the device's tokens for every origin and returns them from the same statement, so what
// is returned is exactly what was deleted. A device without tokens gives an empty vector, not an
// error.
Result<std::vector<store::RelayToken>> Relay::DeleteRelayTokens(std::string_view device_id) {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare(std::string("DELETE FROM device_relay_tokens WHERE device_id = ? RETURNING ") + kTokenCols);
  if (st) st->Bind(1, device_id);
  return scanRelayTokens(std::move(st));
}

Result<std::vector<store::RelayToken>> Relay::RelayTokens() {
  base::MutexLock l(db_.mu);
  return scanRelayTokens(db_.main->Prepare(std::string("SELECT ") + kTokenCols + " FROM device_relay_tokens"));
}

// Adds the origin with no stop time (0) or clears the one it has. The WHERE spares a write when it
// is 0 already.
Status Relay::RememberOfficialRelayMailbox(std::string_view origin) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("INSERT INTO relay_official_mailboxes (origin, stop_after_ms) VALUES (?, 0) "
                     "ON CONFLICT(origin) DO UPDATE SET stop_after_ms = 0 WHERE stop_after_ms <> 0",
                     {std::string(origin)});
  if (!r) return Fail(r.error());
  return Ok();
}

// The first stop time holds until RememberOfficialRelayMailbox clears it: with 0 stored, a call
// with 10 stores and returns 10, and a later call with 20 still returns 10.
Result<int64_t> Relay::RelayMailboxDrain(std::string_view origin, int64_t stop_after_ms) {
  base::MutexLock l(db_.mu);
  // One statement: the conditional update and the read of the time in force.
  auto r = db_.main->QueryOptionalInt(
      "UPDATE relay_official_mailboxes SET stop_after_ms = CASE WHEN stop_after_ms = 0 THEN ? ELSE stop_after_ms END "
      "WHERE origin = ? RETURNING stop_after_ms",
      {stop_after_ms, std::string(origin)});
  if (!r) return Fail(r.error());
  if (!r->has_value()) return Fail(kNoRows);
  return **r;
}

// Maps each origin to its stop time; 0 marks a mailbox with none set.
Result<std::map<std::string, int64_t>> Relay::OfficialRelayMailboxes() {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare("SELECT origin, stop_after_ms FROM relay_official_mailboxes");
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

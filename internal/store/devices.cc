// The device roster, bindings, channels and backend-instance records.
#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/sql.h"
#include "internal/store/devices.h"

namespace kivo::store {

namespace {

// Values of device_bindings.ticket beyond 0 (no proof) and 1 (a proof of
// unknown method, as every earlier version writes it); see Binding.
constexpr int64_t kTicketByCode = 2;
constexpr int64_t kTicketByTicket = 3;

// scanDevice reads these columns by position, so the order here, the indexes there and the field
// order of store::Device must change together.
constexpr char kDeviceCols[] =
    "id, public_key, name, reported_name, device_kind, device_os, trust, revision, created_ms, updated_ms";
// scanBinding picks these up by index, from id at 0 to ticket at 16. A new column belongs at the
// end, since one in the middle would shift the later fields without any error.
constexpr char kBindingCols[] =
    "id, device_id, instance_id, remote_context, state, sync_enabled, policy_text, policy_images, policy_files, "
    "auth_revision, revision, created_ms, updated_ms, last_active_ms, last_error, endpoint, ticket";
store::Device scanDevice(const Row& st) {
  return store::Device{st.Text(0), st.Bytes(1), st.Text(2), st.Text(3), st.Text(4),
                       st.Text(5), st.Text(6),  st.Int(7),  st.Int(8),  st.Int(9)};
}

store::Binding scanBinding(const Row& st) {
  store::Binding b;
  b.ID = st.Text(0);
  b.DeviceID = st.Text(1);
  b.InstanceID = st.Text(2);
  b.RemoteContext = st.Bytes(3);
  b.State = st.Text(4);
  b.SyncEnabled = st.Int(5) != 0;
  // An empty direction in the row is read as "bidirectional", so callers get a policy with no
  // blanks in it.
  b.Policy = BindingPolicy{st.Text(6), st.Text(7), st.Text(8)}.Normalized();
  b.AuthRevision = st.Int(9);
  b.Revision = st.Int(10);
  b.CreatedMs = st.Int(11);
  b.UpdatedMs = st.Int(12);
  b.LastActiveMs = st.Int(13);
  b.LastError = st.Text(14);
  b.Endpoint = st.Bytes(15);
  // One column feeds two fields. A mark of 3 gives Ticket true and PairMethod "ticket", a mark of
  // 1 gives Ticket true with an empty method, and 0 gives false and empty.
  const int64_t mark = st.Int(16);
  b.Ticket = mark != 0;
  b.PairMethod = mark == kTicketByCode ? "code" : mark == kTicketByTicket ? "ticket" : "";
  return b;
}


// The match is exact, and an empty string is not a direction. A policy with a blank field
// therefore fails Valid() unless it went through Normalized() first.
bool validDirection(std::string_view d) {
  return d == "disabled" || d == "send_only" || d == "receive_only" || d == "bidirectional";
}

// The listed devices and their bindings (a revoked device is listed with
// neither), on whichever connection the caller holds.
Result<std::vector<store::Device>> ListedDevicesOn(Conn& c) {
  // The id breaks ties between devices created in the same millisecond, which keeps the order the
  // same from one read to the next.
  return queryAll<store::Device>(
      c, fmt::format("SELECT {} FROM devices WHERE trust <> 'revoked' ORDER BY created_ms, id", kDeviceCols), {},
      scanDevice);
}

Result<std::vector<store::Binding>> ListedBindingsOn(Conn& c) {
  return queryAll<store::Binding>(c,
                                  fmt::format("SELECT {} FROM device_bindings WHERE device_id IN "
                                              "(SELECT id FROM devices WHERE trust <> 'revoked') "
                                              "ORDER BY device_id, created_ms, id",
                                              kBindingCols),
                                  {}, scanBinding);
}

}  // namespace

// ---- devices ----

Result<store::Device> DeviceRoster::deviceLocked(std::string_view id) {
  // Reading on the main connection matters inside a transaction: AddDevice and ApproveDevice see
  // their own uncommitted writes here, which a leased read connection would not show.
  auto d = queryOne<store::Device>(*db_.main, fmt::format("SELECT {} FROM devices WHERE id = ?", kDeviceCols),
                                   {std::string(id)}, scanDevice);
  // Two layers are unpacked: a failed query is passed on as it is, while a query that worked but
  // found no row becomes kNoSuchDevice. Callers such as AddDevice rely on telling the two apart.
  if (!d) return Fail(d.error());
  if (!d->has_value()) return Fail(kNoSuchDevice);
  return std::move(**d);
}

Result<store::Device> DeviceRoster::Device(std::string_view id) {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  auto d = queryOne<store::Device>(**lease, fmt::format("SELECT {} FROM devices WHERE id = ?", kDeviceCols),
                                   {std::string(id)}, scanDevice);
  if (!d) return Fail(d.error());
  if (!d->has_value()) return Fail(kNoSuchDevice);
  return std::move(**d);
}

Result<std::vector<store::Device>> DeviceRoster::Devices() {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  return ListedDevicesOn(**lease);
}

// Runs the same query as Devices, but on the main connection, so that ListedRoster can read it
// together with bindings and channels under one hold of db_.mu.
Result<std::vector<store::Device>> DeviceRoster::devicesLocked() { return ListedDevicesOn(*db_.main); }

Result<std::vector<store::Device>> DeviceRoster::RevokedDevices() {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  return queryAll<store::Device>(
      **lease, fmt::format("SELECT {} FROM devices WHERE trust = 'revoked' ORDER BY created_ms, id", kDeviceCols), {},
      scanDevice);
}

// Updates a device only if the caller has seen its latest revision. With the row at revision 4, a
// call expecting 4 succeeds and returns revision 5, and a second call still expecting 4 gets
// kDeviceRevisionMismatch. The fragment is pasted into the SQL text, so it has to be fixed text
// with a ? for each entry in vals.
Result<store::Device> DeviceRoster::bumpDevice(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                        const Vals& vals) {
  // The placeholders are positional: the fragment's values come first, then the time, the id and
  // the expected revision, in the order the statement below names them.
  Args args = toArgs(vals);
  args.emplace_back(db_.Now());
  args.emplace_back(std::string(id));
  args.emplace_back(expected_revision);
  auto n = db_.main->Exec(fmt::format("UPDATE devices SET {}, revision = revision + 1, updated_ms = ? "
                                 "WHERE id = ? AND revision = ?",
                                 fragment),
                     args);
  if (!n) return Fail(n.error());
  // This read serves both outcomes. After a hit it returns the row with its new revision; after a
  // miss it tells a device that is gone from one whose revision has moved on.
  auto d = deviceLocked(id);
  if (*n > 0) return d;
  if (!d) return Fail(d.error());
  return Fail(kDeviceRevisionMismatch);
}

// Records a device as pending, or brings a known one up to date. An unknown id gets a new row at
// revision 1, a revoked one returns to pending, and a pending or trusted one at most has its
// reported name changed. The key stored for an id is never replaced.
Result<store::Device> DeviceRoster::AddDevice(std::string_view id, const Bytes& public_key, std::string_view reported_name,
                                              int64_t max_pending) {
  base::MutexLock l(db_.mu);
  changedLocked();
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  const int64_t now = db_.Now();
  auto cur = deviceLocked(id);
  // A missing device is a normal case here and leads to the insert below; any other error ends the
  // call.
  if (!cur && !cur.error().Is(kNoSuchDevice)) return Fail(cur.error());
  // The cap concerns only devices that would become pending now. With max_pending 5 and five
  // pending rows, a new or revoked device is refused, while one that is already pending or trusted
  // can still report a new name. Zero turns the cap off.
  if (max_pending > 0 && (!cur || cur->Trust == "revoked")) {
    auto pending = c.QueryInt("SELECT COUNT(*) FROM devices WHERE trust = 'pending'", {});
    if (!pending) return Fail(pending.error());
    if (*pending >= max_pending) return Fail(kTooManyPending);
  }
  if (!cur) {
    // One key may not appear under two ids. Revoking keeps the device row, so a revoked device's
    // key still counts as taken.
    auto other = c.QueryOptionalInt("SELECT 1 FROM devices WHERE public_key = ?", {Blob{public_key}});
    if (!other) return Fail(other.error());
    if (other->has_value()) return Fail(kDeviceKeyConflict);
    if (auto r = c.Exec("INSERT INTO devices (id, public_key, name, reported_name, device_kind, device_os, trust, "
                        "revision, created_ms, updated_ms) VALUES (?, ?, '', ?, '', '', 'pending', 1, ?, ?)",
                        {std::string(id), Blob{public_key}, std::string(reported_name), now, now});
        !r) {
      return Fail(r.error());
    }
  } else {
    store::Device d = std::move(*cur);
    // The key is compared before anything else is considered, so a revoked id cannot come back
    // with a different key either.
    if (d.PublicKey != public_key) return Fail(kDeviceKeyConflict);
    bool write = false;
    // A revoked device returns as pending, never straight to trusted, and has to be approved or
    // trusted again. Kind and OS are blanked until SetDeviceInfo reports them anew, while the name
    // column is left out of the update and so survives.
    if (d.Trust == "revoked") {
      d.Trust = "pending";
      d.DeviceKind.clear();
      d.DeviceOS.clear();
      d.ReportedName = std::string(reported_name);
      write = true;
    } else if (d.ReportedName != reported_name) {
      d.ReportedName = std::string(reported_name);
      write = true;
    }
    // A repeated call that changes nothing must not raise the revision, or callers holding the
    // current one would fail their next update for no reason.
    if (write) {
      if (auto r = c.Exec("UPDATE devices SET trust = ?, reported_name = ?, device_kind = ?, device_os = ?, "
                          "revision = revision + 1, updated_ms = ? WHERE id = ?",
                          {d.Trust, d.ReportedName, d.DeviceKind, d.DeviceOS, now, std::string(id)});
          !r) {
        return Fail(r.error());
      }
    }
  }
  // Read back before the commit, so the caller gets the stored row with its new revision and a
  // failed read still stops the change.
  auto out = deviceLocked(id);
  if (!out) return Fail(out.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  return out;
}

Result<store::Device> DeviceRoster::SetDeviceName(std::string_view id, int64_t expected_revision, std::string_view name) {
  base::MutexLock l(db_.mu);
  changedLocked();
  return bumpDevice(id, expected_revision, "name = ?", {std::string(name)});
}

// Trusts the device alone and leaves its bindings as they are, unlike ApproveDevice. A revoked
// device is reported as missing and has to pass through AddDevice first.
Result<store::Device> DeviceRoster::TrustDevice(std::string_view id, int64_t expected_revision) {
  base::MutexLock l(db_.mu);
  changedLocked();
  // The durable step can only return a Status, so the updated row is carried out through this
  // variable. It is filled on the success path, which is why it can be dereferenced once the
  // status has been checked.
  std::optional<store::Device> trusted;
  Status s = db_.Durably([&]() -> Status {
    // The lock was taken outside the lambda, and thread-safety analysis does not follow it inside;
    // the assertion lets the REQUIRES methods be called here.
    db_.mu.AssertHeld();
    auto d = deviceLocked(id);
    if (!d) return Fail(d.error());
    if (d->Trust == "revoked") return Fail(kNoSuchDevice);
    auto b = bumpDevice(id, expected_revision, "trust = 'trusted'", {});
    if (!b) return Fail(b.error());
    trusted = std::move(*b);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return std::move(*trusted);
}

// Trusts a device and authorizes all its pending bindings in one transaction. The map must name
// exactly those bindings with their current revisions, so an approval covers what the caller has
// seen and nothing added or changed since.
Status DeviceRoster::ApproveDevice(std::string_view id, int64_t expected_revision,
                            const std::map<std::string, int64_t>& binding_revisions) {
  base::MutexLock l(db_.mu);
  changedLocked();
  // Trust changes are commits a power cut must not undo: a revoked device
  // must not come back trusted, nor an approval vanish after it was shown.
  return db_.Durably([&]() -> Status {
    db_.mu.AssertHeld();
    Conn& c = *db_.main;
    auto txn = Txn::Begin(c, Txn::kWrite);
    if (!txn) return Fail(txn.error());
    auto d = deviceLocked(id);
    if (!d) return Fail(d.error());
    if (d->Trust == "revoked") return Fail(kNoSuchDevice);
    // The comparison can stand apart from the UPDATE because the write transaction is already
    // open, so the revision cannot move in between.
    if (d->Revision != expected_revision) return Fail(kDeviceRevisionMismatch);
    size_t pending = 0;
    {
      auto st = c.Prepare("SELECT id, revision FROM device_bindings WHERE device_id = ? AND state = 'pending'");
      if (!st) return Fail(st.error());
      st->Bind(1, id);
      auto checked = st->ForEach([&](const Row& row) -> Status {
        ++pending;
        auto it = binding_revisions.find(row.Text(0));
        // A pending binding absent from the map is treated as expected at revision 0. Bindings
        // start at revision 1 and only count up, so that never matches and the approval is
        // refused.
        int64_t want = it == binding_revisions.end() ? 0 : it->second;
        if (want != row.Int(1)) return Fail(kBindingRevisionMismatch);
        return Ok();
      });
      if (!checked) return checked;
    }
    // By now each pending row has matched an entry, so a differing count means the map names
    // bindings that are not pending. Two pending rows and three entries are refused, as is a
    // device with nothing pending.
    if (pending == 0 || pending != binding_revisions.size()) return Fail(kBindingRevisionMismatch);
    const int64_t now = db_.Now();
    if (auto r = c.Exec("UPDATE devices SET trust = 'trusted', revision = revision + 1, updated_ms = ? WHERE id = ?",
                        {now, std::string(id)});
        !r) {
      return Fail(r.error());
    }
    // Raising auth_revision also changes the sum that SetDeviceInfo compares, so a trust revision
    // worked out before the approval no longer fits.
    if (auto r = c.Exec("UPDATE device_bindings SET state = 'authorized', auth_revision = auth_revision + 1, "
                        "revision = revision + 1, updated_ms = ? WHERE device_id = ? AND state = 'pending'",
                        {now, std::string(id)});
        !r) {
      return Fail(r.error());
    }
    return txn->Commit();
  });
}

// Keeps the device row, marked revoked, and deletes its bindings. The row that stays is what
// RevokedDevices lists and what AddDevice checks a returning device's key against.
Status DeviceRoster::RevokeDevice(std::string_view id, int64_t expected_revision) {
  base::MutexLock l(db_.mu);
  changedLocked();
  // Trust changes are commits a power cut must not undo: a revoked device
  // must not come back trusted, nor an approval vanish after it was shown.
  return db_.Durably([&]() -> Status {
    db_.mu.AssertHeld();
    Conn& c = *db_.main;
    auto txn = Txn::Begin(c, Txn::kWrite);
    if (!txn) return Fail(txn.error());
    auto n = c.Exec("UPDATE devices SET trust = 'revoked', device_kind = '', device_os = '', revision = revision + 1, "
                    "updated_ms = ? WHERE id = ? AND revision = ?",
                    {db_.Now(), std::string(id), expected_revision});
    if (!n) return Fail(n.error());
    // No row matched, which means either a stale revision or an unknown id, and the lookup decides
    // which one to report.
    if (*n == 0) {
      auto exists = c.QueryOptionalInt("SELECT 1 FROM devices WHERE id = ?", {std::string(id)});
      if (exists && exists->has_value()) return Fail(kDeviceRevisionMismatch);
      return Fail(kNoSuchDevice);
    }
    // Sharing the transaction with the update above means a device is never left revoked with
    // bindings still in place. If it returns, AddBinding creates them again as pending.
    if (auto r = c.Exec("DELETE FROM device_bindings WHERE device_id = ?", {std::string(id)}); !r) {
      return Fail(r.error());
    }
    return txn->Commit();
  });
}

// Stores the reported kind and OS if the trust they were reported under still holds. The trust
// revision is the device's revision plus the binding's auth_revision: 3 and 2 must be passed as 5.
// False covers both unchanged values and a check that failed.
Result<bool> DeviceRoster::SetDeviceInfo(std::string_view id, std::string_view binding_id, uint64_t trust_revision,
                                  std::string_view kind, std::string_view os) {
  base::MutexLock l(db_.mu);
  changedLocked();
  // The whole check sits in one statement, so it needs no transaction. The device revision is left
  // alone on purpose: raising it would alter the sum, and the next report with the same trust
  // revision would be turned down.
  auto n = db_.main->Exec(
      "UPDATE devices SET device_kind = ?1, device_os = ?2, updated_ms = ?3 WHERE id = ?4 AND trust = 'trusted' "
      "AND (device_kind <> ?1 OR device_os <> ?2) AND EXISTS (SELECT 1 FROM device_bindings b WHERE b.id = ?5 "
      "AND b.device_id = devices.id AND b.state = 'authorized' AND devices.revision + b.auth_revision = ?6)",
      {std::string(kind), std::string(os), db_.Now(), std::string(id), std::string(binding_id),
       static_cast<int64_t>(trust_revision)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

// ---- bindings ----

bool BindingPolicy::Valid() const { return validDirection(Text) && validDirection(Images) && validDirection(Files); }

BindingPolicy BindingPolicy::Normalized() const {
  BindingPolicy p = *this;
  // The pointers refer to the fields of the copy, so the policy this is called on stays unchanged.
  // Values that are wrong but not empty pass through; Valid() is what rejects those.
  for (std::string* f : {&p.Text, &p.Images, &p.Files}) {
    if (f->empty()) *f = "bidirectional";
  }
  return p;
}

Result<store::Binding> DeviceRoster::bindingLocked(std::string_view id) {
  auto b = queryOne<store::Binding>(*db_.main, fmt::format("SELECT {} FROM device_bindings WHERE id = ?", kBindingCols),
                                    {std::string(id)}, scanBinding);
  if (!b) return Fail(b.error());
  if (!b->has_value()) return Fail(kNoSuchBinding);
  return std::move(**b);
}

Result<store::Binding> DeviceRoster::Binding(std::string_view id) {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  auto b = queryOne<store::Binding>(**lease, fmt::format("SELECT {} FROM device_bindings WHERE id = ?", kBindingCols),
                                    {std::string(id)}, scanBinding);
  if (!b) return Fail(b.error());
  if (!b->has_value()) return Fail(kNoSuchBinding);
  return std::move(**b);
}

// An unknown device gives an empty list, not kNoSuchDevice.
Result<std::vector<store::Binding>> DeviceRoster::Bindings(std::string_view device_id) {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  return queryAll<store::Binding>(
      **lease, fmt::format("SELECT {} FROM device_bindings WHERE device_id = ? ORDER BY created_ms, id", kBindingCols),
      {std::string(device_id)}, scanBinding);
}

// Answers from the kept roster while its generation is current and otherwise rebuilds it. Callers
// share one read-only object; a rebuild replaces the pointer and does not touch the old object, so
// a roster someone still holds stays intact.
Result<std::shared_ptr<const DeviceRoster::Listed>> DeviceRoster::ListedRoster() {
  {
    base::MutexLock l(listed_mu_);
    // The acquire load pairs with the release in changedLocked. An equal generation means no
    // roster write has announced itself since the kept answer was read.
    if (listed_ && listed_gen_ == gen_.load(std::memory_order_acquire)) return listed_;
  }
  // The inner scope has released listed_mu_ by now. Taking db_.mu while still holding it would
  // reverse the lock order used further down and could deadlock.
  base::MutexLock l(db_.mu);
  // Stable while db_.mu is held: every write bumps it under db_.mu.
  const uint64_t gen = gen_.load(std::memory_order_acquire);
  auto out = std::make_shared<Listed>();
  auto devices = devicesLocked();
  if (!devices) return Fail(devices.error());
  auto bindings = listedBindingsLocked();
  if (!bindings) return Fail(bindings.error());
  auto channels = channelsLocked();
  if (!channels) return Fail(channels.error());
  out->devices = std::move(*devices);
  out->bindings = std::move(*bindings);
  out->channels = std::move(*channels);
  // Reached only when all three reads worked. After a failure the old answer keeps its old
  // generation, so the next call tries again. The generation stored is the one read before the
  // queries, and db_.mu is still held, so it matches their data.
  base::MutexLock c(listed_mu_);
  listed_ = out;
  listed_gen_ = gen;
  return std::shared_ptr<const Listed>(out);
}

Result<std::vector<store::Binding>> DeviceRoster::ListedBindings() {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  return ListedBindingsOn(**lease);
}

Result<std::vector<store::Binding>> DeviceRoster::listedBindingsLocked() { return ListedBindingsOn(*db_.main); }

// AddBinding looks for the same pair of device and instance before it inserts, which is why a
// single row is expected here.
Result<store::Binding> DeviceRoster::InstanceBinding(std::string_view device_id, std::string_view instance_id) {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  auto b = queryOne<store::Binding>(
      **lease, fmt::format("SELECT {} FROM device_bindings WHERE device_id = ? AND instance_id = ?", kBindingCols),
      {std::string(device_id), std::string(instance_id)}, scanBinding);
  if (!b) return Fail(b.error());
  if (!b->has_value()) return Fail(kNoSuchBinding);
  return std::move(**b);
}

Result<std::vector<store::Binding>> DeviceRoster::InstanceBindings(std::string_view instance_id) {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  return queryAll<store::Binding>(
      **lease, fmt::format("SELECT {} FROM device_bindings WHERE instance_id = ? ORDER BY created_ms, id", kBindingCols),
      {std::string(instance_id)}, scanBinding);
}

// The counterpart of bumpDevice for bindings. It raises revision on each success but not
// auth_revision: a fragment that affects authorization must raise that itself, as AuthorizeBinding
// and SetBindingSync do.
Result<store::Binding> DeviceRoster::bumpBinding(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                          const Vals& vals) {
  Args args = toArgs(vals);
  args.emplace_back(db_.Now());
  args.emplace_back(std::string(id));
  args.emplace_back(expected_revision);
  auto n = db_.main->Exec(fmt::format("UPDATE device_bindings SET {}, revision = revision + 1, updated_ms = ? "
                                 "WHERE id = ? AND revision = ?",
                                 fragment),
                     args);
  if (!n) return Fail(n.error());
  auto b = bindingLocked(id);
  if (*n > 0) return b;
  if (!b) return Fail(b.error());
  return Fail(kBindingRevisionMismatch);
}

// Creates the binding of a device to an instance, or finds the existing one. The given id is used
// only for a new row; if the pair is already bound, the result carries the stored id, so callers
// should go on with the id they get back.
Result<store::Binding> DeviceRoster::AddBinding(std::string_view id, std::string_view device_id, std::string_view instance_id,
                                         const Bytes& remote_context) {
  base::MutexLock l(db_.mu);
  changedLocked();
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  // Checked inside the write transaction, so the device cannot be revoked between this look and
  // the insert.
  auto dev = c.QueryOptionalInt("SELECT 1 FROM devices WHERE id = ? AND trust <> 'revoked'", {std::string(device_id)});
  if (!dev) return Fail(dev.error());
  if (!dev->has_value()) return Fail(kNoSuchDevice);
  auto cur = queryOne<store::Binding>(
      c, fmt::format("SELECT {} FROM device_bindings WHERE device_id = ? AND instance_id = ?", kBindingCols),
      {std::string(device_id), std::string(instance_id)}, scanBinding);
  if (!cur) return Fail(cur.error());
  const int64_t now = db_.Now();
  std::string bid(id);
  if (!cur->has_value()) {
    if (auto r = c.Exec("INSERT INTO device_bindings (id, device_id, instance_id, remote_context, state, sync_enabled, "
                        "policy_text, policy_images, policy_files, auth_revision, revision, created_ms, updated_ms, "
                        "last_active_ms, last_error) VALUES (?, ?, ?, ?, 'pending', 1, 'bidirectional', "
                        "'bidirectional', 'bidirectional', 1, 1, ?, ?, 0, '')",
                        {bid, std::string(device_id), std::string(instance_id), Blob{remote_context}, now, now});
        !r) {
      return Fail(r.error());
    }
  } else {
    bid = (*cur)->ID;
    // A new remote context undoes the earlier approval: the binding returns to pending with sync,
    // policy and ticket mark at their defaults. With the same context nothing is written, so an
    // authorized binding stays authorized and its revision stands.
    if ((*cur)->RemoteContext != remote_context) {
      if (auto r = c.Exec("UPDATE device_bindings SET remote_context = ?, state = 'pending', sync_enabled = 1, "
                          "policy_text = 'bidirectional', policy_images = 'bidirectional', "
                          "policy_files = 'bidirectional', auth_revision = auth_revision + 1, "
                          "revision = revision + 1, updated_ms = ?, last_error = '', ticket = 0 WHERE id = ?",
                          {Blob{remote_context}, now, bid});
          !r) {
        return Fail(r.error());
      }
    }
  }
  auto out = bindingLocked(bid);
  if (!out) return Fail(out.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  return out;
}

// Authorizes a single binding of a device that is already trusted. Reading the device and updating
// the binding happen under one hold of db_.mu, so the device cannot lose its trust in between.
Result<store::Binding> DeviceRoster::AuthorizeBinding(std::string_view id, int64_t expected_revision) {
  base::MutexLock l(db_.mu);
  changedLocked();
  auto b = bindingLocked(id);
  if (!b) return Fail(b.error());
  auto d = deviceLocked(b->DeviceID);
  if (!d || d->Trust != "trusted") {
    Error inner = Error::Of(kNoSuchDevice);
    return Fail(Error::New("store: device is not trusted: " + inner.Text()).WithCause(inner));
  }
  return bumpBinding(id, expected_revision, "state = 'authorized', auth_revision = auth_revision + 1", {});
}

// auth_revision goes up even if the switch already had this value, so each successful call ends
// the trust revision that was valid before it.
Result<store::Binding> DeviceRoster::SetBindingSync(std::string_view id, int64_t expected_revision, bool enabled) {
  base::MutexLock l(db_.mu);
  changedLocked();
  return bumpBinding(id, expected_revision, "sync_enabled = ?, auth_revision = auth_revision + 1",
                     {int64_t{enabled ? 1 : 0}});
}

Result<store::Binding> DeviceRoster::SetBindingPolicy(std::string_view id, int64_t expected_revision,
                                               const BindingPolicy& policy) {
  // Checked before the lock and before changedLocked, so a rejected policy neither waits for the
  // store nor discards the kept roster. Blank directions are rejected here too, not filled in.
  if (!policy.Valid()) return Fail(Error::New("store: invalid binding policy"));
  base::MutexLock l(db_.mu);
  changedLocked();
  // A policy change on its own raises revision but leaves auth_revision as it was.
  return bumpBinding(id, expected_revision, "policy_text = ?, policy_images = ?, policy_files = ?",
                     {policy.Text, policy.Images, policy.Files});
}

// Changes sync, policy or both against one expected revision. Calling the two setters in turn
// would not do: the first raises the revision from 7 to 8, and the second, still expecting 7,
// would fail with half the change stored.
Result<store::Binding> DeviceRoster::UpdateBinding(std::string_view id, int64_t expected_revision, std::optional<bool> sync,
                                            const std::optional<BindingPolicy>& policy) {
  if (!sync && !policy) return Fail(Error::New("store: empty binding update"));
  if (policy && !policy->Valid()) return Fail(Error::New("store: invalid binding policy"));
  // The single-field setters take db_.mu themselves, so the call is handed over before this method
  // locks it.
  if (!policy) return SetBindingSync(id, expected_revision, *sync);
  if (!sync) return SetBindingPolicy(id, expected_revision, *policy);
  base::MutexLock l(db_.mu);
  changedLocked();
  return bumpBinding(id, expected_revision,
                     "sync_enabled = ?, policy_text = ?, policy_images = ?, policy_files = ?, "
                     "auth_revision = auth_revision + 1",
                     {int64_t{*sync ? 1 : 0}, policy->Text, policy->Images, policy->Files});
}

// Records activity without touching revision or updated_ms, so frequent reports do not make a
// revision held by another caller stale.
Status DeviceRoster::ReportBinding(std::string_view id, int64_t last_active_ms, std::string_view last_error) {
  base::MutexLock l(db_.mu);
  changedLocked();
  auto n = db_.main->Exec("UPDATE device_bindings SET last_active_ms = ?, last_error = ? WHERE id = ?",
                     {last_active_ms, std::string(last_error), std::string(id)});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kNoSuchBinding);
  return Ok();
}

// The revision check and the delete are one statement. Only when nothing was deleted does a second
// read find out whether the binding is gone or has a newer revision.
Status DeviceRoster::RemoveBinding(std::string_view id, int64_t expected_revision) {
  base::MutexLock l(db_.mu);
  changedLocked();
  auto n = db_.main->Exec("DELETE FROM device_bindings WHERE id = ? AND revision = ?", {std::string(id), expected_revision});
  if (!n) return Fail(n.error());
  if (*n > 0) return Ok();
  auto b = bindingLocked(id);
  if (!b) return Fail(b.error());
  return Fail(kBindingRevisionMismatch);
}

Status DeviceRoster::SetBindingEndpoint(std::string_view id, const Bytes& endpoint, bool ticket,
                                       std::string_view pair_method) {
  // Without a ticket the mark is 0 and pair_method is ignored. Against a stored 3, a mark of 0 or
  // 1 leaves 3, because the larger one wins, while a mark of 2 replaces it. An unrecognized method
  // counts as a bare 1.
  int64_t mark = ticket ? 1 : 0;
  if (ticket && pair_method == "code") mark = kTicketByCode;
  if (ticket && pair_method == "ticket") mark = kTicketByTicket;
  base::MutexLock l(db_.mu);
  changedLocked();
  // A known method replaces the stored one (the newest proof says how the
  // device came); a bare mark only raises an absent one.
  auto n = db_.main->Exec(
      "UPDATE device_bindings SET endpoint = ?1, ticket = CASE WHEN ?2 > 1 THEN ?2 ELSE max(ticket, ?2) END "
      "WHERE id = ?3",
      {Blob{endpoint}, mark, std::string(id)});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kNoSuchBinding);
  return Ok();
}

// ---- backend instances ----

Status DeviceRoster::bindBackendInstance(Conn& c, const BackendInstance& inst) {
  // A missing key and an empty value both come back as an empty string, which the checks below
  // take as an instance not recorded yet.
  auto read = [&](const std::string& key) -> Result<std::string> {
    auto st = c.Query("SELECT v FROM meta WHERE k = ?", {key});
    if (!st) return Fail(st.error());
    auto v = st->Optional([](const Row& r) { return r.Text(0); });
    if (!v) return Fail(v.error());
    return v->value_or(std::string());
  };
  const std::string impl_key = "backend.instance." + inst.ID + ".implementation";
  const std::string conf_key = "backend.instance." + inst.ID + ".config";
  auto impl = read(impl_key);
  if (!impl) return Fail(impl.error());
  // An instance id stays tied to the implementation it was first recorded with; a different one is
  // refused before anything is deleted or written.
  if (!impl->empty() && *impl != inst.Implementation) return Fail(kDeviceRevisionMismatch);
  auto conf = read(conf_key);
  if (!conf) return Fail(conf.error());
  // A changed config hash drops the instance's bindings and channels, since they were made under
  // the old configuration. On the first call there is no stored hash, so nothing is deleted.
  if (!conf->empty() && *conf != inst.ConfigHash) {
    if (auto r = c.Exec("DELETE FROM device_bindings WHERE instance_id = ?", {inst.ID}); !r) return Fail(r.error());
    if (auto r = c.Exec("DELETE FROM channels WHERE instance_id = ?", {inst.ID}); !r) return Fail(r.error());
  }
  for (const auto& [k, v] : {std::pair{impl_key, inst.Implementation}, std::pair{conf_key, inst.ConfigHash}}) {
    Bytes value(v.begin(), v.end());
    // The upsert covers both the first recording and a changed hash. Writing the new hash in the
    // same transaction as the deletes matters: otherwise the next call would see the old hash and
    // delete again.
    if (auto r = c.Exec("INSERT INTO meta (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                        {k, Blob{value}});
        !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

Status DeviceRoster::BindBackendInstances(const std::vector<BackendInstance>& instances) {
  // Returns before the lock and before changedLocked, so an empty call leaves the kept roster
  // valid.
  if (instances.empty()) return Ok();
  base::MutexLock l(db_.mu);
  changedLocked();
  auto txn = Txn::Begin(*db_.main, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  for (const auto& inst : instances) {
    // The first failure leaves before the commit, so one instance with a conflicting
    // implementation keeps the whole batch from being committed, including deletes made for
    // earlier instances.
    if (auto r = bindBackendInstance(*db_.main, inst); !r) return r;
  }
  return txn->Commit();
}

}  // namespace kivo::store

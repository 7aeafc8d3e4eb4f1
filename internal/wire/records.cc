/*
 * Maps control records to JSON and back. ToJson begins with Start and then adds keys in wire
 * order: plain assignment writes a member even when it is empty, while the Put helpers leave empty
 * ones out unless told otherwise. Parse hands ParseAs a lambda that names the members to read, and
 * ParseAs does the parsing, the error check and the type check. Parse judges JSON types, not
 * presence or range, so an absent member just shows up as its default.
 */
#include "internal/wire/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kivo::wire {
namespace {

using jsonfields::FieldReader;
using jsonfields::PutBool;
using jsonfields::PutBytes;
using jsonfields::PutInt;
using jsonfields::PutString;
using jsonfields::PutStrings;
using jsonfields::PutUint;

OJson Start(std::string_view type) {
  OJson o = OJson::object();
  // Set first because ordered_json keeps insertion order, so "t" leads the text.
  o["t"] = type;
  return o;
}

// Parses `json`, checks "t" and lets `read` fill the record's members.
template <class T, class Fn>
Result<T> ParseAs(std::string_view json, std::string_view type, Fn read) {
  auto obj = jsonfields::ParseObject(json);
  if (!obj) return Fail(obj.error());
  FieldReader r(*obj);
  std::string t;
  // An absent "t" leaves t empty, which fails the comparison below; one that is not a string is
  // caught by Done.
  r.String("t", t);
  // Members the text lacks keep the initialisers given in the struct.
  T rec;
  read(r, rec);
  // The readers only note a failure and carry on, so this must come before rec is returned. A
  // wrong member type is reported ahead of a wrong "t".
  if (auto st = r.Done(); !st) return Fail(st.error());
  if (t != type) return Fail(Error::New(fmt::format("wire: expected a \"{}\" record", type)));
  return rec;
}

}  // namespace

OJson Hello::ToJson() const {
  OJson o = Start(kTypeHello);
  o["v"] = v;
  o["h"] = jsonfields::EncodeBytes(h);
  PutString(o, "name", name);
  PutString(o, "addr", addr);
  PutStrings(o, "caps", caps);
  return o;
}
Result<Hello> Hello::Parse(std::string_view json) {
  return ParseAs<Hello>(json, kTypeHello, [](FieldReader& r, Hello& x) {
    r.Int("v", x.v);
    r.Bytes("h", x.h);
    r.String("name", x.name);
    r.String("addr", x.addr);
    r.Strings("caps", x.caps);
  });
}

OJson Proof::ToJson() const {
  OJson o = Start(kTypeProof);
  o["sig"] = jsonfields::EncodeBytes(sig);
  PutBytes(o, "pair", pair);
  return o;
}
Result<Proof> Proof::Parse(std::string_view json) {
  return ParseAs<Proof>(json, kTypeProof, [](FieldReader& r, Proof& x) {
    r.Bytes("sig", x.sig);
    r.Bytes("pair", x.pair);
  });
}

OJson Verdict::ToJson() const {
  OJson o = Start(kTypeVerdict);
  // Written even when false. Parse also reads an absent "ok" as false.
  o["ok"] = ok;
  return o;
}
Result<Verdict> Verdict::Parse(std::string_view json) {
  return ParseAs<Verdict>(json, kTypeVerdict, [](FieldReader& r, Verdict& x) { r.Bool("ok", x.ok); });
}

OJson Ping::ToJson() const {
  OJson o = Start(kTypePing);
  o["id"] = id;
  return o;
}
Result<Ping> Ping::Parse(std::string_view json) {
  return ParseAs<Ping>(json, kTypePing, [](FieldReader& r, Ping& x) { r.String("id", x.id); });
}

OJson Pong::ToJson() const {
  OJson o = Start(kTypePong);
  o["id"] = id;
  return o;
}
Result<Pong> Pong::Parse(std::string_view json) {
  // Ping and Pong have the same members, so the "t" check in ParseAs is all that keeps a ping from
  // being read as a pong.
  return ParseAs<Pong>(json, kTypePong, [](FieldReader& r, Pong& x) { r.String("id", x.id); });
}

OJson DeviceInfo::ToJson() const {
  OJson o = Start(kTypeDeviceInfo);
  o["kind"] = kind;
  o["os"] = os;
  return o;
}
Result<DeviceInfo> DeviceInfo::Parse(std::string_view json) {
  return ParseAs<DeviceInfo>(json, kTypeDeviceInfo, [](FieldReader& r, DeviceInfo& x) {
    r.String("kind", x.kind);
    r.String("os", x.os);
  });
}

OJson ClipAck::ToJson() const {
  OJson o = Start(kTypeClipAck);
  o["id"] = id;
  o["status"] = status;
  PutString(o, "reason", reason);
  return o;
}
Result<ClipAck> ClipAck::Parse(std::string_view json) {
  return ParseAs<ClipAck>(json, kTypeClipAck, [](FieldReader& r, ClipAck& x) {
    r.String("id", x.id);
    r.String("status", x.status);
    r.String("reason", x.reason);
  });
}

OJson RelayChunkData::ToJson() const {
  OJson o = Start(kTypeRelayChunkData);
  o["v"] = v;
  o["transfer_id"] = transfer_id;
  o["index"] = index;
  o["size"] = size;
  return o;
}
Result<RelayChunkData> RelayChunkData::Parse(std::string_view json) {
  return ParseAs<RelayChunkData>(json, kTypeRelayChunkData, [](FieldReader& r, RelayChunkData& x) {
    // The struct starts at v = 1, which suits records built for sending. Clearing it makes a
    // missing "v" read as 0 instead of 1.
    x.v = 0;
    r.Int("v", x.v);
    r.String("transfer_id", x.transfer_id);
    r.Int("index", x.index);
    r.Int("size", x.size);
  });
}
bool RelayChunkData::Valid() const {
  // Parse lets any int64 through, negatives included, so both ends are checked. The size limit is
  // 4194304 + 64: 4194368 passes and 4194369 fails, as do index 4096 and size 0.
  return !transfer_id.empty() && index >= 0 && index <= kMaxRelayChunkIndex && size >= 1 &&
         size <= kMaxRelayChunk;
}

OJson RelayChunkAck::ToJson() const {
  OJson o = Start(kTypeRelayChunkAck);
  o["v"] = v;
  o["transfer_id"] = transfer_id;
  o["index"] = index;
  o["status"] = status;
  PutBytes(o, "have_bitmap", have_bitmap);
  // Zero is left out here, but index above is always written, so chunk 0 stays explicit.
  PutInt(o, "bytes_received", bytes_received);
  return o;
}
Result<RelayChunkAck> RelayChunkAck::Parse(std::string_view json) {
  return ParseAs<RelayChunkAck>(json, kTypeRelayChunkAck, [](FieldReader& r, RelayChunkAck& x) {
    r.Int("v", x.v);
    r.String("transfer_id", x.transfer_id);
    r.Int("index", x.index);
    r.String("status", x.status);
    r.Bytes("have_bitmap", x.have_bitmap);
    r.Int("bytes_received", x.bytes_received);
  });
}

OJson RelayHandoffOffer::ToJson() const {
  OJson o = Start(kTypeRelayHandoffOffer);
  o["v"] = v;
  o["transfer_id"] = transfer_id;
  o["envelope"] = envelope;
  // Kept even when empty, as "", unlike the bitmaps in the acks.
  PutBytes(o, "relay_uploaded_bitmap", relay_uploaded_bitmap, /*always=*/true);
  return o;
}
Result<RelayHandoffOffer> RelayHandoffOffer::Parse(std::string_view json) {
  // The lambda leaves envelope out because ParseAs works on Json, which sorts object keys:
  // {"b":1,"a":2} would come back as {"a":2,"b":1}.
  auto rec = ParseAs<RelayHandoffOffer>(json, kTypeRelayHandoffOffer, [](FieldReader& r, RelayHandoffOffer& x) {
    r.Int("v", x.v);
    r.String("transfer_id", x.transfer_id);
    r.Bytes("relay_uploaded_bitmap", x.relay_uploaded_bitmap);
  });
  if (!rec) return rec;
  // The envelope is passed on unchanged: read it again in document order
  // (the strict parse above has already vetted the text).
  OJson doc = OJson::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Error::New("wire: invalid relay envelope"));
  // An absent envelope is no error: the member stays null, and ToJson would write it as null.
  if (auto it = doc.find("envelope"); it != doc.end()) rec->envelope = *it;
  return rec;
}

OJson RelayHandoffAck::ToJson() const {
  OJson o = Start(kTypeRelayHandoffAck);
  o["v"] = v;
  o["transfer_id"] = transfer_id;
  // Goes out even when false, so a refusal is explicit; reason and the bitmaps go out only when
  // set.
  o["accept"] = accept;
  PutString(o, "reason", reason);
  PutBytes(o, "have_bitmap", have_bitmap);
  PutBytes(o, "want_p2p_bitmap", want_p2p_bitmap);
  return o;
}
Result<RelayHandoffAck> RelayHandoffAck::Parse(std::string_view json) {
  return ParseAs<RelayHandoffAck>(json, kTypeRelayHandoffAck, [](FieldReader& r, RelayHandoffAck& x) {
    r.Int("v", x.v);
    r.String("transfer_id", x.transfer_id);
    r.Bool("accept", x.accept);
    r.String("reason", x.reason);
    r.Bytes("have_bitmap", x.have_bitmap);
    r.Bytes("want_p2p_bitmap", x.want_p2p_bitmap);
  });
}

OJson RelayProfile::ToJson() const {
  OJson o = Start(kTypeRelayProfile);
  o["v"] = v;
  o["relay_origin"] = relay_origin;
  o["mailbox_id"] = mailbox_id;
  o["delivery_token"] = delivery_token;
  PutInt(o, "max_bytes", max_bytes);
  PutUint(o, "epoch", epoch, /*always=*/true);
  PutBytes(o, "signature", signature);
  return o;
}
Result<RelayProfile> RelayProfile::Parse(std::string_view json) {
  return ParseAs<RelayProfile>(json, kTypeRelayProfile, [](FieldReader& r, RelayProfile& x) {
    r.Int("v", x.v);
    r.String("relay_origin", x.relay_origin);
    r.String("mailbox_id", x.mailbox_id);
    r.String("delivery_token", x.delivery_token);
    r.Int("max_bytes", x.max_bytes);
    // Uint keeps the full unsigned range: 9223372036854775808 is read here, where Int would refuse
    // it.
    r.Uint("epoch", x.epoch);
    r.Bytes("signature", x.signature);
  });
}

}  // namespace kivo::wire

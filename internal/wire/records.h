// The control records of the peer session protocol.
//
// Each record is one JSON object in one control frame; "t" names its type.
// ToJson writes the keys in the record's order, leaving optional members out
// when empty; Parse reads a frame's JSON text strictly (wrong member types
// are refused, unknown members ignored) and checks "t". The clip header is in
// clip_header.h, the hedge and LAN records in control_records.h.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wire/json_fields.h"

namespace kivo::wire {

using jsonfields::OJson;
using ByteString = std::vector<uint8_t>;

// Record types ("t").
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeProof = "proof";
inline constexpr std::string_view kTypeVerdict = "verdict";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeDeviceInfo = "device_info";
inline constexpr std::string_view kTypeClip = "clip";
inline constexpr std::string_view kTypeClipAck = "clip_ack";
inline constexpr std::string_view kTypeRelayHedge = "relay_hedge";
inline constexpr std::string_view kTypeRelayChunkData = "relay_chunk_data";
inline constexpr std::string_view kTypeRelayChunkAck = "relay_chunk_ack";
inline constexpr std::string_view kTypeRelayHandoffOffer = "relay_handoff_offer";
inline constexpr std::string_view kTypeRelayHandoffAck = "relay_handoff_ack";
inline constexpr std::string_view kTypeRelayProfile = "relay_profile";

// Relay chunk frame bounds.
inline constexpr int64_t kMaxRelayChunkIndex = 4095;
inline constexpr int64_t kMaxRelayChunk = (int64_t{4} << 20) + 64;

struct Hello {
  int64_t v = 0;
  ByteString h;  // the encoded identity hello
  std::string name, addr;
  std::vector<std::string> caps;
  OJson ToJson() const;
  static Result<Hello> Parse(std::string_view json);
};

struct Proof {
  ByteString sig;
  ByteString pair;
  OJson ToJson() const;
  static Result<Proof> Parse(std::string_view json);
};

struct Verdict {
  bool ok = false;
  OJson ToJson() const;
  static Result<Verdict> Parse(std::string_view json);
};

struct Ping {
  std::string id;
  OJson ToJson() const;
  static Result<Ping> Parse(std::string_view json);
};

struct Pong {
  std::string id;
  OJson ToJson() const;
  static Result<Pong> Parse(std::string_view json);
};

struct DeviceInfo {
  std::string kind, os;
  OJson ToJson() const;
  static Result<DeviceInfo> Parse(std::string_view json);
};

struct ClipAck {
  std::string id, status, reason;
  OJson ToJson() const;
  static Result<ClipAck> Parse(std::string_view json);
};

struct RelayChunkData {
  int64_t v = 1;
  std::string transfer_id;
  int64_t index = 0;
  int64_t size = 0;
  OJson ToJson() const;
  static Result<RelayChunkData> Parse(std::string_view json);
  // transfer id set, index 0..4095, size 1..4 MiB + 64: what a receiver may
  // read after the frame.
  bool Valid() const;
};

struct RelayChunkAck {
  int64_t v = 0;
  std::string transfer_id;
  int64_t index = 0;
  std::string status;
  ByteString have_bitmap;
  int64_t bytes_received = 0;
  OJson ToJson() const;
  static Result<RelayChunkAck> Parse(std::string_view json);
};

struct RelayHandoffOffer {
  int64_t v = 0;
  std::string transfer_id;
  OJson envelope;  // embedded as a JSON value, key order kept
  ByteString relay_uploaded_bitmap;
  OJson ToJson() const;
  static Result<RelayHandoffOffer> Parse(std::string_view json);
};

struct RelayHandoffAck {
  int64_t v = 0;
  std::string transfer_id;
  bool accept = false;
  std::string reason;
  ByteString have_bitmap, want_p2p_bitmap;
  OJson ToJson() const;
  static Result<RelayHandoffAck> Parse(std::string_view json);
};

struct RelayProfile {
  int64_t v = 0;
  std::string relay_origin, mailbox_id, delivery_token;
  int64_t max_bytes = 0;
  uint64_t epoch = 0;
  ByteString signature;
  OJson ToJson() const;
  static Result<RelayProfile> Parse(std::string_view json);
};

}  // namespace kivo::wire

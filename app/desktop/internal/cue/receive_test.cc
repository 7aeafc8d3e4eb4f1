/*
 * Feeds hand-built operations through the snapshot reader and the selection, and hand-built
 * snapshots through the text functions. The op helper supplies a complete receive operation, so a
 * test names only the members it cares about. The snapshots for the text tests are filled in
 * directly, which lets them combine fields without going through JSON. Most expected texts are the
 * zh-CN ones, with an English check for a title and a byte line.
 */
#include "app/desktop/internal/cue/receive.h"

#include <gtest/gtest.h>

namespace kivo::cue {
namespace {

// By default a text receive from "dev-1" with no files and no known total, which is too small to
// be followed on its own.
api::Json op(std::string id, std::string state, api::Json receive_extra = api::Json::object()) {
  api::Json r = {{"peer_id", "dev-1"}, {"state", state}, {"content_kind", "text"}, {"file_count", 0},
                 {"progress", {{"bytes_received", 0}, {"total_bytes", 0}}}};
  // Extras replace whole members and are not merged: passing a progress with only total_bytes
  // drops bytes_received, which then reads as 0.
  for (auto& [k, v] : receive_extra.items()) r[k] = v;
  return api::Json{{"id", id}, {"kind", "receive"}, {"receive", r}};
}

TEST(CueReceive, OnlyReceiveOperationsInAShownStateGiveASnapshot) {
  EXPECT_FALSE(ReceiveSnapshotFromOperation("", api::Json{{"id", "x"}, {"kind", "send"}, {"receive", {}}}));
  EXPECT_FALSE(ReceiveSnapshotFromOperation("", api::Json{{"id", "x"}, {"kind", "receive"}}));
  EXPECT_FALSE(ReceiveSnapshotFromOperation("", op("x", "discarded")));
  // An array has no members, so its kind reads as empty and it is no receive operation.
  EXPECT_FALSE(ReceiveSnapshotFromOperation("", api::Json::array()));
  // Members of unexpected types read as absent, never throw.
  EXPECT_FALSE(ReceiveSnapshotFromOperation("", api::Json{{"id", 5}, {"kind", "receive"}, {"receive", "x"}}));
  // Both numbers arrive as strings and read as 0. The zero total then makes the snapshot
  // Indeterminate, but the snapshot itself is still given.
  auto odd = op("x", "receiving", {{"file_count", "many"}, {"progress", {{"total_bytes", "1"}}}});
  auto s = ReceiveSnapshotFromOperation("", odd);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->FileCount, 0);
  EXPECT_TRUE(s->Indeterminate);
}

TEST(CueReceive, SnapshotFieldsFollowTheOperation) {
  auto s = ReceiveSnapshotFromOperation(
      "  Laptop \n", op("op1", "receiving",
                        {{"content_kind", "file"}, {"file_count", 2},
                         {"progress", {{"bytes_received", 250}, {"total_bytes", 1000}}}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->OperationID, "op1");
  EXPECT_EQ(s->Phase, ReceivePhaseActive);
  EXPECT_EQ(s->PeerName, "Laptop");
  EXPECT_EQ(s->ContentKind, "file");
  EXPECT_EQ(s->FileCount, 2);
  EXPECT_EQ(s->BytesReceived, 250);
  EXPECT_EQ(s->TotalBytes, 1000);
  EXPECT_FALSE(s->Indeterminate);
  // 250 of 1000 bytes.
  EXPECT_FLOAT_EQ(s->Fraction, 0.25f);

  // No name: the device id; more received than announced: clamped.
  s = ReceiveSnapshotFromOperation(" ", op("op1", "receiving", {{"progress", {{"bytes_received", 5000}, {"total_bytes", 1000}}}}));
  // The blank name is trimmed to nothing, and "dev-1" comes from the defaults of op.
  EXPECT_EQ(s->PeerName, "dev-1");
  EXPECT_FLOAT_EQ(s->Fraction, 1.0f);

  // Committed is always whole.
  s = ReceiveSnapshotFromOperation("", op("op1", "committed", {{"progress", {{"bytes_received", 1}, {"total_bytes", 1000}}}}));
  EXPECT_EQ(s->Phase, ReceivePhaseDone);
  // By the byte counts alone this would be 0.001; the phase overrides them.
  EXPECT_FLOAT_EQ(s->Fraction, 1.0f);

  auto failed = op("op1", "failed");
  // Added after op returns, because the error sits beside the receive part and op's extras only
  // reach inside it.
  failed["error"] = {{"code", "cancelled"}};
  EXPECT_TRUE(ReceiveSnapshotFromOperation("", failed)->CancelledByPeer);
  failed["error"] = {{"code", "network"}};
  EXPECT_FALSE(ReceiveSnapshotFromOperation("", failed)->CancelledByPeer);
  // "cancelled" only counts for a failed transfer.
  auto active = op("op1", "receiving");
  active["error"] = {{"code", "cancelled"}};
  EXPECT_FALSE(ReceiveSnapshotFromOperation("", active)->CancelledByPeer);
}

TEST(CueReceive, TheActiveOperationWinsElseTheFirstLargeOneStillReceiving) {
  // The order matters: "small" is under the 256 KiB limit and "done" is no longer receiving, so
  // "big" is the first that qualifies, and "files" after it must not replace it.
  const std::vector<api::Json> ops = {
      api::Json{{"id", "send"}, {"kind", "send"}},
      op("small", "receiving", {{"progress", {{"total_bytes", 200 * 1024}}}}),
      op("done", "committed", {{"content_kind", "file"}}),
      op("big", "receiving", {{"progress", {{"total_bytes", 300 * 1024}}}}),
      op("files", "receiving", {{"file_count", 1}}),
  };
  auto id = [](const api::Json* j) { return j ? (*j)["id"].get<std::string>() : std::string("none"); };
  EXPECT_EQ(id(selectReceiveOperation(ops, "")), "big");
  // The active id lifts the size limit, and in the next check the need to be still receiving.
  EXPECT_EQ(id(selectReceiveOperation(ops, "small")), "small");
  EXPECT_EQ(id(selectReceiveOperation(ops, "done")), "done");
  EXPECT_EQ(id(selectReceiveOperation(ops, "gone")), "big");
  EXPECT_EQ(id(selectReceiveOperation(ops, "send")), "big");  // not a receive
  // The braced list is a temporary that lives to the end of the full expression, so the returned
  // pointer is still valid when the lambda reads it.
  EXPECT_EQ(id(selectReceiveOperation({ops[0], ops[1], ops[2]}, "")), "none");
  for (std::string kind : {"file", "directory", "mixed"}) {
    // The total is 0 here, so the kind alone makes the operation large.
    EXPECT_EQ(id(selectReceiveOperation({op("k", "receiving", {{"content_kind", kind}})}, "")), "k") << kind;
  }
  // An image is judged by its size, and the default total of 0 is below the limit.
  EXPECT_EQ(id(selectReceiveOperation({op("img", "receiving", {{"content_kind", "image"}})}, "")), "none");
}

TEST(CueReceive, Titles) {
  // Several rows pin the order of the checks: a directory with 3 files is still a folder, a "text"
  // with 1 file is a file, and an empty peer name prints as an ellipsis.
  struct Case {
    ReceivePhase phase;
    std::string kind;
    int files;
    std::string peer;
    bool cancelled;
    std::string want;
  } cases[] = {
      {ReceivePhaseFailed, "file", 1, "A", true, "对端已取消发送"},
      {ReceivePhaseFailed, "file", 1, "A", false, "接收中断，连接已断开"},
      {ReceivePhaseDone, "directory", 3, "A", false, "已接收来自 A 的文件夹"},
      {ReceivePhaseDone, "mixed", 3, "A", false, "已接收 3 个文件（来自 A）"},
      {ReceivePhaseDone, "text", 1, "A", false, "已接收来自 A 的文件"},
      {ReceivePhaseDone, "file", 0, "A", false, "已接收来自 A 的文件"},
      {ReceivePhaseDone, "image", 0, "A", false, "已接收来自 A 的图片"},
      {ReceivePhaseDone, "text", 0, "A", false, "已接收来自 A 的内容"},
      {ReceivePhaseActive, "directory", 0, "A", false, "正在接收来自 A 的文件夹"},
      {ReceivePhaseActive, "mixed", 2, "", false, "正在接收 2 个文件（来自 …）"},
      {ReceivePhaseActive, "file", 1, "A", false, "正在接收来自 A 的文件"},
      {ReceivePhaseActive, "image", 0, "A", false, "正在接收来自 A 的图片"},
      {ReceivePhaseActive, "", 0, "A", false, "正在接收来自 A 的内容"},
  };
  for (const auto& c : cases) {
    ReceiveSnapshot s{.Phase = c.phase, .CancelledByPeer = c.cancelled, .PeerName = c.peer,
                      .ContentKind = c.kind, .FileCount = c.files};
    EXPECT_EQ(formatReceiveTitle("zh-CN", &s), c.want);
  }
  EXPECT_EQ(formatReceiveTitle("zh-CN", nullptr), "");
  // No content kind is set, so the count of 4 alone selects the plural wording.
  ReceiveSnapshot s{.Phase = ReceivePhaseActive, .PeerName = "Box", .FileCount = 4};
  EXPECT_EQ(formatReceiveTitle("en", &s), "Receiving 4 files from Box");
}

TEST(CueReceive, BadgesAndByteLines) {
  // Takes the snapshot by value, so a braced temporary can be passed and its address stays valid
  // during the call. Fields not named keep their defaults.
  auto badge = [](ReceiveSnapshot s) { return formatReceiveBadgeText("zh-CN", &s); };
  EXPECT_EQ(badge({.Phase = ReceivePhaseDone}), "已接收");
  EXPECT_EQ(badge({.Phase = ReceivePhaseFailed}), "失败");
  EXPECT_EQ(badge({.Phase = ReceivePhaseActive, .Indeterminate = true}), "传输中…");
  // As a float, 0.425 times 100 is just above 42.5, which rounds up to 43.
  EXPECT_EQ(badge({.Phase = ReceivePhaseActive, .Fraction = 0.425f}), "43%");
  EXPECT_EQ(badge({.Phase = ReceivePhaseActive, .Fraction = 0.999f}), "100%");
  EXPECT_EQ(badge({.Phase = ReceivePhaseActive, .Fraction = 0}), "0%");
  EXPECT_EQ(formatReceiveBadgeText("zh-CN", nullptr), "");

  auto bytes = [](ReceiveSnapshot s) { return formatReceiveBytesText("zh-CN", &s); };
  // The total is printed, not the 10 bytes received; with a total of 0 the received count takes
  // its place, as in the 512 B case.
  EXPECT_EQ(bytes({.Phase = ReceivePhaseDone, .BytesReceived = 10, .TotalBytes = 2048}), "2.0 KB · 已写入剪贴板");
  EXPECT_EQ(bytes({.Phase = ReceivePhaseDone, .BytesReceived = 0, .TotalBytes = 0}), "已写入剪贴板");
  EXPECT_EQ(bytes({.Phase = ReceivePhaseDone, .BytesReceived = 512, .TotalBytes = 0}), "512 B · 已写入剪贴板");
  // Neither count is known, so the line is empty rather than "0 B / 0 B".
  EXPECT_EQ(bytes({.Phase = ReceivePhaseFailed, .BytesReceived = 0, .TotalBytes = 0}), "");
  EXPECT_EQ(bytes({.Phase = ReceivePhaseFailed, .BytesReceived = 4096, .TotalBytes = 0}), "已接收 4.0 KB");
  // A failed transfer with a total keeps the same "received / total" form as an active one.
  EXPECT_EQ(bytes({.Phase = ReceivePhaseFailed, .BytesReceived = 1024, .TotalBytes = 2048}), "1.0 KB / 2.0 KB");
  EXPECT_EQ(bytes({.Phase = ReceivePhaseActive, .Indeterminate = true}), "正在接收…");
  EXPECT_EQ(bytes({.Phase = ReceivePhaseActive, .BytesReceived = 1048576, .Indeterminate = true}), "已接收 1.0 MB");
  EXPECT_EQ(bytes({.Phase = ReceivePhaseActive, .BytesReceived = 1, .TotalBytes = 1073741824}), "1 B / 1.0 GB");
  EXPECT_EQ(formatReceiveBytesText("zh-CN", nullptr), "");
  // BytesReceived stays 0, which does not matter once a total is there.
  ReceiveSnapshot en{.Phase = ReceivePhaseDone, .TotalBytes = 2048};
  EXPECT_EQ(formatReceiveBytesText("en", &en), "2.0 KB · Copied to clipboard");
}

TEST(CueReceive, HumanBytes) {
  // The values sit on both sides of the unit limits. 1048575 is one byte short of a MB, so it
  // stays in KB and its 1023.999 rounds to 1024.0. INT64_MAX becomes 2^63 as a double, and divided
  // by 2^30 that is 8589934592.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{-5, "0 B"},          {0, "0 B"},         {1023, "1023 B"},         {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"},
               {INT64_MAX, "8589934592.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace kivo::cue

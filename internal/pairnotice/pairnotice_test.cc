/*
 * Compares whole notification texts with expected strings, across languages and ways of joining.
 * Table-driven cases cover both entry points, and a last test feeds in names that look like format
 * directives.
 */
#include "internal/pairnotice/pairnotice.h"

#include <gtest/gtest.h>

namespace kivo::pairnotice {
namespace {

// "zh-CN" and "fr" are both outside the catalogue and expect the source texts. The cases with info
// "Desk" check that the two names land in the right order, in English and Japanese.
TEST(PairNoticeTest, EachWayOfComingHasItsBody) {
  struct Case {
    const char *language, *name, *info, *title, *body;
  } cases[] = {
      {"en", "Laptop", "code", "New device",
       "Laptop entered this device's pairing code. Open kivo, verify fingerprints and approve."},
      {"en", "Laptop", "Desk", "New device", "Laptop, introduced by Desk, requests to join. Open kivo to approve or reject."},
      {"en", "Laptop", "", "New device", "Laptop requests clipboard sync. Open kivo to approve or reject."},
      {"zh-CN", "Laptop", "", "新设备", "Laptop 请求同步剪贴板。打开 kivo 批准或拒绝。"},
      {"de", "Laptop", "code", "Neues Gerät",
       "Laptop hat den Kopplungscode dieses Geräts eingegeben. Öffne kivo, prüfe die Fingerabdrücke und bestätige."},
      {"fr", "Laptop", "code", "新设备", "Laptop 输入了本机配对码。打开 kivo，核对指纹后批准。"},
      {"ja", "PC", "Desk", "新しいデバイス", "PC（Desk の紹介）が参加を求めています。kivo を開いて承認または拒否してください。"},
      {"ru", "PC", "", "Новое устройство", "PC запрашивает синхронизацию буфера обмена. Откройте kivo, чтобы подтвердить или отклонить."},
      {"pt-BR", "PC", "code", "Novo dispositivo",
       "PC digitou o código de pareamento deste dispositivo. Abra o kivo, confira as impressões digitais e aprove."},
  };
  for (const Case& c : cases) {
    auto [title, body] = Text(c.language, c.name, c.info);
    EXPECT_EQ(title, c.title) << c.language;
    // Prints the language and info because several cases share a language.
    EXPECT_EQ(body, c.body) << c.language << " " << c.info;
  }
}

// A ticket join is neither a typed code nor a plain request.
TEST(PairNoticeTest, ATicketJoinHasABodyOfItsOwn) {
  struct Case {
    const char *language, *title, *body;
  } cases[] = {
      {"en", "New device", "Laptop used a pairing ticket exported from this device. Open kivo, verify fingerprints and approve."},
      {"zh-CN", "新设备", "Laptop 使用了本机导出的配对票据。打开 kivo，核对指纹后批准。"},
      {"ja", "新しいデバイス",
       "Laptop がこのデバイスからエクスポートしたペアリングチケットを使いました。kivo を開き、指紋を確認してから承認してください。"},
  };
  for (const Case& c : cases) {
    auto [title, body] = TicketText(c.language, "Laptop");
    EXPECT_EQ(title, c.title) << c.language;
    EXPECT_EQ(body, c.body) << c.language;
    // Uses the same name and language on both sides, so only a different body text can make them
    // unequal.
    for (std::string_view info : {"code", ""}) EXPECT_NE(body, Text(c.language, "Laptop", info).second) << c.language;
  }
}

// If Format scanned its own output, the "%s%s" given as the first name would swallow the
// introducer's name. The expected body has both names intact and "%d" in the second place.
TEST(PairNoticeTest, NamesAreInsertedAsTheyAre) {
  auto [_, body] = Text("en", "%s%s", "%d");
  EXPECT_EQ(body, "%s%s, introduced by %d, requests to join. Open kivo to approve or reject.");
}

}  // namespace
}  // namespace kivo::pairnotice

/*
 * Builds the title and body of a pairing notification in the requested language. Text chooses a
 * body by how the device came, and TicketText uses the ticket body; both look their texts up with
 * Translate and fill in the names with Format. The table is constant and the bodies are picked by
 * row number, so the order of its rows matters.
 */
#include "internal/pairnotice/pairnotice.h"

#include <array>

namespace kivo::pairnotice {
namespace {

// `source` is both the lookup key and the text shown when no translation fits. The views point to
// string literals, which live as long as the program.
struct Entry {
  std::string_view source, en, ja, pt_br, ru, de;
};

// Rows: 0 title, 1 typed code, 2 introduced, 3 plain request, 4 ticket. Names are filled in by
// position, so each translation needs as many "%s" as its source, in the same order: in row 2
// first the new device, then its introducer.
constexpr std::array<Entry, 5> kTexts = {{
    {"新设备", "New device", "新しいデバイス", "Novo dispositivo", "Новое устройство", "Neues Gerät"},
    {"%s 输入了本机配对码。打开 kivo，核对指纹后批准。",
     "%s entered this device's pairing code. Open kivo, verify fingerprints and approve.",
     "%s がこのデバイスのペアリングコードを入力しました。kivo を開き、指紋を確認してから承認してください。",
     "%s digitou o código de pareamento deste dispositivo. Abra o kivo, confira as impressões digitais e aprove.",
     "%s ввёл код сопряжения этого устройства. Откройте kivo, сверьте отпечатки и подтвердите.",
     "%s hat den Kopplungscode dieses Geräts eingegeben. Öffne kivo, prüfe die Fingerabdrücke und bestätige."},
    {"%s 由 %s 介绍，请求加入。打开 kivo 批准或拒绝。",
     "%s, introduced by %s, requests to join. Open kivo to approve or reject.",
     "%s（%s の紹介）が参加を求めています。kivo を開いて承認または拒否してください。",
     "%s, apresentado por %s, pede para entrar. Abra o kivo para aprovar ou recusar.",
     "%s (по приглашению %s) просит присоединиться. Откройте kivo, чтобы подтвердить или отклонить.",
     "%s, vorgestellt von %s, möchte beitreten. Öffne kivo, um zu bestätigen oder abzulehnen."},
    {"%s 请求同步剪贴板。打开 kivo 批准或拒绝。", "%s requests clipboard sync. Open kivo to approve or reject.",
     "%s がクリップボードの同期を求めています。kivo を開いて承認または拒否してください。",
     "%s solicita a sincronização da área de transferência. Abra o kivo para aprovar ou recusar.",
     "%s запрашивает синхронизацию буфера обмена. Откройте kivo, чтобы подтвердить или отклонить.",
     "%s möchte die Zwischenablage synchronisieren. Öffne kivo, um zu bestätigen oder abzulehnen."},
    {"%s 使用了本机导出的配对票据。打开 kivo，核对指纹后批准。",
     "%s used a pairing ticket exported from this device. Open kivo, verify fingerprints and approve.",
     "%s がこのデバイスからエクスポートしたペアリングチケットを使いました。kivo を開き、指紋を確認してから承認してください。",
     "%s usou um ticket de pareamento exportado deste dispositivo. Abra o kivo, confira as impressões digitais e aprove.",
     "%s использовал билет сопряжения, экспортированный с этого устройства. Откройте kivo, сверьте отпечатки и "
     "подтвердите.",
     "%s hat ein von diesem Gerät exportiertes Kopplungsticket verwendet. Öffne kivo, prüfe die Fingerabdrücke "
     "und bestätige."},
}};

std::string_view Translate(std::string_view language, std::string_view source) {
  for (const Entry& e : kTexts) {
    if (e.source != source) continue;
    if (language == "en") return e.en;
    if (language == "ja") return e.ja;
    if (language == "pt-BR") return e.pt_br;
    if (language == "ru") return e.ru;
    if (language == "de") return e.de;
    // The row was found but the language is not in the catalogue, as with "zh-CN" or "fr".
    return e.source;
  }
  // A text without a row comes back as it is, so a mistyped key shows up untranslated rather than
  // as an error.
  return source;
}

// Each "%s" in turn replaced by the next name; the names are inserted as
// they are, never read as formats themselves.
std::string Format(std::string_view text, std::initializer_list<std::string_view> names) {
  std::string out;
  auto next = names.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // Only `text` is scanned, never the output, so a "%s" inside a name stays as it is. Once the
    // names run out, further "%s" are copied literally.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next != names.end()) {
      out += *next++;
      // Steps over the "s"; the loop's own increment steps past the "%".
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> Text(std::string_view language, std::string_view name, std::string_view info) {
  // Looked up by its text, which must stay equal to the source of row 0 or the title would lose
  // its translations.
  std::string title(Translate(language, "新设备"));
  // Tested before the non-empty case, which would otherwise present "code" as the introducer's
  // name.
  if (info == "code") return {title, Format(Translate(language, kTexts[1].source), {name})};
  if (!info.empty()) return {title, Format(Translate(language, kTexts[2].source), {name, info})};
  return {title, Format(Translate(language, kTexts[3].source), {name})};
}

std::pair<std::string, std::string> TicketText(std::string_view language, std::string_view name) {
  return {std::string(Translate(language, "新设备")), Format(Translate(language, kTexts[4].source), {name})};
}

}  // namespace kivo::pairnotice

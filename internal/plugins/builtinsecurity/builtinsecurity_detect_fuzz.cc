// The detector reads the text, file names and source application of every
// clip, all of them outside bytes. None may crash it or make it fail; the
// scanned prefix must never split a character of well-formed text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/plugins/builtinsecurity/detector.h"
#include "internal/textutil/utf8.h"

using namespace kivo::builtinsecurity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Detector* detector = [] {
    DetectorOptions o;
    o.max_scan_bytes = 4096;
    o.custom_patterns = {"(?i)internal-[0-9]{4}"};
    o.custom_keywords = {"falcon", "été"};
    o.blocked_apps = {"Blocked.exe"};
    return Detector::New(o)->release();
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, names a file and an application.
  kivo::plugin::Item item;
  if (auto nl = in.find('\n'); nl != std::string_view::npos && nl < 300) {
    std::string head(in.substr(0, nl));
    item.files.push_back({head, 1});
    kivo::sourceapp::Application app;
    app.identifier = head;
    app.name = head;
    item.source_application = app;
    (void)MatchSensitiveFilename(head);
    (void)IsValidJWTHeader(head);
    (void)IsPlaceholderValue(head);
  }
  item.text = std::string(in);
  auto m = detector->Evaluate(kivo::runtime::Context::Background(), item);
  if (!m) std::abort();
  if (kivo::textutil::ValidUtf8(in) && !kivo::textutil::ValidUtf8(ScanPrefix(in, 1024))) std::abort();
  return 0;
}

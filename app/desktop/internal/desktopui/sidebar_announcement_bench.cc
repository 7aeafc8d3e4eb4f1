// sidebar_announcement_bench: stripping a 1 MiB announcement to plain
// text, one JSON object a line:
//
//   strip_1mib_markdown     typical content: headings, lists, links, emphasis
//   strip_1mib_brackets     hostile content: unclosed links and brackets
//   strip_1mib_floor        the floor: one copy of the text byte by byte
//                           (what any scan of it costs at least)
//   summary_1mib_markdown   the card's one-line summary of the same text
//
// Goal: a 1 MiB announcement stripped in at most 20 ms (median).
#include <string>

#include "app/desktop/internal/desktopui/sidebar_announcement.h"
#include "internal/benchstat/stats.h"

int main() {
  using namespace kivo;
  std::string markdown;
  while (markdown.size() < (1u << 20)) {
    markdown +=
        "## Release notes\r\n- **Faster** sync over [the relay](https://example.com/relay)\n"
        "1. Run `kivo status` to check\n> Note: *restart* the __desktop__ app\n\nPlain paragraph text, 你好。\n";
  }
  std::string brackets;
  while (brackets.size() < (1u << 20)) brackets += "[a](b [c] [[d](";
  constexpr int reps = 30;
  volatile size_t sink = 0;
  benchstat::PrintLatency("strip_1mib_markdown", reps, benchstat::Measure(reps, [&] {
                            sink = sink + desktopui::stripAnnouncementMarkdown(markdown).size();
                          }));
  benchstat::PrintLatency("strip_1mib_brackets", reps, benchstat::Measure(reps, [&] {
                            sink = sink + desktopui::stripAnnouncementMarkdown(brackets).size();
                          }));
  benchstat::PrintLatency("strip_1mib_floor", reps, benchstat::Measure(reps, [&] {
                            std::string out;
                            out.reserve(markdown.size());
                            for (char c : markdown) {
                              if (c != '\r') out.push_back(c);
                            }
                            sink = sink + out.size();
                          }));
  benchstat::PrintLatency("summary_1mib_markdown", reps, benchstat::Measure(reps, [&] {
                            sink = sink + desktopui::announcementSummary(markdown).size();
                          }));
  return 0;
}

// SharedText: an item's text, made once and shared by every copy of the
// item. A clip's text can be tens of MiB, and the pipeline gives each
// processor its own item (and takes a copy back from each that succeeds),
// as enrichment and actions do: copying the text each time held it several
// times over while one clip was processed. The text never changes once made,
// so copies share it.
//
// Thread-safety: immutable; copies may be read and copied on any threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::engine::registry {

class SharedText {
 public:
  SharedText() = default;
  // Implicit: a text is a value wherever an item is built.
  SharedText(std::string text)  // NOLINT(google-explicit-constructor)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // Shares bytes someone else keeps (a content object's part).
  explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator std::string_view() const { return str(); }  // NOLINT(google-explicit-constructor)
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace kivo::engine::registry

// Plug-in settings schemas: a small subset of JSON Schema draft 2020-12
// with the keywords x-kivo-settings-version and x-kivo-ui.
//
// Parse checks a schema into a Definition (with a canonical text that other
// parts hash to identify it); Validate, Normalize and NormalizeDefaults
// check settings documents against it and fill declared defaults;
// ValidateField checks one form field; Localized picks a node's texts for a
// language.
//
// Failures are coded errors: code() is one of "invalid_schema",
// "unsupported_schema", "limit_exceeded", "invalid_json", "type", "range",
// "length", "items", "enum", "required", "unknown_property",
// "invalid_default"; the text reads "settings: <code> at <path>" where the
// path is the JSON pointer of the failing node or value (empty for the
// whole document). ErrorPath gives the path back.
//
// Thread-safety: a Definition never changes after Parse and may be shared.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "plugin/settings/value.h"

namespace kivo::settings {

inline constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

struct UIText {
  std::string title, description, group;
  std::vector<std::string> option_labels;
};

struct UI {
  std::string widget;
  int64_t order = 0;
  std::string group;
  std::vector<std::string> option_labels;
  std::map<std::string, std::optional<UIText>> i18n;
};

struct Schema {
  std::string dialect;
  int64_t version = 0;
  std::string type, title, description;
  std::map<std::string, Schema> properties;
  std::vector<std::string> required;
  bool has_required = false;
  std::optional<bool> additional_properties;
  std::shared_ptr<Schema> items;
  std::optional<std::vector<Value>> enum_values;
  std::optional<Value> default_value;
  std::optional<double> minimum, maximum;
  std::optional<int64_t> min_length, max_length, min_items, max_items;
  bool write_only = false;
  std::optional<UI> ui;
};

struct Text {
  std::string title, description, group;
  std::vector<std::string> option_labels;
};

class Definition {
 public:
  const Schema& root() const { return root_; }
  // The canonical text (empty for a definition without one).
  std::string JSON() const { return canonical_; }

  Status Validate(std::string_view settings) const;
  Result<std::string> Normalize(std::string_view settings) const;
  Result<std::string> NormalizeDefaults(std::string_view defaults) const;

 private:
  friend Result<Definition> Parse(std::string_view);
  Result<std::string> Norm(std::string_view doc, bool defaults) const;
  Schema root_;
  std::string canonical_;
};

Result<Definition> Parse(std::string_view schema);
Result<std::map<std::string, Value>> DecodeValues(std::string_view settings);
Status ValidateField(const Schema& node, const Value& value);
Text Localized(const Schema& node, std::string_view language);
std::vector<std::string> LanguageChain(std::string_view tag);
bool ValidLanguage(std::string_view tag);
bool ValidText(std::string_view text, size_t max_code_points);

Error SettingsError(std::string_view code, std::string_view path);
std::string ErrorPath(const Error& e);

}  // namespace kivo::settings

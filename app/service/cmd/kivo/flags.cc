#include "app/service/cmd/kivo/flags.h"

#include <algorithm>
#include <charconv>

#include "app/service/cmd/kivo/goformat.h"

namespace kivo::cli {
namespace {

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(usage), def ? "true" : ""});
}
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  std::string text = def.empty() ? "" : Quote(def);
  *target = std::move(def);
  flags_.push_back({std::move(name), Kind::kString, target, std::move(usage), std::move(text)});
}
void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kInt, target, std::move(usage), def == 0 ? "" : std::to_string(def)});
}
void FlagSet::Duration(std::string name, int64_t* target_ns, int64_t def_ns, std::string usage) {
  *target_ns = def_ns;
  flags_.push_back(
      {std::move(name), Kind::kDuration, target_ns, std::move(usage), def_ns == 0 ? "" : FormatDuration(def_ns)});
}

void FlagSet::StringList(std::string name, std::vector<std::string>* target, std::string usage) {
  target->clear();
  flags_.push_back({std::move(name), Kind::kStringList, target, std::move(usage), ""});
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string_view type;
    switch (f->kind) {
      case Kind::kBool: type = ""; break;
      case Kind::kString: type = "string"; break;
      case Kind::kInt: type = "int"; break;
      case Kind::kDuration: type = "duration"; break;
      case Kind::kStringList: type = "value"; break;
    }
    out += FlagDefaultsEntry(f->name, type, f->usage, f->def_text);
  }
  return out;
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::WasSet(std::string_view name) const {
  const Flag* f = Find(name);
  return f != nullptr && set_targets_.count(f->target) > 0;
}

Status FlagSet::SetValue(const Flag& f, std::string_view value, bool has_value) {
  switch (f.kind) {
    case Kind::kBool: {
      if (!has_value) {
        *static_cast<bool*>(f.target) = true;
        break;
      }
      auto b = ParseBool(value);
      if (!b) return Fail(Error::New(FlagInvalidBoolText(value, f.name)));
      *static_cast<bool*>(f.target) = *b;
      break;
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      break;
    case Kind::kInt: {
      int64_t v = 0;
      std::string_view digits = value;
      int base = 10;
      bool neg = false;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
      }
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
      }
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
        return Fail(Error::New(FlagInvalidValueText(value, f.name, "parse error")));
      }
      if (ec == std::errc::result_out_of_range) {
        return Fail(Error::New(FlagInvalidValueText(value, f.name, "value out of range")));
      }
      *static_cast<int64_t*>(f.target) = neg ? -v : v;
      break;
    }
    case Kind::kStringList: {
      auto* list = static_cast<std::vector<std::string>*>(f.target);
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view piece = value.substr(start, comma - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (!piece.empty()) list->emplace_back(piece);
        start = comma + 1;
      }
      break;
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return Fail(Error::New(FlagInvalidValueText(value, f.name, "parse error")));
      *static_cast<int64_t*>(f.target) = *d;
      break;
    }
  }
  set_targets_.insert(f.target);
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  auto st = ParseFlags(args);
  if (!st && err_out_ != nullptr && !IsHelpRequest(st.error())) {
    std::string text = st.error().Text() + "\n" + FlagUsageHeader(name_) + Defaults();
    std::fwrite(text.data(), 1, text.size(), err_out_);
    std::fflush(err_out_);
  }
  return st;
}

Status FlagSet::ParseFlags(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Error::New(FlagBadSyntaxText(s)));
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Fail(Error::Of(kHelpRequested));
      return Fail(Error::New(FlagUndefinedText(name)));
    }
    if (f->kind != Kind::kBool && !has_value) {
      if (i >= args.size()) return Fail(Error::New(FlagNeedsArgumentText(name)));
      value = args[i++];
      has_value = true;
    }
    if (auto st = SetValue(*f, value, has_value); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

bool IsHelpRequest(const Error& e) { return e.Is(kHelpRequested); }

Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs, std::vector<std::string> args) {
  std::vector<std::string> positional;
  for (;;) {
    if (auto st = fs.Parse(args); !st) return Fail(st.error());
    args = fs.Args();
    if (args.empty()) break;
    positional.push_back(args.front());
    args.erase(args.begin());
  }
  return positional;
}

bool HasHelpFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

bool HasJsonWord(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--json" || a == "-json" || a == "--json=true" || a == "-json=true") return true;
  }
  return false;
}

}  // namespace kivo::cli

/*
 * Maps token kinds to printable names and identifier texts to keyword kinds. Both directions use a
 * table position as an offset from TAnd, so the two tables must keep the order of the TokenType
 * enum.
 */
#include "internal/luavm/ast/token.h"

#include <array>

namespace kivo::luavm::ast {
namespace {

// The position gives the kind: "nil" is at 12, so it becomes TAnd + 12, which is TNil.
constexpr std::array<std::string_view, 22> kKeywords = {
    "and", "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",    "in",
    "local", "nil", "not", "or",   "return", "repeat", "then",  "true", "until",    "while", "goto",
};

constexpr std::array<std::string_view, 33> kNames = {
    "TAnd",   "TBreak", "TDo",     "TElse",   "TElseIf", "TEnd",    "TFalse", "TFor",   "TFunction",
    "TIf",    "TIn",    "TLocal",  "TNil",    "TNot",    "TOr",     "TReturn", "TRepeat", "TThen",
    "TTrue",  "TUntil", "TWhile",  "TGoto",   "TEqeq",   "TNeq",    "TLte",   "TGte",   "T2Comma",
    "T3Comma", "T2Colon", "TIdent", "TNumber", "TString", "UNARY",
};

}  // namespace

std::string TokenName(int type) {
  if (type >= TAnd && type <= UNARY) return std::string(kNames[type - TAnd]);
  if (type >= 0 && type < 128) return std::string(1, static_cast<char>(type));
  // Reached by TEOF, among others, whose -1 fits neither range.
  return std::string();
}

int KeywordType(std::string_view text) {
  for (size_t i = 0; i < kKeywords.size(); i++) {
    if (kKeywords[i] == text) return TAnd + static_cast<int>(i);
  }
  return TIdent;
}

std::string Token::String() const { return "<type:" + name + ", str:" + str + ">"; }

}  // namespace kivo::luavm::ast

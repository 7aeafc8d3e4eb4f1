// Tokens and source positions of Lua chunks.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

namespace kivo::luavm::ast {

struct Position {
  std::string source;
  int line = 0;    // from 1; -1 once the end of the input has been read
  int column = 0;  // bytes read so far on the current line
};

// Token kinds: single-character tokens use the character's code; the
// others count up from 57346 in this order.
enum TokenType : int {
  TEOF = -1,
  TAnd = 57346, TBreak, TDo, TElse, TElseIf, TEnd, TFalse, TFor, TFunction, TIf, TIn, TLocal,
  TNil, TNot, TOr, TReturn, TRepeat, TThen, TTrue, TUntil, TWhile, TGoto,
  TEqeq, TNeq, TLte, TGte, T2Comma, T3Comma, T2Colon, TIdent, TNumber, TString, UNARY,
};

struct Token {
  int type = 0;
  std::string name;
  std::string str;
  Position pos;

  // "<type:NAME, str:STR>"
  std::string String() const;
};

// The name of a token kind: the table name of named kinds, the character
// itself for single-character tokens.
std::string TokenName(int type);
// The keyword kind of an identifier text, or TIdent.
int KeywordType(std::string_view text);

}  // namespace kivo::luavm::ast

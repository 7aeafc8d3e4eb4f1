// The lexer of Lua chunks: Scanner cuts bytes into tokens, Lexer is the
// parser's token source, and Error is the front end's one error record.
//
// Lua 5.1's tokens plus the reserved word `goto` and `::`. Numerals stay
// text (the compiler reads them); string literals are decoded here.
//
// Thread-safety: a Scanner and a Lexer serve exactly one parse.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "internal/luavm/ast/token.h"

namespace kivo::luavm::parse {

struct Error {
  ast::Position pos;
  std::string message;
  std::string token;

  // "src line:L(column:C) near 'tok':   msg\n", or "src at EOF:   msg\n".
  std::string Text() const;
};

// An Error in flight: the front end abandons the parse at the first one.
class ParseFailure : public std::exception {
 public:
  explicit ParseFailure(Error e) : err(std::move(e)) {}
  const char* what() const noexcept override { return "parse error"; }
  Error err;
};

class Lexer;

class Scanner {
 public:
  Scanner(std::string_view source, std::string name);

  // The next byte (line breaks delivered as '\n'), or -1 at the end.
  int Next();
  int Peek() const { return pos_ < src_.size() ? static_cast<unsigned char>(src_[pos_]) : -1; }
  void Newline(int ch);
  Error MakeError(std::string tok, std::string msg) const { return Error{pos, std::move(msg), std::move(tok)}; }
  static Error TokenError(const ast::Token& t, std::string msg) { return Error{t.pos, std::move(msg), t.str}; }
  // The next token; throws ParseFailure on a lexical error.
  ast::Token Scan(Lexer& lexer);

  ast::Position pos;

 private:
  void ScanNumber(int c, std::string& buf);
  void ScanString(int quote, std::string& buf);
  void ScanEscape(std::string& buf);
  // After the first '[' of a long bracket; `comment` picks the error text.
  void ScanLongBracket(std::string& buf, bool comment);
  void SkipComment();

  std::string_view src_;
  size_t pos_ = 0;
};

class Lexer {
 public:
  Lexer(std::string_view source, std::string name) : scanner(source, std::move(name)) {}

  // The next token kind (0 at the end of the input); the token is in
  // `token`. Throws ParseFailure on a lexical error.
  int Lex();
  [[noreturn]] void RaiseError(std::string msg) const {
    throw ParseFailure(Error{scanner.pos, std::move(msg), token.str});
  }
  [[noreturn]] static void RaiseTokenError(const ast::Token& t, std::string msg) {
    throw ParseFailure(Scanner::TokenError(t, std::move(msg)));
  }

  Scanner scanner;
  bool pnewline = false;
  ast::Token token;
  int prev_token_type = ast::TNil;
};

}  // namespace kivo::luavm::parse

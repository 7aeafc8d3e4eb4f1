/*
 * Turns source text into tokens, one for each call of Lexer::Lex. Lex calls Scanner::Scan, which
 * skips blanks and comments, picks the kind of token from its first byte and lets the other scan
 * methods gather its text, with string escapes already decoded. They read through Next, which
 * folds line breaks and keeps pos up to date, and use Peek to decide without consuming. Errors are
 * thrown as ParseFailure.
 */
#include "internal/luavm/parse/lexer.h"

#include <fmt/format.h>

namespace kivo::luavm::parse {
namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHex(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsIdentStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdent(int c) { return IsIdentStart(c) || IsDigit(c); }

// The UTF-8 form of a code (U+FFFD for the end of input).
std::string CodeText(int c) {
  if (c < 0) return "\xEF\xBF\xBD";
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  std::string s;
  // The callers pass a byte, at most 0xFF, so two bytes are enough: 0xE9 becomes C3 A9.
  s.push_back(static_cast<char>(0xC0 | (c >> 6)));
  s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return s;
}

}  // namespace

std::string Error::Text() const {
  // Next sets the line to -1 at the end of input.
  if (pos.line == -1) return fmt::format("{} at EOF:   {}\n", pos.source, message);
  return fmt::format("{} line:{}(column:{}) near '{}':   {}\n", pos.source, pos.line, pos.column, token, message);
}

Scanner::Scanner(std::string_view source, std::string name) : src_(source) {
  pos.source = std::move(name);
  pos.line = 1;
  pos.column = 0;
}

// Gives -1 at the end, on repeated calls too. The unsigned cast keeps bytes from 0x80 up positive,
// so that 0xFF isn't taken for the end.
int Scanner::Next() {
  if (pos_ >= src_.size()) {
    pos.line = -1;
    pos.column = 0;
    return -1;
  }
  int c = static_cast<unsigned char>(src_[pos_++]);
  if (c == '\n' || c == '\r') {
    Newline(c);
    return '\n';
  }
  pos.column++;
  return c;
}

void Scanner::Newline(int ch) {
  if (ch < 0) return;
  pos.line++;
  pos.column = 0;
  // Two unlike break characters in a row are one break, so CR LF counts one line and LF LF counts
  // two.
  int next = Peek();
  if ((ch == '\n' && next == '\r') || (ch == '\r' && next == '\n')) pos_++;
}

// c is already consumed: a digit, or the point of a number such as .5. Only the text is gathered
// here; no value is computed.
void Scanner::ScanNumber(int c, std::string& buf) {
  if (c == '0') {
    int p = Peek();
    if (p == 'x' || p == 'X') {
      buf.push_back('0');
      buf.push_back(static_cast<char>(Next()));
      bool any = false;
      // Only hexadecimal digits are taken, so 0x1p4 ends after 0x1 and p4 is left for the next
      // token.
      while (IsHex(Peek())) {
        buf.push_back(static_cast<char>(Next()));
        any = true;
      }
      if (!any) throw ParseFailure(MakeError(buf, "illegal hexadecimal number"));
      return;
    }
    if (IsDigit(p)) c = Next();
  }
  buf.push_back(static_cast<char>(c));
  while (IsDigit(Peek())) buf.push_back(static_cast<char>(Next()));
  if (Peek() == '.') {
    buf.push_back(static_cast<char>(Next()));
    while (IsDigit(Peek())) buf.push_back(static_cast<char>(Next()));
  }
  if (Peek() == 'e' || Peek() == 'E') {
    buf.push_back(static_cast<char>(Next()));
    if (Peek() == '+' || Peek() == '-') buf.push_back(static_cast<char>(Next()));
    int x = Next();
    buf.push_back(static_cast<char>(x < 0 ? 255 : x));
    while (IsDigit(Peek())) buf.push_back(static_cast<char>(Next()));
  }
}

void Scanner::ScanEscape(std::string& buf) {
  int ch = Next();
  switch (ch) {
    case 'a': buf.push_back('\a'); return;
    case 'b': buf.push_back('\b'); return;
    case 'f': buf.push_back('\f'); return;
    case 'n': buf.push_back('\n'); return;
    case 'r': buf.push_back('\r'); return;
    case 't': buf.push_back('\t'); return;
    case 'v': buf.push_back('\v'); return;
    case '\n': buf.push_back('\n'); return;  // the break was counted by Next
    default: break;
  }
  if (IsDigit(ch)) {
    int v = ch - '0';
    // At most three digits are taken and the value is cut to a byte: \65 is A, and \300 becomes
    // 300 - 256 = 44, a comma.
    for (int i = 1; i < 3 && IsDigit(Peek()); i++) v = v * 10 + (Next() - '0');
    buf.push_back(static_cast<char>(v & 0xff));
    return;
  }
  // Any other character stands for itself, which is how an escaped quote or backslash works. At
  // the end of input the 255 is a filler: ScanString's next read gives -1 again and throws.
  buf.push_back(static_cast<char>(ch < 0 ? 255 : ch));
}

void Scanner::ScanString(int quote, std::string& buf) {
  int ch = Next();
  while (ch != quote) {
    if (ch == '\n' || ch < 0) throw ParseFailure(MakeError(buf, "unterminated string"));
    if (ch == '\\') {
      ScanEscape(buf);
    } else {
      buf.push_back(static_cast<char>(ch));
    }
    ch = Next();
  }
}

// Called with the first [ consumed. level counts the = signs after it, and the closing bracket
// must have as many.
void Scanner::ScanLongBracket(std::string& buf, bool comment) {
  int level = 0;
  int ch = Next();
  while (ch == '=') {
    level++;
    ch = Next();
  }
  if (ch != '[') {
    throw ParseFailure(comment ? MakeError(buf, "invalid multiline comment")
                               : MakeError(CodeText(ch), "invalid multiline string"));
  }
  ch = Next();
  if (ch == '\n') ch = Next();  // one break right after the bracket is dropped
  for (;;) {
    if (ch < 0) {
      throw ParseFailure(MakeError(buf, comment ? "invalid multiline comment" : "unterminated multiline string"));
    }
    if (ch == ']') {
      int count = 0;
      ch = Next();
      while (ch == '=') {
        count++;
        ch = Next();
      }
      // In [==[a]=]==] the first ] counts one = against level 2, so ]= is kept as text; the ] that
      // stopped the count then starts the real close, and the result is a]=.
      if (count == level && ch == ']') return;
      buf.push_back(']');
      buf.append(static_cast<size_t>(count), '=');
      continue;  // the byte that stopped the count may start a closing bracket
    }
    buf.push_back(static_cast<char>(ch));
    ch = Next();
  }
}

void Scanner::SkipComment() {
  if (Peek() == '[') {
    // ScanLongBracket expects the first [ to be consumed, so it is read before the form is known.
    // If no long bracket follows, the rest is dropped as a line comment.
    Next();
    if (Peek() == '[' || Peek() == '=') {
      std::string dropped;
      ScanLongBracket(dropped, true);
      return;
    }
  }
  for (int ch = Next(); ch != '\n' && ch >= 0; ch = Next()) {
  }
}

ast::Token Scanner::Scan(Lexer& lexer) {
  for (;;) {
    bool newline = false;
    int ch = Next();
    while (ch == ' ' || ch == '\t') ch = Next();
    if (ch == '\n') {
      newline = true;
      while (ch == ' ' || ch == '\t' || ch == '\n') ch = Next();
    }
    // Marks a ( that comes after a line break with ) as the token before it, as in f() followed by
    // (g) on the next line, where a further call and a new statement look alike. This relies on
    // Lex having updated prev_token_type before it calls.
    lexer.pnewline = ch == '(' && lexer.prev_token_type == ')' && newline;
    ast::Token tok;
    // One byte has been read by now, so pos is that of the token's first character.
    tok.pos = pos;
    std::string buf;
    if (ch < 0) {
      tok.type = ast::TEOF;
    } else if (IsIdentStart(ch)) {
      buf.push_back(static_cast<char>(ch));
      while (IsIdent(Peek())) buf.push_back(static_cast<char>(Next()));
      tok.type = ast::KeywordType(buf);
    } else if (IsDigit(ch)) {
      ScanNumber(ch, buf);
      tok.type = ast::TNumber;
    } else {
      switch (ch) {
        case '.':
          if (IsDigit(Peek())) {
            ScanNumber(ch, buf);
            tok.type = ast::TNumber;
          } else if (Peek() == '.') {
            Next();
            if (Peek() == '.') {
              Next();
              buf = "...";
              tok.type = ast::T3Comma;
            } else {
              buf = "..";
              tok.type = ast::T2Comma;
            }
          } else {
            tok.type = '.';
          }
          break;
        case '"':
        case '\'':
          ScanString(ch, buf);
          tok.type = ast::TString;
          break;
        case '[':
          if (Peek() == '[' || Peek() == '=') {
            ScanLongBracket(buf, false);
            tok.type = ast::TString;
          } else {
            buf = "[";
            tok.type = '[';
          }
          break;
        case '-':
          if (Peek() == '-') {
            Next();
            SkipComment();
            continue;
          }
          buf = "-";
          tok.type = '-';
          break;
        case '=':
        case '<':
        case '>':
          if (Peek() == '=') {
            Next();
            buf = std::string(1, static_cast<char>(ch)) + "=";
            tok.type = ch == '=' ? ast::TEqeq : ch == '<' ? ast::TLte : ast::TGte;
          } else {
            buf = std::string(1, static_cast<char>(ch));
            // A single-character token uses its character code as its type.
            tok.type = ch;
          }
          break;
        case '~':
          if (Peek() == '=') {
            Next();
            buf = "~=";
            tok.type = ast::TNeq;
          } else {
            throw ParseFailure(MakeError("~", "Invalid '~' token"));
          }
          break;
        case ':':
          if (Peek() == ':') {
            Next();
            buf = "::";
            tok.type = ast::T2Colon;
          } else {
            buf = ":";
            tok.type = ':';
          }
          break;
        case '#': case '%': case '(': case ')': case '*': case '+': case ',':
        case '/': case ';': case ']': case '^': case '{': case '}':
          buf = std::string(1, static_cast<char>(ch));
          tok.type = ch;
          break;
        default:
          throw ParseFailure(MakeError(std::string(1, static_cast<char>(ch)), "Invalid token"));
      }
    }
    tok.name = ast::TokenName(tok.type);
    tok.str = std::move(buf);
    return tok;
  }
}

// Saves the last type first, because Scan reads it. At the end of input it returns 0 and leaves
// token at the last real token.
int Lexer::Lex() {
  prev_token_type = token.type;
  ast::Token tok = scanner.Scan(*this);
  if (tok.type == ast::TEOF) return 0;
  token = std::move(tok);
  return token.type;
}

}  // namespace kivo::luavm::parse

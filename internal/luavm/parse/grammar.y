/* The grammar of the Lua dialect: Lua 5.1 plus goto and labels. */
%code top {
// The generated driver keeps an error counter that this grammar never reads.
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
}

%code requires {
#include "internal/luavm/parse/parser.h"
namespace kivo::luavm::parse { struct ParseContext; }
using kivo::luavm::parse::ParseContext;
namespace ast = kivo::luavm::ast;
}

%code {
#include <utility>
// The parse stack grows by doubling; nesting is bounded before parsing by
// the sandbox's source-size and nesting checks, so this bound is only a
// backstop against exhausting memory.
#define YYMAXDEPTH 16777216
namespace {
int lua_lex(LUA_STYPE* lval, ParseContext* ctx);
void lua_error(ParseContext* ctx, const char* msg);

template <class T, class... A>
T* New(ParseContext* ctx, A&&... a) { return ctx->chunk.arena->New<T>(std::forward<A>(a)...); }
template <class T>
std::vector<T>* NewList(ParseContext* ctx) { return ctx->chunk.arena->New<std::vector<T>>(); }
}  // namespace
}

%define api.pure full
%define api.prefix {lua_}
%define parse.error simple
%parse-param {ParseContext* ctx}
%lex-param {ParseContext* ctx}
%expect 3

%union {
  int tok;
  ast::StmtList* stmts;
  ast::Stmt* stmt;
  ast::FuncName* funcname;
  ast::FunctionExpr* funcexpr;
  ast::ExprList* exprlist;
  ast::Expr* expr;
  std::vector<ast::Field>* fieldlist;
  ast::Field* field;
  std::vector<std::string>* namelist;
  ast::ParList* parlist;
}

%token <tok> TAnd 57346 TBreak 57347 TDo 57348 TElse 57349 TElseIf 57350 TEnd 57351
%token <tok> TFalse 57352 TFor 57353 TFunction 57354 TIf 57355 TIn 57356 TLocal 57357
%token <tok> TNil 57358 TNot 57359 TOr 57360 TReturn 57361 TRepeat 57362 TThen 57363
%token <tok> TTrue 57364 TUntil 57365 TWhile 57366 TGoto 57367
%token <tok> TEqeq 57368 TNeq 57369 TLte 57370 TGte 57371 T2Comma 57372 T3Comma 57373
%token <tok> T2Colon 57374 TIdent 57375 TNumber 57376 TString 57377
%token <tok> '{' '(' '[' ']' ')' '}' ',' ';' ':' '=' '.' '#'

%type <stmts> chunk statlist block elseifs
%type <stmt> stat laststat
%type <funcname> funcname funcpath
%type <funcexpr> funcbody
%type <exprlist> varlist exprlist args
%type <expr> var expr string prefixexp functioncall parencall anonfunc tableconstructor
%type <fieldlist> fieldlist
%type <field> field
%type <tok> fieldsep
%type <namelist> namelist
%type <parlist> parlist

%left TOr
%left TAnd
%left '>' '<' TGte TLte TEqeq TNeq
%right T2Comma
%left '+' '-'
%left '*' '/' '%'
%precedence UNARY
%right '^'

%%

chunk:
    statlist { $$ = $1; ctx->chunk.stmts = *$1; }
  | statlist laststat { $$ = $1; $$->push_back($2); ctx->chunk.stmts = *$$; }
  | statlist laststat ';' { $$ = $1; $$->push_back($2); ctx->chunk.stmts = *$$; }
  ;

statlist:
    %empty { $$ = NewList<ast::Stmt*>(ctx); }
  | statlist stat { $$ = $1; $$->push_back($2); }
  | statlist ';' { $$ = $1; }
  ;

block:
    chunk { $$ = $1; }
  ;

stat:
    varlist '=' exprlist {
      auto* s = New<ast::AssignStmt>(ctx); s->lhs = *$1; s->rhs = *$3;
      s->SetLine($1->front()->Line()); $$ = s;
    }
  | prefixexp {
      if ($1->kind != ast::ExprKind::kFuncCall) { ctx->FailHere("parse error"); YYABORT; }
      auto* s = New<ast::FuncCallStmt>(ctx, $1); s->SetLine($1->Line()); $$ = s;
    }
  | TDo block TEnd {
      auto* s = New<ast::DoBlockStmt>(ctx); s->stmts = *$2;
      s->SetLine(ctx->Line($1)); s->SetLastLine(ctx->Line($3)); $$ = s;
    }
  | TWhile expr TDo block TEnd {
      auto* s = New<ast::WhileStmt>(ctx); s->condition = $2; s->stmts = *$4;
      s->SetLine(ctx->Line($1)); s->SetLastLine(ctx->Line($5)); $$ = s;
    }
  | TRepeat block TUntil expr {
      auto* s = New<ast::RepeatStmt>(ctx); s->condition = $4; s->stmts = *$2;
      s->SetLine(ctx->Line($1)); s->SetLastLine($4->Line()); $$ = s;
    }
  | TIf expr TThen block elseifs TEnd {
      auto* s = New<ast::IfStmt>(ctx); s->condition = $2; s->then = *$4;
      s->SetLine(ctx->Line($1)); s->SetLastLine(ctx->Line($6));
      ast::IfStmt* cur = s;
      for (ast::Stmt* e : *$5) { cur->els = {e}; cur = static_cast<ast::IfStmt*>(e); }
      $$ = s;
    }
  | TIf expr TThen block elseifs TElse block TEnd {
      auto* s = New<ast::IfStmt>(ctx); s->condition = $2; s->then = *$4;
      s->SetLine(ctx->Line($1)); s->SetLastLine(ctx->Line($8));
      ast::IfStmt* cur = s;
      for (ast::Stmt* e : *$5) { cur->els = {e}; cur = static_cast<ast::IfStmt*>(e); }
      cur->els = *$7;
      $$ = s;
    }
  | TFor TIdent '=' expr ',' expr TDo block TEnd {
      auto* s = New<ast::NumberForStmt>(ctx); s->name = ctx->Str($2); s->init = $4; s->limit = $6;
      s->stmts = *$8; s->SetLine(ctx->Line($1)); s->SetLastLine(ctx->Line($9)); $$ = s;
    }
  | TFor TIdent '=' expr ',' expr ',' expr TDo block TEnd {
      auto* s = New<ast::NumberForStmt>(ctx); s->name = ctx->Str($2); s->init = $4; s->limit = $6;
      s->step = $8; s->stmts = *$10; s->SetLine(ctx->Line($1)); s->SetLastLine(ctx->Line($11)); $$ = s;
    }
  | TFor namelist TIn exprlist TDo block TEnd {
      auto* s = New<ast::GenericForStmt>(ctx); s->names = *$2; s->exprs = *$4; s->stmts = *$6;
      s->SetLine(ctx->Line($1)); s->SetLastLine(ctx->Line($7)); $$ = s;
    }
  | TFunction funcname funcbody {
      auto* s = New<ast::FuncDefStmt>(ctx); s->name = *$2; s->func = $3;
      s->SetLine(ctx->Line($1)); s->SetLastLine($3->LastLine()); $$ = s;
    }
  | TLocal TFunction TIdent funcbody {
      auto* s = New<ast::LocalAssignStmt>(ctx); s->names = {ctx->Str($3)}; s->exprs = {$4};
      s->SetLine(ctx->Line($1)); s->SetLastLine($4->LastLine()); $$ = s;
    }
  | TLocal namelist '=' exprlist {
      auto* s = New<ast::LocalAssignStmt>(ctx); s->names = *$2; s->exprs = *$4;
      s->SetLine(ctx->Line($1)); $$ = s;
    }
  | TLocal namelist {
      auto* s = New<ast::LocalAssignStmt>(ctx); s->names = *$2;
      s->SetLine(ctx->Line($1)); $$ = s;
    }
  | T2Colon TIdent T2Colon {
      auto* s = New<ast::LabelStmt>(ctx, ctx->Str($2)); s->SetLine(ctx->Line($1)); $$ = s;
    }
  | TGoto TIdent {
      auto* s = New<ast::GotoStmt>(ctx, ctx->Str($2)); s->SetLine(ctx->Line($1)); $$ = s;
    }
  ;

elseifs:
    %empty { $$ = NewList<ast::Stmt*>(ctx); }
  | elseifs TElseIf expr TThen block {
      $$ = $1;
      auto* s = New<ast::IfStmt>(ctx); s->condition = $3; s->then = *$5;
      s->SetLine(ctx->Line($2)); $$->push_back(s);
    }
  ;

laststat:
    TReturn { auto* s = New<ast::ReturnStmt>(ctx); s->SetLine(ctx->Line($1)); $$ = s; }
  | TReturn exprlist {
      auto* s = New<ast::ReturnStmt>(ctx); s->exprs = *$2; s->SetLine(ctx->Line($1)); $$ = s;
    }
  | TBreak { auto* s = New<ast::BreakStmt>(ctx); s->SetLine(ctx->Line($1)); $$ = s; }
  ;

funcname:
    funcpath { $$ = $1; }
  | funcpath ':' TIdent {
      $$ = New<ast::FuncName>(ctx); $$->receiver = $1->func; $$->method = ctx->Str($3);
    }
  ;

funcpath:
    TIdent {
      $$ = New<ast::FuncName>(ctx);
      auto* id = New<ast::IdentExpr>(ctx, ctx->Str($1)); id->SetLine(ctx->Line($1)); $$->func = id;
    }
  | funcpath '.' TIdent {
      auto* key = New<ast::StringExpr>(ctx, ctx->Str($3)); key->SetLine(ctx->Line($3));
      auto* get = New<ast::AttrGetExpr>(ctx, $1->func, key); get->SetLine(ctx->Line($3));
      $$ = New<ast::FuncName>(ctx); $$->func = get;
    }
  ;

varlist:
    var { $$ = NewList<ast::Expr*>(ctx); $$->push_back($1); }
  | varlist ',' var { $$ = $1; $$->push_back($3); }
  ;

var:
    TIdent { $$ = New<ast::IdentExpr>(ctx, ctx->Str($1)); $$->SetLine(ctx->Line($1)); }
  | prefixexp '[' expr ']' { $$ = New<ast::AttrGetExpr>(ctx, $1, $3); $$->SetLine($1->Line()); }
  | prefixexp '.' TIdent {
      auto* key = New<ast::StringExpr>(ctx, ctx->Str($3)); key->SetLine(ctx->Line($3));
      $$ = New<ast::AttrGetExpr>(ctx, $1, key); $$->SetLine($1->Line());
    }
  ;

namelist:
    TIdent { $$ = NewList<std::string>(ctx); $$->push_back(ctx->Str($1)); }
  | namelist ',' TIdent { $$ = $1; $$->push_back(ctx->Str($3)); }
  ;

exprlist:
    expr { $$ = NewList<ast::Expr*>(ctx); $$->push_back($1); }
  | exprlist ',' expr { $$ = $1; $$->push_back($3); }
  ;

expr:
    TNil { $$ = New<ast::NilExpr>(ctx); $$->SetLine(ctx->Line($1)); }
  | TFalse { $$ = New<ast::FalseExpr>(ctx); $$->SetLine(ctx->Line($1)); }
  | TTrue { $$ = New<ast::TrueExpr>(ctx); $$->SetLine(ctx->Line($1)); }
  | TNumber { $$ = New<ast::NumberExpr>(ctx, ctx->Str($1)); $$->SetLine(ctx->Line($1)); }
  | T3Comma { $$ = New<ast::Comma3Expr>(ctx); $$->SetLine(ctx->Line($1)); }
  | anonfunc { $$ = $1; }
  | prefixexp { $$ = $1; }
  | string { $$ = $1; }
  | tableconstructor { $$ = $1; }
  | expr TOr expr { $$ = New<ast::LogicalOpExpr>(ctx, "or", $1, $3); $$->SetLine($1->Line()); }
  | expr TAnd expr { $$ = New<ast::LogicalOpExpr>(ctx, "and", $1, $3); $$->SetLine($1->Line()); }
  | expr '>' expr { $$ = New<ast::RelationalOpExpr>(ctx, ">", $1, $3); $$->SetLine($1->Line()); }
  | expr '<' expr { $$ = New<ast::RelationalOpExpr>(ctx, "<", $1, $3); $$->SetLine($1->Line()); }
  | expr TGte expr { $$ = New<ast::RelationalOpExpr>(ctx, ">=", $1, $3); $$->SetLine($1->Line()); }
  | expr TLte expr { $$ = New<ast::RelationalOpExpr>(ctx, "<=", $1, $3); $$->SetLine($1->Line()); }
  | expr TEqeq expr { $$ = New<ast::RelationalOpExpr>(ctx, "==", $1, $3); $$->SetLine($1->Line()); }
  | expr TNeq expr { $$ = New<ast::RelationalOpExpr>(ctx, "~=", $1, $3); $$->SetLine($1->Line()); }
  | expr T2Comma expr { $$ = New<ast::StringConcatOpExpr>(ctx, $1, $3); $$->SetLine($1->Line()); }
  | expr '+' expr { $$ = New<ast::ArithmeticOpExpr>(ctx, "+", $1, $3); $$->SetLine($1->Line()); }
  | expr '-' expr { $$ = New<ast::ArithmeticOpExpr>(ctx, "-", $1, $3); $$->SetLine($1->Line()); }
  | expr '*' expr { $$ = New<ast::ArithmeticOpExpr>(ctx, "*", $1, $3); $$->SetLine($1->Line()); }
  | expr '/' expr { $$ = New<ast::ArithmeticOpExpr>(ctx, "/", $1, $3); $$->SetLine($1->Line()); }
  | expr '%' expr { $$ = New<ast::ArithmeticOpExpr>(ctx, "%", $1, $3); $$->SetLine($1->Line()); }
  | expr '^' expr { $$ = New<ast::ArithmeticOpExpr>(ctx, "^", $1, $3); $$->SetLine($1->Line()); }
  | '-' expr %prec UNARY {
      $$ = New<ast::UnaryOpExpr>(ctx, ast::ExprKind::kUnaryMinus, $2); $$->SetLine($2->Line());
    }
  | TNot expr %prec UNARY {
      $$ = New<ast::UnaryOpExpr>(ctx, ast::ExprKind::kUnaryNot, $2); $$->SetLine($2->Line());
    }
  | '#' expr %prec UNARY {
      $$ = New<ast::UnaryOpExpr>(ctx, ast::ExprKind::kUnaryLen, $2); $$->SetLine($2->Line());
    }
  ;

string:
    TString { $$ = New<ast::StringExpr>(ctx, ctx->Str($1)); $$->SetLine(ctx->Line($1)); }
  ;

prefixexp:
    var { $$ = $1; }
  | parencall { $$ = $1; }
  | functioncall { $$ = $1; }
  | '(' expr ')' {
      if ($2->kind == ast::ExprKind::kComma3) static_cast<ast::Comma3Expr*>($2)->adjust_ret = true;
      $$ = $2; $$->SetLine(ctx->Line($1));
    }
  ;

parencall:
    '(' functioncall ')' { static_cast<ast::FuncCallExpr*>($2)->adjust_ret = true; $$ = $2; }
  ;

functioncall:
    prefixexp args {
      auto* c = New<ast::FuncCallExpr>(ctx); c->func = $1; c->args = *$2; c->SetLine($1->Line()); $$ = c;
    }
  | prefixexp ':' TIdent args {
      auto* c = New<ast::FuncCallExpr>(ctx); c->receiver = $1; c->method = ctx->Str($3); c->args = *$4;
      c->SetLine($1->Line()); $$ = c;
    }
  ;

args:
    '(' ')' {
      if (ctx->pnewline[$1]) {
        ctx->Fail(kivo::luavm::parse::Scanner::TokenError(ctx->tokens[$1], "ambiguous syntax (function call x new statement)"));
        YYABORT;
      }
      $$ = NewList<ast::Expr*>(ctx);
    }
  | '(' exprlist ')' {
      if (ctx->pnewline[$1]) {
        ctx->Fail(kivo::luavm::parse::Scanner::TokenError(ctx->tokens[$1], "ambiguous syntax (function call x new statement)"));
        YYABORT;
      }
      $$ = $2;
    }
  | tableconstructor { $$ = NewList<ast::Expr*>(ctx); $$->push_back($1); }
  | string { $$ = NewList<ast::Expr*>(ctx); $$->push_back($1); }
  ;

anonfunc:
    TFunction funcbody {
      auto* f = New<ast::FunctionExpr>(ctx); f->parlist = $2->parlist; f->stmts = $2->stmts;
      f->SetLine(ctx->Line($1)); f->SetLastLine($2->LastLine()); $$ = f;
    }
  ;

funcbody:
    '(' parlist ')' block TEnd {
      $$ = New<ast::FunctionExpr>(ctx); $$->parlist = *$2; $$->stmts = *$4;
      $$->SetLine(ctx->Line($1)); $$->SetLastLine(ctx->Line($5));
    }
  | '(' ')' block TEnd {
      $$ = New<ast::FunctionExpr>(ctx); $$->stmts = *$3;
      $$->SetLine(ctx->Line($1)); $$->SetLastLine(ctx->Line($4));
    }
  ;

parlist:
    T3Comma { $$ = New<ast::ParList>(ctx); $$->has_vargs = true; }
  | namelist { $$ = New<ast::ParList>(ctx); $$->names = *$1; }
  | namelist ',' T3Comma { $$ = New<ast::ParList>(ctx); $$->names = *$1; $$->has_vargs = true; }
  ;

tableconstructor:
    '{' '}' { $$ = New<ast::TableExpr>(ctx); $$->SetLine(ctx->Line($1)); }
  | '{' fieldlist '}' {
      auto* t = New<ast::TableExpr>(ctx); t->fields = *$2; t->SetLine(ctx->Line($1)); $$ = t;
    }
  ;

fieldlist:
    field { $$ = NewList<ast::Field>(ctx); $$->push_back(*$1); }
  | fieldlist fieldsep field { $$ = $1; $$->push_back(*$3); }
  | fieldlist fieldsep { $$ = $1; }
  ;

field:
    TIdent '=' expr {
      $$ = New<ast::Field>(ctx);
      auto* key = New<ast::StringExpr>(ctx, ctx->Str($1)); key->SetLine(ctx->Line($1));
      $$->key = key; $$->value = $3;
    }
  | '[' expr ']' '=' expr { $$ = New<ast::Field>(ctx); $$->key = $2; $$->value = $5; }
  | expr { $$ = New<ast::Field>(ctx); $$->value = $1; }
  ;

fieldsep:
    ',' { $$ = $1; }
  | ';' { $$ = $1; }
  ;

%%

namespace {

int lua_lex(LUA_STYPE* lval, ParseContext* ctx) {
  if (ctx->failed) return 0;
  int kind;
  try {
    kind = ctx->lexer.Lex();
  } catch (kivo::luavm::parse::ParseFailure& f) {
    ctx->Fail(std::move(f.err));
    return 256;  // bison's error token: the driver stops without running more actions
  }
  if (kind == 0) return 0;
  ctx->tokens.push_back(ctx->lexer.token);
  ctx->pnewline.push_back(ctx->lexer.pnewline);
  lval->tok = static_cast<int>(ctx->tokens.size() - 1);
  return kind;
}

void lua_error(ParseContext* ctx, const char*) { ctx->FailHere("syntax error"); }

}  // namespace

namespace kivo::luavm::parse {

std::variant<ast::Chunk, Error> Parse(std::string_view source, std::string name) {
  ParseContext ctx(source, std::move(name));
  int rc = lua_parse(&ctx);
  if (ctx.failed) return ctx.error;
  if (rc != 0) return Error{ctx.lexer.scanner.pos, "syntax error", ctx.lexer.token.str};
  return std::move(ctx.chunk);
}

}  // namespace kivo::luavm::parse

/*
 * Parses small chunks and checks either the exact error text or the shape of the resulting tree.
 * Parse returns a variant of Error and Chunk: ErrorText turns it into a string that is empty on
 * success, while Stmts takes the statement list and records a test failure on an error. The tree
 * tests then downcast nodes with static_cast, which checks nothing at run time, so each snippet
 * has to produce the node type its casts name.
 */
#include <gtest/gtest.h>

#include "internal/luavm/parse/parser.h"

namespace kivo::luavm::parse {
namespace {

std::string ErrorText(std::string_view src) {
  auto r = Parse(src, "t");
  if (auto* e = std::get_if<Error>(&r)) return e->Text();
  return "";
}

ast::StmtList Stmts(std::string_view src) {
  auto r = Parse(src, "t");
  if (auto* e = std::get_if<Error>(&r)) {
    // ADD_FAILURE is non-fatal and so is allowed in a function that returns a value; the caller
    // carries on with an empty list.
    ADD_FAILURE() << src << ": " << e->Text();
    return {};
  }
  // Keep the arena alive for the test's lifetime.
  static std::vector<ast::Chunk> keep;
  // The vector may relocate its chunks as it grows, so node pointers handed out earlier rely on a
  // moved Chunk leaving its nodes in place.
  keep.push_back(std::move(std::get<ast::Chunk>(r)));
  return keep.back().stmts;
}

// A return takes one optional semicolon, so the second one in "return 1;;" fails at column 10. A
// break must end its block. The ambiguous call error needs a call's closing parenthesis directly
// before the line break: a comment between them, or a bare f, lets the chunk parse. Lexical errors
// arrive through the same Error result.
TEST(Parser, AcceptsAndRejects) {
  struct Case {
    const char* src;
    const char* err;  // empty when the chunk parses
  } cases[] = {
      {"", ""},
      {";", ""},
      {";;x = 1;;", ""},
      {"return 1;", ""},
      {"return 1;;", "t line:1(column:10) near ';':   syntax error\n"},
      {"x = = 1", "t line:1(column:5) near '=':   syntax error\n"},
      {"x", "t at EOF:   parse error\n"},
      {"x\ny = 1", "t line:2(column:1) near 'y':   parse error\n"},
      {"while true do break; x = 1 end", "t line:1(column:22) near 'x':   syntax error\n"},
      {"goto continue ::continue::", ""},
      {"goto = 1", "t line:1(column:6) near '=':   syntax error\n"},
      {"function a:b.c() end", "t line:1(column:13) near '':   syntax error\n"},
      {"f()\n(g)()", "t line:2(column:1) near '(':   ambiguous syntax (function call x new statement)\n"},
      {"f()\n-- c\n(g)()", ""},
      {"f\n(g)()", ""},
      {"x = 1 +", "t at EOF:   syntax error\n"},
      {"x = 'abc", "t at EOF:   unterminated string\n"},
      {"x = 1 $", "t line:1(column:7) near '$':   Invalid token\n"},
      {"local function f(a, b, ...) return ... end", ""},
      {"for i = 1, 10, 2 do end for k, v in pairs(t) do end", ""},
      {"repeat local x = 1 until x", ""},
      {"a.b[c]:d 'x' {1} (2)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.src), c.err) << c.src;
}

TEST(Parser, TreeShapes) {
  auto s = Stmts("function t.a.b:m() end");
  ASSERT_EQ(s.size(), 1u);
  auto* fd = static_cast<ast::FuncDefStmt*>(s[0]);
  ASSERT_EQ(fd->kind, ast::StmtKind::kFuncDef);
  // In the method form func stays null and the name is split into receiver and method. The
  // receiver t.a.b nests to the left, with the outer node holding key b and the inner one holding
  // a on t.
  EXPECT_EQ(fd->name.func, nullptr);
  EXPECT_EQ(fd->name.method, "m");
  auto* recv = static_cast<ast::AttrGetExpr*>(fd->name.receiver);
  ASSERT_EQ(recv->kind, ast::ExprKind::kAttrGet);
  EXPECT_EQ(static_cast<ast::StringExpr*>(recv->key)->value, "b");
  auto* inner = static_cast<ast::AttrGetExpr*>(recv->object);
  EXPECT_EQ(static_cast<ast::StringExpr*>(inner->key)->value, "a");
  EXPECT_EQ(static_cast<ast::IdentExpr*>(inner->object)->value, "t");

  // A local function has no statement kind of its own here; it comes out as a local assignment.
  EXPECT_EQ(Stmts("local function f() end")[0]->kind, ast::StmtKind::kLocalAssign);

  auto ifs = Stmts("if a then x() elseif b then y() else z() end");
  auto* top = static_cast<ast::IfStmt*>(ifs[0]);
  // An elseif becomes a nested IfStmt, the sole statement of the outer else list, and the final
  // else belongs to that inner node.
  ASSERT_EQ(top->els.size(), 1u);
  auto* mid = static_cast<ast::IfStmt*>(top->els[0]);
  EXPECT_EQ(static_cast<ast::IdentExpr*>(mid->condition)->value, "b");
  ASSERT_EQ(mid->els.size(), 1u);
  EXPECT_EQ(mid->els[0]->kind, ast::StmtKind::kFuncCall);

  auto adj = Stmts("x = (f())\ny = ((...))\nz = (\na)");
  auto* a1 = static_cast<ast::AssignStmt*>(adj[0]);
  // Parentheses cut a call or ... to one value, recorded as a flag on the node itself.
  EXPECT_TRUE(static_cast<ast::FuncCallExpr*>(a1->rhs[0])->adjust_ret);
  EXPECT_TRUE(static_cast<ast::Comma3Expr*>(static_cast<ast::AssignStmt*>(adj[1])->rhs[0])->adjust_ret);
  auto* a3 = static_cast<ast::AssignStmt*>(adj[2]);
  EXPECT_EQ(a3->rhs[0]->kind, ast::ExprKind::kIdent);
  EXPECT_EQ(a3->rhs[0]->Line(), 3);

  auto tbl = Stmts("t = {1, x = 2, [3] = 4}");
  auto* te = static_cast<ast::TableExpr*>(static_cast<ast::AssignStmt*>(tbl[0])->rhs[0]);
  ASSERT_EQ(te->fields.size(), 3u);
  // A null key marks a positional field; x = 2 gets a string key and [3] keeps its number
  // expression.
  EXPECT_EQ(te->fields[0].key, nullptr);
  EXPECT_EQ(te->fields[1].key->kind, ast::ExprKind::kString);
  EXPECT_EQ(te->fields[2].key->kind, ast::ExprKind::kNumber);

  auto loops = Stmts("for i = 1, 10 do end\nfor i = 1, 10, 2 do end");
  // An omitted step stays null instead of being filled in with 1, so users of the tree must handle
  // null.
  EXPECT_EQ(static_cast<ast::NumberForStmt*>(loops[0])->step, nullptr);
  EXPECT_NE(static_cast<ast::NumberForStmt*>(loops[1])->step, nullptr);
  EXPECT_EQ(loops[1]->Line(), 2);
  EXPECT_EQ(loops[1]->LastLine(), 2);
}

TEST(Parser, Precedence) {
  // -a^b is -(a^b); a .. b .. c is a .. (b .. c); not a == b is (not a) == b.
  auto s = Stmts("x = -a^b\ny = a .. b .. c\nz = not a == b\nw = a < b == c");
  // Picks the first right-hand side of statement i, counted from 0.
  auto rhs = [&](int i) { return static_cast<ast::AssignStmt*>(s[i])->rhs[0]; };
  ASSERT_EQ(rhs(0)->kind, ast::ExprKind::kUnaryMinus);
  EXPECT_EQ(static_cast<ast::UnaryOpExpr*>(rhs(0))->expr->kind, ast::ExprKind::kArithmeticOp);
  auto* cat = static_cast<ast::StringConcatOpExpr*>(rhs(1));
  EXPECT_EQ(cat->lhs->kind, ast::ExprKind::kIdent);
  EXPECT_EQ(cat->rhs->kind, ast::ExprKind::kStringConcatOp);
  auto* eq = static_cast<ast::RelationalOpExpr*>(rhs(2));
  EXPECT_EQ(eq->op, "==");
  EXPECT_EQ(eq->lhs->kind, ast::ExprKind::kUnaryNot);
  auto* eq2 = static_cast<ast::RelationalOpExpr*>(rhs(3));
  // Relational operators share one level and group to the left, so the last case is (a < b) == c.
  EXPECT_EQ(eq2->lhs->kind, ast::ExprKind::kRelationalOp);
}

// One call frame per parenthesis could exhaust the stack at 100000 levels. The empty error text
// also shows that no nesting limit rejects this input.
TEST(Parser, DeepNestingDoesNotRecurse) {
  std::string src = "x = " + std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(ErrorText(src), "");
}

}  // namespace
}  // namespace kivo::luavm::parse

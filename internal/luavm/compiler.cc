/*
 * Compiles a parsed chunk as the body of a synthetic vararg function, and turns a CompileFailure
 * thrown anywhere below into a returned CompileError.
 */
#include "internal/luavm/compiler.h"

#include <fmt/format.h>

#include "internal/luavm/codegen.h"

namespace kivo::luavm {

std::string CompileError::Text() const {
  return fmt::format("compile error near line({}) {}: {}", line, source, message);
}

using codegen::CompileFailure;
using codegen::Compiler;
using codegen::FuncContext;

std::variant<std::shared_ptr<FunctionProto>, CompileError> Compile(ast::StmtList& chunk, const std::string& name) {
  Compiler comp;
  ast::FunctionExpr main;
  main.parlist.has_vargs = true;
  main.stmts = chunk;
  main.SetLine(0);
  // One past the last statement's end line; an empty chunk has no back() to ask.
  if (!chunk.empty()) main.SetLastLine(codegen::eline(chunk.back()) + 1);
  FuncContext ctx(name, nullptr);
  try {
    comp.CompileFunctionExpr(&ctx, &main, &codegen::kNone0);
  } catch (CompileFailure& f) {
    return f.err;
  }
  return ctx.proto;
}

}  // namespace kivo::luavm

// The instruction set and compiled function prototypes.
//
// An instruction is one 32-bit word: opcode in bits 26-31, A in 18-25, C in
// 9-17, B in 0-8; Bx overlays B and C (18 bits, unsigned) and sBx is
// Bx - 131071. RK operands with bit 8 set name constant (operand & 255).
// Prototypes are built by the compiler and read-only afterwards; closures
// share them.
//
// Thread-safety: a finished prototype is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/luavm/value.h"

namespace kivo::luavm {

enum Opcode : uint8_t {
  OP_MOVE = 0, OP_MOVEN, OP_LOADK, OP_LOADBOOL, OP_LOADNIL, OP_GETUPVAL, OP_GETGLOBAL,
  OP_GETTABLE, OP_GETTABLEKS, OP_SETGLOBAL, OP_SETUPVAL, OP_SETTABLE, OP_SETTABLEKS,
  OP_NEWTABLE, OP_SELF, OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MOD, OP_POW, OP_UNM, OP_NOT,
  OP_LEN, OP_CONCAT, OP_JMP, OP_EQ, OP_LT, OP_LE, OP_TEST, OP_TESTSET, OP_CALL,
  OP_TAILCALL, OP_RETURN, OP_FORLOOP, OP_FORPREP, OP_TFORLOOP, OP_SETLIST, OP_CLOSE,
  OP_CLOSURE, OP_VARARG, OP_NOP,
};
inline constexpr int kNumOpcodes = 42;
// Opcodes of the machine only, past the instruction set: ADD ... POW whose
// result the next word, a MOVE, copies into a local (kOpArithMove + the
// arithmetic opcode - OP_ADD). They are found in `run_code`, never in `code`.
inline constexpr int kOpArithMove = kNumOpcodes;
inline constexpr int kFieldsPerFlush = 50;  // SETLIST batch size
inline constexpr int kOpArgMaxBx = 262143;
inline constexpr int kOpMaxArgSbx = 131071;
inline constexpr int kOpBitRK = 256;

enum OpFormat : uint8_t { kFmtABC = 0, kFmtABx = 1, kFmtAsBx = 2 };

struct OpProp {
  const char* name;
  bool is_test;
  bool sets_a;
  uint8_t b_mode;
  uint8_t c_mode;
  OpFormat format;
};
extern const OpProp kOpProps[kNumOpcodes];

inline int GetOpcode(uint32_t i) { return static_cast<int>(i >> 26); }
inline int GetArgA(uint32_t i) { return static_cast<int>((i >> 18) & 0xff); }
inline int GetArgB(uint32_t i) { return static_cast<int>(i & 0x1ff); }
inline int GetArgC(uint32_t i) { return static_cast<int>((i >> 9) & 0x1ff); }
inline int GetArgBx(uint32_t i) { return static_cast<int>(i & 0x3ffff); }
inline int GetArgSbx(uint32_t i) { return GetArgBx(i) - kOpMaxArgSbx; }
inline bool IsK(int rk) { return (rk & kOpBitRK) != 0; }
inline int IndexK(int rk) { return rk & 0xff; }

inline uint32_t CreateABC(int op, int a, int b, int c) {
  return (static_cast<uint32_t>(op) << 26) | (static_cast<uint32_t>(a & 0xff) << 18) |
         (static_cast<uint32_t>(c & 0x1ff) << 9) | static_cast<uint32_t>(b & 0x1ff);
}
inline uint32_t CreateABx(int op, int a, int bx) {
  return (static_cast<uint32_t>(op) << 26) | (static_cast<uint32_t>(a & 0xff) << 18) |
         static_cast<uint32_t>(bx & 0x3ffff);
}
inline uint32_t CreateAsBx(int op, int a, int sbx) { return CreateABx(op, a, sbx + kOpMaxArgSbx); }
inline void SetArgA(uint32_t* i, int a) { *i = (*i & ~(0xffu << 18)) | (static_cast<uint32_t>(a & 0xff) << 18); }
inline void SetArgB(uint32_t* i, int b) { *i = (*i & ~0x1ffu) | static_cast<uint32_t>(b & 0x1ff); }
inline void SetArgC(uint32_t* i, int c) { *i = (*i & ~(0x1ffu << 9)) | (static_cast<uint32_t>(c & 0x1ff) << 9); }
inline void SetArgBx(uint32_t* i, int bx) { *i = (*i & ~0x3ffffu) | static_cast<uint32_t>(bx & 0x3ffff); }
inline void SetArgSbx(uint32_t* i, int sbx) { SetArgBx(i, sbx + kOpMaxArgSbx); }
inline void SetOpcode(uint32_t* i, int op) { *i = (*i & 0x03ffffffu) | (static_cast<uint32_t>(op) << 26); }

// Vararg flags of a prototype.
inline constexpr uint8_t kVarArgHasArg = 1;
inline constexpr uint8_t kVarArgIsVarArg = 2;
inline constexpr uint8_t kVarArgNeedsArg = 4;

struct DbgLocalInfo {
  std::string name;
  int start_pc = 0;
  int end_pc = 0;
};

struct DbgCall {
  std::string name;
  int pc = 0;
};

struct FunctionProto {
  std::string source_name;
  int line_defined = 0;
  int last_line_defined = 0;
  uint8_t num_upvalues = 0;
  uint8_t num_parameters = 0;
  uint8_t is_var_arg = 0;
  uint8_t num_used_registers = 0;
  std::vector<uint32_t> code;
  std::vector<LValue> constants;
  std::vector<std::shared_ptr<FunctionProto>> prototypes;
  std::vector<int> dbg_source_positions;
  std::vector<DbgLocalInfo> dbg_locals;
  std::vector<DbgCall> dbg_calls;
  std::vector<std::string> dbg_upvalues;
  // Parallel to constants: the string constant objects (null for others).
  std::vector<LString*> string_constants;
  // Strings referenced by `constants`, owned by the prototype so that the
  // prototype outlives any one state's heap.
  std::vector<std::unique_ptr<LString>> owned_strings;
  // The words the machine runs: `code`, word for word, except that an
  // arithmetic word whose result the following MOVE copies into a local has
  // the machine-only opcode for the pair (MarkArithMoves). Empty: the
  // machine runs `code`.
  std::vector<uint32_t> run_code;

  // The listing of this prototype and its nested ones.
  std::string String() const { return Str(1, 0); }
  std::string Str(int level, int index) const;
  // The name of the n-th local active at pc, or empty.
  std::string LocalName(int n, int pc) const;
};

// The text of one instruction word, empty for opcodes above 41.
std::string OpToString(uint32_t inst);

// Fills p.run_code from p.code (finished, jumps resolved, moves merged).
void MarkArithMoves(FunctionProto& p);

}  // namespace kivo::luavm

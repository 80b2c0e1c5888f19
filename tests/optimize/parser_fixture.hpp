// A task and a TypeScript file for the optimizer's tests: a long header comment that a small
// context budget cannot take, a blank line that parts it from the function (a comment directly
// above would belong to the function's chunk), then the function at line 12 with whitespace to
// compress.
#pragma once

#include <string>

namespace tavrik::test {

inline const std::string OPTIMIZE_TASK = "can you please fix the parser; plus update the docs";
inline const std::string PARSER_TS =
    "// Parser for the tiny expression language.\n"
    "// The grammar is documented in docs/grammar.md, with every operator and its precedence.\n"
    "// Tokens are produced by the lexer in lexer.ts and consumed here one at a time.\n"
    "// Errors carry the line and column of the offending token for the editor to show.\n"
    "// Whitespace and comments never reach this file; the lexer drops them beforehand.\n"
    "// The parser is recursive descent, one function per precedence level of the grammar.\n"
    "// Literals: numbers, strings in double quotes, true, false and null, as in JSON.\n"
    "// Identifiers start with a letter or underscore and continue with letters and digits.\n"
    "// Calls take a parenthesised list of arguments separated by commas, trailing comma ok.\n"
    "// Member access uses a dot; computed access uses brackets around any expression.\n"
    "\n"
    "function parse(s) {   \n"
    "\n"
    "\n"
    "  return s;\n"
    "}\n";

}  // namespace tavrik::test

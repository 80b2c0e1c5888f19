// Safe whitespace compression of one code chunk: trailing whitespace goes from every line and a
// run of blank lines becomes one empty line; indentation, comments and code stay as they are.
// Pure; safe on any thread; throws nothing but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace tavrik::optimize {

// The chunk with line-end whitespace (the engine's whitespace set, carriage return included)
// removed, runs of empty lines as one, no empty line at either end and no final line feed.
std::string compress_code(std::string_view text);

}  // namespace tavrik::optimize

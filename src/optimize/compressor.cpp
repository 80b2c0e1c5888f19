// Code compression (see compressor.hpp).
#include "optimize/compressor.hpp"

#include "core/text.hpp"

#include <vector>

namespace tavrik::optimize {

std::string compress_code(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = core::trim_end(text.substr(start, end == std::string_view::npos ? end : end - start));
    // An empty line stays only after a line that is not empty (or as the very first line).
    if (!line.empty() || kept.empty() || !kept.back().empty()) kept.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t first = 0;
  std::size_t last = kept.size();
  if (first < last && kept[first].empty()) ++first;
  if (last > first && kept[last - 1].empty()) --last;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace tavrik::optimize

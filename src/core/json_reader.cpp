// JSON reading with the engine's parse options (see json_reader.hpp).
#include "core/json_reader.hpp"

#include <boost/json/parse.hpp>

namespace tavrik::core {

boost::json::value read_json(std::string_view text, boost::system::error_code& ec) {
  boost::json::parse_options options;
  options.max_depth = JSON_MAX_DEPTH;
  return boost::json::parse(text, ec, {}, options);
}

}  // namespace tavrik::core

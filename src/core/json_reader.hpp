// One JSON reader configuration for the whole engine: strict UTF-8, no comments
// or trailing commas, and a nesting limit deep enough for real provider bodies
// while keeping the recursive writer's stack use bounded.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace tavrik::core {

inline constexpr std::size_t JSON_MAX_DEPTH = 1000;

// Sets `ec` and returns null when the text is not one valid JSON document.
boost::json::value read_json(std::string_view text, boost::system::error_code& ec);

}  // namespace tavrik::core

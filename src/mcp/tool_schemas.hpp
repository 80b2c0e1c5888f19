// The JSON Schemas of the MCP tools' arguments and structured results, and their descriptions:
// what tools/list shows an agent. Kept apart from the tools' code so that the contract can be
// read in one place; each output schema describes exactly what the tool puts in
// structuredContent (clients validate it).
//
// Built once on first use, then read-only; event-loop thread. Throws nothing but std::bad_alloc.
#pragma once

#include <boost/json/object.hpp>

#include <string_view>
#include <vector>

namespace tavrik::mcp::tool_schemas {

struct ToolSchema {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  boost::json::object input;
  boost::json::object output;
  boost::json::object annotations;  // hints, with the title
};

// select_context, optimize_prompt, convert_pdf, count_tokens, savings, in this order.
const std::vector<ToolSchema>& all();

}  // namespace tavrik::mcp::tool_schemas

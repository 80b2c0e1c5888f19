// The tools' schemas and descriptions (see tool_schemas.hpp).
#include "mcp/tool_schemas.hpp"

#include <boost/json.hpp>

#include <string>

namespace tavrik::mcp::tool_schemas {

namespace json = boost::json;

namespace {

json::object object_of(std::string_view text) {
  return json::parse(text).as_object();
}

// What every tool that reads `paths` reports about its walk.
constexpr std::string_view WALK = R"json({
  "type": "object",
  "description": "What was read under paths, what was left out, and the limit that stopped the walk early, if any",
  "properties": {
    "files": {"type": "integer"}, "bytes": {"type": "integer"},
    "ignored": {"type": "integer", "description": "left out by .gitignore rules"},
    "binary": {"type": "integer"},
    "too_large": {"type": "integer", "description": "files over 1 MiB"},
    "links_not_followed": {"type": "integer"},
    "unreadable": {"type": "integer"},
    "cut": {"type": ["string", "null"]}
  },
  "required": ["files", "bytes", "ignored", "binary", "too_large", "links_not_followed", "unreadable", "cut"]
})json";

constexpr std::string_view PATHS_DESCRIPTION =
    R"json("Absolute paths of files or folders on this machine. Folders are walked, leaving out .git, what .gitignore files exclude, binary files and files over 1 MiB")json";

std::string with_walk(std::string_view schema) {
  std::string text(schema);
  text.replace(text.find("WALK"), 4, WALK);
  return text;
}

std::string with_paths(std::string_view schema) {
  std::string text(schema);
  text.replace(text.find("PATHS"), 5, PATHS_DESCRIPTION);
  return text;
}

json::object hints(std::string_view title, bool read_only) {
  json::object hints{{"title", title}, {"readOnlyHint", read_only}};
  if (!read_only) {
    // Writing tools only add a saving to the engine's ledger.
    hints["destructiveHint"] = false;
    hints["idempotentHint"] = false;
  }
  hints["openWorldHint"] = false;
  return hints;
}

std::vector<ToolSchema> build() {
  std::vector<ToolSchema> tools;
  tools.push_back({
      "select_context",
      "Select relevant code",
      "Ranks the code of local files and folders by relevance to a query with a local embedding "
      "model and answers the most relevant chunks (whole functions where the language is parsed) "
      "that fit a token budget, each with its path and first line. Use it instead of reading "
      "whole files when you need the code that matters for a task.",
      object_of(with_paths(R"json({
        "type": "object",
        "properties": {
          "query": {"type": "string", "description": "The task or question the code should be relevant to"},
          "paths": {"type": "array", "items": {"type": "string"}, "minItems": 1, "description": PATHS},
          "max_tokens": {"type": "integer", "minimum": 1, "default": 4000, "description": "Token budget of the chunks answered (cl100k_base)"}
        },
        "required": ["query", "paths"],
        "additionalProperties": false
      })json")),
      object_of(with_walk(R"json({
        "type": "object",
        "properties": {
          "selected": {"type": "array", "items": {
            "type": "object",
            "properties": {
              "path": {"type": "string"}, "start_line": {"type": "integer"}, "text": {"type": "string"},
              "score": {"type": "number"}, "tokens": {"type": "integer"}
            },
            "required": ["path", "start_line", "text", "score", "tokens"]
          }},
          "stats": {
            "type": "object",
            "properties": {
              "original_tokens": {"type": "integer"}, "selected_tokens": {"type": "integer"},
              "reduction_pct": {"type": "number"}, "chunks_total": {"type": "integer"},
              "chunks_selected": {"type": "integer"}
            },
            "required": ["original_tokens", "selected_tokens", "reduction_pct", "chunks_total", "chunks_selected"]
          },
          "walk": WALK
        },
        "required": ["selected", "stats", "walk"]
      })json")),
      hints("Select relevant code", true),
  });
  tools.push_back({
      "optimize_prompt",
      "Optimize a prompt",
      "Builds a lean prompt for a coding task: a short system block, the code chunks of the given "
      "files most relevant to the task with their whitespace compressed, and the task cleaned of "
      "filler; answers it with its token figures and suggestions for a clearer task. Records the "
      "tokens saved in the engine's savings ledger.",
      object_of(with_paths(R"json({
        "type": "object",
        "properties": {
          "task": {"type": "string", "description": "The coding task, as the user wrote it"},
          "paths": {"type": "array", "items": {"type": "string"}, "default": [], "description": PATHS},
          "output_mode": {"type": "string", "default": "concise", "description": "\"concise\" asks for the changed code and a one-line summary, \"diff\" for a unified diff only; any other value adds no such directive"},
          "max_context_tokens": {"type": "integer", "minimum": 1, "default": 4000, "description": "Token budget of the code context (cl100k_base)"},
          "model": {"type": "string", "default": "", "description": "The model the prompt is for, to price the savings"}
        },
        "required": ["task"],
        "additionalProperties": false
      })json")),
      object_of(with_walk(R"json({
        "type": "object",
        "properties": {
          "optimized_prompt": {"type": "string"},
          "task_original": {"type": "string"}, "task_cleaned": {"type": "string"},
          "task_rewritten": {"type": "boolean"},
          "stats": {
            "type": "object",
            "properties": {
              "naive_tokens": {"type": "integer"}, "optimized_tokens": {"type": "integer"},
              "reduction_pct": {"type": "number"}, "context_chunks_selected": {"type": "integer"},
              "context_chunks_total": {"type": "integer"}, "compression_saved_tokens": {"type": "integer"},
              "output_mode": {"type": "string"}
            },
            "required": ["naive_tokens", "optimized_tokens", "reduction_pct", "context_chunks_selected",
                         "context_chunks_total", "compression_saved_tokens", "output_mode"]
          },
          "cache_layout": {"type": "array", "items": {"type": "string"}},
          "cached": {"type": ["boolean", "string"], "description": "false, or \"exact\" or \"semantic\" when an earlier result was reused"},
          "savings": {"type": "array", "items": {
            "type": "object",
            "properties": {
              "source": {"type": "string"}, "tokens_saved": {"type": "integer"}, "usd_saved": {"type": "number"},
              "model": {"type": "string"}, "baseline_tokens": {"type": "integer"}
            },
            "required": ["source", "tokens_saved", "usd_saved", "model", "baseline_tokens"]
          }},
          "suggestions": {"type": "array", "items": {
            "type": "object",
            "properties": {"code": {"type": "string"}, "message": {"type": "string"}},
            "required": ["code", "message"]
          }},
          "walk": WALK
        },
        "required": ["optimized_prompt", "task_original", "task_cleaned", "task_rewritten", "stats",
                     "cache_layout", "cached", "savings", "suggestions", "walk"]
      })json")),
      hints("Optimize a prompt", false),
  });
  tools.push_back({
      "convert_pdf",
      "Convert a PDF to text",
      "Reads a local PDF and answers its text, page by page: the text layer, ruled tables as "
      "tab-separated rows, and OCR (English and Turkish) for pages that are only images. Records "
      "the tokens saved against sending the pages as images in the engine's savings ledger.",
      object_of(R"json({
        "type": "object",
        "properties": {
          "path": {"type": "string", "description": "Absolute path of the PDF file (at most 25 MiB)"},
          "model": {"type": "string", "default": "", "description": "The model the text is for, to price the saving"},
          "pages": {"type": "string", "description": "Only these pages, 1-based, e.g. \"1-3,7,10-\"; all when left out"},
          "page_markers": {"type": "boolean", "default": false, "description": "Put a line \"--- page N ---\" before each page's text"}
        },
        "required": ["path"],
        "additionalProperties": false
      })json"),
      object_of(R"json({
        "type": "object",
        "properties": {
          "path": {"type": "string"}, "text": {"type": "string"},
          "pages": {"type": "integer"}, "tokens": {"type": "integer"},
          "pages_converted": {"type": "integer"}, "skipped_pages": {"type": "integer"}
        },
        "required": ["path", "text", "pages", "tokens"]
      })json"),
      hints("Convert a PDF to text", false),
  });
  tools.push_back({
      "count_tokens",
      "Count tokens",
      "Counts cl100k_base tokens of a text and of each local file under the given paths, and in "
      "total.",
      object_of(with_paths(R"json({
        "type": "object",
        "properties": {
          "text": {"type": "string", "description": "A text to count"},
          "paths": {"type": "array", "items": {"type": "string"}, "description": PATHS}
        },
        "additionalProperties": false
      })json")),
      object_of(with_walk(R"json({
        "type": "object",
        "properties": {
          "total_tokens": {"type": "integer"},
          "text_tokens": {"type": "integer"},
          "files": {"type": "array", "items": {
            "type": "object",
            "properties": {"path": {"type": "string"}, "tokens": {"type": "integer"}},
            "required": ["path", "tokens"]
          }},
          "walk": WALK
        },
        "required": ["total_tokens", "files", "walk"]
      })json")),
      hints("Count tokens", true),
  });
  tools.push_back({
      "savings",
      "Savings so far",
      "Answers what the engine has saved so far, as its dashboard shows it: tokens and dollars in "
      "total, by source and by day, and the latest savings.",
      object_of(R"json({"type": "object", "properties": {}, "additionalProperties": false})json"),
      object_of(R"json({
        "type": "object",
        "properties": {
          "totals": {
            "type": "object",
            "properties": {
              "tokens_saved": {"type": "integer"}, "estimated_savings_usd": {"type": "number"},
              "reduction_pct": {"type": "number"}, "events": {"type": "integer"}
            },
            "required": ["tokens_saved", "estimated_savings_usd", "reduction_pct", "events"]
          },
          "by_source": {"type": "array", "items": {
            "type": "object",
            "properties": {"source": {"type": "string"}, "tokens_saved": {"type": "integer"}, "usd_saved": {"type": "number"}},
            "required": ["source", "tokens_saved", "usd_saved"]
          }},
          "daily": {"type": "array", "items": {
            "type": "object",
            "properties": {"date": {"type": "string"}, "tokens_saved": {"type": "integer"}, "usd_saved": {"type": "number"}},
            "required": ["date", "tokens_saved", "usd_saved"]
          }},
          "recent": {"type": "array", "items": {"type": "object"}}
        },
        "required": ["totals", "by_source", "daily", "recent"]
      })json"),
      hints("Savings so far", true),
  });
  return tools;
}

}  // namespace

const std::vector<ToolSchema>& all() {
  static const std::vector<ToolSchema> tools = build();
  return tools;
}

}  // namespace tavrik::mcp::tool_schemas

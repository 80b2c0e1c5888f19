// Request records: the JSON bodies of the engine's own routes, validated against
// a small declarative description. A valid body becomes an object holding every
// declared member, in declared order, with defaults filled in; members the record
// does not declare are dropped. Anything else fails with status 422 and a
// `detail` list holding one entry per problem:
//   {"type": "missing", "loc": ["body", "files", 0, "content"], "msg": "Field required"}
//
// Leniency: an integer member also takes a whole-valued float (4000.0), since
// JavaScript callers cannot tell the two apart; numbers sent as strings, and
// booleans sent as anything but true/false, are refused.
// Runs on the event-loop thread; throws HttpError (422).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

namespace tavrik::service {

enum class FieldKind { string, integer, boolean, record_list };

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
  bool nullable;                        // null is a valid value (kept as null)
  boost::json::value default_value;     // taken when an optional member is missing
  const RecordSpec* element = nullptr;  // for record_list
};

struct RecordSpec {
  std::vector<FieldSpec> fields;
};

// A file as the editor extension sends it: `path` and `content`, both required.
const RecordSpec& file_in_record();

// Parses the body as JSON and validates it; throws HttpError(422) on any problem.
boost::json::object parse_record(const RecordSpec& spec, std::string_view body);

}  // namespace tavrik::service

// Record validation (see records.hpp). The entry wording follows the common
// shape {"type", "loc", "msg"} that HTTP clients of JSON APIs already parse.
#include "service/records.hpp"

#include "core/json_number.hpp"
#include "core/json_reader.hpp"
#include "service/http_types.hpp"

#include <boost/json.hpp>

#include <cstdint>

namespace tavrik::service {
namespace json = boost::json;

namespace {

using Location = std::vector<json::value>;

struct Problems {
  json::array entries;

  void add(const Location& loc, std::string_view type, std::string_view msg) {
    json::array loc_array(loc.begin(), loc.end());
    entries.push_back(json::object{{"type", type}, {"loc", std::move(loc_array)}, {"msg", msg}});
  }
};

json::object validate_object(const RecordSpec& spec, const json::value& input, Location& loc,
                             Problems& problems);

// Returns the accepted value, or nothing after recording the problem.
std::optional<json::value> validate_field(const FieldSpec& field, const json::value& v,
                                          Location& loc, Problems& problems) {
  if (v.is_null() && field.nullable) return json::value(nullptr);
  switch (field.kind) {
    case FieldKind::string:
      if (v.is_string()) return v;
      problems.add(loc, "string_type", "Input should be a valid string");
      return std::nullopt;
    case FieldKind::boolean:
      if (v.is_bool()) return v;
      problems.add(loc, "bool_type", "Input should be a valid boolean");
      return std::nullopt;
    case FieldKind::integer:
      if (const auto whole = core::whole_number(v)) {
        if (*whole >= INT64_MIN && *whole <= INT64_MAX) {
          return json::value(static_cast<std::int64_t>(*whole));
        }
        problems.add(loc, "int_too_large",
                     "Input should be a valid integer, got a number too large");
        return std::nullopt;
      }
      if (v.is_double()) {
        problems.add(loc, "int_from_float",
                     "Input should be a valid integer, got a number with a fractional part");
        return std::nullopt;
      }
      problems.add(loc, "int_type", "Input should be a valid integer");
      return std::nullopt;
    case FieldKind::record_list: {
      if (!v.is_array()) {
        problems.add(loc, "list_type", "Input should be a valid list");
        return std::nullopt;
      }
      json::array out;
      std::size_t before = problems.entries.size();
      const auto& items = v.get_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        loc.push_back(json::value(static_cast<std::int64_t>(i)));
        out.push_back(validate_object(*field.element, items[i], loc, problems));
        loc.pop_back();
      }
      if (problems.entries.size() != before) return std::nullopt;
      return json::value(std::move(out));
    }
  }
  return std::nullopt;
}

json::object validate_object(const RecordSpec& spec, const json::value& input, Location& loc,
                             Problems& problems) {
  json::object out;
  if (!input.is_object()) {
    problems.add(loc, "model_attributes_type",
                 "Input should be a valid dictionary or object to extract fields from");
    return out;
  }
  const auto& obj = input.get_object();
  for (const auto& field : spec.fields) {
    loc.push_back(json::value(field.name));
    auto it = obj.find(field.name);
    if (it == obj.end()) {
      if (field.required) {
        problems.add(loc, "missing", "Field required");
      } else {
        out[field.name] = field.default_value;
      }
    } else if (auto accepted = validate_field(field, it->value(), loc, problems)) {
      out[field.name] = std::move(*accepted);
    }
    loc.pop_back();
  }
  return out;
}

}  // namespace

const RecordSpec& file_in_record() {
  static const RecordSpec spec{{
      {"path", FieldKind::string, true, false, nullptr},
      {"content", FieldKind::string, true, false, nullptr},
  }};
  return spec;
}

json::object parse_record(const RecordSpec& spec, std::string_view body) {
  Problems problems;
  Location loc{json::value("body")};
  boost::system::error_code ec;
  json::value parsed = core::read_json(body, ec);
  if (ec) {
    if (body.empty()) {
      problems.add(loc, "missing", "Field required");
    } else {
      problems.add(loc, "json_invalid", "JSON decode error: " + ec.message());
    }
    throw HttpError(http::status::unprocessable_entity, std::move(problems.entries));
  }
  json::object out = validate_object(spec, parsed, loc, problems);
  if (!problems.entries.empty()) {
    throw HttpError(http::status::unprocessable_entity, std::move(problems.entries));
  }
  return out;
}

}  // namespace tavrik::service

// Small readers for provider request bodies, shared by the proxy modules. The
// bodies come from callers, so no shape is taken for granted: each reader
// answers for any JSON value instead of asserting a kind or throwing.
// Pure inline functions; safe on any thread; throw nothing.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace tavrik::proxy {

// The loose flag rule for members such as `stream` and `tools`: false, null, 0,
// 0.0, "", [] and {} are false; every other value is true.
inline bool is_truthy(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() != 0;
    case boost::json::kind::uint64:
      return value.get_uint64() != 0;
    case boost::json::kind::double_:
      return value.get_double() != 0.0;
    case boost::json::kind::string:
      return !value.get_string().empty();
    case boost::json::kind::array:
      return !value.get_array().empty();
    case boost::json::kind::object:
      return !value.get_object().empty();
  }
  return true;
}

// The member `name` of `object`, or a null value when it is absent.
inline const boost::json::value& member_or_null(const boost::json::object& object,
                                                std::string_view name) {
  static const boost::json::value null_value;
  const boost::json::value* member = object.if_contains(name);
  return member != nullptr ? *member : null_value;
}

// The member `name` as text when it is a string; nullptr for any other kind or when absent.
inline const boost::json::string* string_member(const boost::json::object& object,
                                                std::string_view name) {
  const boost::json::value* member = object.if_contains(name);
  return member != nullptr ? member->if_string() : nullptr;
}

// True when `value` is an object whose `type` member is the string `type`, the
// way content blocks ("text", "tool_result", ...) identify themselves.
inline bool has_type(const boost::json::value& value, std::string_view type) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return false;
  const boost::json::string* kind = string_member(*object, "type");
  return kind != nullptr && *kind == type;
}

}  // namespace tavrik::proxy

// The tagged JSON form of the public TOML conformance suite.

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "zv/toml/toml.hpp"

namespace zv::toml {
namespace {

// Turns a parsed tree into JSON in which each scalar becomes an object of two strings, its type
// and its text, while arrays and tables keep their shape. to_tagged_json starts at the root table;
// tagged and tagged_table then call each other down the tree until leaf ends a branch at a scalar.
// Integers and floats travel as text, so a JSON reader cannot round a 128-bit integer or choke on
// nan and inf.
nlohmann::json tagged(const Value& v);

nlohmann::json leaf(const char* type, std::string value) {
  return nlohmann::json{{"type", type}, {"value", std::move(value)}};
}

// The sign of a nan is dropped. A whole number may come out without a point, since the type beside
// it still says float.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return fmt::format("{}", d);
}

nlohmann::json tagged_table(const Table& t) {
  nlohmann::json obj = nlohmann::json::object();
  for (const Entry& e : t.entries()) obj[e.key] = tagged(e.value);
  return obj;
}

nlohmann::json tagged(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return leaf("string", v.as_string());
    case Kind::Integer:
      return leaf("integer", v.as_integer().to_string());
    case Kind::Float:
      return leaf("float", float_text(v.as_float()));
    case Kind::Boolean:
      return leaf("bool", v.as_boolean() ? "true" : "false");
    case Kind::Datetime: {
      const Datetime& dt = v.as_datetime();
      const char* type = dt.kind == Datetime::Kind::OffsetDateTime  ? "datetime"
                         : dt.kind == Datetime::Kind::LocalDateTime ? "datetime-local"
                         : dt.kind == Datetime::Kind::LocalDate     ? "date-local"
                                                                    : "time-local";
      return leaf(type, dt.to_string());
    }
    case Kind::Array: {
      nlohmann::json arr = nlohmann::json::array();
      for (const Value& item : v.as_array().items) arr.push_back(tagged(item));
      return arr;
    }
    case Kind::Table:
      return tagged_table(v.as_table());
  }
  // Reached only if kind() gives none of the listed values, as every case returns.
  return nullptr;
}

}  // namespace

std::string to_tagged_json(const Table& table) {
  return tagged_table(table).dump(2);
}

}  // namespace zv::toml

/*
 * Implements Value's out-of-line members: maps built from lists of pairs, numeric conversion, map
 * lookup, Python-style repr() and str(), and equality that follows Python's rules for numbers.
 * repr() calls itself on list items and map values, so nested values print in one pass.
 */
#include "core/base/value.h"

#include <stdexcept>

#include "core/base/py_format.h"

namespace qiro {

Value Value::map(std::initializer_list<std::pair<std::string, Value>> items) {
  ValueMap m;
  // Items are set in the order given, which the insertion-ordered map keeps for repr().
  for (const auto& [k, v] : items) m.set(k, v);
  return Value(std::move(m));
}

double Value::to_double() const {
  if (is_real()) return as_real();
  if (is_int()) return static_cast<double>(as_int());
  // Bools convert here (True gives 1.0) even though is_number() leaves them out.
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  throw std::invalid_argument("value is not a number: " + repr());
}

const Value* Value::get(std::string_view key) const {
  if (!is_map()) return nullptr;
  return as_map().get(std::string(key));
}

Value* Value::get(std::string_view key) {
  if (!is_map()) return nullptr;
  return as_map().get(std::string(key));
}

Value& Value::operator[](const std::string& key) {
  // Only a none value turns into a map; any other kind that is not a map makes as_map() throw
  // std::bad_variant_access.
  if (is_null()) data_ = ValueMap{};
  return as_map()[key];
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::Null:
      return "None";
    case Kind::Bool:
      return format_bool(as_bool());
    case Kind::Int:
      return std::to_string(as_int());
    case Kind::Real:
      return format_real(as_real());
    case Kind::Text:
      return repr_text(as_text());
    case Kind::List: {
      const auto& l = std::get<List>(data_);
      std::string out = l.tuple ? "(" : "[";
      for (std::size_t i = 0; i < l.items.size(); ++i) {
        if (i) out += ", ";
        out += l.items[i].repr();
      }
      // A one-item tuple needs the trailing comma, as in Python: (1,) and not (1).
      if (l.tuple && l.items.size() == 1) out += ",";
      out += l.tuple ? ")" : "]";
      return out;
    }
    case Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : as_map()) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(k) + ": " + v.repr();
      }
      return out + "}";
    }
    case Kind::Audio: {
      const auto& a = as_audio();
      // An empty audio pointer prints as None.
      return a ? "array(shape=" + a->shape_text() + ")" : "None";
    }
  }
  return {};
}

std::string Value::str() const { return is_text() ? as_text() : repr(); }

bool Value::operator==(const Value& other) const {
  // Numbers compare by value across kinds, as Python's == does (1 == 1.0).
  if (is_number() && other.is_number()) {
    if (is_int() && other.is_int()) return as_int() == other.as_int();
    // Mixed kinds compare as doubles, so 1 == 1.0 holds; two ints compare exactly, so large int64
    // values are not rounded together.
    return to_double() == other.to_double();
  }
  // Otherwise the variants compare, and that needs the same kind, so a bool never equals an int
  // here.
  return data_ == other.data_;
}

}  // namespace qiro

#pragma once
// Value: the mixed record of event data, sample records and metadata. It is
// one of: none, bool, integer, real, text, list (or tuple), insertion-ordered
// map, or a shared audio buffer. Integers and reals stay apart end to end
// (a position (0, 0, 0) prints and serialises differently from
// (0.0, 0.0, 0.0)). Copies are deep except for audio buffers, which are shared.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/base/ordered_map.h"

namespace qiro {

class Value;
using ValueMap = OrderedMap<std::string, Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Real, Text, List, Map, Audio };

  // A list, or a tuple when `tuple` is set (they print differently).
  struct List {
    std::vector<Value> items;
    bool tuple = false;
    bool operator==(const List&) const = default;
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : data_(static_cast<std::int64_t>(i)) {}
  template <std::floating_point T>
  Value(T d) : data_(static_cast<double>(d)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(ValueMap m) : data_(std::move(m)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(AudioBufferPtr a) : data_(std::move(a)) {}

  static Value list(std::vector<Value> items = {}) { return Value(List{std::move(items), false}); }
  static Value tuple(std::vector<Value> items) { return Value(List{std::move(items), true}); }
  static Value map(std::initializer_list<std::pair<std::string, Value>> items = {});
  // A position triple of reals, as the registry and the editors keep it.
  static Value position(double x, double y, double z) { return tuple({x, y, z}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_number() const { return is_int() || is_real(); }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return is_list() && std::get<List>(data_).tuple; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_audio() const { return kind() == Kind::Audio; }

  // Typed access; a wrong kind throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_real() const { return std::get<double>(data_); }
  // An integer or a real as double (throws for other kinds).
  double to_double() const;
  const std::string& as_text() const { return std::get<std::string>(data_); }
  const std::vector<Value>& as_list() const { return std::get<List>(data_).items; }
  std::vector<Value>& as_list() { return std::get<List>(data_).items; }
  const ValueMap& as_map() const { return std::get<ValueMap>(data_); }
  ValueMap& as_map() { return std::get<ValueMap>(data_); }
  const AudioBufferPtr& as_audio() const { return std::get<AudioBufferPtr>(data_); }

  // Map member access: nullptr when this is not a map or the key is absent.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Map member for writing; turns a none value into an empty map first.
  Value& operator[](const std::string& key);

  // Python's repr(): 'text', 1, 2.0, True, None, [1, 2], (1,), {'k': 'v'}.
  std::string repr() const;
  // Python's str(): a text as it stands, everything else as repr().
  std::string str() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, ValueMap, AudioBufferPtr> data_;
};

}  // namespace qiro

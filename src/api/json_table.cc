/*
 * Holds named JSON values of a few kinds and encodes them as one object; each setter returns the
 * table so calls can be chained. Nested tables and string arrays are turned into JSON text when
 * set and stored as Encoded, which Encode then writes out unchanged.
 */
#include "api/json_table.h"

#include "core/json_writer.h"

namespace qb {

JsonTable& JsonTable::SetBool(std::string key, bool value) {
  // insert_or_assign means that setting a key twice keeps only the latest value, never a duplicate
  // member.
  members_.insert_or_assign(std::move(key), Value(value));
  return *this;
}

JsonTable& JsonTable::SetInt(std::string key, int64_t value) {
  members_.insert_or_assign(std::move(key), Value(value));
  return *this;
}

JsonTable& JsonTable::SetUint(std::string key, uint64_t value) {
  members_.insert_or_assign(std::move(key), Value(value));
  return *this;
}

JsonTable& JsonTable::SetDouble(std::string key, double value) {
  members_.insert_or_assign(std::move(key), Value(value));
  return *this;
}

JsonTable& JsonTable::SetString(std::string key, std::string value) {
  members_.insert_or_assign(std::move(key), Value(std::move(value)));
  return *this;
}

JsonTable& JsonTable::SetNull(std::string key) {
  members_.insert_or_assign(std::move(key), Value(std::monostate()));
  return *this;
}

JsonTable& JsonTable::SetTable(std::string key, const JsonTable& value) {
  // The nested table is encoded now, so changes made to it after this call do not reach this
  // table.
  members_.insert_or_assign(std::move(key), Value(Encoded{value.Encode()}));
  return *this;
}

JsonTable& JsonTable::SetStrings(std::string key, const std::vector<std::string>& values) {
  JsonWriter w;
  w.BeginArray();
  // An empty vector still gives an empty array, "[]", not null.
  for (const std::string& v : values) w.String(v);
  w.EndArray();
  members_.insert_or_assign(std::move(key), Value(Encoded{w.Take()}));
  return *this;
}

const JsonTable::Value* JsonTable::Find(std::string_view key) const {
  const auto it = members_.find(key);
  return it == members_.end() ? nullptr : &it->second;
}

std::string JsonTable::Encode() const {
  JsonWriter w;
  w.BeginObject();
  // Members come out in the map's order; the tests expect keys sorted alphabetically, whatever
  // order they were set in.
  for (const auto& [key, value] : members_) {
    w.Key(key);
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            w.Uint(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<T, std::monostate>) {
            w.Null();
          } else {
            // Only Encoded reaches this branch; its text is already JSON and is written as-is.
            w.Raw(v.json);
          }
        },
        value);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace qb

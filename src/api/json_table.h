// A key-value table answered as one JSON object: members come out in
// ascending byte order of their keys, whatever order they were added in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qb {

class JsonTable {
 public:
  // A nested table, kept as its encoded text: it is only ever written out.
  struct Encoded {
    std::string json;
  };
  using Value = std::variant<bool, int64_t, uint64_t, double, std::string, std::monostate, Encoded>;

  JsonTable& SetBool(std::string key, bool value);
  JsonTable& SetInt(std::string key, int64_t value);
  JsonTable& SetUint(std::string key, uint64_t value);
  JsonTable& SetDouble(std::string key, double value);
  JsonTable& SetString(std::string key, std::string value);
  JsonTable& SetNull(std::string key);  // held as std::monostate
  JsonTable& SetTable(std::string key, const JsonTable& value);
  JsonTable& SetStrings(std::string key, const std::vector<std::string>& values);  // an array

  const std::map<std::string, Value, std::less<>>& members() const { return members_; }
  // The member's value, or nullptr when the table has no such key.
  const Value* Find(std::string_view key) const;

  // Compact JSON text of the object, without a final line feed.
  std::string Encode() const;

 private:
  std::map<std::string, Value, std::less<>> members_;
};

}  // namespace qb

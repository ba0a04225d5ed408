#pragma once
// The JSON forms the encoder writes (exact escapes and number form) and the
// way it reads JSON from files and the site (first value only, keys matched
// exactly first and then without regard to letter case).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

// Writes `text` as a quoted JSON string: the usual escapes, plus <, >, & as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Writes a float in the shortest form that reads back to the same value,
// without exponent unless below 1e-6 or from 1e21 up in size (-90, 29.97,
// 1e-7, 1e+21). A value that is not finite is written as 0.
void appendJsonNumber(std::string& out, double value);

// Builds compact JSON, or indented JSON with `indent` blanks per level and no
// line end after the last brace. Keys and values are appended in call order.
class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(double d);
  JsonWriter& null();

  const std::string& str() const { return out_; }

 private:
  void beforeValue();
  void newline();

  std::string out_;
  int indent_;
  struct Level {
    bool first = true;
    bool array = false;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Replaces each byte that is not part of valid UTF-8 by U+FFFD.
std::string repairUtf8(std::string_view text);

// Parses the first JSON value in `text` (invalid UTF-8 repaired first);
// whatever follows it is not read. Fails with the reader's sentence when the
// text holds no complete value ("unexpected end of JSON input" when it is cut
// short).
Result<nlohmann::ordered_json> parseFirstJson(std::string_view text);

// Parses text that is one JSON value and nothing else but white space around
// it (invalid UTF-8 repaired first, and a UTF-16 surrogate escape without its
// other half read as U+FFFD). Fails when the text holds no value, an
// incomplete one, or anything after it.
Result<nlohmann::ordered_json> parseJsonDocument(std::string_view text);

// Replaces each "\uXXXX" escape inside a JSON string that is half of a UTF-16
// surrogate pair without its other half by "\ufffd"; all else is kept.
std::string repairSurrogateEscapes(std::string_view json);

// Binds JSON object members to record fields the way the encoder reads JSON:
// a key is found in the same letter case first, else in any letter case;
// missing keys and null leave the field as it was; a value of the wrong type
// leaves the field and is remembered as a failure (typeError()).
class JsonBinder {
 public:
  explicit JsonBinder(const nlohmann::ordered_json& obj) : obj_(obj) {}

  // False when the bound value is not a JSON object (nothing is bound).
  bool isObject() const { return obj_.is_object(); }
  void bind(std::string_view key, std::string& field);
  void bind(std::string_view key, bool& field);
  void bind(std::string_view key, std::int64_t& field);
  void bind(std::string_view key, double& field);
  // The first type failure, as a sentence, or nullopt.
  const Status& typeError() const { return error_; }

 private:
  const nlohmann::ordered_json* find(std::string_view key) const;
  void fail(std::string_view key, const char* want);

  const nlohmann::ordered_json& obj_;
  Status error_;
};

}  // namespace util

/*
 * Pins down the exact text the JSON writing functions produce and how leniently JSON is read.
 * Writing is compared byte by byte, for strings, numbers and whole documents. Reading goes through
 * parseFirstJson, whose result JsonBinder then copies into typed variables, leaving a variable
 * alone when its key is absent or its value does not fit.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace util {
namespace {

TEST(JsonString, Escapes) {
  static const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("nul\x01", 4), R"("nul\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF"
       "byte",
       R"("bad\ufffdbyte")"},
      {"\xC3", R"("\ufffd")"},  // cut sequence
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range. Negative
// zero loses its sign, and NaN and the infinities, which JSON cannot express, become 0.
TEST(JsonNumber, ShortestFormWithExponentOnlyAtTheEdges) {
  static const struct {
    double in;
    const char* want;
  } cases[] = {
      {-90, "-90"},
      {0, "0"},
      {29.97, "29.97"},
      {30.00003, "30.00003"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {-0.0, "0"},
      {812.4, "812.4"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string nan;
  appendJsonNumber(nan, std::nan(""));
  EXPECT_EQ(nan, "0");
  std::string inf;
  appendJsonNumber(inf, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(inf, "0");
}

TEST(JsonWriter, CompactAndIndented) {
  auto build = [](JsonWriter& w) {
    w.beginObject();
    w.key("a").value("x");
    w.key("list").beginArray().value(std::int64_t{1}).value(true).null().endArray();
    w.key("empty").beginArray().endArray();
    w.key("none").null();
    w.endObject();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.str(), R"({"a":"x","list":[1,true,null],"empty":[],"none":null})");
  // The argument is the number of spaces per nesting level; an empty array stays "[]" even when
  // indented.
  JsonWriter indented(1);
  build(indented);
  EXPECT_EQ(
      indented.str(),
      "{\n \"a\": \"x\",\n \"list\": [\n  1,\n  true,\n  null\n ],\n \"empty\": [],\n \"none\": null\n}");
}

TEST(JsonRead, FirstValueOnly) {
  // Reading stops at the closing brace, so what follows is no error, while a value cut short is
  // one.
  auto v = parseFirstJson(R"({"a":1} trailing garbage {)");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], 1);

  auto cut = parseFirstJson(R"({"a": "unterminated)");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text, "unexpected end of JSON input");

  EXPECT_FALSE(parseFirstJson("<html>").ok());
  EXPECT_FALSE(parseFirstJson("").ok());
}

TEST(JsonRead, InvalidUtf8IsRepaired) {
  // The single bad byte FF becomes the three bytes of U+FFFD.
  auto v = parseFirstJson("{\"name\":\"a\xFF\"}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["name"], "a\xEF\xBF\xBD");
}

// "TOKEN" comes first in the text, yet the exact "token" wins; "Name" serves for "name" because no
// exact key exists. Neither a missing key nor an unused one counts as a type error.
TEST(JsonBinder, KeysExactFirstThenAnyCase) {
  auto v = parseFirstJson(R"({"TOKEN":"upper","Name":"n","token":"exact","extra":1})");
  ASSERT_TRUE(v.ok());
  JsonBinder b(*v);
  std::string token, name, missing = "kept";
  b.bind("token", token);
  b.bind("name", name);
  b.bind("missing", missing);
  EXPECT_EQ(token, "exact");
  EXPECT_EQ(name, "n");
  EXPECT_EQ(missing, "kept");
  EXPECT_FALSE(b.typeError());
}

TEST(JsonBinder, WrongTypeLeavesFieldAndIsReported) {
  auto v = parseFirstJson(R"({"viewers":3.5,"live":"yes","kbps":12,"n":null,"big":18446744073709551615})");
  ASSERT_TRUE(v.ok());
  JsonBinder b(*v);
  // Nonzero starting values, so that a failed bind that wrote 0 would be noticed.
  std::int64_t viewers = 7, n = 1, big = 2;
  bool live = false;
  double kbps = 0;
  b.bind("viewers", viewers);
  b.bind("live", live);
  b.bind("kbps", kbps);
  b.bind("n", n);
  // 18446744073709551615 is 2^64 - 1, beyond the int64 maximum of 2^63 - 1, so big keeps its 2.
  b.bind("big", big);
  EXPECT_EQ(viewers, 7);
  EXPECT_FALSE(live);
  EXPECT_EQ(kbps, 12);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(big, 2);
  EXPECT_TRUE(b.typeError());
}

}  // namespace
}  // namespace util

#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ostrel {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonWriter, WritesFloatsInTheirShortestRoundTripText) {
  const FloatCase cases[] = {
      {0.0, "0.0"}, {12.0, "12.0"}, {0.25, "0.25"},
      {-3.5, "-3.5"}, {0.00001, "0.00001"},
      {0.000001, "1e-6"}, {1.5e-7, "1.5e-7"},
      {1e16, "1e16"}, {1.25e17, "1.25e17"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"}, {1e15, "1000000000000000.0"},
      {static_cast<double>(0.3f), "0.30000001192092896"},
      {static_cast<double>(0.5f), "0.5"}, {1.0, "1.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"}
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(JsonWriter, OptionalNumbersReadAsNoneOrSomeInTheWireLayout) {
  EXPECT_EQ(debug_optional_number(std::nullopt), "None");
  EXPECT_EQ(debug_optional_number(0.9), "Some(0.9)");
  EXPECT_EQ(debug_optional_number(1.0), "Some(1.0)");
  EXPECT_EQ(debug_optional_number(1.5e-7), "Some(1.5e-7)");
}

TEST(JsonMember, FindsAKeyOfAnObjectOnly) {
  Json object = {{"images", Json::array({1})}, {"empty", nullptr}};
  const Json* images = member(object, "images");
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(*images, Json::array({1}));
  const Json* empty = member(object, "empty");
  ASSERT_NE(empty, nullptr) << "a null member is still there";
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(member(object, "missing"), nullptr);
  // Not an object: an array, whose elements are no members, and a text.
  EXPECT_EQ(member(Json::array({"images"}), "images"), nullptr);
  EXPECT_EQ(member(Json("images"), "images"), nullptr);
  EXPECT_EQ(member(Json(), "images"), nullptr);
}

TEST(JsonWriter, FloatsInsideValuesUseTheSameLayout) {
  Json value = {{"cpu_pct", 12.0}, {"progress", 0.3f}, {"gpu_seconds", std::nan("")}};
  EXPECT_EQ(to_compact(value), R"({"cpu_pct":12.0,"gpu_seconds":null,"progress":0.30000001192092896})");
}

TEST(JsonWriter, KeepsIntegerKindsApart) {
  Json value = Json::array({std::uint64_t{18446744073709551615ULL}, std::int64_t{-5}, 7});
  EXPECT_EQ(to_compact(value), "[18446744073709551615,-5,7]");
}

struct EscapeCase {
  std::string input;
  std::string written;
};

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"显卡错误", "\"显卡错误\""},
      {"/ and \x7f stay", "\"/ and \x7f stay\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(Json(c.input)), c.written) << c.input;
  }
}

TEST(JsonWriter, SortsKeysByteWiseAtEveryDepth) {
  Json value = Json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a_b":1,"ab":2,"B":3})");
  EXPECT_EQ(to_compact(value), R"({"B":3,"a_b":1,"ab":2,"b":{"a":[{"x":null,"y":true}],"z":1}})");
}

TEST(JsonWriter, PrettyFormUsesTwoSpaces) {
  Json value = {{"b", Json::array({1, 2})}, {"a", Json::object()}, {"c", Json::array()}};
  EXPECT_EQ(to_pretty(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(to_pretty(Json(1.0)), "1.0");
}

TEST(JsonReader, ReadsAndKeepsTheLastOfDuplicateKeys) {
  auto value = parse_json(R"({"a":1,"a":2,"b":[1.5,"x"]})");
  ASSERT_TRUE(value.has_value()) << value.error().text;
  EXPECT_EQ((*value)["a"], 2);
  EXPECT_TRUE((*value)["b"][0].is_number_float());
}

TEST(JsonReader, ReportsWhereItFailed) {
  const char* bad[] = {"", "{", "nul", "[1,]", "{\"a\" 1}", "\"\xff\"", "1 2"};
  for (const char* text : bad) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_NE(value.error().text.find("parse error"), std::string::npos) << value.error().text;
    EXPECT_NE(value.error().text.front(), '[') << value.error().text;
    EXPECT_TRUE(is_valid_utf8(value.error().text)) << value.error().text;  // the text quotes what it read
  }
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)).has_value());
  auto too_deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text, "nesting deeper than 128 levels");
  // A bomb of a million open brackets fails fast instead of recursing.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '{')).has_value());
  // Brackets inside strings are text, not nesting.
  auto in_string = "[\"" + std::string(500, '[') + "\\\"\"]";
  EXPECT_TRUE(parse_json(in_string).has_value());
}

TEST(JsonReader, StrictReadRefusesRepeatedKeysAsItsRuleSays) {
  const UniqueKeys everywhere = UniqueKeys::everywhere();
  const UniqueKeys own_fields = UniqueKeys::top_level({"key", "result"});
  const UniqueKeys any_top_level = UniqueKeys::top_level({});
  struct Case {
    const char* name;
    const char* text;
    const UniqueKeys& unique;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"distinct keys", R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", everywhere, nullptr},
      {"top level", R"({"a":1,"b":2,"a":3})", everywhere, "duplicate key `a`"},
      {"nested object", R"({"x":{"y":{"a":1,"a":1}}})", everywhere, "duplicate key `a`"},
      {"object in an array", R"([1,{"a":1,"a":2}])", everywhere, "duplicate key `a`"},
      {"inside a member no record reads", R"({"skipped":{"k":1,"k":2},"a":1})", everywhere, "duplicate key `k`"},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", everywhere, nullptr},
      {"same key again after a nested object closes", R"({"a":{"b":1},"b":2})", everywhere, nullptr},
      {"empty key twice", R"({"":1,"":2})", everywhere, "duplicate key ``"},
      {"a named key at the top", R"({"key":1,"result":2,"key":3})", own_fields, "duplicate key `key`"},
      {"an unnamed key at the top", R"({"x":1,"key":1,"x":2})", own_fields, nullptr},
      {"a named key nested", R"({"key":1,"result":{"key":1,"key":2}})", own_fields, nullptr},
      {"a named key in an array document", R"([{"key":1,"key":2}])", own_fields, nullptr},
      {"any name at the top", R"({"x":1,"x":2})", any_top_level, "duplicate key `x`"},
      {"any name nested", R"({"x":{"y":1,"y":2}})", any_top_level, nullptr},
  };
  for (const auto& c : cases) {
    auto strict = parse_json(c.text, c.unique);
    if (c.error == nullptr) {
      ASSERT_TRUE(strict.has_value()) << c.name << ": " << strict.error().text;
      EXPECT_EQ(*strict, *parse_json(c.text)) << c.name << " reads as the plain reader does";
    } else {
      ASSERT_FALSE(strict.has_value()) << c.name;
      EXPECT_EQ(strict.error().text, c.error) << c.name;
    }
  }
}

TEST(JsonReader, StrictReadKeepsThePlainReadersErrors) {
  const std::string bad[] = {"", "{", R"({"a":1,"a":2} x)", R"({"a":1,"a":)", std::string(kMaxJsonDepth + 1, '[')};
  for (const auto& text : bad) {
    auto plain = parse_json(text);
    auto strict = parse_json(text, UniqueKeys::everywhere());
    ASSERT_FALSE(plain.has_value()) << text;
    ASSERT_FALSE(strict.has_value()) << text;
    EXPECT_EQ(strict.error().text, plain.error().text) << text;
  }
}

TEST(JsonWriter, OrderedValuesKeepTheirKeyOrder) {
  OrderedJson value = OrderedJson::object();
  value["z"] = 1;
  value["a"] = OrderedJson::array({0.5, "x"});
  value["m"] = OrderedJson::object();
  EXPECT_EQ(to_compact(value), R"({"z":1,"a":[0.5,"x"],"m":{}})");
  EXPECT_EQ(to_pretty(value),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    0.5,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"m\": {}\n"
            "}");
}

}  // namespace
}  // namespace ostrel

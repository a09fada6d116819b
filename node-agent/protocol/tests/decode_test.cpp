#include "protocol/decode.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/fixtures/json_text.hpp"

namespace ostrel {
namespace {

using testing::parse_test_json;

// A record with one optional field of every kind, to try each kind on its own.
struct Pair {
  std::string left;
  std::optional<std::uint16_t> right;

  static Decoded<Pair> from_json(const Json& value) {
    static constexpr std::array fields{field<&Pair::left>("left"), field<&Pair::right>("right")};
    return decode_record(value, "Pair", fields);
  }
  bool operator==(const Pair&) const = default;
};

struct Kinds {
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<double> f64;
  std::optional<std::vector<std::string>> list;
  std::optional<Json> any;
  std::optional<Pair> pair;
  std::optional<std::vector<Pair>> pairs;

  static Decoded<Kinds> from_json(const Json& value) {
    static constexpr std::array fields{
        field<&Kinds::text>("text"), field<&Kinds::flag>("flag"),   field<&Kinds::u16>("u16"),
        field<&Kinds::u32>("u32"),   field<&Kinds::u64>("u64"),     field<&Kinds::f64>("f64"),
        field<&Kinds::list>("list"), field<&Kinds::any>("any"),     field<&Kinds::pair>("pair"),
        field<&Kinds::pairs>("pairs"),
    };
    return decode_record(value, "Kinds", fields);
  }
};

// Two required fields around an optional one, to see the forms and the order of checks.
struct Trio {
  std::string first;
  std::optional<std::uint32_t> second;
  Json third;

  static Decoded<Trio> from_json(const Json& value) {
    static constexpr std::array fields{
        field<&Trio::first>("first"),
        field<&Trio::second>("second"),
        field<&Trio::third>("third"),
    };
    return decode_record(value, "Trio", fields);
  }
  bool operator==(const Trio&) const = default;
};

TEST(FoundValueText, NamesEachJsonValue) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"2.5", "floating point `2.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {R"("30")", R"(string "30")"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_value_text(parse_test_json(c.json)), c.text) << c.json;
}

TEST(DecodeKinds, AcceptOrRefuseEachValue) {
  struct Case {
    const char* object;           // one member of a Kinds object
    const char* error = nullptr;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"text":"天"})"},
      {R"({"text":7})", "invalid type: integer `7`, expected a string"},
      {R"({"flag":false})"},
      {R"({"flag":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"u16":65535})"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u32":4294967295})"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u32":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"u64":18446744073709551615})"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u64":"30"})", R"(invalid type: string "30", expected u64)"},
      {R"({"u64":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"f64":1})"},
      {R"({"f64":-2.5e-7})"},
      {R"({"f64":"1.0"})", R"(invalid type: string "1.0", expected f64)"},
      {R"({"f64":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"list":[]})"},
      {R"({"list":["a","b"]})"},
      {R"({"list":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"list":{}})", "invalid type: map, expected a sequence"},
      {R"({"list":["a",2,false]})", "invalid type: integer `2`, expected a string"},
      {R"({"list":["a",null]})", "invalid type: null, expected a string"},
      {R"({"any":{"deep":[1,{"x":null}]}})"},
      {R"({"pair":{"left":"l"}})"},
      {R"({"pair":["l",80]})"},
      {R"({"pair":"l"})", R"(invalid type: string "l", expected struct Pair)"},
      {R"({"pair":{"right":80}})", "missing field `left`"},
      {R"({"pairs":[{"left":"a"},["b",null]]})"},
      {R"({"pairs":[{"left":"a"},{"right":70000}]})", "invalid value: integer `70000`, expected u16"},
      {R"({"pairs":[["a"]]})", "invalid length 1, expected struct Pair with 2 elements"},
  };
  for (const auto& c : cases) {
    auto decoded = Kinds::from_json(parse_test_json(c.object));
    if (c.error == nullptr) {
      EXPECT_TRUE(decoded.has_value()) << c.object << ": " << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.object;
      EXPECT_EQ(decoded.error().message(), c.error) << c.object;
    }
  }
}

TEST(DecodeKinds, HoldWhatTheyRead) {
  auto decoded = Kinds::from_json(parse_test_json(
      R"({"text":"t","flag":true,"u16":8188,"u32":7,"u64":18446744073709551615,"f64":1,)"
      R"("list":["x","y"],"any":null,"pair":["p",null],"pairs":[{"left":"q","right":2}]})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->text, "t");
  EXPECT_EQ(decoded->flag, true);
  EXPECT_EQ(decoded->u16, 8188);
  EXPECT_EQ(decoded->u32, 7u);
  EXPECT_EQ(decoded->u64, UINT64_MAX);
  EXPECT_EQ(decoded->f64, 1.0);
  EXPECT_EQ(decoded->list, (std::vector<std::string>{"x", "y"}));
  // An optional field that is null is absent, whatever its kind.
  EXPECT_FALSE(decoded->any.has_value());
  EXPECT_EQ(decoded->pair, (Pair{"p", std::nullopt}));
  EXPECT_EQ(decoded->pairs, (std::vector<Pair>{{"q", 2}}));
}

TEST(DecodeRecord, ReadsBothFormsAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Trio> record;  // nullopt: refused with error
    const char* error = "";
  };
  const Case cases[] = {
      {"object", R"({"first":"a","second":2,"third":[1]})", Trio{"a", 2, Json::array({1})}},
      {"object, optional absent", R"({"first":"a","third":{}})", Trio{"a", std::nullopt, Json::object()}},
      {"object, optional null", R"({"first":"a","second":null,"third":1})", Trio{"a", std::nullopt, 1}},
      {"object, any JSON null is a value", R"({"first":"a","third":null})", Trio{"a", std::nullopt, nullptr}},
      {"object, unknown keys skipped unexamined", R"({"First":1,"zz":{"deep":[null]},"first":"a","third":0})",
       Trio{"a", std::nullopt, 0}},
      {"object, a repeated key keeps its last value", R"({"first":"a","third":1,"first":"b"})",
       Trio{"b", std::nullopt, 1}},
      {"array", R"(["a",2,"x"])", Trio{"a", 2, "x"}},
      {"array, null for the optional", R"(["a",null,null])", Trio{"a", std::nullopt, nullptr}},
      {"empty object", "{}", std::nullopt, "missing field `first`"},
      {"missing keys named in declaration order", R"({"second":1})", std::nullopt, "missing field `first`"},
      {"second required field missing", R"({"first":"a"})", std::nullopt, "missing field `third`"},
      {"null in a required text", R"({"first":null,"third":1})", std::nullopt,
       "invalid type: null, expected a string"},
      {"a refused value wins over a missing key", R"({"second":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {"keys are visited in byte order", R"({"second":"x","first":5,"third":1})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"array too short", R"(["a",2])", std::nullopt, "invalid length 2, expected struct Trio with 3 elements"},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected struct Trio with 3 elements"},
      {"array too long", R"(["a",2,3,4])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {"array element refused before its length", R"([1])", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"null", "null", std::nullopt, "invalid type: null, expected struct Trio"},
      {"string", R"("a")", std::nullopt, R"(invalid type: string "a", expected struct Trio)"},
      {"number", "1.5", std::nullopt, "invalid type: floating point `1.5`, expected struct Trio"},
      {"boolean", "false", std::nullopt, "invalid type: boolean `false`, expected struct Trio"},
  };
  for (const auto& c : cases) {
    auto decoded = Trio::from_json(parse_test_json(c.json));
    if (c.record) {
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.record) << c.name;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel

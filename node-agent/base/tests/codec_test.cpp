/*
 * Tries a codec in which one static FieldTable per record serves both directions: decode_record
 * turns Json into the record or an error, and encode_record turns the record into Json. Some
 * records are read through a from_json of their own, others by handing their table to the codec.
 * Most tests walk a table of cases and compare the whole record or the exact error message, so the
 * wording of errors is fixed here too. A table's field order matters: it sets places in the array
 * form, which missing key is named first and the key order of OrderedJson.
 */
#include "base/codec.hpp"

#include <array>
#include <cstdint>
#include <map>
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

// Two fields, a required text and an optional number, to nest inside other records.
struct Pair {
  std::string left;
  std::optional<std::uint16_t> right;

  // Pair has no from_json, so inside Kinds it is read through this table. The order here is also
  // the array form's: ["l",80] gives left "l" and right 80.
  static const FieldTable<Pair>& fields() {
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid.
    static const FieldTable<Pair> table{
        "Pair",
        field<&Pair::left>("left"),
        field<&Pair::right>("right"),
    };
    return table;
  }
  bool operator==(const Pair&) const = default;
};

// A record with one optional field of every kind, to try each kind on its own.
struct Kinds {
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<double> f64;
  std::optional<float> f32;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, double>> map;
  // Reading null leaves this empty, yet a Json(nullptr) set by code is present and is written as
  // null.
  std::optional<Json> any;
  std::optional<Pair> pair;
  std::optional<std::vector<Pair>> pairs;

  static const FieldTable<Kinds>& fields() {
    static const FieldTable<Kinds> table{
        "Kinds",
        field<&Kinds::text>("text"),
        field<&Kinds::flag>("flag"),
        field<&Kinds::u16>("u16"),
        field<&Kinds::u32>("u32"),
        field<&Kinds::u64>("u64"),
        field<&Kinds::f64>("f64"),
        field<&Kinds::f32>("f32"),
        field<&Kinds::list>("list"),
        field<&Kinds::map>("map"),
        field<&Kinds::any>("any"),
        field<&Kinds::pair>("pair"),
        field<&Kinds::pairs>("pairs"),
    };
    return table;
  }
  static Decoded<Kinds> from_json(const Json& value) { return decode_record(value, fields()); }
  bool operator==(const Kinds&) const = default;
};

// Two required fields around an optional one, to see the forms and the order of checks.
struct Trio {
  std::string first;
  std::optional<std::uint32_t> second;
  // A required Json takes null as its value; only a missing key is refused. Left unset it is null,
  // which the encoder writes.
  Json third;

  static const FieldTable<Trio>& fields() {
    static const FieldTable<Trio> table{
        "Trio",
        field<&Trio::first>("first"),
        field<&Trio::second>("second"),
        field<&Trio::third>("third"),
    };
    return table;
  }
  static Decoded<Trio> from_json(const Json& value) { return decode_record(value, fields()); }
  bool operator==(const Trio&) const = default;
};

// These texts are the middle of the decoder's "invalid type" and "invalid value" errors. An
// integer stays one as far as 64 bits reach: 18446744073709551615 is the largest unsigned value,
// and one more is parsed as a double and shown as 1.8446744073709552e19. A point or an exponent
// makes a number floating point even when it is whole, so 1e3 is shown as 1000.0.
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

// Two kinds of refusal are told apart. An integer outside the field's range is an "invalid value",
// as 65536 is for u16 (at most 65535) and -1 for u32; a JSON type the field does not take is an
// "invalid type", which covers 3.0 for u32 although it is whole. The floating point fields also
// take integers. Numbers are not read out of strings: "30" is refused for u64. A list stops at its
// first bad element, so ["a",2,false] names the 2.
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
      {R"({"f32":0.5})"},
      {R"({"f32":7})"},
      {R"({"f32":"0.5"})", R"(invalid type: string "0.5", expected f32)"},
      {R"({"map":{}})"},
      {R"({"map":{"b":1,"a":2.5}})"},
      {R"({"map":[]})", "invalid type: sequence, expected a map"},
      {R"({"map":{"a":"1"}})", R"(invalid type: string "1", expected f64)"},
  };
  for (const auto& c : cases) {
    auto decoded = Kinds::from_json(parse_test_json(c.object));
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // decoded record.
      EXPECT_TRUE(decoded.has_value()) << c.object << ": " << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.object;
      EXPECT_EQ(decoded.error().message(), c.error) << c.object;
    }
  }
}

// The table above checks only acceptance; here the values themselves are compared. Comparing an
// optional with a plain value fails when it is empty, so such a line checks presence too.
TEST(DecodeKinds, HoldWhatTheyRead) {
  auto decoded = Kinds::from_json(
      parse_test_json(R"({"text":"t","flag":true,"u16":8188,"u32":7,"u64":18446744073709551615,"f64":1,)"
                      R"("list":["x","y"],"any":null,"pair":["p",null],"pairs":[{"left":"q","right":2}],)"
                      R"("f32":0.30000001192092896,"map":{"b":1,"a":2.5}})"));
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
  EXPECT_EQ(decoded->f32, 0.3f);  // the nearest float
  EXPECT_EQ(decoded->map, (std::map<std::string, double>{{"a", 2.5}, {"b", 1.0}}));
}

// Objects are matched by key, arrays by place. In an object the values present are decoded first,
// in the byte order of their keys, and only then are missing fields looked for in declaration
// order: {"second":-1} fails on the -1 although first is missing, and
// {"second":"x","first":5,"third":1} fails on the 5. In an array an element is decoded before the
// array is found too short, so [1] fails on the 1 and not on its length. An optional may be absent
// from an object, but in an array it needs its place, if only as null.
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
      {"null in a required text", R"({"first":null,"third":1})", std::nullopt, "invalid type: null, expected a string"},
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

// Members that may be left out of the text, each keeping the default its record gives it.
struct Defaults {
  std::string name;
  // Not an optional, so it can be left out but not null: {"name":"n","tags":null} is refused.
  std::vector<std::string> tags{};
  // For an object a plain field would do as much, as an optional may be absent there anyway. The
  // difference shows in the array form: Pair refuses ["a"] for its length, while ["n"] is a whole
  // Defaults.
  std::optional<std::string> note{};
  std::uint32_t count = 3;

  static const FieldTable<Defaults>& fields() {
    static const FieldTable<Defaults> table{
        "Defaults",
        field<&Defaults::name>("name"),
        field_or_default<&Defaults::tags>("tags"),
        field_or_default<&Defaults::note>("note"),
        field_or_default<&Defaults::count>("count"),
    };
    return table;
  }
  bool operator==(const Defaults&) const = default;
};

// Arrays fill from the front, so only trailing fields can be left out: to give count, tags and
// note must be given too, as in ["n",[],null,7]. The length error still counts all the fields,
// hence "4 elements" for [] although one would be enough.
TEST(DecodeRecord, DefaultedFieldsMayBeLeftOutOfEitherForm) {
  const Defaults none{.name = "n"};
  struct Case {
    const char* name;
    const char* json;
    std::optional<Defaults> record;  // nullopt: refused with error
    const char* error = "";
  };
  const Case cases[] = {
      {"object, all left out", R"({"name":"n"})", none},
      {"object, all given", R"({"count":5,"name":"n","note":"x","tags":["a"]})", Defaults{"n", {"a"}, "x", 5}},
      {"object, null optional is absent", R"({"name":"n","note":null})", none},
      {"object, null list is refused", R"({"name":"n","tags":null})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {"object, null number is refused", R"({"count":null,"name":"n"})", std::nullopt,
       "invalid type: null, expected u32"},
      {"object, required still required", R"({"tags":[]})", std::nullopt, "missing field `name`"},
      {"array, trailing fields left out", R"(["n"])", none},
      {"array, some trailing fields left out", R"(["n",["a"]])", Defaults{"n", {"a"}, std::nullopt, 3}},
      {"array, all given", R"(["n",[],null,7])", Defaults{"n", {}, std::nullopt, 7}},
      {"array, required still required", "[]", std::nullopt,
       "invalid length 0, expected struct Defaults with 4 elements"},
      {"array too long", R"(["n",[],null,1,2])", std::nullopt, "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_record(parse_test_json(c.json), Defaults::fields());
    if (c.record) {
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.record) << c.name;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    }
  }
}

// Gives every member a value, so the round trip below touches every field kind; a member added to
// Kinds needs a value here and in the expected text. The text holds a character beyond ASCII and a
// quote: the first is written as it is, the second escaped.
Kinds every_kind() {
  Kinds k;
  k.text = "天\"q";
  k.flag = false;
  k.u16 = 65535;
  k.u32 = 7;
  k.u64 = UINT64_MAX;
  k.f64 = -2.5;
  k.f32 = 0.3f;
  k.list = std::vector<std::string>{"x", "y"};
  k.map = std::map<std::string, double>{{"b", 1.0}, {"a", 0.25}};
  k.any = Json{{"deep", Json::array({1, nullptr})}};
  k.pair = Pair{"p", 80};
  k.pairs = std::vector<Pair>{{"q", std::nullopt}, {"r", 2}};
  return k;
}

TEST(EncodeRecord, WritesThroughTheTableThatReadsItBack) {
  // Present but empty, unlike the members of Kinds{}: these are written as [] and {}, and those
  // write no key. Reading back keeps them apart.
  Kinds empty_lists;
  empty_lists.list = std::vector<std::string>{};
  empty_lists.map = std::map<std::string, double>{};
  empty_lists.pairs = std::vector<Pair>{};
  struct Case {
    const char* name;
    Kinds record;
    const char* text;
  };
  const Case cases[] = {
      {"every kind, nested and listed records, keys in byte order", every_kind(),
       R"({"any":{"deep":[1,null]},"f32":0.30000001192092896,"f64":-2.5,"flag":false,"list":["x","y"],)"
       R"("map":{"a":0.25,"b":1.0},"pair":{"left":"p","right":80},"pairs":[{"left":"q"},{"left":"r","right":2}],)"
       R"("text":"天\"q","u16":65535,"u32":7,"u64":18446744073709551615})"},
      {"absent optionals write no key", Kinds{}, "{}"},
      {"empty lists and maps are still written", empty_lists, R"({"list":[],"map":{},"pairs":[]})"},
  };
  for (const auto& c : cases) {
    Json written = encode_record(c.record, Kinds::fields());
    EXPECT_EQ(to_compact(written), c.text) << c.name;
    auto read = Kinds::from_json(written);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    EXPECT_EQ(*read, c.record) << c.name << " reads back";
  }
}

// A field that is not optional is written whatever it holds: Trio{} gives an empty first and a
// null third, and both can be read back because null is a value for Json.
TEST(EncodeRecord, WritesRequiredFieldsAlwaysAndJsonAsItIs) {
  struct Case {
    const char* name;
    Trio record;
    const char* text;
  };
  const Case cases[] = {
      {"all given", Trio{"a", 2, Json::array({1, "x"})}, R"({"first":"a","second":2,"third":[1,"x"]})"},
      {"defaults", Trio{}, R"({"first":"","third":null})"},
      {"any value", Trio{"", std::nullopt, Json{{"z", 1}, {"a", Json::object()}}},
       R"({"first":"","third":{"a":{},"z":1}})"},
  };
  for (const auto& c : cases) {
    Json written = encode_record(c.record, Trio::fields());
    EXPECT_EQ(to_compact(written), c.text) << c.name;
    // A Decoded holding an error equals no record, so this line also checks that reading
    // succeeded.
    EXPECT_EQ(Trio::from_json(written), c.record) << c.name << " reads back";
  }

  // An optional Json holding null is present, so its key is written; null read back is absent.
  Kinds null_any;
  null_any.any = Json(nullptr);
  Json written = encode_record(null_any, Kinds::fields());
  EXPECT_EQ(to_compact(written), R"({"any":null})");
  // The trip is not an exact one: null_any held a value, and what comes back equals an empty
  // Kinds.
  EXPECT_EQ(Kinds::from_json(written), Kinds{});

  // Defaulted members are written like any other.
  EXPECT_EQ(to_compact(encode_record(Defaults{.name = "n"}, Defaults::fields())),
            R"({"count":3,"name":"n","tags":[]})");
}

// Declared in an order that is not byte order, to see which order each JSON type keeps.
struct Step {
  double seconds = 0.0;
  std::string at;
  std::optional<std::string> label;

  static const FieldTable<Step>& fields() {
    static const FieldTable<Step> table{
        "Step",
        field<&Step::seconds>("seconds"),
        field<&Step::at>("at"),
        field<&Step::label>("label"),
    };
    return table;
  }
};

// Holds Steps in a list, to show that the key order chosen at the top reaches the records inside.
// Byte order would be extra, steps, title.
struct Plan {
  std::string title;
  std::vector<Step> steps;
  // A Json has its own keys sorted already, so z and a come out as a, z even inside OrderedJson.
  std::optional<Json> extra;

  static const FieldTable<Plan>& fields() {
    static const FieldTable<Plan> table{
        "Plan",
        field<&Plan::title>("title"),
        field<&Plan::steps>("steps"),
        field<&Plan::extra>("extra"),
    };
    return table;
  }
};

// The Json type named in the call decides the order: encode_record<OrderedJson> follows the
// tables, and the default sorts by byte.
TEST(EncodeRecord, OrderedJsonKeepsDeclarationOrderAtEveryDepth) {
  Plan plan{"t", {{1.5, "a", std::nullopt}, {2.0, "b", "x"}}, Json{{"z", 1}, {"a", 2}}};
  EXPECT_EQ(to_compact(encode_record<OrderedJson>(plan, Plan::fields())),
            R"({"title":"t","steps":[{"seconds":1.5,"at":"a"},{"seconds":2.0,"at":"b","label":"x"}],)"
            R"("extra":{"a":2,"z":1}})");
  EXPECT_EQ(to_compact(encode_record(plan, Plan::fields())),
            R"({"extra":{"a":2,"z":1},"steps":[{"at":"a","seconds":1.5},{"at":"b","label":"x","seconds":2.0}],)"
            R"("title":"t"})");
  EXPECT_EQ(to_pretty(encode_record<OrderedJson>(Step{12.0, "a", std::nullopt}, Step::fields())),
            "{\n  \"seconds\": 12.0,\n  \"at\": \"a\"\n}");
}

TEST(FieldTable, ListsItsKeysInDeclarationOrder) {
  EXPECT_EQ(Step::fields().keys(), (std::vector<std::string>{"seconds", "at", "label"}));
}

// A record whose own reader checks more than its table does.
struct Checked {
  std::string name;

  static const FieldTable<Checked>& fields() {
    static const FieldTable<Checked> table{"Checked", field<&Checked::name>("name")};
    return table;
  }
  // Decodes through the table first, then refuses an empty name, which the table would take. The
  // check on read comes before read->name because a failed read has no record to look into; its
  // error is returned as it is.
  static Decoded<Checked> from_json(const Json& value) {
    auto read = decode_record(value, fields());
    if (read && read->name.empty()) return std::unexpected(DecodeError{"empty name"});
    return read;
  }
};

// Has no reader of its own, so it is read through its table, while each item is read by
// Checked::from_json.
struct Holder {
  std::vector<Checked> items;

  static const FieldTable<Holder>& fields() {
    static const FieldTable<Holder> table{"Holder", field<&Holder::items>("items")};
    return table;
  }
};

// The second item is one its table accepts: a name that is present and a string. So the refusal
// can come only from Checked::from_json, and its message reaches the caller of the outer decode
// unchanged. A codec that went straight to the nested table would accept this text.
TEST(DecodeRecord, NestedRecordsAreReadByTheirOwnReader) {
  auto read = decode_record(parse_test_json(R"({"items":[{"name":"a"},{"name":""}]})"), Holder::fields());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "empty name");
}

}  // namespace
}  // namespace ostrel

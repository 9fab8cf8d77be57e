/*
 * Pins down what the readers accept and the exact wording and path of each failure. Small records
 * and tagged enums declared at the top serve as vocabulary, and most tests feed JSON text through
 * docread::read and compare the value or the message. The number list tests build the packed form
 * with NumberListWriter and require the same outcome as reading the plain array. The last tests
 * cover the generated documentation and the paths that failures carry.
 */
#include "docread/docread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace {

using docread::Json;

// A small colour vocabulary shaped like a layer's colour setting.
enum class Colormap { Plasma, Viridis, Greys };

// A record readable from an object or from an array. The order of the list in docread_spec, not of
// the members as such, gives the positions in the array form: values, colormap, reverse, domain.
struct QuantitativeParams {
  std::vector<float> values;
  Colormap colormap = Colormap::Plasma;
  bool reverse = false;
  // Being optional, it takes null as well as being left out; both leave it empty.
  std::optional<std::array<float, 2>> domain;

  static const docread::Record<QuantitativeParams>& docread_spec() {
    using P = QuantitativeParams;
    // Built on the first call and shared by later ones. The name given here is what messages show,
    // as in "expected struct QuantitativeParams with 4 elements".
    static const docread::Record<P> record("QuantitativeParams",
                                           {docread::required("values", &P::values),
                                            docread::required("colormap", &P::colormap),
                                            docread::defaulted("reverse", &P::reverse),
                                            docread::defaulted("domain", &P::domain)});
    return record;
  }
};

struct CustomParams {
  std::vector<int32_t> values;
  // Each row must have exactly three numbers from 0 to 255.
  std::vector<std::array<uint8_t, 3>> colormap;

  static const docread::Record<CustomParams>& docread_spec() {
    using P = CustomParams;
    // The record's name differs from the C++ type, and it is this name that messages and the
    // glossary use.
    static const docread::Record<P> record(
        "CategoricalCustomParams",
        {docread::required("values", &P::values), docread::required("colormap", &P::colormap)});
    return record;
  }
};

// Bounds: may be absent from an object, must be given (maybe null) in the array form.
struct CriteriaParams {
  std::vector<float> values;
  std::optional<float> min;
  std::optional<float> max;
  bool min_exclusive = false;
  bool max_exclusive = false;

  static const docread::Record<CriteriaParams>& docread_spec() {
    using P = CriteriaParams;
    // The two flags are read through an optional, so null counts as false while 0 is still refused
    // as no boolean. In the array form the defaulted flags may be left off the end: [[1], null, 5]
    // is complete, but [[1], null] is too short, and its message still counts all 5 fields.
    static const docread::Record<P> record(
        "QuantitativeCriteriaParams",
        {docread::required("values", &P::values), docread::optional("min", &P::min),
         docread::optional("max", &P::max),
         docread::defaulted("min_exclusive", &P::min_exclusive,
                            [](const Json& v) { return docread::read<std::optional<bool>>(v).value_or(false); }),
         docread::defaulted("max_exclusive", &P::max_exclusive,
                            [](const Json& v) { return docread::read<std::optional<bool>>(v).value_or(false); })});
    return record;
  }
};

using ColorMode = std::variant<std::array<uint8_t, 3>, CustomParams, QuantitativeParams>;
using Column = std::variant<std::vector<uint8_t>, std::vector<int16_t>, std::vector<float>>;

}  // namespace

template <>
struct docread::EnumNames<Colormap> {
  // The position of a name is the value of its enumerator, so this order must follow the enum:
  // "Greys" at index 2 reads as Colormap::Greys.
  static constexpr std::array<std::string_view, 3> names{"Plasma", "Viridis", "Greys"};
};

template <>
struct docread::Reader<ColorMode> {
  static ColorMode read(const Json& value) {
    // Names pair with the alternatives of ColorMode by position: "UniformRgb" selects index 0, the
    // three-byte array. Reordering one list without the other would read content as the wrong
    // type.
    static const auto e = docread::tagged_variant<ColorMode>(
        "ColorMode", "color_mode", "color_params", {"UniformRgb", "CategoricalCustom", "Quantitative"});
    return e.read(value);
  }
};

template <>
struct docread::Reader<Column> {
  static Column read(const Json& value) {
    // The same pairing by position: "Int16" is index 1 and selects std::vector<int16_t>. The first
    // argument is the name shown in messages, so they speak of NumericData and not of Column.
    static const auto e = docread::tagged_variant<Column>("NumericData", "dtype", "values",
                                                          {"Uint8", "Int16", "Float32"});
    return e.read(value);
  }
};

namespace {

// Catches docread::Error alone; any other exception leaves the helper and fails the test. The
// marker returned when nothing is thrown makes an unexpected success show up as a plain text
// mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const docread::Error& e) {
    return e.what();
  }
  return "<no error>";
}

// The text is parsed inside the lambda, but a JSON syntax error is no docread::Error, so a
// mistyped case cannot pass for an expected failure.
template <class T>
std::string read_error(const std::string& text) {
  return error_of([&] { (void)docread::read<T>(Json::parse(text)); });
}

struct Case {
  std::string input;
  std::string message;
};

// Uses EXPECT and prints the input, so one wrong message does not hide the cases after it.
template <class T>
void expect_errors(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<T>(c.input), c.message) << "input: " << c.input;
  }
}

TEST(DocreadDescribe, ValuesFoundAreDescribedByKind) {
  // 18446744073709551616 is 2^64, one more than uint64_t holds, so the parser makes it a double;
  // its shortest digits, padded with zeros, end in 552000 and not in 551616. Negative zero keeps
  // its sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\n\t\u0001")", R"(string "a\"b\\c\n\t\u{1}")"},
      {R"("é")", "string \"é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(docread::describe(Json::parse(text)), expected) << text;
  }
  // JSON text has no NaN or infinity, so these values are built directly.
  EXPECT_EQ(docread::describe(Json(std::nan(""))), "floating point `NaN`");
  EXPECT_EQ(docread::describe(Json(-std::numeric_limits<double>::infinity())),
            "floating point `-inf`");
  // Without the ".0" that describe adds for the same number.
  EXPECT_EQ(docread::format_float(3.0), "3");
  // The full text has 299 zeros after the point before the 15, so comparing the start is enough to
  // show that no exponent is used.
  EXPECT_EQ(docread::format_float(1.5e-300).substr(0, 6), "0.0000");
}

// Each count has its own form: none, one bare name, two joined by "or", and from three on a comma
// list introduced by "one of".
TEST(DocreadDescribe, ExpectedVariantListsByCount) {
  const std::array<std::string_view, 3> names{"A", "B", "C"};
  EXPECT_EQ(docread::expected_one_of(std::span(names).first(0)), "there are no variants");
  EXPECT_EQ(docread::expected_one_of(std::span(names).first(1)), "`A`");
  EXPECT_EQ(docread::expected_one_of(std::span(names).first(2)), "`A` or `B`");
  EXPECT_EQ(docread::expected_one_of(names), "one of `A`, `B`, `C`");
}

TEST(DocreadScalars, IntegersCheckKindAndRange) {
  // A number of the right kind but outside the range is an invalid value; anything that is not an
  // integer is an invalid type. 2.0 counts as a float even though it is whole.
  expect_errors<uint8_t>({
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"2.0", "invalid type: floating point `2.0`, expected u8"},
      {R"("1")", R"(invalid type: string "1", expected u8)"},
      {"null", "invalid type: unit value, expected u8"},
  });
  // 9223372036854775808 is one above the int64_t maximum. It parses as an unsigned integer, so the
  // failure is about range and not about type.
  expect_errors<int64_t>({
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.0", "invalid type: floating point `1.0`, expected i64"},
  });
  expect_errors<int8_t>({{"-129", "invalid value: integer `-129`, expected i8"}});
  expect_errors<uint32_t>({{"true", "invalid type: boolean `true`, expected u32"}});
  expect_errors<int16_t>({{"[]", "invalid type: sequence, expected i16"}});
  // The ends of the ranges are accepted. The int64_t minimum and the uint64_t maximum would lose
  // digits if they passed through a double.
  EXPECT_EQ(docread::read<uint8_t>(Json::parse("255")), 255);
  EXPECT_EQ(docread::read<int64_t>(Json::parse("-9223372036854775808")),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(docread::read<uint64_t>(Json::parse("18446744073709551615")),
            std::numeric_limits<uint64_t>::max());
}

TEST(DocreadScalars, FloatsTakeAnyNumberAndKeepNaN) {
  EXPECT_EQ(docread::read<float>(Json::parse("3")), 3.0f);
  EXPECT_EQ(docread::read<float>(Json::parse("-3")), -3.0f);
  // The largest float is about 3.4e38, so this overflows to infinity and is not refused.
  EXPECT_EQ(docread::read<float>(Json::parse("1e39")), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(docread::read<float>(Json(std::nan("")))));
  expect_errors<float>({{"null", "invalid type: unit value, expected f32"},
                        {R"("1")", R"(invalid type: string "1", expected f32)"}});
  expect_errors<double>({{"{}", "invalid type: map, expected f64"}});
  // Numbers are not taken as truth values, nor turned into strings below.
  expect_errors<bool>({{"1", "invalid type: integer `1`, expected a boolean"}});
  expect_errors<std::string>({{"1", "invalid type: integer `1`, expected a string"}});
}

TEST(DocreadContainers, SequencesTuplesAndOptions) {
  expect_errors<std::vector<int32_t>>({{"null", "invalid type: unit value, expected a sequence"},
                                       {"[1, 2.5]", "invalid type: floating point `2.5`, expected i32"}});
  // Too few elements and too many have different messages: the first names the size wanted, the
  // second does not.
  expect_errors<std::array<uint8_t, 3>>({
      {"[255, 128]", "invalid length 2, expected a tuple of size 3"},
      {"[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array"},
      {"[256, 0, 0]", "invalid value: integer `256`, expected u8"},
      {"[255.0, 0, 0]", "invalid type: floating point `255.0`, expected u8"},
      {"{}", "invalid type: map, expected a tuple of size 3"},
      // Elements are read before the length is judged.
      {"[1, 2, 3, true]", "invalid length 4, expected fewer elements in array"},
      {"[1, -2, 3, 4]", "invalid value: integer `-2`, expected u8"},
  });
  expect_errors<std::tuple<int32_t, std::string>>({{"[1]", "invalid length 1, expected a tuple of size 2"},
                                                   {"[1, 2]", "invalid type: integer `2`, expected a string"}});
  // An optional passes on the failure of the type inside it unchanged; apart from null it accepts
  // nothing more than that type does.
  expect_errors<std::optional<std::array<float, 2>>>(
      {{"[0, 10, 20]", "invalid length 3, expected fewer elements in array"},
       {"[0, \"a\"]", "invalid type: string \"a\", expected f32"}});
  // An empty array does not pass for an empty map.
  expect_errors<std::map<std::string, int32_t>>({{"[]", "invalid type: sequence, expected a map"}});

  EXPECT_EQ(docread::read<std::optional<int32_t>>(Json::parse("null")), std::nullopt);
  // Here the optional holds the array, and the integers in the text are read as floats.
  const auto domain = docread::read<std::optional<std::array<float, 2>>>(Json::parse("[0, 10]"));
  ASSERT_TRUE(domain);
  EXPECT_EQ((*domain)[1], 10.0f);
  const auto t = docread::read<std::tuple<int32_t, std::string>>(Json::parse(R"([1, "x"])"));
  EXPECT_EQ(std::get<1>(t), "x");
}

// Written out, NaN and the infinities become null; a float column reads null back as NaN, and
// refuses everything else that is no number as a plain list of floats does, with the element's index.
TEST(DocreadContainers, FloatColumnsReadNullAsNaN) {
  const auto column = docread::read_float_column<float>(Json::parse("[1, null, 2.5, -3]"));
  ASSERT_EQ(column.size(), 4u);
  EXPECT_EQ(column[0], 1.0f);
  EXPECT_TRUE(std::isnan(column[1]));
  EXPECT_EQ(column[2], 2.5f);
  EXPECT_EQ(column[3], -3.0f);
  const auto doubles = docread::read_float_column<double>(Json::parse("[null]"));
  ASSERT_EQ(doubles.size(), 1u);
  EXPECT_TRUE(std::isnan(doubles[0]));
  // Puts the path before the message. A failure of the value as a whole has an empty path, so its
  // text starts with the colon.
  const auto refused = [](const std::string& text) {
    try {
      (void)docread::read_float_column<float>(Json::parse(text));
    } catch (const docread::Error& e) {
      return e.path() + ": " + e.what();
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(refused("null"), ": invalid type: unit value, expected a sequence");
  EXPECT_EQ(refused("[1, null, \"2\"]"), "[2]: invalid type: string \"2\", expected f32");
  // Null is accepted as a direct element alone; a nested list is refused as a whole at its own
  // index, without a look at the null inside.
  EXPECT_EQ(refused("[1, [null]]"), "[1]: invalid type: sequence, expected f32");
}

TEST(DocreadEnums, PlainEnumFromStringOrSingleKeyMap) {
  EXPECT_EQ(docread::read<Colormap>(Json::parse(R"("Viridis")")), Colormap::Viridis);
  // The map form of a variant without content: one key, with null as its value.
  EXPECT_EQ(docread::read<Colormap>(Json::parse(R"({"Greys": null})")), Colormap::Greys);
  EXPECT_EQ(docread::enum_name(Colormap::Greys), "Greys");
  EXPECT_EQ(docread::enum_from_name<Colormap>("Plasma"), Colormap::Plasma);
  // Looking up a name by itself reports no match as an empty optional, while read throws. Both
  // distinguish upper and lower case.
  EXPECT_EQ(docread::enum_from_name<Colormap>("plasma"), std::nullopt);
  // The checks run from the outside in: the kind of the value, then the number of keys, then the
  // name, and last the null beside it.
  expect_errors<Colormap>({
      {R"("viridis")", "unknown variant `viridis`, expected one of `Plasma`, `Viridis`, `Greys`"},
      {"700", "invalid type: integer `700`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Greys": null, "Plasma": null})", "invalid value: map, expected map with a single key"},
      {R"({"Greys": 1})", "invalid type: integer `1`, expected unit"},
      // The name is judged before its value.
      {R"({"Grey": 1})", "unknown variant `Grey`, expected one of `Plasma`, `Viridis`, `Greys`"},
  });
}

TEST(DocreadTaggedEnum, ObjectAndArrayFormsInEitherOrder) {
  // Different spellings of one value. Either key may come first, unknown keys are skipped wherever
  // they stand, the tag may itself be a single-key map, and the array form holds tag and content
  // in that order.
  const std::vector<std::string> same = {
      R"({"color_mode": "UniformRgb", "color_params": [1, 2, 3]})",
      R"({"color_params": [1, 2, 3], "color_mode": "UniformRgb"})",
      R"({"x": {}, "color_params": [1, 2, 3], "y": null, "color_mode": "UniformRgb", "z": 1})",
      R"({"color_mode": {"UniformRgb": null}, "color_params": [1, 2, 3]})",
      R"(["UniformRgb", [1, 2, 3]])",
  };
  for (const auto& text : same) {
    const auto mode = docread::read<ColorMode>(Json::parse(text));
    ASSERT_EQ(mode.index(), 0u) << text;
    EXPECT_EQ(std::get<0>(mode), (std::array<uint8_t, 3>{1, 2, 3})) << text;
  }

  // The content comes before the tag here, so it can be interpreted only once the tag further on
  // is known. The keys left out keep their defaults.
  const auto q = docread::read<ColorMode>(Json::parse(
      R"({"color_params": {"values": [0.5], "colormap": "Viridis"}, "color_mode": "Quantitative"})"));
  const auto& qp = std::get<QuantitativeParams>(q);
  EXPECT_EQ(qp.colormap, Colormap::Viridis);
  EXPECT_FALSE(qp.reverse);
  EXPECT_FALSE(qp.domain);

  // A second vocabulary with other key names, first as an array and then as an object with an
  // extra key. The whole number 1 is fine in a float column.
  const auto c = docread::read<Column>(Json::parse(R"(["Int16", [-1, 2]])"));
  EXPECT_EQ(std::get<1>(c), (std::vector<int16_t>{-1, 2}));
  const auto f = docread::read<Column>(Json::parse(R"({"values": [1, 2.5], "dtype": "Float32", "unit": 1})"));
  EXPECT_EQ(std::get<2>(f), (std::vector<float>{1.0f, 2.5f}));
}

TEST(DocreadTaggedEnum, MalformedSettingsGiveExactMessages) {
  // The end of the message for an unknown tag, shared by several cases below.
  const std::string six = "one of `UniformRgb`, `CategoricalCustom`, `Quantitative`";
  // A bad tag is reported ahead of bad content, whichever key comes first. With both keys absent,
  // the tag is the one named. The array form is stricter than the object form: its tag must be a
  // string, so {"UniformRgb": null} is refused there. The tag is also judged before the length,
  // which is why ["Nope"] is an unknown variant and not a short array.
  expect_errors<ColorMode>({
      {R"("UniformRgb")", R"(invalid type: string "UniformRgb", expected adjacently tagged enum ColorMode)"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum ColorMode"},
      {"{}", "missing field `color_mode`"},
      {R"({"color_params": [1, 2, 3]})", "missing field `color_mode`"},
      {R"({"color_mode": "UniformRgb"})", "missing field `color_params`"},
      {R"({"color_mode": "Uniform", "color_params": 1})", "unknown variant `Uniform`, expected " + six},
      {R"({"color_params": 1, "color_mode": "Uniform"})", "unknown variant `Uniform`, expected " + six},
      {R"({"color_mode": 3, "color_params": 1})", "invalid type: integer `3`, expected string or map"},
      {R"({"color_mode": {}, "color_params": 1})", "invalid value: map, expected map with a single key"},
      {R"({"color_mode": {"UniformRgb": 0}, "color_params": 1})", "invalid type: integer `0`, expected unit"},
      {R"([1, [1, 2, 3]])", "invalid type: integer `1`, expected variant identifier"},
      {R"([{"UniformRgb": null}, [1, 2, 3]])", "invalid type: map, expected variant identifier"},
      {"[]", "invalid length 0, expected adjacently tagged enum ColorMode"},
      {R"(["UniformRgb"])", "invalid length 1, expected adjacently tagged enum ColorMode"},
      {R"(["Nope"])", "unknown variant `Nope`, expected " + six},
      {R"(["UniformRgb", [1, 2, 3], 4])", "invalid length 3, expected fewer elements in array"},
      {R"({"color_mode": "UniformRgb", "color_params": [255, 128]})", "invalid length 2, expected a tuple of size 3"},
      {R"({"color_params": [256, 0, 0], "color_mode": "UniformRgb"})", "invalid value: integer `256`, expected u8"},
      {R"({"color_mode": "Quantitative", "color_params": 1})",
       "invalid type: integer `1`, expected struct QuantitativeParams"},
      {R"({"color_mode": "Quantitative", "color_params": {"values": [0.5]}})", "missing field `colormap`"},
      {R"({"color_mode": "Quantitative", "color_params": {"values": [0.5], "colormap": "viridis"}})",
       "unknown variant `viridis`, expected one of `Plasma`, `Viridis`, `Greys`"},
      {R"({"color_mode": "Quantitative", "color_params": {"values": [1], "colormap": "Greys", "reverse": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"color_mode": "CategoricalCustom", "color_params": {"values": [0], "colormap": {}}})",
       "invalid type: map, expected a sequence"},
      {R"({"color_mode": "CategoricalCustom", "color_params": {"values": [0], "colormap": [[1, 2]]}})",
       "invalid length 2, expected a tuple of size 3"},
  });
  // "float32" fails on case alone. Failures in the content carry the message of the element's own
  // reader, with nothing added about the enum around it.
  expect_errors<Column>({
      {"true", "invalid type: boolean `true`, expected adjacently tagged enum NumericData"},
      {R"({"dtype": "float32", "values": []})", "unknown variant `float32`, expected one of `Uint8`, `Int16`, `Float32`"},
      {R"({"values": [1]})", "missing field `dtype`"},
      {R"({"dtype": "Uint8", "values": [0, 256]})", "invalid value: integer `256`, expected u8"},
      {R"({"dtype": "Uint8", "values": 3})", "invalid type: integer `3`, expected a sequence"},
      {R"(["Uint8", [0], 1])", "invalid length 3, expected fewer elements in array"},
  });
}

TEST(DocreadTaggedEnum, RepeatedTagOrContentIsRefused) {
  // Parsed text cannot repeat a key; a value built in code can.
  const auto with_entries = [](std::vector<std::pair<std::string, Json>> entries) {
    Json j = Json::object();
    // Appending to the underlying object storage goes past the lookup by key, so an equal key ends
    // up in the object twice. Assigning through operator[] would replace the first entry.
    for (auto& e : entries) j.get_ref<Json::object_t&>().push_back(std::move(e));
    return j;
  };
  const Json rgb = Json::parse("[1, 2, 3]");
  // The repeated tag comes after tag and content are both complete, so the reader has to go on
  // through the remaining keys.
  EXPECT_EQ(error_of([&] {
              docread::read<ColorMode>(with_entries(
                  {{"color_mode", "UniformRgb"}, {"color_params", rgb}, {"color_mode", "UniformRgb"}}));
            }),
            "duplicate field `color_mode`");
  EXPECT_EQ(error_of([&] {
              docread::read<ColorMode>(
                  with_entries({{"color_params", rgb}, {"color_params", rgb}, {"color_mode", "UniformRgb"}}));
            }),
            "duplicate field `color_params`");
  // The content is absent as well, but the repeated tag is met first and is what gets reported.
  EXPECT_EQ(error_of([&] {
              docread::read<ColorMode>(
                  with_entries({{"color_mode", "UniformRgb"}, {"color_mode", "UniformRgb"}}));
            }),
            "duplicate field `color_mode`");
  // Records refuse repeated keys in the same way. Both entries are valid by themselves.
  EXPECT_EQ(error_of([&] {
              docread::read<CustomParams>(with_entries({{"values", Json::array()}, {"values", Json::array()}}));
            }),
            "duplicate field `values`");
}

TEST(DocreadRecord, ObjectFormSkipsUnknownKeysAndKeepsDefaults) {
  // An unknown key is skipped along with whatever is nested in it, and an explicit null leaves
  // domain empty.
  const auto p = docread::read<QuantitativeParams>(Json::parse(
      R"({"unknown": {"deep": [1]}, "colormap": "Greys", "values": [1, 2], "domain": null})"));
  EXPECT_EQ(p.values, (std::vector<float>{1, 2}));
  EXPECT_EQ(p.colormap, Colormap::Greys);
  EXPECT_FALSE(p.domain);

  // The key min is absent, which a field declared optional allows in an object.
  const auto c = docread::read<CriteriaParams>(Json::parse(R"({"values": [1], "max": 5, "min_exclusive": true})"));
  EXPECT_FALSE(c.min);
  EXPECT_EQ(c.max, 5.0f);
  EXPECT_TRUE(c.min_exclusive);
  EXPECT_FALSE(c.max_exclusive);

  // Positions are values, min, max. Null has to fill the place of min so that 5 lands in max; the
  // two flags after them are left off.
  const auto a = docread::read<CriteriaParams>(Json::parse(R"([[1], null, 5])"));
  EXPECT_FALSE(a.min);
  EXPECT_EQ(a.max, 5.0f);
  // A field given by position as NaN or infinity reads as null; inside a list it stays a number.
  const auto n = docread::read<CriteriaParams>(
      Json::array({Json::array({std::nan("")}), std::nan(""), std::numeric_limits<double>::infinity()}));
  // The NaN inside the list survives, while the NaN and the infinity given by position left min
  // and max empty.
  EXPECT_TRUE(std::isnan(n.values.at(0)));
  EXPECT_FALSE(n.min);
  EXPECT_FALSE(n.max);
  // A NaN in the place of values is treated as null, so the message speaks of a unit value and not
  // of a floating point number.
  EXPECT_EQ(error_of([] { docread::read<QuantitativeParams>(Json::array({std::nan(""), "Viridis"})); }),
            "invalid type: unit value, expected a sequence");
  // The array form of a tagged enum treats its content the same way.
  EXPECT_EQ(error_of([] { docread::read<ColorMode>(Json::array({"UniformRgb", std::nan("")})); }),
            "invalid type: unit value, expected a tuple of size 3");
  // All four positions given, including the two that have defaults.
  const auto q = docread::read<QuantitativeParams>(Json::parse(R"([[1], "Viridis", true, [0, 100]])"));
  EXPECT_TRUE(q.reverse);
  EXPECT_EQ((*q.domain)[1], 100.0f);
}

TEST(DocreadRecord, MalformedRecordsGiveExactMessages) {
  // With "reverse" and "colormap" both wrong, swapping them swaps the message. For {"reverse":
  // true} two required keys are absent, and the one named is values, which the record lists first.
  // An array that is too short states the full number of fields, defaulted ones included.
  expect_errors<QuantitativeParams>({
      {"true", "invalid type: boolean `true`, expected struct QuantitativeParams"},
      {"[]", "invalid length 0, expected struct QuantitativeParams with 4 elements"},
      {"[[1]]", "invalid length 1, expected struct QuantitativeParams with 4 elements"},
      {R"([[1], "Viridis", false, null, 5])", "invalid length 5, expected fewer elements in array"},
      // The first failure in document order wins; missing keys are judged at the end.
      {R"({"reverse": 1, "colormap": "x"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"colormap": "x", "reverse": 1})", "unknown variant `x`, expected one of `Plasma`, `Viridis`, `Greys`"},
      {R"({"reverse": true})", "missing field `values`"},
      {R"({"values": [], "domain": 1})", "invalid type: integer `1`, expected a tuple of size 2"},
  });
  // The message shows the record's given name, not the name of the C++ type.
  expect_errors<CustomParams>({{R"([[0]])", "invalid length 1, expected struct CategoricalCustomParams with 2 elements"}});
  // A bound may be null or absent, but a number in quotes is still refused.
  expect_errors<CriteriaParams>({
      {R"([[1], null])", "invalid length 2, expected struct QuantitativeCriteriaParams with 5 elements"},
      {R"({"values": [1], "min": "0"})", R"(invalid type: string "0", expected f32)"},
      {R"({"values": [1], "max_exclusive": 0})", "invalid type: integer `0`, expected a boolean"},
  });

  // A record with a single field, needed to reach the singular "1 element" in the message.
  struct One {
    int32_t a = 0;
  };
  const docread::Record<One> one("One", {docread::required("a", &One::a)});
  EXPECT_EQ(error_of([&] { one.read(Json::parse("[]")); }), "invalid length 0, expected struct One with 1 element");
}

}  // namespace

// ---- number lists ------------------------------------------------------------------------------

namespace {

// The number list standing for `text`, a JSON array of floats or of integers.
Json number_list(const std::string& text) {
  const Json array = Json::parse(text);
  bool floats = false;
  // One float makes the whole list floats, so [1.0, 2] would store both numbers as doubles.
  for (const auto& e : array) floats = floats || e.is_number_float();
  using Writer = docread::NumberListWriter;
  // A capacity of 1 makes the writer grow from the second element on, so lists built here also
  // exercise growth.
  Writer writer(floats ? Writer::Kind::Floats : Writer::Kind::Integers, 1);
  for (const auto& e : array) {
    // The signed and unsigned pushes expect success: a list mixing a negative number with one
    // above the int64_t maximum has no packed form and would fail the test here.
    if (floats) writer.push_float(e.get<double>());
    else if (e.is_number_unsigned()) EXPECT_TRUE(writer.push_integer(e.get<uint64_t>()));
    else EXPECT_TRUE(writer.push_integer(e.get<int64_t>()));
  }
  return std::move(writer).finish();
}

// What reading gives, as text: the value read (through `show`) or the failure's message.
template <class T>
std::string outcome(const Json& value, const std::function<std::string(const T&)>& show) {
  // The "read " in front keeps a value that was read from being confused with a message, and lets
  // success and failure be compared as plain text.
  try {
    return "read " + show(docread::read<T>(value));
  } catch (const docread::Error& e) {
    return e.what();
  }
}

template <class T>
std::string as_json_text(const T& v) {
  // Needs a type that converts to Json. NaN and the infinities are dumped as null, so lists
  // holding them are checked by value in a test of their own.
  return Json(v).dump();
}

// Reading a number list gives exactly what reading the JSON array it stands for gives.
template <class T>
void expect_same_as_array(const std::vector<std::string>& arrays,
                          const std::function<std::string(const T&)>& show = as_json_text<T>) {
  // Failures count too: a list that cannot be read as T must give the same message in both forms.
  for (const auto& text : arrays) {
    EXPECT_EQ(outcome<T>(number_list(text), show), outcome<T>(Json::parse(text), show)) << text;
  }
}

}  // namespace

TEST(DocreadNumberList, StandsForItsJsonArray) {
  // The -2 makes the storage signed, which is what the two kind checks below depend on.
  const Json list = number_list("[1, -2, 3]");
  EXPECT_TRUE(docread::NumberList::is(list));
  EXPECT_EQ(docread::NumberList(list).expanded(), Json::parse("[1, -2, 3]"));
  // Although stored as signed, 1 comes back as an unsigned number, just as the parser would give
  // it; -2 comes back as a signed one.
  EXPECT_TRUE(docread::NumberList(list).element(0).is_number_unsigned());
  EXPECT_TRUE(docread::NumberList(list).element(1).is_number_integer());
  EXPECT_EQ(docread::NumberList(number_list("[18446744073709551615]")).element(0).get<uint64_t>(), UINT64_MAX);
  const Json floats = number_list("[0.5, 1e300, -0.0]");
  // Compared as text because -0.0 equals 0.0 as a number, and a lost sign would go unnoticed.
  EXPECT_EQ(docread::NumberList(floats).expanded().dump(), Json::parse("[0.5, 1e300, -0.0]").dump());
  EXPECT_EQ(docread::describe(list), "sequence");
  Json storage;
  // The packed list is expanded into storage, and the reference returned points there.
  EXPECT_EQ(docread::as_array(list, storage), Json::parse("[1, -2, 3]"));
  const Json plain = Json::parse("[4]");
  // Compares addresses: a plain array is handed back itself, with no copy.
  EXPECT_EQ(&docread::as_array(plain, storage), &plain);
  // Raw JSON values read through the readers come back as plain JSON, number lists at any depth
  // expanded, so that code walking them (array metadata, say) sees arrays.
  Json nested = Json::parse(R"({"shape": null, "codecs": [{"order": null}]})");
  // One list sits directly under a key and one inside an object within an array, so the expansion
  // has to descend through both kinds of container.
  nested["shape"] = list;
  nested["codecs"][0]["order"] = number_list("[1, 0]");
  EXPECT_EQ(docread::read<Json>(nested), Json::parse(R"({"shape": [1, -2, 3], "codecs": [{"order": [1, 0]}]})"));
}

TEST(DocreadNumberList, IntegersTakeTheNarrowestTypeThatHoldsThemAll) {
  struct Case {
    std::string integers;
    // The expected width of one stored element.
    std::size_t bytes_each;
  };
  // 200 with -1 needs two bytes because a signed byte ends at 127. In [7, 4294967296, -1] the type
  // changes twice, from one unsigned byte to eight and then to the signed eight-byte type. The
  // rows with a late wide number check that earlier elements survive being rewritten.
  for (const Case& c : std::vector<Case>{{"[0, 255, 7]", 1},
                                         {"[1, 300, 2]", 2},
                                         {"[5, 70000, 300]", 4},
                                         {"[2, 4294967296]", 8},
                                         {"[18446744073709551615, 3]", 8},
                                         {"[3, -1, 127, -128]", 1},
                                         {"[200, -1]", 2},
                                         {"[-1, 1, 300, 70000, -40000]", 4},
                                         {"[7, 4294967296, -1]", 8},
                                         {"[-9223372036854775808, 9223372036854775807]", 8}}) {
    const Json list = number_list(c.integers);
    // The exact byte count also shows that no unused capacity is left behind in the finished list.
    EXPECT_EQ(list.get_binary().size(), c.bytes_each * Json::parse(c.integers).size()) << c.integers;
    EXPECT_EQ(docread::NumberList(list).expanded(), Json::parse(c.integers)) << c.integers;
  }
  // No integer type holds both a negative integer and one above the i64 range.
  docread::NumberListWriter negative_first(docread::NumberListWriter::Kind::Integers, 2);
  EXPECT_TRUE(negative_first.push_integer(int64_t(-1)));
  EXPECT_FALSE(negative_first.push_integer(UINT64_MAX));
  docread::NumberListWriter big_first(docread::NumberListWriter::Kind::Integers, 2);
  EXPECT_TRUE(big_first.push_integer(UINT64_MAX));
  EXPECT_FALSE(big_first.push_integer(int64_t(-1)));
  // The refused number left no trace, and the writer could still be finished.
  EXPECT_EQ(docread::NumberList(std::move(big_first).finish()).expanded(), Json::parse("[18446744073709551615]"));
}

TEST(DocreadNumberList, NumberReadersTakeTheElementsAsJsonNumbers) {
  // The lists straddle the limits of the types read below: 256 for uint8_t, -129 for int8_t, 65536
  // for uint16_t, 2147483648 for int32_t and 1e300 for float. Whole floats such as 1.0 must still
  // be refused by the integer readers.
  const std::vector<std::string> lists = {"[0, 255, 7]", "[256]", "[-1, 3]", "[1.0, 2.0]", "[0.5]", "[-129, 5]",
                                          "[18446744073709551615]", "[-9223372036854775808]", "[1e300, -1e300]",
                                          "[2147483648]", "[65535, 65536]"};
  expect_same_as_array<std::vector<uint8_t>>(lists);
  expect_same_as_array<std::vector<int8_t>>(lists);
  expect_same_as_array<std::vector<uint16_t>>(lists);
  expect_same_as_array<std::vector<int32_t>>(lists);
  expect_same_as_array<std::vector<uint64_t>>(lists);
  expect_same_as_array<std::vector<int64_t>>(lists);
  expect_same_as_array<std::vector<float>>(lists);
  expect_same_as_array<std::vector<double>>(lists);
  // Non-finite floats stay numbers inside a list.
  const Json nan_list = [] {
    docread::NumberListWriter w(docread::NumberListWriter::Kind::Floats, 2);
    w.push_float(std::nan(""));
    w.push_float(-std::numeric_limits<double>::infinity());
    return std::move(w).finish();
  }();
  // The doubles are read as floats here, so NaN and the sign of the infinity must also survive the
  // narrowing.
  const auto read = docread::read<std::vector<float>>(nan_list);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(std::isnan(read[0]));
  EXPECT_EQ(read[1], -std::numeric_limits<float>::infinity());
}

TEST(DocreadNumberList, FloatsWrittenInBulkFollowThosePushed) {
  docread::NumberListWriter w(docread::NumberListWriter::Kind::Floats, 1);
  // Fills the single place asked for, so the three floats that follow have no room yet.
  w.push_float(0.5);
  uint8_t* room = w.append_floats(3);  // grows past the capacity asked for
  for (int i = 0; i < 3; ++i) {
    const double v = 1.25 * (i + 1);
    // The room is raw bytes, eight for each double, and is filled in before the next push, since
    // growing may move the list to other memory.
    std::memcpy(room + 8 * i, &v, 8);
  }
  // Lands behind the three bulk values, which shows that they already count as part of the list.
  w.push_float(-2.0);
  EXPECT_EQ(docread::NumberList(std::move(w).finish()).expanded(), Json::parse("[0.5, 1.25, 2.5, 3.75, -2.0]"));
}

TEST(DocreadNumberList, StorageHandedToTheWriterHoldsTheListInPlace) {
  using Writer = docread::NumberListWriter;
  // Storage from an earlier list: stale bytes, larger than needed. The list is written into it
  // (same memory) and holds exactly the bytes a writer without storage gives.
  const auto stale = [](std::size_t bytes) { return std::vector<std::uint8_t>(bytes, 0xAB); };
  {
    // Three doubles need 24 bytes, so 64 leave a tail of stale bytes that must not show up in the
    // result.
    std::vector<std::uint8_t> storage = stale(64);
    // Taken before the move, because storage no longer owns the buffer afterwards.
    const std::uint8_t* memory = storage.data();
    Writer w(Writer::Kind::Floats, 3, std::move(storage));
    w.push_float(0.5);
    w.push_float(-1e300);
    w.push_float(2.0);
    const Json list = std::move(w).finish();
    // Shrinking a vector keeps its buffer and finish moves it on, so the address is still the one
    // handed over.
    EXPECT_EQ(list.get_binary().data(), memory);
    // Comparing with a list built in fresh memory shows that no 0xAB byte is left in it.
    EXPECT_EQ(list, number_list("[0.5, -1e300, 2.0]"));
  }
  // Integers start at one byte each; one that needs a wider type rewrites the list elsewhere, with
  // the same bytes as ever.
  for (const std::string text : {"[3, 200, 7]", "[3, -1, 70000]", "[1, 18446744073709551615]"}) {
    // Three bytes hold the three integers exactly as long as each fits in one byte.
    std::vector<std::uint8_t> storage = stale(3);
    const std::uint8_t* memory = storage.data();
    Writer w(Writer::Kind::Integers, 3, std::move(storage));
    for (const auto& e : Json::parse(text)) {
      if (e.is_number_unsigned()) EXPECT_TRUE(w.push_integer(e.get<uint64_t>()));
      else EXPECT_TRUE(w.push_integer(e.get<int64_t>()));
    }
    const Json list = std::move(w).finish();
    EXPECT_EQ(list, number_list(text)) << text;
    // The other two texts contain a number that forces another type, and the rewritten list then
    // lives in new memory, so nothing is said about its address.
    if (text == "[3, 200, 7]") {
      EXPECT_EQ(list.get_binary().data(), memory);
    }
  }
  // Storage too small for the elements to come is grown like the writer's own.
  Writer small(Writer::Kind::Floats, 4, stale(1));
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) small.push_float(v);
  EXPECT_EQ(std::move(small).finish(), number_list("[1.0, 2.0, 3.0, 4.0, 5.0]"));
}

TEST(DocreadNumberList, OtherReadersSeeTheArray) {
  // For a reader of three bytes these are a fit, one too short, one too long, one of the wrong
  // kind and one out of range.
  const std::vector<std::string> lists = {"[1, 2, 3]", "[1, 2]", "[1, 2, 3, 4]", "[1.5, 2.5, 3.5]", "[300, 0, 0]"};
  expect_same_as_array<std::array<uint8_t, 3>>(lists);
  expect_same_as_array<std::tuple<float, int16_t>>(lists);
  expect_same_as_array<std::vector<bool>>(lists);
  expect_same_as_array<std::vector<std::string>>(lists);
  expect_same_as_array<std::map<std::string, float>>(lists);
  expect_same_as_array<std::string>(lists);
  expect_same_as_array<Colormap>(lists, [](const Colormap& c) { return std::to_string(int(c)); });
  const auto criteria = [](const CriteriaParams& p) {
    // Absent bounds are shown as -1, a number that does not occur in the lists.
    return Json(p.values).dump() + " " + std::to_string(p.min.value_or(-1)) + " " + std::to_string(p.max.value_or(-1));
  };
  // The first element is a number where the record wants a list, so what is compared here is the
  // failure.
  expect_same_as_array<CriteriaParams>(lists, criteria);
  const auto column = [](const Column& c) { return std::to_string(c.index()); };
  // A list of numbers alone has no tag, so these compare the messages for an empty array and for a
  // tag that is no string.
  expect_same_as_array<Column>({"[]", "[1]", "[1.5, 2]"}, column);
  expect_same_as_array<ColorMode>({"[1]", "[0.25]"}, [](const ColorMode& m) { return std::to_string(m.index()); });
}

// ---- documentation ------------------------------------------------------------------------------

struct Documented {
  // The initial values of these members are the defaults the documentation is expected to show, so
  // changing one means changing the table in the test.
  std::string name = "points";
  std::optional<float> size;
  Colormap colormap = Colormap::Viridis;
  std::vector<std::array<uint8_t, 3>> colors{{1, 2, 3}};
  // Required, so its initial value is not documented as a default.
  QuantitativeParams shading;
  // Given no meaning in the record, to check that such a key is still listed, with an empty text.
  int64_t undocumented = -4;

  static const docread::Record<Documented>& docread_spec() {
    using P = Documented;
    static const docread::Record<P> record(
        "Documented", {docread::defaulted("name", &P::name).means("Name of the layer"),
                       docread::optional("size", &P::size).means("Size; null: none"),
                       docread::defaulted("colormap", &P::colormap).means("Colormap"),
                       docread::defaulted("colors", &P::colors).means("Colours"),
                       docread::required("shading", &P::shading).means("Shading"),
                       docread::defaulted("undocumented", &P::undocumented)});
    return record;
  }
};

TEST(DocreadDocumentation, ARecordDescribesItsKeysInOrderWithTypesDefaultsAndMeanings) {
  docread::Glossary glossary;
  // describe returns the name under which the record was entered in the glossary; the details are
  // looked up there.
  EXPECT_EQ(Documented::docread_spec().describe(glossary), "Documented");
  const auto& fields = glossary.at("Documented").fields;
  ASSERT_EQ(fields.size(), 6u);
  // Each row holds key, type, default and meaning, in the order of the record. Defaults are JSON
  // text, so a string keeps its quotes. A field whose type is another record shows that record's
  // name in backquotes.
  const std::vector<std::array<std::string, 4>> expected{
      {"name", "string", "\"points\"", "Name of the layer"},
      {"size", "number or null", "null", "Size; null: none"},
      {"colormap", "one of \"Plasma\", \"Viridis\", \"Greys\"", "\"Viridis\"", "Colormap"},
      {"colors", "array of array of 3 × integer ≥ 0", "[[1, 2, 3]]", "Colours"},
      {"shading", "`QuantitativeParams`", "", "Shading"},
      {"undocumented", "integer", "-4", ""},
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].key, expected[i][0]);
    EXPECT_EQ(fields[i].type, expected[i][1]) << fields[i].key;
    // The one required field is shading, at index 4. Its row leaves the default blank and is not
    // compared.
    if (fields[i].presence == docread::Presence::Required) {
      EXPECT_EQ(i, 4u);
    } else {
      // The "?" turns an absent default into a readable mismatch.
      EXPECT_EQ(fields[i].default_value.value_or("?"), expected[i][2]) << fields[i].key;
    }
    EXPECT_EQ(fields[i].meaning, expected[i][3]) << fields[i].key;
  }
  // The record a key refers to is described once, beside it.
  const auto& shading = glossary.at("QuantitativeParams").fields;
  ASSERT_EQ(shading.size(), 4u);
  // An optional array of two: the "or null" belongs to the whole and not to its elements.
  EXPECT_EQ(shading[3].type, "array of 2 × number or null");
  EXPECT_EQ(shading[3].default_value, "null");
}

TEST(DocreadDocumentation, ATaggedEnumDescribesItsVariantsAndReadsAsBefore) {
  // The same arguments as in the Reader above, but built here so that describe can be called on it
  // directly.
  const auto modes = docread::tagged_variant<ColorMode>("ColorMode", "color_mode", "color_params",
                                                        {"UniformRgb", "CategoricalCustom", "Quantitative"});
  docread::Glossary glossary;
  EXPECT_EQ(modes.describe(glossary), "ColorMode");
  const auto& doc = glossary.at("ColorMode");
  EXPECT_EQ(doc.tag_key, "color_mode");
  EXPECT_EQ(doc.content_key, "color_params");
  ASSERT_EQ(doc.variants.size(), 3u);
  // Content without a record of its own is spelled out, while the record below is referred to by
  // name.
  EXPECT_EQ(doc.variants[0].content, "array of 3 × integer ≥ 0");
  EXPECT_EQ(doc.variants[1].content, "`CategoricalCustomParams`");
  // Describing the enum also entered the records its variants refer to.
  EXPECT_TRUE(glossary.count("CategoricalCustomParams"));
  // Describing twice changes nothing.
  EXPECT_EQ(modes.describe(glossary), "ColorMode");
  // The enum itself and the two records it mentions; the second call added no further entry.
  EXPECT_EQ(glossary.size(), 3u);
  EXPECT_EQ(modes.read(Json::parse(R"({"color_mode": "UniformRgb", "color_params": [1, 2, 3]})")).index(), 0u);
}

namespace {

// A layer-like record holding every kind of reader that says where a failure stands.
struct Styled {
  // The three fields differ in what they add to a path: a list adds an index such as [1], an
  // optional adds nothing, and a map adds the entry's key.
  std::vector<ColorMode> fills;
  std::optional<ColorMode> outline;
  std::map<std::string, Column> columns;

  static const docread::Record<Styled>& docread_spec() {
    static const docread::Record<Styled> record(
        "Styled", {docread::defaulted("fills", &Styled::fills), docread::optional("outline", &Styled::outline),
                   docread::defaulted("columns", &Styled::columns)});
    return record;
  }
};

}  // namespace

TEST(DocreadPath, AFailureNamesTheKeysAndIndexesItStandsUnder) {
  struct PathCase {
    std::string input;
    Json list;  // when not null: stands for the number list under columns.c.values
    std::string message;
    std::string path;
  };
  // Paths grow from the inside: in the first case the element gives "[0]", the tagged enum puts
  // color_params before it and the record puts outline before that. A wrong tag is placed under
  // color_mode, but an absent key has no place of its own, so that failure stands at the object
  // that lacks it. A failure of the outermost value has an empty path.
  const std::vector<PathCase> cases{
      {R"({"outline": {"color_mode": "UniformRgb", "color_params": [0.2, 0, 0]}})", nullptr,
       "invalid type: floating point `0.2`, expected u8", "outline.color_params[0]"},
      {R"({"outline": {"color_params": "#ff0000", "color_mode": "UniformRgb"}})", nullptr,
       R"(invalid type: string "#ff0000", expected a tuple of size 3)", "outline.color_params"},
      {R"({"outline": {"color_mode": "Rgb", "color_params": []}})", nullptr,
       "unknown variant `Rgb`, expected one of `UniformRgb`, `CategoricalCustom`, `Quantitative`",
       "outline.color_mode"},
      // The array forms name their items by key, as the object forms do.
      {R"({"fills": [["UniformRgb", [1, 2, 3]], ["UniformRgb", [1, 2, 256]]]})", nullptr,
       "invalid value: integer `256`, expected u8", "fills[1].color_params[2]"},
      {R"({"fills": [[5, []]]})", nullptr, "invalid type: integer `5`, expected variant identifier",
       "fills[0].color_mode"},
      {R"([[], ["Quantitative", [[1, "x"], "Plasma"]]])", nullptr, R"(invalid type: string "x", expected f32)",
       "outline.color_params.values[1]"},
      {R"({"fills": [{"color_mode": "CategoricalCustom",
                      "color_params": {"values": [1], "colormap": [[0, 0, 0], [1]]}}]})",
       nullptr, "invalid length 1, expected a tuple of size 3", "fills[0].color_params.colormap[1]"},
      {R"({"columns": {"a": {"dtype": "Uint8", "values": [1]}, "c": {"dtype": "Int16", "values": [1, 2, 1.5]}}})",
       nullptr, "invalid type: floating point `1.5`, expected i16", "columns.c.values[2]"},
      {R"({"columns": {"c": {"dtype": "Uint8"}}})", number_list("[1, 2, 300]"),
       "invalid value: integer `300`, expected u8", "columns.c.values[2]"},
      // A failure of the record itself stands at its own place.
      {R"({"outline": {"color_mode": "UniformRgb"}})", nullptr, "missing field `color_params`", "outline"},
      {R"(5)", nullptr, "invalid type: integer `5`, expected struct Styled", ""},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.input);
    // Adds the packed list after parsing, since JSON text cannot express it. The case using it
    // leaves "values" out of its text, and operator[] creates the key.
    if (!c.list.is_null()) value["columns"]["c"]["values"] = c.list;
    try {
      (void)docread::read<Styled>(value);
      // Reached when reading succeeds; without it a case that no longer fails would pass
      // unnoticed.
      ADD_FAILURE() << c.input << ": no failure";
    } catch (const docread::Error& e) {
      // Message and path are checked apart, as the message itself does not mention the place.
      EXPECT_EQ(e.what(), c.message) << c.input;
      EXPECT_EQ(e.path(), c.path) << c.input;
    }
  }
}

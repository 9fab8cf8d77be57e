// OME-NGFF 0.5 multiscale metadata read from groups in memory: axis order, pixel sizes in
// metres, level extents and tiles, and the messages of every malformed group.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "layers/ome_zarr_multiscale_metadata.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

namespace varnu_zarr::layers {
namespace {

using Json = nlohmann::ordered_json;
using varnu::testing::failure_of;
using varnu::testing::TestStore;
using varnu::testing::run_here;

// Builds one axis object per character of `names`, so just one-letter names can be made here. The
// `unit` key is left out for an axis that `units` does not mention: axes("yx", {{"x", "pixel"}})
// gives a y without a unit and an x in pixels.
Json axes(const std::string& names, Json units = Json::object()) {
  Json out = Json::array();
  for (char c : names) {
    Json axis = {{"name", std::string(1, c)}};
    // The test with contains() must come first, since operator[] on a mutable JSON object would
    // insert a null entry for a key it lacks.
    if (units.contains(std::string(1, c))) axis["unit"] = units[std::string(1, c)];
    out.push_back(axis);
  }
  return out;
}

// The factors belong to the axes by position, and their number is not compared with any axis list,
// so a scale that is too short can be written as well.
Json scale(std::vector<double> factors) { return {{"type", "scale"}, {"scale", factors}}; }

// Wraps the axes and datasets as the one entry of `multiscales`; index 0 is therefore the only
// valid image index in groups built with it.
Json ome(Json axis_list, Json datasets) {
  return {{"ome", {{"version", "0.5"}, {"multiscales", {{{"axes", axis_list}, {"datasets", datasets}}}}}}};
}

// `path` is written as given and is relative to the group, so "0" in the group "image" names the
// array at /image/0.
Json dataset(const std::string& path, Json transformations) {
  return {{"path", path}, {"coordinateTransformations", transformations}};
}

// A five-axis pyramid at `group` ("" = root): levels 0, 1, 2 of 2 x 40 x 60, 2 x 20 x 30 and
// 2 x 10 x 15 pixels (t = 1, c = 2, z = 1), chunks 1 x 1 x 1 x 8 x 16.
std::shared_ptr<TestStore> pyramid(const std::string& group, Json attributes) {
  auto store = std::make_shared<TestStore>("mem");
  // Keys in the store have no leading slash: the root group gives "0/zarr.json" and the group
  // "image" gives "image/0/zarr.json".
  const std::string prefix = group.empty() ? "" : group + "/";
  uint64_t h = 40, w = 60;
  for (int k = 0; k < 3; ++k, h /= 2, w /= 2) {
    // Each level gets its metadata document and no chunks. The arrays exist whatever `attributes`
    // holds, so a malformed group fails for its attributes and not for want of an array.
    store->data.set(prefix + std::to_string(k) + "/zarr.json",
                      varnu::testing::v3_array_metadata({1, 2, 1, h, w}, "uint16", {1, 1, 1, 8, 16}).dump());
  }
  store->put_v3_group(group, attributes);
  return store;
}

// The unit of t is one of time, which is accepted because pixel sizes are taken from x and y
// alone; c and z have no unit.
const Json kFiveAxes = axes("tczyx", {{"t", "second"}, {"y", "micrometer"}, {"x", "micrometer"}});
const Json kThreeDatasets = {dataset("0", {scale({1, 1, 1, 0.5, 0.5})}), dataset("1", {scale({1, 1, 1, 1, 1})}),
                             dataset("2", {scale({1, 1, 1, 2, 2})})};

TEST(OmeZarrMultiscaleMetadata, FiveAxesInMicrometres) {
  auto store = pyramid("", ome(kFiveAxes, kThreeDatasets));
  const auto m = run_here(load_metadata(store, "/", 0));
  EXPECT_EQ(m.axis_order.letters(), "TCZYX");
  ASSERT_EQ(m.levels.size(), 3u);
  // The y and x factors 0.5, 1 and 2 times 1e-6 metres per micrometre.
  const double sizes[] = {5e-7, 1e-6, 2e-6};
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(m.levels[k].pixel_size_x, sizes[k]);
    EXPECT_DOUBLE_EQ(m.levels[k].pixel_size_y, sizes[k]);
    // Paths come back absolute, and joining to the root must not double the slash: "/0", not
    // "//0".
    EXPECT_EQ(m.paths[k], "/" + std::to_string(k));
    EXPECT_EQ((*m.level_metadata[k])["shape"], m.shapes[k]);
  }
  EXPECT_EQ(m.levels[1].height, 20u);
  EXPECT_EQ(m.levels[1].width, 30u);
  // The last two chunk extents differ, 8 against 16, so an exchange of height and width would show
  // here.
  EXPECT_EQ(m.levels[1].chunk_height, 8u);
  EXPECT_EQ(m.levels[1].chunk_width, 16u);
  EXPECT_EQ(m.shapes[2], (std::vector<uint64_t>{1, 2, 1, 10, 15}));
  EXPECT_EQ(m.chunk_shapes[0], (std::vector<uint64_t>{1, 1, 1, 8, 16}));
  // Only metadata is read.
  EXPECT_TRUE(store->chunk_reads().empty());

  // Without units the axes count in micrometres as well.
  const auto unitless = run_here(load_metadata(pyramid("", ome(axes("tczyx"), kThreeDatasets)), "/", 0));
  EXPECT_DOUBLE_EQ(unitless.levels[0].pixel_size_x, 5e-7);
  EXPECT_DOUBLE_EQ(unitless.levels[2].pixel_size_y, 2e-6);
}

TEST(OmeZarrMultiscaleMetadata, ScalesUnitsPathsAndTranslations) {
  // The last scale given as numbers wins; a scale given as a path and translations are ignored.
  const Json datasets = {
      dataset("0", {scale({1, 3, 4}), {{"type", "scale"}, {"path", "scales/0"}},
                    {{"type", "translation"}, {"translation", {0, 100, 100}}}}),
      dataset("1", {{{"type", "identity"}}}),
      dataset("2", {scale({1, 9, 9}), scale({1, 0.5, 2})}),
      // A negative factor places the level mirrored on that axis.
      dataset("3", {scale({1, -2, 1})})};
  auto store = std::make_shared<TestStore>("mem");
  // All four arrays have the same shape, so the differing pixel sizes below can come only from the
  // transformations and not from a ratio of extents.
  const char* levels[] = {"0", "1", "2", "3"};
  for (const char* k : levels) {
    store->data.set(std::string("image/") + k + "/zarr.json",
                      varnu::testing::v3_array_metadata({2, 40, 60}, "uint16", {1, 40, 60}).dump());
  }
  store->put_v3_group("image",
                                 ome(axes("cyx", {{"x", "millimeter"}, {"y", "inch"}}), datasets));
  const auto m = run_here(load_metadata(store, "/image", 0));
  EXPECT_EQ(m.axis_order.letters(), "CYX");
  EXPECT_EQ(m.paths, (std::vector<std::string>{"/image/0", "/image/1", "/image/2", "/image/3"}));
  // Each axis uses its own unit: factor 4 in millimetres is 4e-3 m for x, and factor 3 in inches
  // is 3 * 0.0254 m for y. The translation by 100 changes neither.
  EXPECT_DOUBLE_EQ(m.levels[0].pixel_size_x, 4e-3);
  EXPECT_DOUBLE_EQ(m.levels[0].pixel_size_y, 3 * 2.54e-2);
  // With nothing but an identity the factor is 1, which leaves one whole unit, a millimetre, per
  // pixel.
  EXPECT_DOUBLE_EQ(m.levels[1].pixel_size_x, 1e-3);
  // The second scale replaces the first and is not multiplied with it: 2 millimetres, where a
  // product would give 18.
  EXPECT_DOUBLE_EQ(m.levels[2].pixel_size_x, 2e-3);
  EXPECT_DOUBLE_EQ(m.levels[2].pixel_size_y, 0.5 * 2.54e-2);
  EXPECT_DOUBLE_EQ(m.levels[3].pixel_size_x, 1e-3);
  EXPECT_DOUBLE_EQ(m.levels[3].pixel_size_y, -2 * 2.54e-2);

  // Axis names count by their first letter; an order without C is accepted.
  auto named = pyramid("", ome(Json::array({{{"name", "time"}}, {{"name", "channel"}}, {{"name", "z_axis"}},
                                             {{"name", "y"}}, {{"name", "x_axis"}}}),
                               kThreeDatasets));
  EXPECT_EQ(run_here(load_metadata(named, "/", 0)).axis_order.letters(), "TCZYX");
}

// Empty tags that serve only as template arguments, to stand for two layer types that share a key
// but not a memo entry.
struct FirstLayerType {};
struct SecondLayerType {};

TEST(OmeZarrMultiscaleMetadata, EachLayerTypeMemoisesItsOwnRecords) {
  auto store = pyramid("", ome(kFiveAxes, kThreeDatasets));
  // The key joins store name, group path and image index, so two images of one group would not
  // share a record.
  const auto key = multiscale_metadata_key("mem", "/", 0);
  EXPECT_EQ(key, (varnu::cache::MemoKey{"mem", "/", "multiscale_0"}));
  // `tag` only carries a type into decltype. Every call makes a new load task, so the read counts
  // below tell whether the memo ran it or answered by itself.
  const auto load = [&](auto tag, bool cache) {
    return run_here(use_memo_multiscale_metadata<decltype(tag)>(key, cache, load_metadata(store, "/", 0),
                                                                store->stamp()));
  };
  const auto group_reads = [&] {
    return store->reads_of("zarr.json");
  };
  const auto first = load(FirstLayerType{}, true);
  EXPECT_EQ(load(FirstLayerType{}, true), first);
  EXPECT_EQ(group_reads(), 1u);
  // The second type loads the same group and would get equal contents, so the inequality holds
  // because results compare by identity. The group is read once more for it.
  EXPECT_NE(load(SecondLayerType{}, true), first);
  EXPECT_EQ(group_reads(), 2u);
  // With caching off, the record already held for this type is passed over and the group is read a
  // third time.
  EXPECT_NE(load(FirstLayerType{}, false), first);
  EXPECT_EQ(group_reads(), 3u);
}

TEST(OmeZarrMultiscaleMetadata, AZarrV2GroupOfOmeNgff04IsNamedAsSuch) {
  // What zarr v2 tools write: .zgroup, and .zattrs with the images at the top.
  auto store = pyramid("", Json::object());
  store->put_group("/img", nlohmann::json::parse(R"({"multiscales": [{"version": "0.4", "axes": ["y", "x"]}]})"));
  EXPECT_EQ(failure_of(load_metadata(store, "/img", 0)),
            "OME attribute missing: the group at \"/img\" (Zarr v2) has \"multiscales\" at the top of its "
            "attributes, the layout of OME-NGFF 0.4 and older (version \"0.4\"); only OME-NGFF 0.5 is read, whose "
            "images are kept in a Zarr v3 group under \"ome\" in the attributes of its zarr.json "
            "(attributes.ome.multiscales)");
  // A long name is cut between characters.
  store->put_group("/long", {{std::string(39, 'a') + "\u00e9tage", 1}});
  // The accented letter takes bytes 40 and 41 of the name. The message keeps the 39 bytes before
  // it, so no half character is left ahead of the dots.
  EXPECT_NE(failure_of(load_metadata(store, "/long", 0)).find("(its attributes: \"" + std::string(39, 'a') + "...\")"),
            std::string::npos);
  // Many attributes: the first eight are named.
  nlohmann::json many = nlohmann::json::object();
  // This JSON type keeps its keys sorted, and one-digit suffixes sort as numbers do: key0 to key7
  // are named and key8 and key9 are the "2 more".
  for (int i = 0; i < 10; ++i) many["key" + std::to_string(i)] = i;
  store->put_group("/many", many);
  const std::string got = failure_of(load_metadata(store, "/many", 0));
  EXPECT_NE(got.find("\"key7\" and 2 more);"), std::string::npos) << got;
}

TEST(OmeZarrMultiscaleMetadata, MalformedGroupsFailWithTheirMessage) {
  struct Case {
    std::string name;
    Json attributes;
    std::size_t index;
    std::string message;  // the whole message, or its start when it ends with "..."
  };
  // A dataset that is valid for five axes and whose array exists, so that the cases using it with
  // bad axes fail because of the axes.
  const Json one = Json::array({dataset("0", {scale({1, 1, 1, 1, 1})})});
  // Some cases break more than one rule and so fix the order of the checks. "lambda" names three
  // axes for a five-dimensional array, yet the bad letter is reported; "six axes" repeats c, yet
  // the length is reported. The factor 1e300 is a finite double but is reported as inf, because it
  // is converted to a narrower type before the check.
  const std::vector<Case> cases{
      {"older layout", {{"multiscales", Json::array({{{"version", "0.4"}}})}}, 0,
       "OME attribute missing: the group at \"/\" (Zarr v3) has \"multiscales\" at the top of its attributes, the "
       "layout of OME-NGFF 0.4 and older (version \"0.4\"); only OME-NGFF 0.5 is read, whose images are kept in a "
       "Zarr v3 group under \"ome\" in the attributes of its zarr.json (attributes.ome.multiscales)"},
      {"older layout without a version", {{"multiscales", Json::array()}}, 0,
       "OME attribute missing: the group at \"/\" (Zarr v3) has \"multiscales\" at the top of its attributes, the "
       "layout of OME-NGFF 0.4 and older (no version named); ..."},
      {"other attributes", {{"omero", 1}, {"name", "x"}}, 0,
       "OME attribute missing: the group at \"/\" (Zarr v3) has no \"ome\" attribute (its attributes: \"omero\", "
       "\"name\"); only OME-NGFF 0.5 is read, ..."},
      {"no attributes", Json::object(), 0,
       "OME attribute missing: the group at \"/\" (Zarr v3) has no \"ome\" attribute (its attributes: none); ..."},
      {"not OME-NGFF", {{"ome", {{"multiscales", 5}}}}, 0,
       "Failed to parse OME attributes: invalid type: integer `5`, expected a sequence"},
      {"axis without name", ome(Json::array({{{"unit", "meter"}}}), one), 0,
       "Failed to parse OME attributes: missing field `name`"},
      {"unknown transformation", ome(kFiveAxes, Json::array({dataset("0", {{{"type", "affine"}}})})), 0,
       "Failed to parse OME attributes: invalid coordinate transformation of type \"affine\""},
      {"a plate", {{"ome", {{"version", "0.5"}, {"plate", Json::object()}}}}, 0,
       "Expected OME-NGFF multiscales metadata"},
      {"index beyond", ome(kFiveAxes, kThreeDatasets), 1,
       "index out of range: multiscale_index 1 but the group has 1 multiscale image(s)"},
      {"no datasets", ome(kFiveAxes, Json::array()), 0, "multiscale image 0 has no datasets"},
      {"lambda", ome(Json::array({{{"name", "lambda"}}, {{"name", "y"}}, {{"name", "x"}}}), one), 0,
       "Invalid OME-Zarr dimension order 'lyx': Invalid dimension character 'l'"},
      {"six axes", ome(axes("tczyxc"), one), 0,
       "Invalid OME-Zarr dimension order 'tczyxc': Too many dimensions: 6"},
      {"pixel unit", ome(axes("tczyx", {{"x", "pixel"}}), one), 0,
       "Expected space unit for X axis, got non-space unit: \"pixel\""},
      {"time unit on y", ome(axes("tczyx", {{"y", "second"}}), one), 0,
       "Expected space unit for Y axis, got non-space unit: \"second\""},
      {"missing array", ome(kFiveAxes, Json::array({dataset("9", {scale({1, 1, 1, 1, 1})})})), 0,
       "Failed to open array at /9: ..."},
      {"escaping path", ome(kFiveAxes, Json::array({dataset("../0", {scale({1, 1, 1, 1, 1})})})), 0,
       "Failed to open array at /../0: ..."},
      {"fewer array axes", ome(axes("zyx"), one), 0,
       "index out of range: the array at /0 of shape [1, 2, 1, 40, 60] has 5 dimensions, but the multiscale "
       "image names 3 axes (ZYX)"},
      {"short scale", ome(kFiveAxes, Json::array({dataset("0", {scale({1, 1})})})), 0,
       "index out of range: the scale of dataset /0 has 2 entries, too few for axes TCZYX"},
      {"zero scale", ome(kFiveAxes, Json::array({dataset("0", {scale({1, 1, 1, 0, 1})})})), 0,
       "scale factor 0 for axis Y of dataset /0 must be a finite number other than 0"},
      {"negative zero scale", ome(kFiveAxes, Json::array({dataset("0", {scale({1, 1, 1, 1, -0.0})})})), 0,
       "scale factor -0 for axis X of dataset /0 must be a finite number other than 0"},
      {"infinite scale", ome(kFiveAxes, Json::array({dataset("0", {scale({1, 1, 1, 1, 1e300})})})), 0,
       "scale factor inf for axis X of dataset /0 must be a finite number other than 0"},
      {"negative infinite scale", ome(kFiveAxes, Json::array({dataset("0", {scale({1, 1, 1, -1e300, 1})})})), 0,
       "scale factor -inf for axis Y of dataset /0 must be a finite number other than 0"},
  };
  // A new pyramid with arrays 0, 1 and 2 is made for each case, so no case sees another's
  // attributes, and dataset "9" has no array behind it.
  for (const auto& c : cases) {
    const std::string got = failure_of(load_metadata(pyramid("", c.attributes), "/", c.index));
    // The size test guards the subtraction: for a message shorter than three characters the
    // unsigned size() - 3 would wrap and substr would throw.
    if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "...") {
      // rfind with position 0 can match only at the very start, which makes it a prefix test.
      EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
  // Only the root group exists in this store. Just the start of the message is compared, as the
  // rest tells the cause of the failed open.
  EXPECT_EQ(failure_of(load_metadata(pyramid("", ome(kFiveAxes, kThreeDatasets)), "/nothing", 0))
                .rfind("Failed to open zarr group for OME-Zarr metadata: ", 0),
            0u);
}

}  // namespace
}  // namespace varnu_zarr::layers

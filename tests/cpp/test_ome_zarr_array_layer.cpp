// The single-array OME-Zarr layers over stores in memory: what they read (region, plane, channels),
// under which memo keys, what they hand the core layers, and how they fail.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache.hpp"
#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_bitmask_layer.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"
#include "read_test_util.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::NumericData;
using varnu::PrepareResult;
using varnu::testing::failure_of;
using varnu::testing::pick_at;
using varnu::testing::TestStore;
using varnu::testing::run_here;
using varnu::testing::view_with;
using Json = nlohmann::ordered_json;

// 4 x 6 plane, value 10 * row + column.
std::vector<uint16_t> plane_values() {
  // Built row by row, so the vector is in C order, with X varying fastest. The value at row 1,
  // column 2 is 12, so a wrong pixel shows in its digits which row and column were read instead.
  std::vector<uint16_t> v;
  for (uint16_t y = 0; y < 4; ++y) {
    for (uint16_t x = 0; x < 6; ++x) v.push_back(uint16_t(10 * y + x));
  }
  return v;
}

// The chunks of 3 rows by 4 columns don't divide the 4 by 6 plane, so the grid is 2 by 2 and its
// last row and column of chunks are partial. Chunk c/1/1 holds only row 3, columns 4 and 5. The
// tests that count chunk reads or disturb one chunk depend on this layout.
std::shared_ptr<TestStore> plane_store(const std::string& path) {
  auto store = std::make_shared<TestStore>("mem");
  store->put_v3_array<uint16_t>(path, {4, 6}, {3, 4}, plane_values());
  return store;
}

// Valid parameters for the whole plane, with one channel. Building them as JSON and reading them
// back sends every test through the real parameter reader.
OmeZarrBitmapLayerParams bitmap_params(const std::string& path, Json extra = Json::object()) {
  Json p = {{"store_name", "mem"},
            {"array_path", "/" + path},
            {"array_shape", {4, 6}},
            {"channel_settings", {{{"c_index", 0}, {"window", {0, 60}}, {"color", {1, 0, 0}}}}}};
  // Each key of extra replaces the whole default value and is not merged into it. A test that
  // passes channel_settings must therefore spell out all the channels it wants.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return docread::read<OmeZarrBitmapLayerParams>(p);
}

// The mask counterpart of bitmap_params. Its channel needs only c_index, with no window or color.
OmeZarrBitmaskLayerParams bitmask_params(const std::string& path, Json extra = Json::object()) {
  Json p = {{"store_name", "mem"},
            {"array_path", "/" + path},
            {"array_shape", {4, 6}},
            {"channel_settings", {{{"c_index", 0}}}}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return docread::read<OmeZarrBitmaskLayerParams>(p);
}

// Returns the values only if the data holds exactly the element type T, and an empty vector
// otherwise. A conversion to another type thus fails a comparison with non-empty expected values
// instead of passing unnoticed.
template <class T>
std::vector<T> values_of(const NumericData& data) {
  const auto* v = data.get_if<T>();
  return v ? *v : std::vector<T>{};
}

std::optional<varnu::DataCoord> at(float x, float y) { return varnu::DataCoord{varnu::DataCoord::TwoD{x, y}}; }

// A view of the plane's 6 x 4 pixels, 100 output pixels each, through a camera that frames them.
ViewParams plane_view(const std::shared_ptr<TestStore>& store) {
  ViewParams view = view_with(store);
  view.width = 600;
  view.height = 400;
  view.aspect_ratio_mode = varnu::render_traits::AspectRatioMode::Ignore;
  // Column-major, with the scales 1/6 and 1/4 on the diagonal and the translation in the last four
  // entries. The numbers suit positions first mapped by 2v - 1: x = 0 gives -1/6 + 1/6 - 1 = -1,
  // and x = 6 gives 11/6 + 1/6 - 1 = 1. Likewise y = 0 and y = 4 land on -1 and 1.
  view.camera_view = std::array<float, 16>{1.0f / 6, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1, 0, 1.0f / 6 - 1, -0.75f, 0, 1};
  return view;
}

// Slices are half-open: [2, 5) keeps columns 2 to 4 and [1, 3) keeps rows 1 and 2. Rows count down
// from the top while view coordinates count up from the bottom, hence the flipped Y offset.
TEST(OmeZarrArrayLayer, SlicedRegionSitsAtItsCornerAndPicksInArrayPixels) {
  auto store = plane_store("sliced");
  const ViewParams view = plane_view(store);
  OmeZarrBitmapLayer layer(view, bitmap_params("sliced", {{"slice_x", {2, 5}}, {"slice_y", {1, 3}}}));
  ASSERT_EQ(run_here(layer.prepare(nullptr)), PrepareResult::Complete);
  const auto& inner = layer.inner()->params();
  EXPECT_EQ(inner.dimension_order, varnu::layers::DimensionOrder::CYX);
  EXPECT_EQ(inner.shape, (std::vector<uint32_t>{1, 2, 3}));
  // From the left edge 2 columns, from the bottom edge 4 - 3 = 1 row.
  EXPECT_EQ(inner.pixel_offset, (std::array<uint32_t, 2>{2, 1}));
  // Only the region is handed on, packed without gaps: three values of row 1, then three of row 2.
  EXPECT_EQ(values_of<uint16_t>(inner.data), (std::vector<uint16_t>{12, 13, 14, 22, 23, 24}));
  // The region's first column and top row: its lower-left corner is (2, 1), it is 2 rows high.
  const auto hit = pick_at(layer, view, 2.5, 2.5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->info.at("x"), "0");
  EXPECT_EQ(hit->info.at("y"), "0");
  EXPECT_EQ(hit->info.at("array_x"), "2");
  // The pick reports both positions: x and y within the region, array_x and array_y with the slice
  // starts added, here 0 + 2 and 0 + 1.
  EXPECT_EQ(hit->info.at("array_y"), "1");
  EXPECT_EQ(hit->info.at("channel_0"), "12");
  // Column 0 lies left of the region, so there is nothing to hit, although the array itself has a
  // pixel there.
  EXPECT_FALSE(pick_at(layer, view, 0.5, 0.5));
}

TEST(OmeZarrArrayLayer, XBeforeYGivesTheColumnMajorOrder) {
  auto store = std::make_shared<TestStore>("mem");
  // The plane stored transposed: axis 0 is X.
  std::vector<uint16_t> transposed;
  // The outer loop runs over X because axis 0 varies slowest, but each value keeps the formula 10
  // * row + column. The expected picks therefore read the same as for the untransposed plane.
  for (uint16_t x = 0; x < 6; ++x) {
    for (uint16_t y = 0; y < 4; ++y) transposed.push_back(uint16_t(10 * y + x));
  }
  store->put_v3_array<uint16_t>("xy", {6, 4}, {4, 4}, transposed);
  const ViewParams view = plane_view(store);
  OmeZarrBitmapLayer layer(view, bitmap_params("xy", {{"array_dimension_order", "XY"},
                                                      {"array_shape", {6, 4}},
                                                      {"slice_y", {1, 3}}}));
  ASSERT_EQ(run_here(layer.prepare(nullptr)), PrepareResult::Complete);
  const auto& inner = layer.inner()->params();
  EXPECT_EQ(inner.dimension_order, varnu::layers::DimensionOrder::CXY);
  // slice_y applies to the axis named Y, wherever it stands: here the second, cut from 4 to 2,
  // while X keeps its 6.
  EXPECT_EQ(inner.shape, (std::vector<uint32_t>{1, 6, 2}));
  const auto hit = pick_at(layer, view, 4.5, 2.5);
  ASSERT_TRUE(hit);
  // View y = 2.5 falls in the top row of a region spanning 1 to 3, which is array row 1. With
  // column 4 the value is 10 * 1 + 4 = 14.
  EXPECT_EQ(hit->info.at("channel_0"), "14");
  EXPECT_EQ(hit->info.at("array_x"), "4");
  EXPECT_EQ(hit->info.at("array_y"), "1");
}

// The order of channel_settings decides the order of the planes, not the order in the array:
// c_index 1 comes first, so the 21000s precede the 20000s. target_z is left out, and the zero
// hundreds digit shows that plane 0 was read.
TEST(OmeZarrArrayLayer, FiveAxesReadOnePlanePerChannelInChannelOrder) {
  auto store = std::make_shared<TestStore>("mem");
  // t, c, z, y, x = 3, 2, 2, 2, 3; value 10000 t + 1000 c + 100 z + 10 y + x.
  std::vector<int32_t> values;
  for (int t = 0; t < 3; ++t)
    for (int c = 0; c < 2; ++c)
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 3; ++x) values.push_back(10000 * t + 1000 * c + 100 * z + 10 * y + x);
  // The X extent 3 with chunks of 2 makes each row span two chunks, so a plane has to be assembled
  // from more than one.
  store->put_v3_array<int32_t>("five", {3, 2, 2, 2, 3}, {1, 1, 2, 2, 2}, values);
  const Json channels = {{{"c_index", 1}, {"window", {0, 1}}, {"color", {1, 0, 0}}},
                         {{"c_index", 0}, {"window", {0, 1}}, {"color", {0, 1, 0}}}};
  OmeZarrBitmapLayer layer(view_with(store), bitmap_params("five", {{"array_dimension_order", "tczyx"},
                                                                    {"array_shape", {3, 2, 2, 2, 3}},
                                                                    {"target_t", 2},
                                                                    {"channel_settings", channels}}));
  ASSERT_EQ(run_here(layer.prepare(nullptr)), PrepareResult::Complete);
  const auto& inner = layer.inner()->params();
  EXPECT_EQ(inner.shape, (std::vector<uint32_t>{2, 2, 3}));
  EXPECT_EQ(values_of<int32_t>(inner.data),
            (std::vector<int32_t>{21000, 21001, 21002, 21010, 21011, 21012, 20000, 20001, 20002, 20010, 20011, 20012}));
}

TEST(OmeZarrArrayLayer, MemoKeysNameStoreArrayRegionPlaneAndChannel) {
  auto store = plane_store("keys");
  OmeZarrBitmapLayer whole(view_with(store), bitmap_params("keys"));
  ASSERT_EQ(run_here(whole.prepare(nullptr)), PrepareResult::Complete);
  OmeZarrBitmapLayer sliced(view_with(store), bitmap_params("keys", {{"slice_x", {0, 4}}, {"target_z", 0}}));
  ASSERT_EQ(run_here(sliced.prepare(nullptr)), PrepareResult::Complete);
  using varnu::cache::lookup;
  // An absent slice or target is written as None and not as the full range or 0. lookup takes no
  // layer or cache object, so entries outlive the layer that stored them, and the store's stamp is
  // passed along with the key.
  EXPECT_TRUE(lookup<NumericData>({"mem", "/keys", "slice_x_None", "slice_y_None", "z_None", "t_None", "c_0"},
                                  store->stamp()));
  // target_z enters the key even though this YX array has no Z axis, so Some(0) and None are
  // separate entries.
  EXPECT_TRUE(lookup<NumericData>(
      {"mem", "/keys", "slice_x_Some((0, 4))", "slice_y_None", "z_Some(0)", "t_None", "c_0"}, store->stamp()));
}

// The memo key doesn't name the kind of layer, so a mask can use the channel an image has read.
// Both layers must use the same store object here, since its stamp goes with the key.
TEST(OmeZarrArrayLayer, ImageAndMaskShareChannelEntriesAndInlineMetadataReadsOnlyChunks) {
  auto store = plane_store("shared");
  const Json metadata = varnu::testing::v3_array_metadata({4, 6}, "uint16", {3, 4});
  OmeZarrBitmapLayer image(view_with(store), bitmap_params("shared", {{"array_metadata", metadata}}));
  ASSERT_EQ(run_here(image.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_TRUE(store->metadata_reads().empty());
  // The whole plane touches all four chunks of the 2 by 2 grid, one read each.
  EXPECT_EQ(store->chunk_reads().size(), 4u);
  // Without this reset the image's reads would still be listed, and the empty checks for the mask
  // below would fail.
  store->clear_reads();
  OmeZarrBitmaskLayer mask(view_with(store), bitmask_params("shared", {{"array_metadata", metadata}}));
  ASSERT_EQ(run_here(mask.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_TRUE(store->chunk_reads().empty());
  EXPECT_TRUE(store->metadata_reads().empty());
  EXPECT_EQ(values_of<uint16_t>(mask.inner()->params().data), plane_values());

  // With the cache off every prepare reads again.
  auto view = view_with(store);
  view.cache_enabled = false;
  OmeZarrBitmaskLayer uncached(view, bitmask_params("shared", {{"array_metadata", metadata}}));
  ASSERT_EQ(run_here(uncached.prepare(nullptr)), PrepareResult::Complete);
  // The entry stored by the image is still there, but is not consulted. The mask added no reads
  // since the reset, so all four come from this prepare.
  EXPECT_EQ(store->chunk_reads().size(), 4u);
}

TEST(OmeZarrArrayLayer, LabelsKeepTheirElementType) {
  auto store = std::make_shared<TestStore>("mem");
  // 16777217 is 2^24 + 1, the first whole number a 32-bit float can't hold. A detour through float
  // would round it to 16777216 and merge the two labels.
  store->put_v3_array<uint32_t>("u32", {1, 2}, {1, 2}, {16777216u, 16777217u});
  // 2^40 has only zeros in its lower 32 bits, so cutting it to 32 bits would turn this label into
  // 0.
  store->put_v3_array<int64_t>("i64", {1, 2}, {1, 2}, {int64_t(1) << 40, 3});
  OmeZarrBitmaskLayer u32(view_with(store), bitmask_params("u32", {{"array_shape", {1, 2}}}));
  ASSERT_EQ(run_here(u32.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(values_of<uint32_t>(u32.inner()->params().data), (std::vector<uint32_t>{16777216u, 16777217u}));
  OmeZarrBitmaskLayer i64(view_with(store), bitmask_params("i64", {{"array_shape", {1, 2}},
                                                                   {"stroke_width_unit_mode", "Data"}}));
  ASSERT_EQ(run_here(i64.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(values_of<int64_t>(i64.inner()->params().data), (std::vector<int64_t>{int64_t(1) << 40, 3}));
  EXPECT_EQ(i64.inner()->params().stroke_width_unit_mode, varnu::UnitsMode::Data);
}

TEST(OmeZarrArrayLayer, DataNotReadyLeavesTheLayerOutAndTimeoutZeroNeedsTheCache) {
  auto store = plane_store("late");
  // One late chunk of the four is enough to hold back the layer. The outcome is Incomplete and not
  // an error, no inner layer is made, and a pick finds nothing.
  store->set_not_ready("late/c/1/1");
  OmeZarrBitmapLayer late(view_with(store), bitmap_params("late"));
  EXPECT_EQ(run_here(late.prepare(nullptr)), PrepareResult::Incomplete);
  EXPECT_EQ(late.inner(), nullptr);
  EXPECT_FALSE(late.pick(at(0.5f, 0.5f), 0, 0));
  store->set_not_ready("late/c/1/1", false);

  const Json metadata = varnu::testing::v3_array_metadata({4, 6}, "uint16", {3, 4});
  auto view = view_with(store);
  // With a timeout of 0 the prepare can't wait for a read, even though the store now has every
  // chunk ready. The order below matters: cold must run before warm_up has filled the entry that
  // cached then finds.
  view.timeout = 0;
  OmeZarrBitmapLayer cold(view, bitmap_params("late", {{"array_metadata", metadata}}));
  EXPECT_EQ(run_here(cold.prepare(nullptr)), PrepareResult::Incomplete);
  OmeZarrBitmapLayer warm_up(view_with(store), bitmap_params("late", {{"array_metadata", metadata}}));
  ASSERT_EQ(run_here(warm_up.prepare(nullptr)), PrepareResult::Complete);
  OmeZarrBitmapLayer cached(view, bitmap_params("late", {{"array_metadata", metadata}}));
  EXPECT_EQ(run_here(cached.prepare(nullptr)), PrepareResult::Complete);
}

// These checks need only the parameters, above all the declared array_shape, so they fail without
// touching the store.
TEST(OmeZarrArrayLayer, BadRegionsFailBeforeAnyRead) {
  struct Case {
    Json extra;
    std::string message;
  };
  // Extents are exclusive bounds: c_index 2 with C extent 2 fails because only 0 and 1 exist. The
  // last case has 5000000000 columns, more than the 4294967295 that the 32-bit inner shape can
  // hold.
  const std::vector<Case> cases{
      {{{"slice_x", {3, 2}}}, "slice_x [3, 2] ends before it starts"},
      {{{"slice_y", {0, 9}}}, "slice_y [0, 9] reaches beyond the Y extent 4 of array_shape"},
      {{{"array_dimension_order", "CYX"}},
       "index out of range: array_shape [4, 6] has no entry for axis X of array_dimension_order CYX (index 2)"},
      {{{"array_dimension_order", "YXC"}, {"array_shape", {4, 6, 2}},
        {"channel_settings", {{{"c_index", 2}, {"window", {0, 1}}, {"color", {1, 1, 1}}}}}},
       "channel_settings[0].c_index 2 is out of range for the C extent 2 of array_shape"},
      {{{"array_dimension_order", "ZYX"}, {"array_shape", {1, 4, 6}}, {"target_z", 1}},
       "target_z 1 is out of range for the Z extent 1 of array_shape"},
      {{{"array_shape", {4, 5000000000}}},
       "the region of 1 channel(s) x 4 rows x 5000000000 columns at /bad is too large for an image"},
  };
  for (const auto& c : cases) {
    // A fresh store for each case starts with empty read lists, so a read made by one case can't
    // be blamed on another.
    auto store = plane_store("bad");
    OmeZarrBitmapLayer layer(view_with(store), bitmap_params("bad", c.extra));
    EXPECT_EQ(failure_of(layer.prepare(nullptr)), c.message) << c.extra.dump();
    EXPECT_TRUE(store->metadata_reads().empty() && store->chunk_reads().empty()) << c.extra.dump();
  }
}

TEST(OmeZarrArrayLayer, ArraysThatDoNotServeFailWithTheirMessage) {
  auto store = plane_store("img");
  store->data.set("flags/zarr.json", varnu::testing::v3_array_metadata({4, 6}, "bool", {4, 6}).dump());
  // Replaces the lower right chunk with five bytes that don't decode. Regions within rows 0 to 2
  // and columns 0 to 3 stay readable, while the whole plane runs into it.
  store->data.set("img/c/1/1", std::string("short"));
  const auto failure = [&](Json extra) {
    OmeZarrBitmapLayer layer(view_with(store), bitmap_params("img", std::move(extra)));
    return failure_of(layer.prepare(nullptr));
  };
  // The slice fits both the declared and the stored shape, so the failure comes from comparing the
  // two shapes once the array is open.
  EXPECT_EQ(failure({{"array_shape", {5, 6}}, {"slice_y", {0, 4}}}),
            "array_shape [5, 6] does not fit the array at /img of shape [4, 6]");
  EXPECT_EQ(failure({{"array_path", "/flags"}}), "Unsupported zarr data type: bool");
  // The first chunk is sound: the core layer's checks run once its data has arrived.
  EXPECT_EQ(failure({{"slice_x", {0, 4}}, {"slice_y", {0, 3}}, {"channel_settings", Json::array()}}),
            "channel_settings must contain at least one channel");
  EXPECT_EQ(failure({{"slice_x", {0, 4}},
                     {"slice_y", {0, 3}},
                     {"channel_settings", {{{"c_index", 0}, {"window", {0, 1}}, {"color", {2, 0, 0}}}}}}),
            "Channel 0 color (2, 0, 0) has components outside the range [0.0, 1.0].");
  // rfind with position 0 returns 0 only when the message starts with the given text. Just the
  // prefix is compared, and the detail that follows it is left open.
  EXPECT_EQ(failure({{"array_path", "/nothing"}}).rfind("Failed to open array at /nothing: ", 0), 0u);
  // Array paths must start with a slash. Because the metadata is given inline, the array is
  // created from it instead of opened from the store, and the message says so.
  EXPECT_EQ(failure({{"array_path", "img"}, {"array_metadata", varnu::testing::v3_array_metadata({4, 6}, "uint16",
                                                                                                 {3, 4})}})
                .rfind("Failed to create array at img: ", 0),
            0u);
  // With no slices the read reaches the damaged chunk. The mask below fails on the same chunk, and
  // its message names its own layer type.
  EXPECT_EQ(failure({}).rfind("Storage error during OmeZarrBitmapLayer prepare: ", 0), 0u);
  OmeZarrBitmaskLayer mask(view_with(store), bitmask_params("img"));
  EXPECT_EQ(failure_of(mask.prepare(nullptr)).rfind("Storage error during OmeZarrBitmaskLayer prepare: ", 0), 0u);
}

TEST(OmeZarrArrayLayer, ParameterRecordsReadPositionallyAndCheckTheirValues) {
  const auto error = [](const std::string& text) {
    return varnu::testing::read_error<OmeZarrBitmapLayerParams>(text);
  };
  // A record may be given as an array, with its fields in declaration order and null for an absent
  // optional. Records nest the same way: [[4]] is a list of one channel whose first field,
  // c_index, is 4. Lower-case axis letters come out as capitals.
  const auto p = varnu::testing::read_text<OmeZarrBitmaskLayerParams>(
      R"(["s", "/a", null, [2, 3], [2, 3], "cyx", 1, null, null, [0, 2], null, [[4]], "Data", null, 0.5, "m"])");
  EXPECT_EQ(p.array_dimension_order.letters(), "CYX");
  EXPECT_EQ(p.target_z, 1u);
  EXPECT_EQ(p.channel_settings.at(0).c_index, 4u);
  EXPECT_EQ(p.stroke_width_unit_mode, varnu::UnitsMode::Data);
  EXPECT_EQ(p.opacity, 0.5f);
  EXPECT_EQ(p.layer_id, "m");
  // Sixteen elements fill the mask record above but are too many for the bitmap record, which has
  // no stroke_width_unit_mode.
  EXPECT_EQ(error(R"(["s", "/a", null, [], [], "YX", null, null, null, null, null, [], null, 1, "x", 5])"),
            "invalid length 16, expected fewer elements in array");
  EXPECT_EQ(error(R"({"array_dimension_order": "YXQ"})"), "Invalid dimension character 'Q'");
  // A slice takes exactly two numbers, and too many and too few give different messages.
  EXPECT_EQ(error(R"({"slice_x": [1, 2, 3]})"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error(R"({"slice_x": [1]})"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error(R"({"array_metadata": {"zarr_format": 3, "node_type": "group"}})")
                .rfind("invalid value: map, expected Zarr v3 or v2 array metadata", 0),
            0u);
  EXPECT_EQ(error("5"), "invalid type: integer `5`, expected struct OmeZarrBitmapLayerParams");
  // Even an empty object reads without error, with defaults filled in. Checks that need several
  // fields together, such as slices against array_shape, wait until prepare.
  const auto defaults = varnu::testing::read_text<OmeZarrBitmapLayerParams>("{}");
  EXPECT_EQ(defaults.array_dimension_order.letters(), "YX");
  EXPECT_EQ(defaults.opacity, 1.0f);
}

}  // namespace
}  // namespace varnu_zarr::layers

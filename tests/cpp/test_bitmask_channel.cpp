// Per-channel shader generation of the label-mask layer: binding numbers, generated names,
// channel records, dispatchers and shared colormap functions.

#include <gtest/gtest.h>

#include <string>

#include "embedded.hpp"
#include "gpu_test_util.hpp"
#include "layers/bitmask_channel.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

using varnu::testing::gpu;

// Prepares channel c on the shared test GPU. `next` is both input and output: it holds the first
// free binding number and is moved past the bindings the channel takes, so channels must be
// prepared in shader order with the same variable.
bitmask_channel::PreparedChannel prepare(const BitmaskChannelSettings& s, uint32_t c, uint32_t& next) {
  return bitmask_channel::prepare_channel(gpu().device, gpu().queue, s, c, next);
}

NumericData floats(std::vector<float> v) { return NumericData(std::move(v)); }

// Counts the places where the text occurs. The search resumes one character after each hit, so
// overlapping matches count as well.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Constant settings live in the channel's record, so no texture is made and `next` stays at 2. A
// background override counts only when its flag is on and it has a value; the two background
// settings below each lack one half, and both end up with the flag 0.
TEST(BitmaskChannel, UniformChannelsTakeNoBindingsAndReadTheirRecord) {
  BitmaskChannelSettings s;
  s.fill_color = ColorMode{Rgb{255, 0, 51}};
  s.fill_opacity = OpacityMode{0.25f};
  s.stroke_width = std::nullopt;
  s.background_fill_opacity = 0.5f;  // present, but its flag is off
  s.enable_background_stroke_width = true;  // on, but no value
  uint32_t next = 2;
  const auto ch = prepare(s, 0, next);
  EXPECT_EQ(next, 2u);
  EXPECT_TRUE(ch.textures.empty());
  // Colour bytes are divided by 255, so 51 becomes 0.2, and the fourth component is filled with 1.
  EXPECT_EQ(ch.record.fill_color_static, (std::array<float, 4>{1.0f, 0.0f, 0.2f, 1.0f}));
  EXPECT_EQ(ch.record.fill_opacity, 0.25f);
  EXPECT_EQ(ch.record.stroke_width, 1.0f);  // absent
  EXPECT_EQ(ch.record.enable_background_fill_opacity, 0u);
  EXPECT_EQ(ch.record.enable_background_stroke_width, 0u);
  // Nothing above sets the background fill colour, so this flag and the 200 / 255 below come from
  // the default settings.
  EXPECT_EQ(ch.record.enable_background_fill_color, 1u);
  EXPECT_EQ(ch.record.background_fill_color[0], 200.0f / 255.0f);
  EXPECT_NE(ch.wgsl.find("fn get_channel_fill_color_0(label_index: u32) -> vec3<f32>"), std::string::npos);
  EXPECT_NE(ch.wgsl.find("return u.channels[0u].fill_opacity;"), std::string::npos);
  EXPECT_NE(ch.wgsl.find("fn get_channel_is_filtered_in_0(instance_index: u32) -> bool"), std::string::npos);
  EXPECT_NE(ch.wgsl.find("fn get_channel_is_selected_in_0("), std::string::npos);
}

// The default channel 0 takes no binding, so channel 1 starts at 2. Its colour needs one texture
// each for r, g and b (2, 3, 4), the stroke width one (5) and the selection criterion one (6),
// which leaves 7 as the next free number.
TEST(BitmaskChannel, TexturesNumberOnFromThePreviousChannel) {
  uint32_t next = 2;
  prepare(BitmaskChannelSettings{}, 0, next);
  BitmaskChannelSettings s;
  s.fill_color = ColorMode{InstancedRgbParams{floats({1}), floats({2}), floats({3})}};
  s.stroke_width = SizeMode{InstancedSizeParams{floats({1})}};
  QuantitativeCriteriaParams q{floats({1}), 0.0f, std::nullopt, std::nullopt, std::nullopt};
  s.selection_criteria.push_back(EmphasisCriteria{q});
  const auto ch = prepare(s, 1, next);
  EXPECT_EQ(next, 7u);
  EXPECT_EQ(ch.textures.size(), 5u);
  for (const char* decl : {"@group(0) @binding(2) var channel_fill_color_r_1: texture_2d<f32>",
                           "@group(0) @binding(3) var channel_fill_color_g_1",
                           "@group(0) @binding(4) var channel_fill_color_b_1",
                           "@group(0) @binding(5) var channel_stroke_width_values_1", "@binding(6)"}) {
    EXPECT_NE(ch.wgsl.find(decl), std::string::npos) << decl;
  }
  EXPECT_EQ(ch.record.fill_color_mode, 1u);
  EXPECT_EQ(ch.record.stroke_width, 1.0f);
  // A placeholder left in the template would reach the WGSL compiler as plain text, so none may
  // remain.
  EXPECT_EQ(shader_modules::first_unfilled_placeholder(ch.wgsl), std::nullopt);
}

// WGSL has no function pointers, so the functions generated per channel are reached through a
// switch on the channel index. A WGSL switch must have a default: here it returns 0.0 for scalars
// and true for the filter and selection tests.
TEST(BitmaskChannel, DispatchersSwitchOverEveryChannel) {
  const std::string text = bitmask_channel::channel_dispatch(
      embedded::find("layers/shaders/bitmask_channel/dispatch_scalar.wgsl"), "stroke_width", 3);
  EXPECT_NE(text.find("fn get_channel_stroke_width(channel_index: u32, label_index: u32) -> f32"), std::string::npos);
  EXPECT_NE(text.find("case 0u: { return get_channel_stroke_width_0(label_index); }\n        "
                      "case 1u: { return get_channel_stroke_width_1(label_index); }\n        "
                      "case 2u: { return get_channel_stroke_width_2(label_index); }"),
            std::string::npos);
  EXPECT_NE(text.find("default: { return 0.0; }"), std::string::npos);
  const std::string all = bitmask_channel::channel_dispatchers(2);
  // Each position must not lie before the previous one, which checks the order of the dispatchers
  // as well as their presence.
  size_t last = 0;
  for (const char* name : {"fill_color", "stroke_color", "fill_opacity", "stroke_opacity", "stroke_width",
                           "is_filtered_in", "is_selected_in"}) {
    const size_t at = all.find("fn get_channel_" + std::string(name) + "(");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GE(at, last) << name;
    last = at;
  }
  EXPECT_NE(all.find("default: { return true; }"), std::string::npos);
}

// Four colours in two channels use viridis, but WGSL does not allow a function to be declared
// twice in a module. The definition therefore comes from colormap_functions, and the channel code
// only calls it. Each colour binds one texture of values, so `next` goes from 2 to 6.
TEST(BitmaskChannel, SharedColormapIsEmittedOnce) {
  BitmaskChannelSettings s;
  QuantitativeParams q;
  q.values = floats({0.5f});
  q.colormap = colormaps::QuantitativeColormap::Viridis;
  q.reverse = true;
  q.domain = std::array<float, 2>{2.0f, 4.0f};
  s.fill_color = ColorMode{q};
  s.stroke_color = ColorMode{q};
  uint32_t next = 2;
  std::vector<bitmask_channel::PreparedChannel> channels;
  channels.push_back(prepare(s, 0, next));
  channels.push_back(prepare(s, 1, next));
  EXPECT_EQ(next, 6u);
  EXPECT_EQ(channels[0].record.fill_color_reverse, 1u);
  EXPECT_EQ(channels[0].record.stroke_color_domain, (std::array<float, 2>{2.0f, 4.0f}));
  const std::string functions = bitmask_channel::colormap_functions(channels);
  EXPECT_EQ(count(functions, "fn viridis("), 1u);
  EXPECT_NE(channels[1].wgsl.find("return viridis(x).rgb;"), std::string::npos);
}

// Integer codes go into a signed integer texture, which WGSL reads as texture_2d<i32>, and the
// colours into a float texture. The palette keeps its binding even though the list given is empty.
// Names take the channel index 3, while bindings go on from `next`, so 9 becomes 11.
TEST(BitmaskChannel, CategoricalChannelBindsCodesThenPalette) {
  BitmaskChannelSettings s;
  s.stroke_color = ColorMode{CategoricalCustomParams{NumericData(std::vector<int32_t>{-1}), {}}};
  uint32_t next = 9;
  const auto ch = prepare(s, 3, next);
  EXPECT_EQ(next, 11u);
  ASSERT_EQ(ch.textures.size(), 2u);
  EXPECT_EQ(ch.textures[0].sample_type, wgpu::TextureSampleType::Sint);
  EXPECT_EQ(ch.textures[1].sample_type, wgpu::TextureSampleType::UnfilterableFloat);
  EXPECT_NE(ch.wgsl.find("@binding(9) var channel_stroke_color_labels_3: texture_2d<i32>"), std::string::npos);
  EXPECT_NE(ch.wgsl.find("@binding(10) var channel_stroke_color_palette_3: texture_2d<f32>"), std::string::npos);
}

}  // namespace
}  // namespace varnu::layers

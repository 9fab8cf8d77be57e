/*
 * Places text labels at x/y anchors and renders them either as SVG text elements or as instanced
 * glyph quads on the GPU. Construction checks parameter lengths and units, so later steps can
 * index the columns by label number. The GPU path needs two steps: prepare stores the laid-out
 * glyphs and atlas pages in internal_data_, then draw_raster_gpu uploads them and draws page by
 * page. SVG output and picking read the parameters directly and work without prepare. SVG output,
 * picking and the GPU draw all take the filtering criteria and the same unit modes and model
 * matrix, which keeps them in agreement.
 */
#include "layers/text_layer.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "color_mode_gpu.hpp"
#include "emphasis_mode.hpp"
#include "key_meanings.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/style_gpu.hpp"
#include "layers/kit/svg.hpp"
#include "layers/kit/uniform_block.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

// Bytes of one glyph instance in the vertex buffer.
constexpr uint64_t kInstanceStride = sizeof(text::GlyphInstance);

// Built once, on the first call, and shared by all text layers. The field names here are the ones
// draw_raster_gpu writes through the uniform record, so a field added or renamed here needs the
// matching write there.
const kit::UniformBlock& text_block() {
  static const kit::UniformBlock block("TextLayerUniforms",
                                       {kit::placement_fields(),
                                        {{"text_size", kit::WgslType::F32},
                                         {"text_size_unit_mode", kit::WgslType::U32},
                                         {"text_rotation", kit::WgslType::F32}},
                                        kit::color_mode_fields("fill_color"),
                                        kit::background_uniform_fields(kit::Background::FillColor)});
  return block;
}

two::TwoTextAnchor svg_anchor(TextAlignMode mode) {
  switch (mode) {
    case TextAlignMode::Start: return two::TwoTextAnchor::Start;
    case TextAlignMode::Middle: return two::TwoTextAnchor::Middle;
    // End leaves the switch for the final return, so the function returns a value on every path,
    // even for a number outside the enum.
    case TextAlignMode::End: break;
  }
  return two::TwoTextAnchor::End;
}

// The SVG names differ from the mode names: Top becomes the before edge of the text and Bottom the
// after edge. Alphabetic is also the result for a value outside the enum.
two::TwoTextBaseline svg_baseline(TextBaselineMode mode) {
  switch (mode) {
    case TextBaselineMode::Top: return two::TwoTextBaseline::TextBeforeEdge;
    case TextBaselineMode::Middle: return two::TwoTextBaseline::Middle;
    case TextBaselineMode::Bottom: return two::TwoTextBaseline::TextAfterEdge;
    case TextBaselineMode::Alphabetic: break;
  }
  return two::TwoTextBaseline::Alphabetic;
}

// The glyph atlas texture of one page, filled.
wgpu::TextureView upload_atlas(const GpuContext& ctx, const text::AtlasPage& page) {
  // Needs a page that holds its coverage bytes. An oversized page has dimensions but no bytes, so
  // check_atlas_fits has to run before this is called.
  wgpu::TextureDescriptor desc{};
  desc.label = "Text Atlas";
  desc.size = {page.atlas_width, page.atlas_height, 1};
  desc.format = wgpu::TextureFormat::R8Unorm;
  desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
  wgpu::Texture texture = ctx.device.CreateTexture(&desc);
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = texture;
  wgpu::TexelCopyBufferLayout layout{};
  // One byte per R8 texel and no row padding make the row pitch equal to the width: a 300-texel
  // row takes 300 bytes. WriteTexture accepts this, whereas a buffer-to-texture copy would need
  // rows aligned to 256 bytes.
  layout.bytesPerRow = page.atlas_width;
  layout.rowsPerImage = page.atlas_height;
  ctx.queue.WriteTexture(&dst, page.atlas_data.data(), page.atlas_data.size(), &layout, &desc.size);
  // The view keeps the texture alive, so the local handle may go out of scope.
  return texture.CreateView();
}

wgpu::Sampler text_sampler(const GpuContext& ctx) {
  wgpu::SamplerDescriptor desc{};
  desc.label = "Text Sampler";
  // Clamping keeps samples at a page's border from wrapping round to the opposite edge.
  desc.addressModeU = desc.addressModeV = desc.addressModeW = wgpu::AddressMode::ClampToEdge;
  desc.magFilter = wgpu::FilterMode::Linear;
  // Glyphs are rasterised at twice the drawn size, so at normal scale the atlas is minified;
  // linear filtering blends neighbouring texels instead of picking one.
  desc.minFilter = wgpu::FilterMode::Linear;
  desc.mipmapFilter = wgpu::MipmapFilterMode::Nearest;
  desc.lodMinClamp = 0.0f;
  desc.lodMaxClamp = 32.0f;
  desc.maxAnisotropy = 1;
  return ctx.device.CreateSampler(&desc);
}

wgpu::Buffer upload_instances(const GpuContext& ctx, const std::vector<text::GlyphInstance>& instances) {
  wgpu::BufferDescriptor desc{};
  desc.label = "Text Instances";
  // The stride is 44 bytes, a multiple of 4, so the size always meets WriteBuffer's alignment
  // rule: 10 glyphs take 440 bytes. The caller returns early when there are no glyphs, so this is
  // not reached with an empty vector.
  desc.size = instances.size() * kInstanceStride;
  desc.usage = wgpu::BufferUsage::Vertex | wgpu::BufferUsage::CopyDst;
  wgpu::Buffer buffer = ctx.device.CreateBuffer(&desc);
  ctx.queue.WriteBuffer(buffer, 0, instances.data(), desc.size);
  return buffer;
}

}  // namespace

// The record is a function-local static, built on first use and returned by reference.
// Background::FillColor is also passed to the uniform block and to write_background; the three
// uses have to stay the same.
const docread::Record<TextLayerParams>& TextLayerParams::docread_spec() {
  using P = TextLayerParams;
  static const docread::Record<P> record(
      "TextLayerParams",
      kit::mark_fields<P>(
          {docread::defaulted("text_size", &P::text_size).means("Font size in pixels"),
           docread::defaulted("text_size_unit_mode", &P::text_size_unit_mode)
               .means("Checked against the position units; text sizes are always pixels"),
           docread::defaulted("text_align_mode", &P::text_align_mode)
               .means("Horizontal anchoring of each label at its position"),
           docread::defaulted("text_baseline_mode", &P::text_baseline_mode)
               .means("Vertical anchoring of each label at its position: the baseline (Alphabetic), the ascent line "
                      "(Top), the line half the x-height above the baseline (Middle) or the descent line (Bottom) "
                      "on it; a built-in family's lines are its regular face's"),
           docread::defaulted("text_rotation", &P::text_rotation)
               .means("Rotation of every label about its anchor, in degrees clockwise; null: none"),
           docread::defaulted("model_matrix", &P::model_matrix)
               .means(varnu::meaning::model_matrix),
           docread::defaulted("font_family", &P::font_family)
               .means("Font family; null: the built-in fallback family, Helvetica (Nimbus Sans), in the weight and "
                      "style asked for"),
           docread::defaulted("font_weight", &P::font_weight).means("Font weight"),
           docread::defaulted("font_style", &P::font_style).means("Font style"),
           docread::defaulted("fill_color", &P::fill_color).means("Colour of the labels; null: black"),
           docread::defaulted("position_x", &P::position_x).means("Anchor x of each label"),
           docread::defaulted("position_y", &P::position_y).means("Anchor y of each label"),
           docread::defaulted("text_vec", &P::text_vec).means("The labels; their number is the element count")},
          kit::Background::FillColor));
  return record;
}

TextLayer::TextLayer(ViewParams view, TextLayerParams params) : LayerBase(std::move(view), std::move(params)) {
  // The argument has been moved into the base, so the checks read params_ and not the emptied
  // parameter.
  const TextLayerParams& p = params_;
  kit::check_size_unit("text_size_unit_mode", p.text_size_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
  // The number of labels sets the element count; the fill colours, both criteria and both position
  // columns are checked against it.
  const uint64_t n = p.text_vec.size();
  if (p.fill_color) p.fill_color->validate_len(n);
  validate_len(p.selection_criteria, n);
  validate_len(p.filtering_criteria, n);
  kit::check_same_length("text_vec", n, {{"position_x", &p.position_x}, {"position_y", &p.position_y}});
}

// ---- prepare --------------------------------------------------------------------------------------

runtime::Task<PrepareResult> TextLayer::prepare(const GpuContext*) {
  // The GPU context is unused, because layout and rasterising happen on the CPU.
  const TextLayerParams& p = params_;
  // The frame owns the anchors the layout reads.
  const std::vector<float> anchor_x = p.position_x.as_f32();
  const std::vector<float> anchor_y = p.position_y.as_f32();
  text::TextDataRequest request;
  request.layer_id = p.layer_id;
  // The layout holds spans, not copies. The labels point into params_ and the anchors into the two
  // vectors above, so all of them must stay unchanged until the awaited call finishes.
  request.layout.labels = p.text_vec;
  request.layout.anchor_x = anchor_x;
  request.layout.anchor_y = anchor_y;
  request.layout.text_size = p.text_size;
  request.layout.align = p.text_align_mode;
  request.layout.baseline = p.text_baseline_mode;
  // The columns' texts become part of the memo key, so changed positions lead to a new layout.
  // Rotation is not passed on: it is applied at draw time and changing it leaves the cached glyphs
  // valid.
  request.position_x_text = p.position_x.to_string();
  request.position_y_text = p.position_y.to_string();
  request.font_family = p.font_family;
  request.font_weight = p.font_weight;
  request.font_style = p.font_style;
  // The handle is kept in the coroutine frame because the call below takes the store by reference
  // and may suspend.
  const StoreHandle fonts = view_.get_store(std::string(text::kFontStoreId));
  text::PreparedTextData prepared = co_await text::prepare_text_layer_data(request, view_, *fonts);
  // Stored even when the result is incomplete. The data then holds the labels in the fallback
  // font, so the layer can be drawn already, and a later prepare replaces it.
  internal_data_ = std::move(prepared.data);
  co_return prepared.result;
}

// ---- SVG ------------------------------------------------------------------------------------------

runtime::Task<void> TextLayer::draw_svg(two::SvgContext& svg) {
  // Emits one text element per label and leaves glyph layout to the SVG viewer, so internal_data_
  // is not touched.
  const TextLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const kit::Placement place(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const kit::ElementColors colors(p.fill_color, p.background.enable_fill_color, p.background.fill_color);

  two::Group group = kit::layer_group(area, p.layer_id);
  for (size_t i = 0; i < p.text_vec.size(); ++i) {
    // Filtered labels are skipped, not removed, so i remains the label's index in the text,
    // position and colour columns.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
    const auto [px, py] = place.position(p.position_x.get_f32(i), p.position_y.get_f32(i));
    if (!kit::placeable({px, py})) continue;
    two::TwoText t;
    t.text = p.text_vec[i];
    t.x = px;
    // Placement measures y upwards from the bottom of the plot area, SVG downwards from the top:
    // in an area 400 high, a py of 100 becomes 300.
    t.y = area.height - py;
    t.rotation = p.text_rotation.value_or(0.0f);
    t.font_size = p.text_size;
    t.opacity = 1.0;
    t.font_family = p.font_family.value_or(std::string(text::kFallbackFamily));
    t.font_weight = p.font_weight == FontWeight::Bold ? "bold" : "normal";
    t.font_style = p.font_style == FontStyle::Italic    ? "italic"
                   : p.font_style == FontStyle::Oblique ? "oblique"
                                                        : "normal";
    t.fill = kit::rgb(colors(i, selected));
    t.text_anchor = svg_anchor(p.text_align_mode);
    t.dominant_baseline = svg_baseline(p.text_baseline_mode);
    group.children.emplace_back(two::Text{std::move(t)});
  }
  // The group is appended even when no label passed the checks above.
  kit::append_group(svg, std::move(group));
  co_return;
}

// ---- pick -----------------------------------------------------------------------------------------

std::optional<picking::LayerPickingResult> TextLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                           float screen_y) {
  const TextLayerParams& p = params_;
  const size_t n = p.text_vec.size();
  // Both axes must be in data units; with any other mode on either axis the layer is not pickable.
  if (n == 0 || p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
  const auto place = kit::PickPlace::locate(view_, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix,
                                            screen_x, screen_y);
  if (!place) return std::nullopt;
  // The filtering criteria are passed along so that hidden labels do not take part. The result is
  // an index into the labels, which is used below to look up the text.
  const auto hit = kit::nearest_point(p.position_x, p.position_y, n, p.filtering_criteria, place->distance());
  if (!hit) return std::nullopt;
  picking::LayerPickingResult result = kit::pick_result(p.layer_id, *hit);
  result.info["text"] = p.text_vec[*hit];
  return result;
}

// ---- GPU ------------------------------------------------------------------------------------------

runtime::Task<void> TextLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  // Null until prepare has run. Data without glyphs is a different case and ends quietly below.
  if (!internal_data_) throw std::runtime_error("Internal data was not prepared. Call prepare() first.");
  const text::CachedInternalTextLayerData& data = *internal_data_;
  const TextLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  // No glyph (no labels, empty labels, only spaces): nothing to bind, nothing to draw.
  if (data.empty()) co_return;
  // Runs before the atlas check, so a plot area that cannot be set ends the draw without an error,
  // even if a page is too large.
  if (!kit::set_plot_area(pass, area, view_.width, view_.height)) co_return;
  // Pages beyond kMaxAtlasSide hold no coverage, whatever the device would accept.
  text::check_atlas_fits(data, std::min(ctx.max_texture_dimension_2d, text::kMaxAtlasSide));

  const auto fragment = wgpu::ShaderStage::Fragment;
  kit::UniformRecord u(ctx, text_block(), "Text Uniforms");
  kit::Bindings bindings(u);
  // Page 0 exists because there is at least one glyph. The returned slot is kept so that the
  // texture can be swapped for the other pages later.
  const uint32_t atlas = bindings.add_texture(
      PreparedColorTexture{upload_atlas(ctx, data.pages[0]), wgpu::TextureSampleType::Float}, fragment, "text_atlas");
  bindings.add_sampler(text_sampler(ctx), fragment, "text_sampler");
  // The colour resources are prepared for the next free binding number, so the order of the
  // binding calls matters.
  const auto color =
      bindings.bind(color_mode::prepare_color_mode(ctx.device, ctx.queue, p.fill_color, bindings.next()), fragment);
  kit::bind_emphasis(ctx, bindings, p.filtering_criteria, p.selection_criteria, fragment);

  u.placement(area, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix)
      .f32("text_size", p.text_size)
      .u32("text_size_unit_mode", p.text_size_unit_mode)
      .f32("text_rotation", p.text_rotation.value_or(0.0f))
      .color_mode("fill_color", color);
  kit::write_background(u, p.background, kit::Background::FillColor);
  u.upload(ctx);
  const wgpu::Buffer instances = upload_instances(ctx, data.instance_data);
  // Generated from the bindings, so every resource must have been added before this point.
  const std::string code =
      kit::placement_shader("layers/shaders/text_layer.wgsl", bindings).define_function("rotate_z").build();
  // Four attributes cover the 44 bytes: the anchor at offset 0, the quad's left, bottom, width and
  // height at 8, the atlas rectangle at 24 and the label index at 40. The last number of each row
  // is its shader location.
  const wgpu::VertexAttribute attributes[] = {
      {nullptr, wgpu::VertexFormat::Float32x2, offsetof(text::GlyphInstance, anchor_x), 0},
      {nullptr, wgpu::VertexFormat::Float32x4, offsetof(text::GlyphInstance, left), 1},
      {nullptr, wgpu::VertexFormat::Float32x4, offsetof(text::GlyphInstance, u0), 2},
      {nullptr, wgpu::VertexFormat::Uint32, offsetof(text::GlyphInstance, label_index), 3},
  };
  wgpu::VertexBufferLayout vertex_buffer{};
  vertex_buffer.arrayStride = kInstanceStride;
  // The buffer advances once per glyph, so all four vertices of a quad read the same instance.
  vertex_buffer.stepMode = wgpu::VertexStepMode::Instance;
  vertex_buffer.attributeCount = std::size(attributes);
  vertex_buffer.attributes = attributes;
  const kit::LayerDraw draw =
      kit::build_draw(ctx, bindings, code, "Text", wgpu::PrimitiveTopology::TriangleStrip, &vertex_buffer);
  // One bind group per atlas page; they differ only in the atlas texture.
  std::vector<wgpu::BindGroup> groups{draw.group};
  // Starts at 1 because build_draw already made the group for page 0. Reusing its layout keeps
  // every group compatible with the one pipeline, and groups[k] stays matched to pages[k].
  for (size_t k = 1; k < data.pages.size(); ++k) {
    bindings.set_texture(atlas, upload_atlas(ctx, data.pages[k]));
    groups.push_back(bindings.make_group(ctx, draw.layout, "Text BG"));
  }

  pass.SetPipeline(draw.pipeline);
  for (size_t k = 0; k < data.pages.size(); ++k) {
    const text::AtlasPage& page = data.pages[k];
    if (page.instance_count == 0) continue;
    // The page's instances through the buffer offset: first_instance stays 0, which every
    // backend supports.
    pass.SetBindGroup(0, groups[k]);
    // With first_instance 100 and instance_count 20, the bound range starts at byte 4400 and is
    // 880 bytes long.
    pass.SetVertexBuffer(0, instances, page.first_instance * kInstanceStride, page.instance_count * kInstanceStride);
    // Four vertices form one quad as a two-triangle strip, repeated for each glyph on the page.
    pass.Draw(4, page.instance_count);
  }
  co_return;
}

}  // namespace varnu::layers

#pragma once
// Fill and stroke styling on the GPU: the prepared modules, bound in their order (their WGSL goes
// with the bindings), and the uniform fields they read.

#include <optional>

#include "color_mode.hpp"
#include "color_mode_gpu.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/uniform_block.hpp"
#include "scalar_mode.hpp"
#include "vocabulary.hpp"

namespace varnu::layers::kit {

// Colour and opacity, both read by the fragment stage.
struct FillGpu {
  color_mode::PreparedColorMode color;
  scalar_mode::PreparedScalarMode opacity;
};
FillGpu bind_fill(const GpuContext& ctx, Bindings& bindings, const std::optional<ColorMode>& color,
                  const std::optional<OpacityMode>& opacity);
// fill_color (its colour mode's four fields) and fill_opacity.
UniformFields fill_uniform_fields();
void write_fill(RecordWriter& u, const FillGpu& fill);

// Colour and opacity read by the fragment stage, the width by the vertex stage.
struct StrokeGpu {
  color_mode::PreparedColorMode color;
  scalar_mode::PreparedScalarMode width;
  scalar_mode::PreparedScalarMode opacity;
};
StrokeGpu bind_stroke(const GpuContext& ctx, Bindings& bindings, const std::optional<ColorMode>& color,
                      const std::optional<SizeMode>& width, const std::optional<OpacityMode>& opacity);
// stroke_color (its colour mode's four fields), stroke_opacity, stroke_width and stroke_width_unit_mode.
UniformFields stroke_uniform_fields();
void write_stroke(RecordWriter& u, const StrokeGpu& stroke, UnitsMode width_unit);

}  // namespace varnu::layers::kit

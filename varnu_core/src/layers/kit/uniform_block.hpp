#pragma once
// The record a layer hands its shaders: declared once, as a list of named WGSL fields, from which
// both the WGSL struct text and every field's byte offset follow by WGSL's layout rules (each
// field at the next multiple of its type's alignment, the record padded to a multiple of its
// largest alignment). Written by field name; writing a field the record does not have, with the
// wrong type, or leaving one unwritten fails loudly instead of drawing garbage.
//
//   const kit::UniformBlock& block() {
//     static const kit::UniformBlock b("DotUniforms", {kit::placement_fields(), {{"radius", kit::WgslType::F32}}});
//     return b;
//   }
//   kit::UniformRecord u(block());
//   u.placement(area, view, x_units, y_units, model).f32("radius", 3.0f);
//
// A record may end in a runtime-sized array of another record (storage buffers only):
// `channels: array<Channel>`, written through element(i).
//
// Fields that are the same for every element of a draw and select what the shader does (unit
// modes, shapes, flags) may be built into the shader text instead of the buffer (with_constants):
// they are written like the others, and the shader reads them from the constant `k` rather than
// from `u`, so that its compiler keeps only the branches their values select.

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "color_mode_gpu.hpp"
#include "gpu_context.hpp"
#include "layer.hpp"
#include "vocabulary.hpp"

namespace varnu::layers::kit {

enum class WgslType : uint8_t { F32, U32, Vec2, Vec3, Vec4, Mat4 };

// WGSL's alignment and size of each type (host-shareable, uniform and storage alike).
constexpr size_t wgsl_align(WgslType t) {
  switch (t) {
    case WgslType::F32:
    case WgslType::U32: return 4;
    case WgslType::Vec2: return 8;
    case WgslType::Vec3:
    case WgslType::Vec4:
    case WgslType::Mat4: return 16;
  }
  return 16;
}
constexpr size_t wgsl_size(WgslType t) {
  switch (t) {
    case WgslType::F32:
    case WgslType::U32: return 4;
    case WgslType::Vec2: return 8;
    case WgslType::Vec3: return 12;
    case WgslType::Vec4: return 16;
    case WgslType::Mat4: return 64;
  }
  return 64;
}
static_assert(wgsl_align(WgslType::Vec3) == 16 && wgsl_size(WgslType::Vec3) == 12, "vec3<f32>: align 16, size 12");
static_assert(wgsl_align(WgslType::Mat4) == 16 && wgsl_size(WgslType::Mat4) == 64, "mat4x4<f32>: align 16, size 64");
static_assert(wgsl_align(WgslType::Vec2) == 8 && wgsl_size(WgslType::Vec2) == 8, "vec2<f32>: align 8, size 8");

struct UniformField {
  std::string name;
  WgslType type;
};
using UniformFields = std::vector<UniformField>;

class UniformBlock {
 public:
  struct Slot {
    WgslType type;
    size_t offset;  // in the buffer, or among the constants' bytes
    bool constant;
  };

  // The fields of `groups` one after the other. Checks at construction that names are unique,
  // that every offset is a multiple of its type's alignment and that the record's size is a
  // multiple of its alignment; throws std::logic_error otherwise.
  UniformBlock(std::string name, std::initializer_list<UniformFields> groups);
  // The same, ending in `array_name: array<element>` (the element declared before the record).
  UniformBlock(std::string name, std::initializer_list<UniformFields> groups, const UniformBlock& element,
               std::string array_name);

  // The same record with the u32 fields named built into the shader as the constant `k` (of the
  // struct <name>Constants) instead of the buffer; std::logic_error for a name the record lacks, a
  // field of another type, a record ending in an array or one left without buffer fields. (A
  // record with constants is no array element either.)
  UniformBlock with_constants(const std::vector<std::string>& names) const;

  const std::string& name() const { return name_; }
  // Bytes of the record without array elements (with a trailing array: the array's offset).
  size_t size() const { return size_; }
  // Bytes of the constants' values, 4 per constant.
  size_t constants_size() const { return constants_size_; }
  size_t align() const { return align_; }
  // Bytes of the record holding `elements` array elements (at least one, as WGSL needs).
  size_t size_with(size_t elements) const;
  const UniformBlock* element() const { return element_.get(); }
  const std::vector<UniformField>& fields() const { return fields_; }
  // The field named `name`; std::logic_error when the record has none.
  Slot slot(std::string_view name) const;
  size_t index_of(std::string_view name) const;
  // The WGSL declaration: the element's struct (if any), then this one, then the struct of the
  // constants (if any).
  std::string wgsl() const;
  // The declaration of `k` holding the constants' values `bytes` (constants_size() bytes), or
  // nothing without constants.
  std::string constants_wgsl(const std::vector<uint8_t>& bytes) const;

 private:
  void lay_out();
  std::string name_;
  std::vector<UniformField> fields_;
  std::vector<bool> constant_;
  std::vector<size_t> offsets_;
  size_t size_ = 0;
  size_t constants_size_ = 0;
  size_t align_ = 4;
  std::shared_ptr<const UniformBlock> element_;
  std::string array_name_;
};

// The fields every placed layer starts with: plot size, camera, unit modes, aspect-ratio handling
// and model matrix (written by UniformRecord::placement).
UniformFields placement_fields();
// A prepared colour mode's fields: <prefix>_mode (u32), <color> (vec4), <prefix>_reverse (u32),
// <prefix>_domain (vec2), where <color> is `color_name` or else `prefix`.
UniformFields color_mode_fields(const std::string& prefix, const std::string& color_name = "");

// Writes the fields of one record at `base` of a byte buffer, marking each field written.
class RecordWriter {
 public:
  RecordWriter(const UniformBlock& block, std::vector<uint8_t>* bytes, size_t base, std::vector<bool>* written,
               size_t first_mark, std::vector<uint8_t>* constants = nullptr)
      : block_(&block), bytes_(bytes), constants_(constants), base_(base), written_(written), first_mark_(first_mark) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  RecordWriter& f32(std::string_view name, float v) { return put(name, WgslType::F32, &v); }
  RecordWriter& u32(std::string_view name, uint32_t v) { return put(name, WgslType::U32, &v); }
  template <class E>
    requires std::is_enum_v<E>
  RecordWriter& u32(std::string_view name, E v) {
    return u32(name, static_cast<uint32_t>(v));
  }
  RecordWriter& flag(std::string_view name, bool v) { return u32(name, v ? 1u : 0u); }
  RecordWriter& vec2(std::string_view name, float x, float y);
  RecordWriter& vec2(std::string_view name, const std::array<float, 2>& v) { return vec2(name, v[0], v[1]); }
  RecordWriter& vec3(std::string_view name, const std::array<float, 3>& v) { return put(name, WgslType::Vec3, v.data()); }
  RecordWriter& vec4(std::string_view name, const std::array<float, 4>& v) { return put(name, WgslType::Vec4, v.data()); }
  RecordWriter& mat4(std::string_view name, const std::array<float, 16>& m) { return put(name, WgslType::Mat4, m.data()); }
  // The fields of color_mode_fields(prefix, color_name).
  RecordWriter& color_mode(const std::string& prefix, const color_mode::PreparedColorMode& mode,
                           const std::string& color_name = "");
  // The fields of placement_fields(): the plot area's size, the view's camera and aspect-ratio
  // handling, the unit modes and the model matrix (identity when none).
  RecordWriter& placement(const PlotArea& area, const ViewParams& view, UnitsMode x_units, UnitsMode y_units,
                          const std::optional<std::array<float, 16>>& model);

 protected:
  RecordWriter& put(std::string_view name, WgslType type, const void* data);
  const UniformBlock* block_;
  std::vector<uint8_t>* bytes_;
  std::vector<uint8_t>* constants_;
  size_t base_;
  std::vector<bool>* written_;
  size_t first_mark_;
};

// The bytes of one record (and its array elements) and the GPU buffer they go to: a uniform
// buffer, or a storage buffer for a record ending in an array. The buffer exists from the start,
// so it can be bound before the fields are written. Neither copied nor moved: writers point into it.
class UniformRecord : public RecordWriter {
 public:
  UniformRecord(const GpuContext& ctx, const UniformBlock& block, const char* label = "Uniform Buffer");
  // A storage record with `elements` array elements.
  UniformRecord(const GpuContext& ctx, const UniformBlock& block, size_t elements, const char* label);

  const UniformBlock& block() const { return *block_; }
  const wgpu::Buffer& buffer() const { return buffer_; }
  size_t size() const { return data_.size(); }
  // Array element i.
  RecordWriter element(size_t i);
  // The bytes; std::logic_error naming the first field (of the record or an element) not written.
  const std::vector<uint8_t>& bytes() const;
  // Writes the bytes into the buffer.
  void upload(const GpuContext& ctx) const;
  // The declaration of the constants with their values (empty without constants); std::logic_error
  // as bytes() when a field is not written.
  std::string constants_wgsl() const;

 private:
  std::vector<uint8_t> data_;
  std::vector<uint8_t> constants_data_;
  std::vector<bool> marks_;
  size_t elements_ = 0;
  wgpu::Buffer buffer_;
};

}  // namespace varnu::layers::kit

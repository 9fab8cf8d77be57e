/*
 * Turns a list of named, typed fields into a WGSL struct with matching byte offsets, and fills a
 * buffer of that layout by field name. A UniformBlock computes the layout once; a UniformRecord
 * allocates the bytes, the marks and the GPU buffer from it, and its RecordWriter base stores each
 * value where the block says. Every write sets a mark, and the bytes are handed out or uploaded
 * only when all marks are set. Fields turned into constants go to a separate byte vector that ends
 * up as text in the shader. The usual order is to declare the block, create the record, write all
 * fields, then ask for the constants' text and upload.
 */
#include "layers/kit/uniform_block.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "positioning.hpp"

namespace varnu::layers::kit {
namespace {

std::string_view wgsl_type_text(WgslType t) {
  switch (t) {
    case WgslType::F32: return "f32";
    case WgslType::U32: return "u32";
    case WgslType::Vec2: return "vec2<f32>";
    case WgslType::Vec3: return "vec3<f32>";
    case WgslType::Vec4: return "vec4<f32>";
    case WgslType::Mat4: return "mat4x4<f32>";
  }
  return "f32";
}

// Integer division drops the remainder: aligning 72 to 16 gives 87 / 16 = 5, hence 80. The
// alignment must not be zero.
size_t round_up(size_t align, size_t n) { return (n + align - 1) / align * align; }

}  // namespace

UniformBlock::UniformBlock(std::string name, std::initializer_list<UniformFields> groups) : name_(std::move(name)) {
  for (const UniformFields& g : groups) fields_.insert(fields_.end(), g.begin(), g.end());
  lay_out();
}

// The delegated constructor has already laid out the plain fields, so this one just adds the array
// and corrects size and alignment. The element is copied into shared ownership, so the caller's
// block need not outlive this one.
UniformBlock::UniformBlock(std::string name, std::initializer_list<UniformFields> groups, const UniformBlock& element,
                           std::string array_name)
    : UniformBlock(std::move(name), groups) {
  if (element.constants_size() > 0) throw std::logic_error("record " + name_ + ": array elements take no constants");
  element_ = std::make_shared<const UniformBlock>(element);
  array_name_ = std::move(array_name);
  align_ = std::max(align_, element_->align());
  // The array starts at the element's alignment after the last field.
  size_ = round_up(element_->align(), offsets_.empty() ? 0 : offsets_.back() + wgsl_size(fields_.back().type));
}

UniformBlock UniformBlock::with_constants(const std::vector<std::string>& names) const {
  if (element_) throw std::logic_error("record " + name_ + ": constants in an array record");
  // Works on a copy, so an exception leaves this block as it was.
  UniformBlock out = *this;
  for (const std::string& name : names) {
    const size_t i = index_of(name);
    if (fields_[i].type != WgslType::U32) {
      throw std::logic_error("record " + name_ + ": constant '" + name + "' is not a u32");
    }
    out.constant_[i] = true;
  }
  if (std::count(out.constant_.begin(), out.constant_.end(), false) == 0) {
    throw std::logic_error("record " + name_ + ": no field left in the buffer");
  }
  // Moving fields out of the buffer shifts those after them, so all offsets are computed again.
  // align_ keeps its earlier value, which still holds: the moved u32 fields need 4, the minimum of
  // any record.
  out.lay_out();
  return out;
}

void UniformBlock::lay_out() {
  size_t end = 0;
  // Keeps the marks set by with_constants and adds false for fields that have none yet.
  constant_.resize(fields_.size(), false);
  offsets_.clear();
  constants_size_ = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const UniformField& f = fields_[i];
    if (f.name.empty() || std::count_if(fields_.begin(), fields_.end(), [&](const UniformField& g) {
                            return g.name == f.name;
                          }) != 1) {
      throw std::logic_error("record " + name_ + ": field name '" + f.name + "' empty or repeated");
    }
    // Constants are packed one after the other, with offsets into their own byte vector. `end`
    // does not move, so they leave no gap in the buffer.
    if (constant_[i]) {
      offsets_.push_back(constants_size_);
      constants_size_ += wgsl_size(f.type);
      continue;
    }
    // For placement_fields the vec2 sits at 0, the matrix at 16 instead of 8, the four u32 at 80
    // to 92 and the second matrix at 96, ending at 160. One more f32 would end at 164 and pad the
    // record to 176.
    const size_t offset = round_up(wgsl_align(f.type), end);
    offsets_.push_back(offset);
    end = offset + wgsl_size(f.type);
    align_ = std::max(align_, wgsl_align(f.type));
  }
  size_ = round_up(align_, end);
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!constant_[i] && offsets_[i] % wgsl_align(fields_[i].type) != 0) {
      throw std::logic_error("record " + name_ + ": misaligned field");
    }
  }
  if (size_ % align_ != 0) throw std::logic_error("record " + name_ + ": size not a multiple of its alignment");
}

size_t UniformBlock::size_with(size_t elements) const {
  if (!element_) return size_;
  // With zero elements there is still room for one, which UniformRecord leaves zeroed and does not
  // require to be written.
  return size_ + element_->size() * std::max<size_t>(1, elements);
}

size_t UniformBlock::index_of(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return i;
  }
  throw std::logic_error("record " + name_ + " has no field '" + std::string(name) + "'");
}

UniformBlock::Slot UniformBlock::slot(std::string_view name) const {
  const size_t i = index_of(name);
  return Slot{fields_[i].type, offsets_[i], constant_[i]};
}

// Members are listed in the order of fields_, the order lay_out used, so the offsets WGSL derives
// agree with the stored ones. Constants are left out of the main struct and gathered in the second
// one.
std::string UniformBlock::wgsl() const {
  const auto members = [&](bool constant) {
    std::string out;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (constant_[i] == constant) out += "  " + fields_[i].name + ": " + std::string(wgsl_type_text(fields_[i].type)) + ",\n";
    }
    return out;
  };
  std::string out;
  if (element_) out += element_->wgsl() + "\n";
  out += "struct " + name_ + " {\n" + members(false);
  if (element_) out += "  " + array_name_ + ": array<" + element_->name() + ">,\n";
  out += "};\n";
  if (constants_size_ > 0) out += "\nstruct " + name_ + "Constants {\n" + members(true) + "};\n";
  return out;
}

std::string UniformBlock::constants_wgsl(const std::vector<uint8_t>& bytes) const {
  if (constants_size_ == 0) return {};
  // Catches bytes that were sized for a different block before the offsets are used on them.
  if (bytes.size() != constants_size_) throw std::logic_error("record " + name_ + ": constants of another record");
  std::string values;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!constant_[i]) continue;
    // Reading four bytes as a u32 is right for each constant because with_constants refuses other
    // types. The values are positional arguments, so they must come in the same field order as the
    // members of the constants struct.
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offsets_[i], sizeof v);
    values += (values.empty() ? "" : ", ") + std::to_string(v) + "u";
  }
  return "const k = " + name_ + "Constants(" + values + ");\n";
}

// The names and types here must match what RecordWriter::placement writes; a difference makes put
// throw.
UniformFields placement_fields() {
  return {{"layer_size", WgslType::Vec2},
          {"camera_view", WgslType::Mat4},
          {"data_unit_mode_x", WgslType::U32},
          {"data_unit_mode_y", WgslType::U32},
          {"aspect_ratio_mode", WgslType::U32},
          {"aspect_ratio_alignment_mode", WgslType::U32},
          {"model_matrix", WgslType::Mat4}};
}

// Prefix "fill" without a colour name gives fill_mode, fill, fill_reverse and fill_domain.
// RecordWriter::color_mode must be given the same two strings.
UniformFields color_mode_fields(const std::string& prefix, const std::string& color_name) {
  return {{prefix + "_mode", WgslType::U32},
          {color_name.empty() ? prefix : color_name, WgslType::Vec4},
          {prefix + "_reverse", WgslType::U32},
          {prefix + "_domain", WgslType::Vec2}};
}

// All typed writers end here. The index selects the mark and the slot selects the destination, and
// both checks run before any byte is changed.
RecordWriter& RecordWriter::put(std::string_view name, WgslType type, const void* data) {
  const size_t i = block_->index_of(name);
  const UniformBlock::Slot slot = block_->slot(name);
  if (slot.type != type) {
    throw std::logic_error("record " + block_->name() + ": field '" + std::string(name) + "' written as another type");
  }
  if (slot.constant) {
    // base_ plays no part, since constants exist once per record. Writers for array elements have
    // no constants vector and don't need one, because a block with constants is refused as an
    // element.
    std::memcpy(constants_->data() + slot.offset, data, wgsl_size(type));
  } else {
    std::memcpy(bytes_->data() + base_ + slot.offset, data, wgsl_size(type));
  }
  if (written_ != nullptr) (*written_)[first_mark_ + i] = true;
  return *this;
}

RecordWriter& RecordWriter::vec2(std::string_view name, float x, float y) {
  const float v[2] = {x, y};
  return put(name, WgslType::Vec2, v);
}

RecordWriter& RecordWriter::color_mode(const std::string& prefix, const color_mode::PreparedColorMode& mode,
                                       const std::string& color_name) {
  return u32(prefix + "_mode", mode.shader_mode)
      .vec4(color_name.empty() ? prefix : color_name, mode.color)
      .u32(prefix + "_reverse", mode.reverse)
      .vec2(prefix + "_domain", mode.domain);
}

RecordWriter& RecordWriter::placement(const PlotArea& area, const ViewParams& view, UnitsMode x_units,
                                      UnitsMode y_units, const std::optional<std::array<float, 16>>& model) {
  return vec2("layer_size", area.width, area.height)
      .mat4("camera_view", positioning::camera_of(view))
      .u32("data_unit_mode_x", x_units)
      .u32("data_unit_mode_y", y_units)
      .u32("aspect_ratio_mode", view.aspect_ratio_mode)
      .u32("aspect_ratio_alignment_mode", view.aspect_ratio_alignment_mode)
      .mat4("model_matrix", model.value_or(positioning::identity()));
}

UniformRecord::UniformRecord(const GpuContext& ctx, const UniformBlock& block, const char* label)
    : UniformRecord(ctx, block, 0, label) {}

// The base class is initialised before data_, marks_ and constants_data_ exist. That works because
// RecordWriter merely stores their addresses and must not read through them in its constructor.
UniformRecord::UniformRecord(const GpuContext& ctx, const UniformBlock& block, size_t elements, const char* label)
    : RecordWriter(block, &data_, 0, &marks_, 0, &constants_data_),
      data_(block.size_with(elements), 0),
      constants_data_(block.constants_size(), 0),
      elements_(elements) {
  const size_t per_element = block.element() ? block.element()->fields().size() : 0;
  // One mark per field of the record, followed by one run of marks per element, the order that
  // element() and bytes() rely on.
  marks_.assign(block.fields().size() + per_element * elements, false);
  wgpu::BufferDescriptor desc{};
  desc.label = label;
  desc.size = data_.size();
  // CopyDst is what allows upload to write into the buffer through the queue.
  desc.usage = (block.element() ? wgpu::BufferUsage::Storage : wgpu::BufferUsage::Uniform) | wgpu::BufferUsage::CopyDst;
  buffer_ = ctx.device.CreateBuffer(&desc);
}

RecordWriter UniformRecord::element(size_t i) {
  const UniformBlock* e = block_->element();
  if (e == nullptr || i >= elements_) throw std::logic_error("record " + block_->name() + " has no element " + std::to_string(i));
  // With a record size of 32 and elements of 16 bytes, element 2 starts at byte 64. Its marks
  // follow those of the record and of elements 0 and 1. The writer points into this record's
  // vectors, so it must not outlive the record.
  return RecordWriter(*e, &data_, block_->size() + e->size() * i, &marks_,
                      block_->fields().size() + e->fields().size() * i);
}

const std::vector<uint8_t>& UniformRecord::bytes() const {
  for (size_t k = 0; k < marks_.size(); ++k) {
    if (marks_[k]) continue;
    const size_t n = block_->fields().size();
    const std::string field = k < n ? block_->fields()[k].name
                                    : block_->element()->fields()[(k - n) % block_->element()->fields().size()].name;
    throw std::logic_error("record " + block_->name() + ": field '" + field + "' not written");
  }
  return data_;
}

void UniformRecord::upload(const GpuContext& ctx) const {
  // Going through bytes() makes an incomplete record throw before anything reaches the queue.
  const std::vector<uint8_t>& b = bytes();
  ctx.queue.WriteBuffer(buffer_, 0, b.data(), b.size());
}

std::string UniformRecord::constants_wgsl() const {
  // Called for its check alone. It covers the buffer fields too, so a record with constants must
  // be written completely before the shader text is requested.
  if (block_->constants_size() > 0) bytes();
  return block_->constants_wgsl(constants_data_);
}

}  // namespace varnu::layers::kit

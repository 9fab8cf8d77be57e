#include "layers/ome_zarr_array_layer.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

#include "cache.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::NumericData;
using varnu::cache::MemoKey;
using Channel = std::shared_ptr<const NumericData>;

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

std::string slice_text(const std::array<uint64_t, 2>& s) {
  return "[" + std::to_string(s[0]) + ", " + std::to_string(s[1]) + "]";
}

// Memo key entries: "None", "Some(5)", "Some((0, 512))".
std::string debug_index(const std::optional<uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string debug_slice(const std::optional<std::array<uint64_t, 2>>& s) {
  return s ? "Some((" + std::to_string((*s)[0]) + ", " + std::to_string((*s)[1]) + "))" : "None";
}

std::size_t required_position(const OmeDimensionOrder& order, OmeDim dim) {
  const auto at = order.position(dim);
  if (!at) fail_request(std::string("array_dimension_order must contain ") + ome_dim_letter(dim));
  return *at;
}

// [start, end) of the X or Y range; the whole axis when no slice is given.
std::array<uint64_t, 2> axis_range(const OmeZarrArraySource& source, OmeDim dim) {
  const auto& slice = dim == OmeDim::X ? source.slice_x : source.slice_y;
  const uint64_t extent = source.array_shape[required_position(source.array_dimension_order, dim)];
  if (!slice) return {0, extent};
  const std::string name = dim == OmeDim::X ? "slice_x" : "slice_y";
  if ((*slice)[0] > (*slice)[1]) fail_request(name + " " + slice_text(*slice) + " ends before it starts");
  if ((*slice)[1] > extent) {
    fail_request(name + " " + slice_text(*slice) + " reaches beyond the " + ome_dim_letter(dim) + " extent " +
                 std::to_string(extent) + " of array_shape");
  }
  return *slice;
}

// Every axis the order names must have an extent in array_shape.
void check_named_axes(const OmeZarrArraySource& source) {
  const auto& order = source.array_dimension_order;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i >= source.array_shape.size()) {
      fail_request("index out of range: array_shape " + list_text(source.array_shape) + " has no entry for axis " +
                   ome_dim_letter(order.dims()[i]) + " of array_dimension_order " + order.letters() + " (index " +
                   std::to_string(i) + ")");
    }
  }
}

// The Z, T and C indices must lie inside their axes.
void check_indices(const OmeZarrArraySource& source, const std::vector<uint32_t>& c_indices) {
  const auto& order = source.array_dimension_order;
  const auto check = [&](OmeDim dim, uint64_t index, const std::string& what) {
    const auto at = order.position(dim);
    if (!at) return;
    const uint64_t extent = source.array_shape[*at];
    if (index >= extent) {
      fail_request(what + " " + std::to_string(index) + " is out of range for the " + ome_dim_letter(dim) + " extent " +
                   std::to_string(extent) + " of array_shape");
    }
  };
  check(OmeDim::Z, source.target_z.value_or(0), "target_z");
  check(OmeDim::T, source.target_t.value_or(0), "target_t");
  for (std::size_t i = 0; i < c_indices.size(); ++i) {
    check(OmeDim::C, c_indices[i], "channel_settings[" + std::to_string(i) + "].c_index");
  }
}

}  // namespace

void check_ome_indices(const OmeZarrArraySource& source, const std::vector<uint32_t>& c_indices) {
  check_named_axes(source);
  check_indices(source, c_indices);
}

namespace {

// array_shape must describe a box inside the stored array: same rank, no extent beyond it.
void check_fits_array(const OmeZarrArraySource& source, const zarrlib::Array& array) {
  const auto& shape = array.shape();
  bool fits = shape.size() == source.array_shape.size();
  for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = source.array_shape[i] <= shape[i];
  if (!fits) {
    fail_request("array_shape " + list_text(source.array_shape) + " does not fit the array at " + source.array_path +
                 " of shape " + list_text(shape));
  }
}

zarrlib::Array create_array(const StoreHandle& store, const std::string& path, const zarrlib::Json& metadata) {
  try {
    return decoding_on_workers(zarrlib::Array::from_metadata(store, path, metadata));
  } catch (const zarrlib::Error& e) {
    fail_request("Failed to create array at " + path + ": " + e.what());
  }
}

Task<zarrlib::Array> open_source_array(StoreHandle store, const OmeZarrArraySource& source) {
  if (source.array_metadata) co_return create_array(store, source.array_path, *source.array_metadata->document);
  std::string message;
  try {
    co_return decoding_on_workers(co_await zarrlib::Array::open(std::move(store), source.array_path));
  } catch (const zarrlib::Error& e) {
    message = e.what();
  }
  fail_request("Failed to open array at " + source.array_path + ": " + message);
}

// The box of one channel: the plane region, index 0 or the target on Z and T, the channel's
// index on C, every unnamed axis whole.
zarrlib::Subset channel_subset(const OmeZarrArraySource& source, const OmePlane& plane, uint32_t c_index) {
  const auto& order = source.array_dimension_order;
  zarrlib::Subset s{std::vector<uint64_t>(source.array_shape.size(), 0), source.array_shape};
  const auto set = [&](OmeDim dim, uint64_t start, uint64_t extent) {
    if (const auto at = order.position(dim)) {
      s.start[*at] = start;
      s.shape[*at] = extent;
    }
  };
  set(OmeDim::Y, plane.y_start, plane.y_end - plane.y_start);
  set(OmeDim::X, plane.x_start, plane.x_end - plane.x_start);
  set(OmeDim::Z, source.target_z.value_or(0), 1);
  set(OmeDim::T, source.target_t.value_or(0), 1);
  set(OmeDim::C, c_index, 1);
  return s;
}

template <class T>
Task<NumericData> read_channel(const zarrlib::Array& array, zarrlib::Subset subset) {
  co_return NumericData(co_await read_subset<T>(array, std::move(subset)));
}

// One channel through the memo; a failed retrieval is kept as a value so that every channel runs
// to its end.
template <class T>
Task<std::exception_ptr> load_channel(const zarrlib::Array& array, zarrlib::Subset subset, MemoKey key, bool cache,
                                      varnu::cache::MemoSource source, Channel& out) {
  try {
    out = co_await varnu::cache::use_memo_numeric_data(std::move(key), cache,
                                                       read_channel<T>(array, std::move(subset)), std::move(source));
  } catch (const ArrayReadError&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The channels one after another, in one column of their element type.
template <class T>
NumericData join_channels(const std::vector<Channel>& channels, const std::string& path) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto* values = channels[i]->template get_if<T>();
    if (values == nullptr) {
      fail_request("channel " + std::to_string(i) + " of " + path + " holds " + std::string(channels[i]->dtype_name()) +
                   " values, not " + zarrlib::data_type_name_of<T>());
    }
    total += values->size();
  }
  if (channels.size() == 1) return *channels[0];
  std::vector<T> joined;
  joined.reserve(total);
  for (const auto& c : channels) {
    const auto& values = *c->template get_if<T>();
    joined.insert(joined.end(), values.begin(), values.end());
  }
  return NumericData(std::move(joined));
}

template <class T>
Task<NumericData> load_channels(const zarrlib::Array& array, std::vector<zarrlib::Subset> subsets,
                                std::vector<MemoKey> keys, bool cache, varnu::zarr::StoreStamp source) {
  std::vector<Channel> channels(subsets.size());
  // Channels already in the memo are taken at once: a load whose every channel is cached
  // completes without waiting, so that even a zero time-out lets it through.
  std::vector<Task<std::exception_ptr>> loads;
  for (std::size_t i = 0; i < subsets.size(); ++i) {
    if (cache) {
      if (auto remembered = varnu::cache::lookup<NumericData>(keys[i], source)) {
        channels[i] = std::move(remembered);
        continue;
      }
    }
    loads.push_back(load_channel<T>(array, std::move(subsets[i]), std::move(keys[i]), cache, source, channels[i]));
  }
  if (!loads.empty()) {
    const std::vector<std::exception_ptr> failures = co_await varnu::runtime::when_all(std::move(loads));
    for (const auto& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  co_return join_channels<T>(channels, array.path());
}

[[noreturn]] void fail_unsupported(const std::string& name) { fail_request("Unsupported zarr data type: " + name); }

// A decimal unsigned 64-bit number with an optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<uint32_t> OmePlane::shape() const {
  return y_before_x ? std::vector<uint32_t>{channels, height, width} : std::vector<uint32_t>{channels, width, height};
}

OmePlane ome_plane(const OmeZarrArraySource& source, std::size_t channels) {
  const auto& order = source.array_dimension_order;
  check_named_axes(source);
  const std::size_t y_at = required_position(order, OmeDim::Y);
  const std::size_t x_at = required_position(order, OmeDim::X);
  const auto [y_start, y_end] = axis_range(source, OmeDim::Y);
  const auto [x_start, x_end] = axis_range(source, OmeDim::X);
  const uint64_t height = y_end - y_start, width = x_end - x_start;
  const uint64_t from_bottom = source.array_shape[y_at] - y_end;
  // The core layers address pixels and place the image with unsigned 32-bit values.
  const bool fits = height <= kMaxU32 && width <= kMaxU32 && x_start <= kMaxU32 && from_bottom <= kMaxU32 &&
                    channels <= kMaxU32 && (height == 0 || width == 0 || channels <= kMaxU32 / height / width);
  if (!fits) {
    fail_request("the region of " + std::to_string(channels) + " channel(s) x " + std::to_string(height) + " rows x " +
                 std::to_string(width) + " columns at " + source.array_path + " is too large for an image");
  }
  OmePlane plane;
  plane.x_start = x_start;
  plane.x_end = x_end;
  plane.y_start = y_start;
  plane.y_end = y_end;
  plane.width = uint32_t(width);
  plane.height = uint32_t(height);
  plane.channels = uint32_t(channels);
  plane.y_before_x = y_at < x_at;
  plane.pixel_offset = {uint32_t(x_start), uint32_t(from_bottom)};
  return plane;
}

namespace {

// What a load reads: one box and one memo key per channel.
struct LoadPlan {
  std::vector<zarrlib::Subset> subsets;
  std::vector<MemoKey> keys;
};

// Checks the region and the indices and lays out the reads (before anything is read).
LoadPlan plan_load(const OmeZarrArraySource& source, const std::string& store_name,
                   const std::vector<uint32_t>& c_indices) {
  const OmePlane plane = ome_plane(source, c_indices.size());
  check_indices(source, c_indices);
  const MemoKey base{store_name,
                     source.array_path,
                     "slice_x_" + debug_slice(source.slice_x),
                     "slice_y_" + debug_slice(source.slice_y),
                     "z_" + debug_index(source.target_z),
                     "t_" + debug_index(source.target_t)};
  LoadPlan plan;
  for (const uint32_t c : c_indices) {
    plan.subsets.push_back(channel_subset(source, plane, c));
    plan.keys.push_back(base);
    plan.keys.back().push_back("c_" + std::to_string(c));
  }
  return plan;
}

}  // namespace

bool ome_tile_data_in_memo(const OmeZarrArraySource& source, const LayerStore& store,
                           const std::vector<uint32_t>& c_indices, bool cache_enabled) {
  if (!cache_enabled) return false;
  const LoadPlan plan = plan_load(source, store.name, c_indices);
  for (const auto& key : plan.keys) {
    if (!varnu::cache::lookup<NumericData>(key, store.handle->stamp())) return false;
  }
  return true;
}

Task<NumericData> load_ome_tile_data(const OmeZarrArraySource& source, const LayerStore& store,
                                     std::vector<uint32_t> c_indices, bool cache_enabled) {
  LoadPlan plan = plan_load(source, store.name, c_indices);
  const zarrlib::Array array = co_await open_source_array(store.handle, source);
  check_fits_array(source, array);
  Task<NumericData> load;
  const bool numeric = visit_numeric_type(array.data_type().name, [&](auto tag) {
    load = load_channels<decltype(tag)>(array, std::move(plan.subsets), std::move(plan.keys), cache_enabled,
                                        store.handle->stamp());
  });
  if (!numeric) fail_unsupported(array.data_type().name);
  co_return co_await std::move(load);
}

void add_array_coordinates(varnu::picking::LayerPickingResult& hit, const OmeZarrArraySource& source) {
  const auto add = [&](const char* from, const char* to, const std::optional<std::array<uint64_t, 2>>& slice) {
    const auto it = hit.info.find(from);
    if (it == hit.info.end()) return;
    if (const auto v = parse_u64(it->second)) hit.info[to] = std::to_string(*v + (slice ? (*slice)[0] : 0));
  };
  add("x", "array_x", source.slice_x);
  add("y", "array_y", source.slice_y);
}

}  // namespace varnu_zarr::layers

varnu_zarr::layers::ZarrArrayMetadata docread::Reader<varnu_zarr::layers::ZarrArrayMetadata>::read(
    const Json& value) {
  static constexpr std::string_view kExpected = "Zarr v3 or v2 array metadata";
  if (!value.is_object()) throw invalid_type_of(value, kExpected);
  Json document = expand_number_lists(value);
  try {
    (void)zarrlib::Array::from_metadata(nullptr, "/", document);
  } catch (const zarrlib::Error& e) {
    throw invalid_value_of(value, std::string(kExpected) + " (" + e.what() + ")");
  }
  return {std::make_shared<const Json>(std::move(document))};
}

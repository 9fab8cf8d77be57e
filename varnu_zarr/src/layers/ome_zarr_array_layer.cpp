#include "layers/ome_zarr_array_layer.hpp"

#include <algorithm>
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

// Whether loads go through a memo, and how (see use_memo).
struct MemoChoice {
  bool enabled = true;
  varnu::cache::MemoUse use;
};

// One channel through the memo; a failed retrieval is kept as a value so that every channel runs
// to its end.
template <class T>
Task<std::exception_ptr> load_channel(const zarrlib::Array& array, zarrlib::Subset subset, MemoKey key, MemoChoice memo,
                                      varnu::cache::MemoSource source, Channel& out) {
  try {
    out = co_await varnu::cache::use_memo_numeric_data(
        std::move(key), memo.enabled, read_channel<T>(array, std::move(subset)), std::move(source), memo.use);
  } catch (const ArrayReadError&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Fails the request unless every channel holds T.
template <class T>
void check_channel_types(const std::vector<Channel>& channels, const std::string& path) {
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (channels[i]->template get_if<T>() == nullptr) {
      fail_request("channel " + std::to_string(i) + " of " + path + " holds " + std::string(channels[i]->dtype_name()) +
                   " values, not " + zarrlib::data_type_name_of<T>());
    }
  }
}

// The channels one after another, in one column of their element type.
template <class T>
NumericData join_channels(const std::vector<Channel>& channels) {
  if (channels.size() == 1) return *channels[0];
  std::size_t total = 0;
  for (const auto& c : channels) total += c->len();
  std::vector<T> joined;
  joined.reserve(total);
  for (const auto& c : channels) {
    const auto& values = *c->template get_if<T>();
    joined.insert(joined.end(), values.begin(), values.end());
  }
  return NumericData(std::move(joined));
}

// Rethrows the first failure of a list, if any.
void rethrow_first(const std::vector<std::exception_ptr>& failures) {
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Every channel of one region, each as the memo holds it, checked to hold T.
template <class T>
Task<std::vector<Channel>> load_channels(const zarrlib::Array& array, std::vector<zarrlib::Subset> subsets,
                                         std::vector<MemoKey> keys, MemoChoice memo, varnu::zarr::StoreStamp source) {
  std::vector<Channel> channels(subsets.size());
  // Channels already in the memo are taken at once: a load whose every channel is cached
  // completes without waiting, so that even a zero time-out lets it through.
  std::vector<Task<std::exception_ptr>> loads;
  for (std::size_t i = 0; i < subsets.size(); ++i) {
    if (memo.enabled) {
      if (auto remembered = varnu::cache::lookup<NumericData>(keys[i], source, memo.use.own)) {
        channels[i] = std::move(remembered);
        continue;
      }
    }
    loads.push_back(load_channel<T>(array, std::move(subsets[i]), std::move(keys[i]), memo, source, channels[i]));
  }
  if (!loads.empty()) rethrow_first(co_await varnu::runtime::when_all(std::move(loads)));
  check_channel_types<T>(channels, array.path());
  co_return channels;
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

namespace {

// A box of the plane: columns [x0, x1) and rows [y0, y1) of the array.
struct PlaneBox {
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

PlaneBox box_of(const OmePlane& plane) { return {plane.x_start, plane.x_end, plane.y_start, plane.y_end}; }

// `source` reading `box` instead of its own region, without a halo.
OmeZarrArraySource box_source(const OmeZarrArraySource& source, const PlaneBox& box) {
  OmeZarrArraySource out = source;
  out.slice_x = std::array<uint64_t, 2>{box.x0, box.x1};
  out.slice_y = std::array<uint64_t, 2>{box.y0, box.y1};
  out.halo.reset();
  return out;
}

// The region widened by the halo: on each side as far as asked, but no farther than the array's
// border and the extent of a whole tile (the neighbouring tile there holds the halo).
PlaneBox halo_box(const OmeZarrArraySource& source, const OmePlane& plane) {
  const OmeHalo& h = *source.halo;
  const auto& order = source.array_dimension_order;
  const uint64_t width = source.array_shape[*order.position(OmeDim::X)];
  const uint64_t height = source.array_shape[*order.position(OmeDim::Y)];
  const uint64_t cw = h.level.chunk_width, ch = h.level.chunk_height;
  return {plane.x_start - std::min({h.left, cw, plane.x_start}),
          plane.x_end + std::min({h.right, cw, width - std::min(width, plane.x_end)}),
          plane.y_start - std::min({h.top, ch, plane.y_start}),
          plane.y_end + std::min({h.bottom, ch, height - std::min(height, plane.y_end)})};
}

// What a load of a region with a halo reads, the region itself first, then the whole region of
// every neighbouring tile the halo reaches into: the keys those tiles read them by, so that a memo
// serves each once for all.
std::vector<PlaneBox> halo_parts(const OmeZarrArraySource& source, const OmePlane& plane) {
  const PlaneBox own = box_of(plane), whole = halo_box(source, plane);
  const OmeHalo& h = *source.halo;
  std::vector<PlaneBox> parts{own};
  // Tile rows count upwards from the bottom edge: the row above is row + 1.
  for (int64_t dr = -1; dr <= 1; ++dr) {
    for (int64_t dc = -1; dc <= 1; ++dc) {
      const bool reached = (dc < 0 ? whole.x0 < own.x0 : dc > 0 ? whole.x1 > own.x1 : true) &&
                           (dr > 0 ? whole.y0 < own.y0 : dr < 0 ? whole.y1 > own.y1 : true);
      if ((dr == 0 && dc == 0) || !reached) continue;
      const auto t = varnu::multiscale::tile_at(h.level, h.row + dr, h.col + dc);
      parts.push_back({t.x_start, t.x_end, t.y_start, t.y_end});
    }
  }
  return parts;
}

// The column of `whole` from the channels of `parts` (each region rows then columns when Y precedes
// X, else columns then rows): every element of `whole` that a part holds, channel after channel.
template <class T>
NumericData compose_region(const PlaneBox& whole, const std::vector<PlaneBox>& parts,
                           const std::vector<std::vector<Channel>>& channels, bool y_before_x,
                           const std::string& path) {
  const std::size_t count = channels[0].size();
  const uint64_t w = whole.x1 - whole.x0, h = whole.y1 - whole.y0;
  // Element (x, y) of a box of width bw and height bh.
  const auto at = [&](const PlaneBox& box, uint64_t bw, uint64_t bh, uint64_t x, uint64_t y) {
    return y_before_x ? (y - box.y0) * bw + (x - box.x0) : (x - box.x0) * bh + (y - box.y0);
  };
  std::vector<T> out(count * w * h);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PlaneBox& b = parts[i];
    const uint64_t bw = b.x1 - b.x0, bh = b.y1 - b.y0;
    const PlaneBox in{std::max(b.x0, whole.x0), std::min(b.x1, whole.x1), std::max(b.y0, whole.y0),
                      std::min(b.y1, whole.y1)};
    for (std::size_t c = 0; c < count && !in.empty(); ++c) {
      const std::vector<T>& values = *channels[i][c]->template get_if<T>();
      if (values.size() != bw * bh) {
        fail_request("channel " + std::to_string(c) + " of " + path + " read " + std::to_string(values.size()) +
                     " values for a region of " + std::to_string(bw * bh));
      }
      T* plane = out.data() + c * w * h;
      for (uint64_t y = in.y0; y < in.y1; ++y) {
        for (uint64_t x = in.x0; x < in.x1; ++x) plane[at(whole, w, h, x, y)] = values[at(b, bw, bh, x, y)];
      }
    }
  }
  return NumericData(std::move(out));
}

// One part of a load with a halo; a failed retrieval is kept as a value so that every part runs
// to its end.
template <class T>
Task<std::exception_ptr> load_part(const zarrlib::Array& array, LoadPlan plan, MemoChoice memo,
                                   varnu::zarr::StoreStamp source, std::vector<Channel>& out) {
  try {
    out = co_await load_channels<T>(array, std::move(plan.subsets), std::move(plan.keys), memo, source);
  } catch (const ArrayReadError&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

bool has_halo(const OmeZarrArraySource& source) {
  return source.halo && (source.halo->left | source.halo->right | source.halo->top | source.halo->bottom) != 0;
}

// The tile's column (see load_ome_tile_data) of an array of element type T.
template <class T>
Task<NumericData> load_tile(const zarrlib::Array& array, const OmeZarrArraySource& source, const LayerStore& store,
                            std::vector<uint32_t> c_indices, LoadPlan plan, bool cache) {
  const auto stamp = store.handle->stamp();
  if (!has_halo(source)) {
    co_return join_channels<T>(
        co_await load_channels<T>(array, std::move(plan.subsets), std::move(plan.keys), MemoChoice{cache, {}}, stamp));
  }
  // With the process's memo off, the parts go through the memo the tiles of the request share
  // (without one, each part is read for this tile alone). The tile draws the column composed of
  // them, which alone is counted.
  const std::shared_ptr<varnu::cache::RequestMemo> shared = cache ? nullptr : source.halo->shared_loads.lock();
  const MemoChoice memo{cache || shared != nullptr, {shared.get(), false}};
  const OmePlane plane = ome_plane(source, c_indices.size());
  const PlaneBox whole = box_of(ome_halo_plane(source, c_indices.size()));
  const std::vector<PlaneBox> parts = halo_parts(source, plane);
  std::vector<std::vector<Channel>> channels(parts.size());
  std::vector<Task<std::exception_ptr>> loads;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    loads.push_back(
        load_part<T>(array, plan_load(box_source(source, parts[i]), store.name, c_indices), memo, stamp, channels[i]));
  }
  rethrow_first(co_await varnu::runtime::when_all(std::move(loads)));
  NumericData column = compose_region<T>(whole, parts, channels, plane.y_before_x, array.path());
  varnu::runtime::count_data_bytes(varnu::cache::memo_bytes(column));
  co_return column;
}

}  // namespace

OmePlane ome_halo_plane(const OmeZarrArraySource& source, std::size_t channels) {
  const OmePlane plane = ome_plane(source, channels);
  if (!has_halo(source)) return plane;
  return ome_plane(box_source(source, halo_box(source, plane)), channels);
}

bool ome_tile_data_in_memo(const OmeZarrArraySource& source, const LayerStore& store,
                           const std::vector<uint32_t>& c_indices, bool cache_enabled) {
  if (!cache_enabled) return false;
  std::vector<OmeZarrArraySource> sources{source};
  if (has_halo(source)) {
    sources.clear();
    for (const PlaneBox& part : halo_parts(source, ome_plane(source, c_indices.size()))) {
      sources.push_back(box_source(source, part));
    }
  }
  for (const auto& s : sources) {
    const LoadPlan plan = plan_load(s, store.name, c_indices);
    for (const auto& key : plan.keys) {
      if (!varnu::cache::lookup<NumericData>(key, store.handle->stamp())) return false;
    }
  }
  return true;
}

Task<std::size_t> ome_region_bytes(const OmeZarrArraySource& source, const LayerStore& store, std::size_t channels) {
  double bytes = 0;
  try {
    const OmePlane plane = ome_halo_plane(source, channels);
    std::size_t element = 0;
    if (source.array_metadata) {
      element = create_array(store.handle, source.array_path, *source.array_metadata->document).data_type().size;
    } else {
      const zarrlib::Array array = co_await zarrlib::Array::open(store.handle, source.array_path);
      element = array.data_type().size;
    }
    bytes = double(std::max<std::size_t>(element, 1)) * plane.width * plane.height * plane.channels;
  } catch (const varnu::runtime::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    bytes = 0;
  }
  co_return bytes >= double(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(bytes);
}

Task<NumericData> load_ome_tile_data(const OmeZarrArraySource& source, const LayerStore& store,
                                     std::vector<uint32_t> c_indices, bool cache_enabled) {
  LoadPlan plan = plan_load(source, store.name, c_indices);
  const zarrlib::Array array = co_await open_source_array(store.handle, source);
  check_fits_array(source, array);
  Task<NumericData> load;
  const bool numeric = visit_numeric_type(array.data_type().name, [&](auto tag) {
    load = load_tile<decltype(tag)>(array, source, store, std::move(c_indices), std::move(plan), cache_enabled);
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

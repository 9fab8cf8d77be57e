#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "codecs.hpp"
#include "zarrlib/zarrlib.hpp"

namespace zarrlib {
namespace {

const std::vector<std::pair<std::string, size_t>> kV3Types = {
    {"bool", 1},    {"int8", 1},    {"int16", 2},     {"int32", 4},      {"int64", 8},  {"uint8", 1},
    {"uint16", 2},  {"uint32", 4},  {"uint64", 8},    {"float16", 2},    {"float32", 4}, {"float64", 8},
    {"complex64", 8}, {"complex128", 16}};

DataType v3_type(const std::string& name) {
  if (name == "string") return {"string", 0};
  for (const auto& [n, size] : kV3Types) {
    if (n == name) return {n, size};
  }
  throw Error("unsupported data type \"" + name + "\"");
}

// A v2 dtype such as "<i4", "|u1", ">f8", "|b1" or "|O" (with a vlen-utf8 filter).
DataType v2_type(const Json& dtype, Endian& endian) {
  if (!dtype.is_string()) throw Error("unsupported dtype " + dtype.dump());
  std::string s = dtype;
  if (s.size() < 2 || (s[0] != '<' && s[0] != '>' && s[0] != '|' && s[0] != '=')) {
    throw Error("unsupported dtype \"" + s + "\"");
  }
  endian = s[0] == '>' ? Endian::Big : Endian::Little;
  char kind = s[1];
  if (kind == 'O' && s.size() == 2) return {"string", 0};
  size_t size = 0;
  try {
    size = std::stoul(s.substr(2));
  } catch (const std::exception&) {
    throw Error("unsupported dtype \"" + s + "\"");
  }
  std::string name;
  if (kind == 'b' && size == 1) name = "bool";
  else if (kind == 'i' || kind == 'u') name = (kind == 'i' ? "int" : "uint") + std::to_string(size * 8);
  else if (kind == 'f') name = "float" + std::to_string(size * 8);
  else if (kind == 'c') name = "complex" + std::to_string(size * 8);
  DataType t;
  try {
    t = v3_type(name);
  } catch (const Error&) {
    throw Error("unsupported dtype \"" + s + "\"");
  }
  if (t.size != size) throw Error("unsupported dtype \"" + s + "\"");
  return t;
}

template <class T>
void put(Bytes& out, T v) {
  out.resize(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
}

double float_value(const Json& v, const std::string& type) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = v;
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  throw Error("invalid fill value " + v.dump() + " for data type \"" + type + "\"");
}

template <class T>
void put_int(Bytes& out, const Json& v, const std::string& type) {
  bool ok = false;
  if constexpr (std::is_signed_v<T>) {
    ok = v.is_number_integer() && v.get<int64_t>() >= std::numeric_limits<T>::min() &&
         v.get<int64_t>() <= std::numeric_limits<T>::max() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
    if (ok) put<T>(out, static_cast<T>(v.get<int64_t>()));
  } else {
    ok = v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<T>::max();
    if (ok) put<T>(out, static_cast<T>(v.get<uint64_t>()));
  }
  if (!ok) throw Error("invalid fill value " + v.dump() + " for data type \"" + type + "\"");
}

// One element of the fill value, in native byte order.
Bytes parse_fill(const Json& v, const DataType& t) {
  Bytes out(t.size, 0);
  if (v.is_null()) return out;
  const std::string& n = t.name;
  // Floating-point values may be given by their bit pattern as hexadecimal text.
  if (v.is_string() && std::string(v).rfind("0x", 0) == 0 && (n.rfind("float", 0) == 0)) {
    uint64_t bits = std::stoull(std::string(v).substr(2), nullptr, 16);
    std::memcpy(out.data(), &bits, t.size);  // little-endian host
    return out;
  }
  if (n == "bool") {
    if (!v.is_boolean() && !(v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1))) {
      throw Error("invalid fill value " + v.dump() + " for data type \"bool\"");
    }
    out[0] = v.is_boolean() ? v.get<bool>() : v.get<int64_t>() != 0;
  } else if (n == "int8") put_int<int8_t>(out, v, n);
  else if (n == "int16") put_int<int16_t>(out, v, n);
  else if (n == "int32") put_int<int32_t>(out, v, n);
  else if (n == "int64") put_int<int64_t>(out, v, n);
  else if (n == "uint8") put_int<uint8_t>(out, v, n);
  else if (n == "uint16") put_int<uint16_t>(out, v, n);
  else if (n == "uint32") put_int<uint32_t>(out, v, n);
  else if (n == "uint64") put_int<uint64_t>(out, v, n);
  else if (n == "float32") put<float>(out, static_cast<float>(float_value(v, n)));
  else if (n == "float64") put<double>(out, float_value(v, n));
  else if (n == "float16") put<_Float16>(out, static_cast<_Float16>(float_value(v, n)));
  else if (n == "complex64" || n == "complex128") {
    if (!v.is_array() || v.size() != 2) throw Error("invalid fill value " + v.dump() + " for data type \"" + n + "\"");
    Bytes re, im;
    if (n == "complex64") {
      put<float>(re, static_cast<float>(float_value(v[0], n)));
      put<float>(im, static_cast<float>(float_value(v[1], n)));
    } else {
      put<double>(re, float_value(v[0], n));
      put<double>(im, float_value(v[1], n));
    }
    std::copy(re.begin(), re.end(), out.begin());
    std::copy(im.begin(), im.end(), out.begin() + re.size());
  }
  return out;
}

std::vector<uint64_t> shape_of(const Json& m, const char* key) {
  if (!m.contains(key) || !m[key].is_array()) throw Error(std::string("metadata needs \"") + key + "\" as a list");
  for (const Json& v : m[key]) {
    if (!v.is_number_unsigned()) throw Error(std::string("\"") + key + "\" must hold non-negative integers: " + m[key].dump());
  }
  return m[key].get<std::vector<uint64_t>>();
}

Json parse_json(const Bytes& bytes, const std::string& key) {
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    throw Error("invalid JSON in \"" + key + "\": " + e.what());
  }
}

// Calls f(chunk_offset, out_offset, run) for each row-wise run of elements that the chunk box
// (origin, shape) has in common with the subset; offsets count elements.
template <class F>
void for_each_run(const std::vector<uint64_t>& origin, const std::vector<uint64_t>& shape, const Subset& s, F f) {
  size_t nd = origin.size();
  if (nd == 0) {
    f(0, 0, 1);
    return;
  }
  std::vector<uint64_t> lo(nd), hi(nd);
  for (size_t d = 0; d < nd; ++d) {
    lo[d] = std::max(origin[d], s.start[d]);
    hi[d] = std::min(origin[d] + shape[d], s.start[d] + s.shape[d]);
    if (lo[d] >= hi[d]) return;
  }
  std::vector<uint64_t> cstride(nd), ostride(nd);
  uint64_t cs = 1, os = 1;
  for (size_t d = nd; d-- > 0;) {
    cstride[d] = cs;
    ostride[d] = os;
    cs *= shape[d];
    os *= s.shape[d];
  }
  std::vector<uint64_t> idx = lo;
  uint64_t run = hi[nd - 1] - lo[nd - 1];
  while (true) {
    uint64_t co = 0, oo = 0;
    for (size_t d = 0; d < nd; ++d) {
      co += (idx[d] - origin[d]) * cstride[d];
      oo += (idx[d] - s.start[d]) * ostride[d];
    }
    f(co, oo, run);
    size_t d = nd - 1;
    while (d-- > 0) {
      if (++idx[d] < hi[d]) break;
      idx[d] = lo[d];
    }
    if (d == size_t(-1)) return;
  }
}

struct Output {
  uint8_t* numeric;
  std::vector<std::string>* strings;
  size_t size;  // element size

  void copy(const DecodedChunk& c, const std::vector<uint64_t>& origin, const std::vector<uint64_t>& shape,
            const Subset& s) const {
    for_each_run(origin, shape, s, [&](uint64_t co, uint64_t oo, uint64_t run) {
      if (strings) std::copy_n(c.strings.begin() + co, run, strings->begin() + oo);
      else std::memcpy(numeric + oo * size, c.numeric.data() + co * size, run * size);
    });
  }
  void fill(const Bytes& value, const std::string& text, const std::vector<uint64_t>& origin,
            const std::vector<uint64_t>& shape, const Subset& s) const {
    for_each_run(origin, shape, s, [&](uint64_t, uint64_t oo, uint64_t run) {
      if (strings) {
        std::fill_n(strings->begin() + oo, run, text);
      } else {
        for (uint64_t i = 0; i < run; ++i) std::memcpy(numeric + (oo + i) * size, value.data(), size);
      }
    });
  }
};

// Byte ranges of a value, or slices of the whole value for a store without partial reads.
Task<std::vector<RangeResult>> fetch_ranges(const ReadableStore& store, const std::string& key,
                                            const std::vector<ByteRange>& ranges) {
  if (store.supports_get_partial()) co_return co_await store.get_partial_many(key, ranges);
  std::optional<Bytes> whole = co_await store.get_chunk(key);
  std::vector<RangeResult> out;
  for (const ByteRange& r : ranges) {
    if (!whole) {
      out.emplace_back(Absent{});
      continue;
    }
    uint64_t n = whole->size();
    uint64_t begin = r.suffix ? n - std::min(r.length, n) : r.offset;
    uint64_t end = r.suffix ? n : r.offset + r.length;
    if (begin > n || end > n || end < begin) throw Error("byte range outside the value of \"" + key + "\"");
    out.emplace_back(Bytes(whole->begin() + begin, whole->begin() + end));
  }
  co_return out;
}

uint64_t product(const std::vector<uint64_t>& v) {
  uint64_t n = 1;
  for (uint64_t x : v) n *= x;
  return n;
}

// Fails unless `unit` times the product of `extents` fits in 64 bits: every count and byte size
// computed from them below then holds without wrapping around.
void check_fits(const std::vector<uint64_t>& extents, uint64_t unit, const char* what) {
  uint64_t n = unit;
  for (uint64_t x : extents) {
    if (x != 0 && n > std::numeric_limits<uint64_t>::max() / x) {
      throw Error(std::string(what) + " " + Json(extents).dump() + " has too many elements");
    }
    n = n * x;
  }
}

}  // namespace

std::string node_key_prefix(const std::string& path) {
  if (path == "/") return "";
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    throw Error("invalid node path \"" + path + "\": it must begin with \"/\" and not end with \"/\"");
  }
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string seg = path.substr(pos, next - pos);
    if (seg.empty() || seg == "." || seg == "..") throw Error("invalid node path \"" + path + "\"");
    pos = next + 1;
  }
  return path.substr(1) + "/";
}

uint64_t Subset::num_elements() const { return product(shape); }

Task<Array> Array::open(std::shared_ptr<const ReadableStore> store, std::string path) {
  std::string prefix = node_key_prefix(path);
  std::optional<Bytes> v3 = co_await store->get(prefix + "zarr.json");
  if (v3) {
    Json m = parse_json(*v3, prefix + "zarr.json");
    co_return from_metadata(std::move(store), std::move(path), m);
  }
  std::optional<Bytes> v2 = co_await store->get(prefix + ".zarray");
  if (!v2) throw Error("no array at \"" + path + "\" (neither \"" + prefix + "zarr.json\" nor \"" + prefix + ".zarray\" exists)");
  Json m = parse_json(*v2, prefix + ".zarray");
  std::optional<Bytes> attrs = co_await store->get(prefix + ".zattrs");
  Json a = attrs ? parse_json(*attrs, prefix + ".zattrs") : Json::object();
  co_return from_metadata(std::move(store), std::move(path), m, std::move(a));
}

Array Array::from_metadata(std::shared_ptr<const ReadableStore> store, std::string path, const Json& metadata,
                           Json attributes) {
  Array a;
  a.store_ = std::move(store);
  a.prefix_ = node_key_prefix(path);
  a.path_ = std::move(path);
  a.metadata_ = metadata;
  a.attributes_ = std::move(attributes);
  try {
    if (!metadata.is_object() || !metadata.contains("zarr_format")) throw Error("metadata has no \"zarr_format\"");
    const Json& format = metadata["zarr_format"];
    if (format == 2) a.parse_v2(metadata);
    else if (format == 3) a.parse_v3(metadata);
    else throw Error("unsupported zarr_format " + format.dump());
    if (a.chunk_shape_.size() != a.shape_.size()) throw Error("chunk shape and shape differ in rank");
    for (uint64_t c : a.chunk_shape_) {
      if (c == 0) throw Error("chunk shape has a zero extent");
    }
    // Chunks count in bytes, and in 16-byte index entries when sharded.
    check_fits(a.shape_, std::max<uint64_t>(a.data_type_.size, 1), "shape");
    check_fits(a.chunk_shape_, std::max<uint64_t>(a.data_type_.size, 16), "chunk shape");
  } catch (const Error& e) {
    throw Error("cannot open array at \"" + a.path_ + "\": " + e.what());
  } catch (const Json::exception& e) {
    throw Error("cannot open array at \"" + a.path_ + "\": invalid metadata: " + e.what());
  }
  return a;
}

void Array::parse_v2(const Json& m) {
  zarr_format_ = 2;
  shape_ = shape_of(m, "shape");
  chunk_shape_ = shape_of(m, "chunks");
  auto chain = std::make_shared<CodecChain>();
  data_type_ = v2_type(m.value("dtype", Json()), chain->endian);
  if (m.contains("compressor") && !m["compressor"].is_null()) {
    chain->bytes_codecs.push_back(make_v2_compressor(m["compressor"]));
  }
  const Json filters = m.value("filters", Json());
  bool vlen = false;
  if (filters.is_array()) {
    for (const Json& f : filters) {
      if (f.is_object() && f.value("id", "") == "vlen-utf8" && data_type_.is_string()) vlen = true;
      else throw Error("unsupported filter " + f.dump());
    }
  } else if (!filters.is_null()) {
    throw Error("\"filters\" must be a list or null");
  }
  if (data_type_.is_string() != vlen) throw Error("object arrays are read only with the vlen-utf8 filter");
  if (vlen) chain->kind = CodecChain::Kind::VlenUtf8;
  std::string order = m.value("order", "C");
  if (order == "F") {
    for (size_t i = shape_.size(); i-- > 0;) chain->order.push_back(i);
  } else if (order != "C") {
    throw Error("unknown order \"" + order + "\"");
  }
  std::string sep = m.value("dimension_separator", ".");
  if (sep != "." && sep != "/") throw Error("unknown dimension_separator \"" + sep + "\"");
  separator_ = sep[0];
  codecs_ = chain;
  const Json fill = m.value("fill_value", Json());
  if (data_type_.is_string()) fill_string_ = fill.is_string() ? fill.get<std::string>() : "";
  else fill_ = parse_fill(fill, data_type_);
}

void Array::parse_v3(const Json& m) {
  zarr_format_ = 3;
  if (m.value("node_type", "") != "array") throw Error("node is not an array (node_type " + m.value("node_type", Json()).dump() + ")");
  shape_ = shape_of(m, "shape");
  if (!m.contains("data_type") || !m["data_type"].is_string()) throw Error("unsupported data_type " + m.value("data_type", Json()).dump());
  data_type_ = v3_type(m["data_type"]);
  const Json& grid = m.at("chunk_grid");
  if (grid.value("name", "") != "regular") throw Error("unsupported chunk grid " + grid.dump());
  chunk_shape_ = shape_of(grid.at("configuration"), "chunk_shape");
  if (chunk_shape_.size() != shape_.size()) throw Error("chunk shape and shape differ in rank");
  const Json enc = m.value("chunk_key_encoding", Json::parse(R"({"name":"default"})"));
  std::string enc_name = enc.value("name", "");
  std::string sep = enc.value("configuration", Json::object()).value("separator", enc_name == "v2" ? "." : "/");
  if (sep != "." && sep != "/") throw Error("unknown chunk key separator \"" + sep + "\"");
  separator_ = sep[0];
  if (enc_name == "default") key_prefix_ = "c";
  else if (enc_name != "v2") throw Error("unsupported chunk key encoding " + enc.dump());
  if (m.contains("storage_transformers") && !m["storage_transformers"].empty()) {
    throw Error("storage transformers are not supported");
  }
  codecs_ = parse_v3_codecs(m.at("codecs"), chunk_shape_, data_type_);
  if (!m.contains("fill_value")) throw Error("metadata has no \"fill_value\"");
  if (data_type_.is_string()) fill_string_ = m["fill_value"].is_string() ? m["fill_value"].get<std::string>() : "";
  else fill_ = parse_fill(m["fill_value"], data_type_);
  attributes_ = m.value("attributes", Json::object());
}

std::vector<uint64_t> Array::chunk_shape_at(const std::vector<uint64_t>& idx) const {
  if (idx.size() != shape_.size()) throw Error("chunk indices of the wrong rank for array \"" + path_ + "\"");
  for (size_t d = 0; d < idx.size(); ++d) {
    uint64_t n = (shape_[d] + chunk_shape_[d] - 1) / chunk_shape_[d];
    if (idx[d] >= std::max<uint64_t>(n, 1)) throw Error("chunk indices outside the chunk grid of array \"" + path_ + "\"");
  }
  return chunk_shape_;
}

std::string Array::chunk_key(const std::vector<uint64_t>& idx) const {
  std::string key = prefix_ + key_prefix_;
  if (idx.empty()) return key_prefix_.empty() ? prefix_ + "0" : key;
  for (size_t d = 0; d < idx.size(); ++d) {
    if (d > 0 || !key_prefix_.empty()) key += separator_;
    key += std::to_string(idx[d]);
  }
  return key;
}

Subset Array::whole() const { return {std::vector<uint64_t>(shape_.size(), 0), shape_}; }

void Array::check_element_type(const std::string& requested) const {
  if (requested != data_type_.name) {
    throw Error("array \"" + path_ + "\" has data type \"" + data_type_.name + "\", not \"" + requested + "\"");
  }
}

uint64_t Array::check_subset(const Subset& s) const {
  if (s.start.size() != shape_.size() || s.shape.size() != shape_.size()) {
    throw Error("subset of the wrong rank for array \"" + path_ + "\"");
  }
  for (size_t d = 0; d < shape_.size(); ++d) {
    if (s.start[d] > shape_[d] || s.shape[d] > shape_[d] - s.start[d]) {
      throw Error("subset outside array \"" + path_ + "\" on axis " + std::to_string(d));
    }
  }
  return s.num_elements();
}

Task<std::vector<std::string>> Array::read_strings(Subset subset) const {
  check_element_type("string");
  std::vector<std::string> out(check_subset(subset));
  co_await read_into(std::move(subset), nullptr, &out);
  co_return out;
}

Task<void> Array::read_into(Subset subset, uint8_t* numeric_out, std::vector<std::string>* string_out) const {
  size_t nd = shape_.size();
  if (subset.num_elements() == 0) co_return;
  const Output out{numeric_out, string_out, data_type_.size};
  std::vector<uint64_t> lo(nd), hi(nd);
  for (size_t d = 0; d < nd; ++d) {
    lo[d] = subset.start[d] / chunk_shape_[d];
    hi[d] = (subset.start[d] + subset.shape[d] - 1) / chunk_shape_[d];
  }
  std::vector<uint64_t> c = lo;
  while (true) {
    std::vector<uint64_t> origin(nd);
    for (size_t d = 0; d < nd; ++d) origin[d] = c[d] * chunk_shape_[d];
    std::string key = chunk_key(c);
    if (codecs_->kind == CodecChain::Kind::Sharding) {
      co_await read_shard(key, origin, subset, numeric_out, string_out);
    } else {
      std::optional<Bytes> value = co_await store_->get_chunk(key);
      if (!value) out.fill(fill_, fill_string_, origin, chunk_shape_, subset);
      else out.copy(decode_chunk(*codecs_, std::move(*value), chunk_shape_, data_type_, "\"" + key + "\""), origin,
                    chunk_shape_, subset);
    }
    size_t d = nd;
    while (d-- > 0) {
      if (++c[d] <= hi[d]) break;
      c[d] = lo[d];
    }
    if (d == size_t(-1)) co_return;
  }
}

Task<void> Array::read_shard(std::string key, std::vector<uint64_t> origin, const Subset& subset,
                             uint8_t* numeric_out, std::vector<std::string>* string_out) const {
  const CodecChain& chain = *codecs_;
  const Output out{numeric_out, string_out, data_type_.size};
  const std::vector<uint64_t>& inner = chain.inner_chunk_shape;
  size_t nd = inner.size();
  std::vector<uint64_t> per(nd);
  for (size_t d = 0; d < nd; ++d) per[d] = chunk_shape_[d] / inner[d];
  uint64_t n = product(per);
  uint64_t index_size = 16 * n;
  for (const auto& c : chain.index_codecs->bytes_codecs) index_size += c->fixed_overhead();

  std::vector<ByteRange> index_range{chain.index_at_end ? ByteRange::last(index_size) : ByteRange::range(0, index_size)};
  std::vector<RangeResult> got = co_await fetch_ranges(*store_, key, index_range);
  if (std::holds_alternative<Absent>(got.at(0))) {
    out.fill(fill_, fill_string_, origin, chunk_shape_, subset);
    co_return;
  }
  if (auto* e = std::get_if<std::exception_ptr>(&got[0])) std::rethrow_exception(*e);
  Bytes& index_bytes = std::get<Bytes>(got[0]);
  if (index_bytes.size() != index_size) {
    throw Error("shard index of \"" + key + "\" has " + std::to_string(index_bytes.size()) + " bytes, expected " +
                std::to_string(index_size));
  }
  DataType u64{"uint64", 8};
  Bytes index = decode_chunk(*chain.index_codecs, std::move(index_bytes), {n, 2}, u64, "index of \"" + key + "\"").numeric;
  auto entry = [&](uint64_t i, int k) {
    uint64_t v;
    std::memcpy(&v, index.data() + (2 * i + k) * 8, 8);
    return v;
  };

  // The inner chunks that meet the subset.
  std::vector<ByteRange> ranges;
  std::vector<std::vector<uint64_t>> origins;
  std::vector<uint64_t> lo(nd), hi(nd);
  for (size_t d = 0; d < nd; ++d) {
    uint64_t a = std::max(origin[d], subset.start[d]);
    uint64_t b = std::min(origin[d] + chunk_shape_[d], subset.start[d] + subset.shape[d]);
    lo[d] = (a - origin[d]) / inner[d];
    hi[d] = (b - 1 - origin[d]) / inner[d];
  }
  std::vector<uint64_t> c = lo;
  while (true) {
    uint64_t linear = 0;
    std::vector<uint64_t> o(nd);
    for (size_t d = 0; d < nd; ++d) {
      linear = linear * per[d] + c[d];
      o[d] = origin[d] + c[d] * inner[d];
    }
    uint64_t offset = entry(linear, 0), length = entry(linear, 1);
    if (offset == ~uint64_t{0} && length == ~uint64_t{0}) {
      out.fill(fill_, fill_string_, o, inner, subset);
    } else {
      ranges.push_back(ByteRange::range(offset, length));
      origins.push_back(o);
    }
    size_t d = nd;
    while (d-- > 0) {
      if (++c[d] <= hi[d]) break;
      c[d] = lo[d];
    }
    if (d == size_t(-1)) break;
  }
  if (ranges.empty()) co_return;
  std::vector<RangeResult> parts = co_await fetch_ranges(*store_, key, ranges);
  for (size_t i = 0; i < parts.size() && i < origins.size(); ++i) {
    if (std::holds_alternative<Absent>(parts[i])) {
      out.fill(fill_, fill_string_, origins[i], inner, subset);
    } else if (auto* e = std::get_if<std::exception_ptr>(&parts[i])) {
      std::rethrow_exception(*e);
    } else {
      std::string what = "\"" + key + "\" (inner chunk at offset " + std::to_string(ranges[i].offset) + ")";
      out.copy(decode_chunk(*chain.inner, std::move(std::get<Bytes>(parts[i])), inner, data_type_, what), origins[i],
               inner, subset);
    }
  }
}

Task<Group> Group::open(std::shared_ptr<const ReadableStore> store, std::string path) {
  std::string prefix = node_key_prefix(path);
  Group g;
  g.path_ = path;
  std::optional<Bytes> v3 = co_await store->get(prefix + "zarr.json");
  if (v3) {
    Json m = parse_json(*v3, prefix + "zarr.json");
    if (!m.is_object() || m.value("node_type", Json()) != "group") {
      throw Error("no group at \"" + path + "\" (\"" + prefix + "zarr.json\" does not describe a group)");
    }
    g.zarr_format_ = 3;
    g.attributes_ = m.value("attributes", Json::object());
    co_return g;
  }
  std::optional<Bytes> v2 = co_await store->get(prefix + ".zgroup");
  if (!v2) throw Error("no group at \"" + path + "\" (neither \"" + prefix + "zarr.json\" nor \"" + prefix + ".zgroup\" exists)");
  parse_json(*v2, prefix + ".zgroup");
  g.zarr_format_ = 2;
  std::optional<Bytes> attrs = co_await store->get(prefix + ".zattrs");
  g.attributes_ = attrs ? parse_json(*attrs, prefix + ".zattrs") : Json::object();
  co_return g;
}

}  // namespace zarrlib

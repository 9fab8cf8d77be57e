#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "codecs.hpp"
#include "join.hpp"
#include "zarrlib/zarrlib.hpp"

namespace zarrlib {
namespace {

// Chunks (or shards) that one read fetches and decodes at a time.
constexpr size_t kConcurrentChunks = 32;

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
  std::string digits = s.substr(2);
  if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
    throw Error("unsupported dtype \"" + s + "\"");
  }
  size_t size = std::stoul(digits);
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

[[noreturn]] void invalid_fill(const Json& v, const std::string& type) {
  throw Error("invalid fill value " + v.dump() + " for data type \"" + type + "\"");
}

// One floating-point value of `width` bytes (2, 4 or 8) at `out`, native byte order: a number,
// "NaN", "Infinity", "-Infinity", or the bit pattern as "0x" and hexadecimal digits.
void put_float(uint8_t* out, size_t width, const Json& v, const std::string& type) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.rfind("0x", 0) == 0) {
      std::string hex = s.substr(2);
      if (hex.empty() || hex.size() > 2 * width || !std::all_of(hex.begin(), hex.end(), ::isxdigit)) {
        invalid_fill(v, type);
      }
      uint64_t bits = std::stoull(hex, nullptr, 16);
      uint16_t b16 = static_cast<uint16_t>(bits);
      uint32_t b32 = static_cast<uint32_t>(bits);
      std::memcpy(out, width == 2 ? static_cast<const void*>(&b16) : width == 4 ? static_cast<const void*>(&b32) : &bits,
                  width);
      return;
    }
  }
  double d;
  if (v.is_number()) d = v.get<double>();
  else if (v == "NaN") d = std::numeric_limits<double>::quiet_NaN();
  else if (v == "Infinity") d = std::numeric_limits<double>::infinity();
  else if (v == "-Infinity") d = -std::numeric_limits<double>::infinity();
  else invalid_fill(v, type);
  if (width == 2) {
    uint16_t h = half_from_double(d);
    std::memcpy(out, &h, 2);
  } else if (width == 4) {
    float f = static_cast<float>(d);
    std::memcpy(out, &f, 4);
  } else {
    std::memcpy(out, &d, 8);
  }
}

template <class T>
void put_int(uint8_t* out, const Json& v, const std::string& type) {
  T value;
  if constexpr (std::is_signed_v<T>) {
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) invalid_fill(v, type);
    int64_t x = v.get<int64_t>();
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) invalid_fill(v, type);
    value = static_cast<T>(x);
  } else {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max()) invalid_fill(v, type);
    value = static_cast<T>(v.get<uint64_t>());
  }
  std::memcpy(out, &value, sizeof(T));
}

// One element of the fill value, in native byte order.
Bytes parse_fill(const Json& v, const DataType& t) {
  Bytes out(t.size, 0);
  if (v.is_null()) return out;
  const std::string& n = t.name;
  if (n == "bool") {
    if (!v.is_boolean() && !(v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1))) {
      invalid_fill(v, n);
    }
    out[0] = v.is_boolean() ? v.get<bool>() : v.get<int64_t>() != 0;
  } else if (n == "int8") put_int<int8_t>(out.data(), v, n);
  else if (n == "int16") put_int<int16_t>(out.data(), v, n);
  else if (n == "int32") put_int<int32_t>(out.data(), v, n);
  else if (n == "int64") put_int<int64_t>(out.data(), v, n);
  else if (n == "uint8") put_int<uint8_t>(out.data(), v, n);
  else if (n == "uint16") put_int<uint16_t>(out.data(), v, n);
  else if (n == "uint32") put_int<uint32_t>(out.data(), v, n);
  else if (n == "uint64") put_int<uint64_t>(out.data(), v, n);
  else if (n.rfind("float", 0) == 0) put_float(out.data(), t.size, v, n);
  else if (n.rfind("complex", 0) == 0) {
    if (!v.is_array() || v.size() != 2) invalid_fill(v, n);
    put_float(out.data(), t.size / 2, v[0], n);
    put_float(out.data() + t.size / 2, t.size / 2, v[1], n);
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

// Builds the document of a metadata value. Nesting deeper than kMaxMetadataDepth is refused as
// soon as it is met, so that no later step (copies, destruction, printing) recurses deeper. An
// object's members are appended as they come and checked for repeated keys once it is complete:
// looking each key up as it arrives takes time quadratic in the member count.
class MetadataBuilder {
 public:
  explicit MetadataBuilder(const std::string& key) : key_(key) {}

  Json take() { return std::move(root_); }

  bool null() { return add(Json()); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json(std::move(v))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    members(*open_.back()).emplace_back(std::move(k), Json());
    return true;
  }
  bool end_object() {
    drop_repeated_keys(members(*open_.back()));
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception& e) {
    throw Error("invalid JSON in \"" + key_ + "\": " + e.what());
  }

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  static Members& members(Json& object) { return object.get_ref<Json::object_t&>(); }

  // Places a value: the root, the next element of the open array, or the value of the open
  // object's last key. Returns where it now lives.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    Json& slot = members(parent).back().second;
    slot = std::move(value);
    return &slot;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (open_.size() >= kMaxMetadataDepth) {
      throw Error("metadata \"" + key_ + "\" nests arrays and objects more than " + std::to_string(kMaxMetadataDepth) +
                  " levels deep");
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  // A key given more than once keeps its first place and takes its last value, as JSON readers
  // commonly do.
  static void drop_repeated_keys(Members& m) {
    if (m.size() < 2) return;
    std::vector<size_t> order(m.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m[a].first < m[b].first; });
    std::vector<bool> keep(m.size(), true);
    bool repeated = false;
    size_t first = order[0];  // the first place of the current key
    for (size_t i = 1; i < order.size(); ++i) {
      if (m[order[i]].first != m[first].first) {
        first = order[i];
        continue;
      }
      repeated = true;
      m[first].second = std::move(m[order[i]].second);
      keep[order[i]] = false;
    }
    if (!repeated) return;
    Members kept;
    for (size_t i = 0; i < m.size(); ++i) {
      if (keep[i]) kept.emplace_back(m[i].first, std::move(m[i].second));
    }
    m.swap(kept);
  }

  const std::string& key_;
  Json root_;
  std::vector<Json*> open_;  // the arrays and objects being filled, outermost first
};

// The document of a metadata value; its size and nesting are bounded (see kMaxMetadataBytes).
Json parse_json(const Bytes& bytes, const std::string& key) {
  if (bytes.size() > kMaxMetadataBytes) {
    throw Error("metadata \"" + key + "\" holds " + std::to_string(bytes.size()) + " bytes, more than the " +
                std::to_string(kMaxMetadataBytes) + " a metadata document may hold");
  }
  MetadataBuilder builder(key);
  Json::sax_parse(bytes.begin(), bytes.end(), &builder);
  return builder.take();
}

// The attributes of a v2 node from its .zattrs value (none: no attributes).
Json v2_attributes(const std::optional<Bytes>& value, const std::string& path, const std::string& prefix) {
  if (!value) return Json::object();
  try {
    return parse_json(*value, prefix + ".zattrs");
  } catch (const Error& e) {
    throw Error("the attributes of \"" + path + "\" do not read: " + e.what());
  }
}

// The extent of the box of `shape` at `origin` that lies inside an array of `array_shape`.
std::vector<uint64_t> clipped(const std::vector<uint64_t>& origin, const std::vector<uint64_t>& shape,
                              const std::vector<uint64_t>& array_shape) {
  std::vector<uint64_t> extent(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) extent[d] = std::min(shape[d], array_shape[d] - origin[d]);
  return extent;
}

// Row-major element strides of a box of `shape`.
std::vector<uint64_t> row_major_strides(const std::vector<uint64_t>& shape) {
  return encoded_strides(shape, {});
}

// Calls f(source_offset, output_offset, run) for each row of elements that the box (origin,
// extent) has in common with the subset; offsets count elements, the source's by `strides` (per
// axis), the output's by `out_strides`. Along the last axis, run elements follow each other in
// the output and lie strides.back() apart in the source.
template <class F>
void for_each_row(const std::vector<uint64_t>& origin, const std::vector<uint64_t>& extent,
                  const std::vector<uint64_t>& strides, const Subset& s, const std::vector<uint64_t>& out_strides,
                  F f) {
  size_t nd = origin.size();
  if (nd == 0) {
    f(0, 0, 1);
    return;
  }
  std::vector<uint64_t> lo(nd), hi(nd);
  for (size_t d = 0; d < nd; ++d) {
    lo[d] = std::max(origin[d], s.start[d]);
    hi[d] = std::min(origin[d] + extent[d], s.start[d] + s.shape[d]);
    if (lo[d] >= hi[d]) return;
  }
  std::vector<uint64_t> idx = lo;
  uint64_t run = hi[nd - 1] - lo[nd - 1];
  while (true) {
    uint64_t src = 0, dst = 0;
    for (size_t d = 0; d < nd; ++d) {
      src += (idx[d] - origin[d]) * strides[d];
      dst += (idx[d] - s.start[d]) * out_strides[d];
    }
    f(src, dst, run);
    size_t d = nd - 1;
    while (d-- > 0) {
      if (++idx[d] < hi[d]) break;
      idx[d] = lo[d];
    }
    if (d == size_t(-1)) return;
  }
}

// Byte ranges of a value, or slices of the whole value for a store without partial reads.
Task<std::vector<RangeResult>> fetch_ranges(const ReadableStore& store, const std::string& key,
                                            const std::vector<ByteRange>& ranges) {
  if (store.supports_get_partial()) {
    std::vector<RangeResult> got = co_await store.get_partial_many(key, ranges);
    if (got.size() != ranges.size()) {
      throw Error("the store gave " + std::to_string(got.size()) + " results for " + std::to_string(ranges.size()) +
                  " byte ranges of \"" + key + "\"");
    }
    co_return got;
  }
  std::optional<Bytes> whole = co_await store.get_chunk(key);
  std::vector<RangeResult> out;
  for (const ByteRange& r : ranges) {
    if (!whole) {
      out.emplace_back(Absent{});
      continue;
    }
    uint64_t n = whole->size();
    uint64_t begin = r.suffix ? n - std::min(r.length, n) : r.offset;
    if (begin > n || r.length > n - begin) throw Error("byte range outside the value of \"" + key + "\"");
    out.emplace_back(Bytes(whole->begin() + begin, whole->begin() + begin + r.length));
  }
  co_return out;
}

uint64_t machine_memory() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : UINT64_MAX;
}

}  // namespace

namespace detail {

// Blocks from this size on get huge-page alignment and advice.
constexpr size_t kLargeBlock = size_t{16} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

void advise_huge_pages(void* p, size_t bytes) noexcept {
  if (bytes < kLargeBlock) return;
  // Only advice, for the whole pages inside the block: where huge pages are not to be had, the
  // block works as it is.
  const uintptr_t page = 4096;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Results from this size on are blocks of their own (below, the heap serves them well).
constexpr size_t kKeptFrom = size_t{1} << 20;

// Blocks of results that were given back, kept for the next read of the same size class.
// A fresh block is faulted in as the decoding threads first write it, and that costs about as
// much as the decoding (10^7 float32 elements in chunks of 10^6, Blosc lz4, read on one thread:
// 23 ms into fresh blocks, 14 ms into kept ones, 7300 and 4000 page faults in 50 reads). The
// library maps these blocks itself, so that keeping them changes nothing in the process's heap;
// it keeps at most kKeptBytes, and gives back every block that has lain unused for kKeepFor (at
// the next block taken or given back, or on release_kept_memory()).
class KeptBlocks {
 public:
  static KeptBlocks& instance() {
    static KeptBlocks* kept = new KeptBlocks();  // never destroyed: blocks may be given back at exit
    return *kept;
  }

  // The mapped size of a block for `bytes`: whole huge pages, rounded up to one of eight steps
  // per power of two, so that reads of about the same size share blocks (at most 1/8 unused).
  static size_t size_class(size_t bytes) {
    size_t pages = (bytes + kHugePage - 1) / kHugePage;
    int top = std::bit_width(pages) - 1;
    size_t step = top > 3 ? size_t{1} << (top - 3) : 1;
    return (pages + step - 1) / step * step * kHugePage;
  }

  void* take(size_t mapped) {
    std::vector<Block> stale;
    void* found = nullptr;
    {
      std::lock_guard lock(mutex_);
      stale = take_stale(Clock::now());
      for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->mapped != mapped) continue;
        found = it->address;
        kept_ -= mapped;
        blocks_.erase(it);
        break;
      }
    }
    unmap(stale);
    return found != nullptr ? found : map(mapped);
  }

  void give_back(void* p, size_t mapped) noexcept {
    std::vector<Block> stale;
    {
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      stale = take_stale(now);
      // The most recently used first; the oldest go when the bound is reached.
      while (mapped <= kKeptBytes && !blocks_.empty() && kept_ + mapped > kKeptBytes) {
        stale.push_back(blocks_.back());
        kept_ -= blocks_.back().mapped;
        blocks_.pop_back();
      }
      if (mapped <= kKeptBytes) {
        try {
          blocks_.insert(blocks_.begin(), Block{p, mapped, now});
          kept_ += mapped;
          p = nullptr;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (p != nullptr) stale.push_back(Block{p, mapped, {}});
    unmap(stale);
  }

  void release() noexcept {
    std::vector<Block> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(blocks_);
      kept_ = 0;
    }
    unmap(all);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Block {
    void* address;
    size_t mapped;
    Clock::time_point since;
  };
  static constexpr size_t kKeptBytes = size_t{256} << 20;
  static constexpr std::chrono::seconds kKeepFor{10};

  // Blocks unused for kKeepFor, taken out of the list (the mutex held).
  std::vector<Block> take_stale(Clock::time_point now) {
    std::vector<Block> stale;
    while (!blocks_.empty() && now - blocks_.back().since >= kKeepFor) {
      stale.push_back(blocks_.back());
      kept_ -= blocks_.back().mapped;
      blocks_.pop_back();
    }
    return stale;
  }

  // A block aligned to a huge page, so that the system may back all of it with huge pages.
  static void* map(size_t mapped) {
    size_t span = mapped + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto begin = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (begin + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > begin) munmap(raw, aligned - begin);
    if (uintptr_t end = begin + span; end > aligned + mapped) {
      munmap(reinterpret_cast<void*>(aligned + mapped), end - aligned - mapped);
    }
    madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }

  static void unmap(const std::vector<Block>& blocks) noexcept {
    for (const Block& b : blocks) munmap(b.address, b.mapped);
  }

  std::mutex mutex_;
  std::vector<Block> blocks_;  // the most recently given back first
  size_t kept_ = 0;
};

void* allocate_elements(size_t bytes) {
  if (bytes < kKeptFrom) return ::operator new(bytes);
  if (bytes > SIZE_MAX / 2) throw std::bad_alloc();  // no size class for it
  return KeptBlocks::instance().take(KeptBlocks::size_class(bytes));
}

void free_elements(void* p, size_t bytes) noexcept {
  if (bytes < kKeptFrom) ::operator delete(p);
  else KeptBlocks::instance().give_back(p, KeptBlocks::size_class(bytes));
}

}  // namespace detail

void release_kept_memory() noexcept { detail::KeptBlocks::instance().release(); }

// One read in progress: where its elements go and which chunks are still to be read. Lanes
// take the next chunk in turn; they all run on the reading coroutine's executor.
struct Array::ReadState {
  Subset subset;
  std::vector<uint64_t> out_strides;
  uint8_t* numeric = nullptr;
  std::vector<std::string>* strings = nullptr;
  std::vector<uint64_t> first_chunk, chunk_counts;
  uint64_t chunks = 0;
  uint64_t next = 0;
  asio::any_io_executor decode;
};

namespace {

// Writes the array's fill value over the part of a box that lies in the subset.
void fill_box(const Array::ReadState& st, const std::vector<uint64_t>& origin, const std::vector<uint64_t>& extent,
              const Bytes& fill, const std::string& fill_string) {
  std::vector<uint64_t> none(origin.size(), 0);
  size_t size = fill.size();
  bool zero = std::all_of(fill.begin(), fill.end(), [](uint8_t b) { return b == 0; });
  for_each_row(origin, extent, none, st.subset, st.out_strides, [&](uint64_t, uint64_t dst, uint64_t run) {
    if (st.strings) {
      std::fill_n(st.strings->begin() + dst, run, fill_string);
    } else if (zero) {
      std::memset(st.numeric + dst * size, 0, run * size);
    } else {
      uint8_t* p = st.numeric + dst * size;
      std::memcpy(p, fill.data(), size);
      // Double the filled part until the row is full.
      for (uint64_t done = 1; done < run; done *= 2) std::memcpy(p + done * size, p, std::min(done, run - done) * size);
    }
  });
}

// Where a decoded chunk can be written straight into the output: the chunk lies whole inside
// the subset (and the array), is stored in row-major order, and its rows follow each other in
// the output. Null otherwise.
uint8_t* direct_target(const Array::ReadState& st, const CodecChain& chain, const std::vector<uint64_t>& origin,
                       const std::vector<uint64_t>& shape, const std::vector<uint64_t>& extent, size_t element_size) {
  if (!st.numeric || !chain.order.empty()) return nullptr;
  size_t nd = shape.size();
  size_t outer = nd;  // the first axis along which the chunk has more than one element
  uint64_t offset = 0;
  for (size_t d = 0; d < nd; ++d) {
    if (extent[d] != shape[d] || origin[d] < st.subset.start[d] ||
        origin[d] + shape[d] > st.subset.start[d] + st.subset.shape[d]) {
      return nullptr;
    }
    if (outer < d && shape[d] != st.subset.shape[d]) return nullptr;
    if (outer == nd && shape[d] > 1) outer = d;
    offset += (origin[d] - st.subset.start[d]) * st.out_strides[d];
  }
  return st.numeric + offset * element_size;
}

// Decodes one stored chunk of `shape` at `origin` and writes its part of the subset.
void store_chunk(const Array::ReadState& st, const CodecChain& chain, const Bytes& encoded,
                 const std::vector<uint64_t>& origin, const std::vector<uint64_t>& shape,
                 const std::vector<uint64_t>& array_shape, const DataType& type, const std::string& what) {
  ByteSpan in{encoded.data(), encoded.size()};
  std::vector<uint64_t> extent = clipped(origin, shape, array_shape);
  std::vector<uint64_t> strides = encoded_strides(shape, chain.order);
  uint64_t step = strides.empty() ? 1 : strides.back();
  if (chain.kind == CodecChain::Kind::VlenUtf8) {
    std::vector<std::string> values = decode_string_chunk(chain, in, what);
    for_each_row(origin, extent, strides, st.subset, st.out_strides, [&](uint64_t src, uint64_t dst, uint64_t run) {
      for (uint64_t i = 0; i < run; ++i) (*st.strings)[dst + i] = std::move(values[src + i * step]);
    });
    return;
  }
  size_t size = type.size;
  if (uint8_t* target = direct_target(st, chain, origin, shape, extent, size)) {
    decode_raw_chunk(chain, in, target, type, what);
    return;
  }
  RawBuffer decoded = decode_raw_chunk(chain, in, type, what);
  for_each_row(origin, extent, strides, st.subset, st.out_strides, [&](uint64_t src, uint64_t dst, uint64_t run) {
    if (step == 1) {
      std::memcpy(st.numeric + dst * size, decoded.data() + src * size, run * size);
    } else {
      for (uint64_t i = 0; i < run; ++i) {
        std::memcpy(st.numeric + (dst + i) * size, decoded.data() + (src + i * step) * size, size);
      }
    }
  });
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

uint64_t Subset::num_elements() const { return checked_product(shape, "the element count of a subset"); }

Task<Array> Array::open(std::shared_ptr<const ReadableStore> store, std::string path) {
  std::string prefix = node_key_prefix(path);
  std::optional<Bytes> v3 = co_await store->get(prefix + "zarr.json");
  if (v3) {
    Json m = parse_json(*v3, prefix + "zarr.json");
    co_return from_metadata(std::move(store), std::move(path), m);
  }
  std::optional<Bytes> v2 = co_await store->get(prefix + ".zarray");
  if (!v2) throw NoNode("no array at \"" + path + "\" (neither \"" + prefix + "zarr.json\" nor \"" + prefix + ".zarray\" exists)");
  Json m = parse_json(*v2, prefix + ".zarray");
  std::optional<Bytes> attrs = co_await store->get(prefix + ".zattrs");
  Json a = v2_attributes(attrs, path, prefix);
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
  finish_chain(*chain, chunk_shape_, data_type_);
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
    uint64_t n = shape_[d] / chunk_shape_[d] + (shape_[d] % chunk_shape_[d] != 0);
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

uint64_t Array::check_subset(const Subset& s, size_t element_bytes) const {
  if (s.start.size() != shape_.size() || s.shape.size() != shape_.size()) {
    throw Error("subset of the wrong rank for array \"" + path_ + "\"");
  }
  for (size_t d = 0; d < shape_.size(); ++d) {
    if (s.start[d] > shape_[d] || s.shape[d] > shape_[d] - s.start[d]) {
      throw Error("subset outside array \"" + path_ + "\" on axis " + std::to_string(d));
    }
  }
  std::string what = "the subset of array \"" + path_ + "\"";
  uint64_t n = checked_product(s.shape, "the element count of " + what);
  uint64_t bytes = checked_mul(n, element_bytes, "the byte size of " + what);
  if (bytes > machine_memory()) {
    throw Error(what + " holds " + std::to_string(n) + " elements (" + std::to_string(bytes) +
                " bytes), more than this machine's memory (" + std::to_string(machine_memory()) + " bytes)");
  }
  return n;
}

void Array::allocation_failed(uint64_t count, size_t element_bytes) const {
  throw Error("cannot allocate " + std::to_string(count) + " elements of " + std::to_string(element_bytes) +
              " bytes for a read of array \"" + path_ + "\"");
}

Task<std::vector<std::string>> Array::read_strings(Subset subset) const {
  check_element_type("string");
  uint64_t n = check_subset(subset, sizeof(std::string));
  std::vector<std::string> out;
  try {
    out.resize(n);
  } catch (const std::bad_alloc&) {
    allocation_failed(n, sizeof(std::string));
  }
  co_await read_into(std::move(subset), nullptr, &out);
  co_return out;
}

Task<void> Array::read_into(Subset subset, uint8_t* numeric_out, std::vector<std::string>* string_out) const {
  if (subset.num_elements() == 0) co_return;
  size_t nd = shape_.size();
  auto st = std::make_shared<ReadState>();
  st->out_strides = row_major_strides(subset.shape);
  st->numeric = numeric_out;
  st->strings = string_out;
  st->decode = read_options_.decode_executor;
  st->first_chunk.resize(nd);
  st->chunk_counts.resize(nd);
  for (size_t d = 0; d < nd; ++d) {
    st->first_chunk[d] = subset.start[d] / chunk_shape_[d];
    st->chunk_counts[d] = (subset.start[d] + subset.shape[d] - 1) / chunk_shape_[d] - st->first_chunk[d] + 1;
  }
  st->chunks = checked_product(st->chunk_counts, "the chunk count of a read");
  st->subset = std::move(subset);
  std::vector<Task<void>> lanes;
  for (uint64_t i = 0; i < std::min<uint64_t>(st->chunks, kConcurrentChunks); ++i) lanes.push_back(read_lane(st));
  co_await detail::join_all(co_await asio::this_coro::executor, std::move(lanes));
}

Task<void> Array::read_lane(std::shared_ptr<ReadState> st) const {
  size_t nd = shape_.size();
  while (st->next < st->chunks) {
    uint64_t linear = st->next++;
    std::vector<uint64_t> c(nd);
    for (size_t d = nd; d-- > 0;) {
      c[d] = st->first_chunk[d] + linear % st->chunk_counts[d];
      linear /= st->chunk_counts[d];
    }
    co_await read_chunk(st, std::move(c));
  }
}

Task<void> Array::read_chunk(std::shared_ptr<ReadState> st, std::vector<uint64_t> c) const {
  std::vector<uint64_t> origin(c.size());
  for (size_t d = 0; d < c.size(); ++d) origin[d] = c[d] * chunk_shape_[d];
  std::string key = chunk_key(c);
  if (codecs_->kind == CodecChain::Kind::Sharding) {
    co_await read_shard(st, std::move(key), std::move(origin));
    co_return;
  }
  std::optional<Bytes> value = co_await store_->get_chunk(key);
  if (!value) {
    fill_box(*st, origin, clipped(origin, chunk_shape_, shape_), fill_, fill_string_);
    co_return;
  }
  auto bytes = std::make_shared<Bytes>(std::move(*value));
  std::vector<detail::Job> jobs;
  jobs.push_back([this, st, bytes, origin = std::move(origin), key] {
    store_chunk(*st, *codecs_, *bytes, origin, chunk_shape_, shape_, data_type_, "\"" + key + "\"");
  });
  co_await detail::run_jobs(st->decode, std::move(jobs));
}

Task<void> Array::read_shard(std::shared_ptr<ReadState> st, std::string key, std::vector<uint64_t> origin) const {
  const CodecChain& chain = *codecs_;
  const std::vector<uint64_t>& inner = chain.inner_chunk_shape;
  size_t nd = inner.size();
  std::vector<uint64_t> extent = clipped(origin, chunk_shape_, shape_);

  std::vector<ByteRange> index_range{chain.index_at_end ? ByteRange::last(chain.index_size)
                                                        : ByteRange::range(0, chain.index_size)};
  std::vector<RangeResult> got = co_await fetch_ranges(*store_, key, index_range);
  if (std::holds_alternative<Absent>(got[0])) {
    fill_box(*st, origin, extent, fill_, fill_string_);
    co_return;
  }
  if (auto* e = std::get_if<std::exception_ptr>(&got[0])) std::rethrow_exception(*e);
  const Bytes& index_bytes = std::get<Bytes>(got[0]);
  if (index_bytes.size() != chain.index_size) {
    throw Error("shard index of \"" + key + "\" has " + std::to_string(index_bytes.size()) + " bytes, expected " +
                std::to_string(chain.index_size));
  }
  RawBuffer index(chain.index_codecs->raw_size, "index of \"" + key + "\"");
  decode_raw_chunk(*chain.index_codecs, {index_bytes.data(), index_bytes.size()}, index.data(), DataType{"uint64", 8},
                   "index of \"" + key + "\"");
  auto entry = [&](uint64_t i, int k) {
    uint64_t v;
    std::memcpy(&v, index.data() + (2 * i + k) * 8, 8);
    return v;
  };

  // The inner chunks that meet the subset.
  std::vector<uint64_t> lo(nd), hi(nd), per(nd);
  for (size_t d = 0; d < nd; ++d) {
    per[d] = chunk_shape_[d] / inner[d];
    uint64_t a = std::max(origin[d], st->subset.start[d]);
    uint64_t b = std::min(origin[d] + extent[d], st->subset.start[d] + st->subset.shape[d]);
    lo[d] = (a - origin[d]) / inner[d];
    hi[d] = (b - 1 - origin[d]) / inner[d];
  }
  std::vector<ByteRange> ranges;
  std::vector<std::vector<uint64_t>> origins;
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
      fill_box(*st, o, clipped(o, inner, shape_), fill_, fill_string_);
    } else {
      if (length > chain.inner->max_encoded || offset > ~uint64_t{0} - length) {
        throw Error("shard index of \"" + key + "\" gives inner chunk " + std::to_string(linear) + " " +
                    std::to_string(length) + " bytes at offset " + std::to_string(offset) + "; an inner chunk takes at most " +
                    std::to_string(chain.inner->max_encoded));
      }
      ranges.push_back(ByteRange::range(offset, length));
      origins.push_back(std::move(o));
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
  for (RangeResult& part : parts) {
    if (auto* e = std::get_if<std::exception_ptr>(&part)) std::rethrow_exception(*e);
  }
  std::vector<detail::Job> jobs;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (std::holds_alternative<Absent>(parts[i])) {
      fill_box(*st, origins[i], clipped(origins[i], inner, shape_), fill_, fill_string_);
      continue;
    }
    auto bytes = std::make_shared<Bytes>(std::move(std::get<Bytes>(parts[i])));
    std::string what = "\"" + key + "\" (inner chunk at offset " + std::to_string(ranges[i].offset) + ")";
    jobs.push_back([this, st, bytes, o = std::move(origins[i]), what = std::move(what)] {
      store_chunk(*st, *codecs_->inner, *bytes, o, codecs_->inner_chunk_shape, shape_, data_type_, what);
    });
  }
  co_await detail::run_jobs(st->decode, std::move(jobs));
}

Task<Group> Group::open(std::shared_ptr<const ReadableStore> store, std::string path) {
  std::string prefix = node_key_prefix(path);
  Group g;
  g.path_ = path;
  std::optional<Bytes> v3 = co_await store->get(prefix + "zarr.json");
  if (v3) {
    Json m = parse_json(*v3, prefix + "zarr.json");
    if (!m.is_object() || m.value("node_type", Json()) != "group") {
      throw NoNode("no group at \"" + path + "\" (\"" + prefix + "zarr.json\" does not describe a group)");
    }
    g.zarr_format_ = 3;
    g.attributes_ = m.value("attributes", Json::object());
    co_return g;
  }
  std::optional<Bytes> v2 = co_await store->get(prefix + ".zgroup");
  if (!v2) throw NoNode("no group at \"" + path + "\" (neither \"" + prefix + "zarr.json\" nor \"" + prefix + ".zgroup\" exists)");
  parse_json(*v2, prefix + ".zgroup");
  g.zarr_format_ = 2;
  std::optional<Bytes> attrs = co_await store->get(prefix + ".zattrs");
  g.attributes_ = v2_attributes(attrs, path, prefix);
  co_return g;
}

}  // namespace zarrlib

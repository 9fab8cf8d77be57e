#pragma once
// Reading Zarr v2 and v3 arrays and groups from an asynchronous readable store.
//
// Nodes are named by absolute paths ("/" is the root, "/a/b" a child; no trailing "/").
// Errors of this library are `zarrlib::Error`; an exception thrown by the store (or handed back by
// it for one byte range) passes through unchanged, so that the caller can still tell its kind.
//
// A read fetches the chunks it needs side by side and decodes them straight into its result,
// on the decoding executor of the array's ReadOptions when one is given. The coroutine that reads
// must run on an executor that runs one handler at a time (a strand, or an io_context run by one
// thread). Cancelling the read (asio terminal cancellation) stops its fetches; it then ends with
// an error once every decoding step it started has finished.

#include <asio.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace zarrlib {

namespace detail {
// Memory for the elements of a result and for stored bytes. A block of a megabyte or more is mapped on its own,
// aligned and marked so that the system may back it with huge pages (far fewer page faults when
// it is first written); given back, it is kept for a later block of about its size (256 MiB
// at most; one unused for 10 s goes at the next read), so that writing into it faults no page.
void* allocate_elements(size_t bytes);
void free_elements(void* p, size_t bytes) noexcept;
// Asks for huge pages behind a large block that is about to be written for the first time.
void advise_huge_pages(void* p, size_t bytes) noexcept;
}  // namespace detail

// Gives back to the system every block that earlier results left for reuse (see
// detail::allocate_elements), for example once a program has no more reads to do for a while.
void release_kept_memory() noexcept;

// An allocator of the memory above. With `kZeroFill` false, new elements are left uninitialised
// (for element types without a constructor): a vector of it takes a read's result without first
// filling it with zeros.
template <class T, bool kZeroFill>
struct ElementAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ElementAllocator<U, kZeroFill>;
  };
  ElementAllocator() = default;
  template <class U>
  ElementAllocator(const ElementAllocator<U, kZeroFill>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_elements(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { detail::free_elements(p, n * sizeof(T)); }
  template <class U>
    requires(!kZeroFill)
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const ElementAllocator<U, kZeroFill>&) const noexcept {
    return true;
  }
};

template <class T>
using DefaultInitAllocator = ElementAllocator<T, false>;

// The elements of a read without the zero-fill of std::vector<T>(n): `array.read<T,
// DefaultInitAllocator<T>>(subset)` returns one.
template <class T>
using Buffer = std::vector<T, DefaultInitAllocator<T>>;

// Stored bytes: the values a store gives, and encoded chunks. Their memory is that of results
// (large values are kept and reused, so that a store's fresh value faults no page), and a new
// value is zero-filled as a std::vector's is.
using Bytes = std::vector<uint8_t, ElementAllocator<uint8_t, true>>;
using Json = nlohmann::ordered_json;
template <class T>
using Task = asio::awaitable<T>;

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// There is no node of the kind asked for at a path: neither of its metadata documents exists, or
// the one that exists describes another kind of node.
struct NoNode : Error {
  using Error::Error;
};

// Bounds on a metadata document (zarr.json, .zarray, .zgroup, .zattrs), far above what real
// metadata needs. Parsing takes up to some 25 times a document's size in memory, so that a larger
// one would cost gigabytes; and nesting is refused before anything that walks a document
// recursively (copies, printing) could exhaust a thread's stack. A document beyond either fails
// to open with a zarrlib::Error naming its key.
inline constexpr size_t kMaxMetadataBytes = size_t{4} << 20;
inline constexpr size_t kMaxMetadataDepth = 256;

// What kind of I/O failure a store met.
enum class IoErrorKind { Other, NotFound, TimedOut };

// A store failed to deliver data. Kind TimedOut means that the data is not ready yet or that the
// read ran out of time: a caller may try again later. `os_code` is the operating-system error
// number when one is known (0 otherwise).
struct StorageError : Error {
  StorageError(IoErrorKind kind, const std::string& message, int os_code = 0)
      : Error(message), kind(kind), os_code(os_code) {}
  IoErrorKind kind;
  int os_code;
};

// ---------------------------------------------------------------------------------------------
// Store interface

// A byte range of a stored value: `length` bytes from `offset`, or the last `length` bytes.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool suffix = false;
  static ByteRange range(uint64_t offset, uint64_t length) { return {offset, length, false}; }
  static ByteRange last(uint64_t length) { return {0, length, true}; }
};

// The key does not exist.
struct Absent {};
// One range's result: its bytes, the key's absence, or the store's own error for that range.
using RangeResult = std::variant<Bytes, Absent, std::exception_ptr>;

class ReadableStore {
 public:
  virtual ~ReadableStore() = default;
  // The whole value; none when the key does not exist. Store failures are thrown. Used for
  // metadata, which is always waited for.
  virtual Task<std::optional<Bytes>> get(const std::string& key) const = 0;
  // A whole chunk or shard value. A store that can tell that data is not ready yet throws a
  // StorageError of kind TimedOut here instead of waiting.
  virtual Task<std::optional<Bytes>> get_chunk(const std::string& key) const { return get(key); }
  // One result per range, in range order.
  virtual Task<std::vector<RangeResult>> get_partial_many(const std::string& key,
                                                          const std::vector<ByteRange>& ranges) const = 0;
  virtual bool supports_get_partial() const { return true; }
};

// Values held in memory: for tests and for data built in the process.
class MemoryStore : public ReadableStore {
 public:
  void set(const std::string& key, Bytes value) { values_[key] = std::move(value); }
  void set(const std::string& key, const std::string& text) { values_[key] = Bytes(text.begin(), text.end()); }
  void erase(const std::string& key) { values_.erase(key); }
  const std::map<std::string, Bytes>& values() const { return values_; }
  // Keys read so far through either operation, in order (for tests that count store accesses).
  const std::vector<std::string>& reads() const { return reads_; }

  Task<std::optional<Bytes>> get(const std::string& key) const override;
  Task<std::vector<RangeResult>> get_partial_many(const std::string& key,
                                                  const std::vector<ByteRange>& ranges) const override;

 private:
  std::map<std::string, Bytes> values_;
  mutable std::vector<std::string> reads_;
};

// Every file under `directory`, keyed by its path relative to it with "/" separators.
void load_directory(MemoryStore& store, const std::string& directory);

// ---------------------------------------------------------------------------------------------
// Data types

enum class Endian { Little, Big };

struct DataType {
  // The Zarr v3 name: "bool", "int8" ... "uint64", "float16", "float32", "float64", "complex64",
  // "complex128" or "string" (variable-length UTF-8).
  std::string name;
  size_t size = 0;  // bytes per element; 0 for "string"
  bool is_string() const { return name == "string"; }
};

template <class T>
constexpr const char* data_type_name_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else static_assert(sizeof(T) == 0, "not a numeric element type");
}

// ---------------------------------------------------------------------------------------------
// Arrays

// A box of the array: `shape[i]` elements from `start[i]` on each axis.
struct Subset {
  std::vector<uint64_t> start;
  std::vector<uint64_t> shape;
  // Throws an Error when the count does not fit in 64 bits.
  uint64_t num_elements() const;
};

// How an array's reads decode their chunks.
struct ReadOptions {
  // Where chunks are decoded, several at a time (for example a thread pool's executor). Empty:
  // one after another, on the executor of the reading coroutine.
  asio::any_io_executor decode_executor;
};

struct CodecChain;  // the decoding steps of one chunk (internal)

class Array {
 public:
  Array() = default;  // an empty array; open one with `open` or `from_metadata`
  // Reads the array's metadata ("zarr.json", or ".zarray" and ".zattrs") at `path`.
  static Task<Array> open(std::shared_ptr<const ReadableStore> store, std::string path);
  // Builds the array from metadata already at hand (a zarr.json or .zarray document); the v2
  // attributes, which live apart from .zarray, may be given as `attributes`.
  static Array from_metadata(std::shared_ptr<const ReadableStore> store, std::string path, const Json& metadata,
                             Json attributes = Json::object());

  const std::string& path() const { return path_; }
  int zarr_format() const { return zarr_format_; }
  const Json& metadata() const { return metadata_; }
  const Json& attributes() const { return attributes_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  const DataType& data_type() const { return data_type_; }
  // The shape of the chunk grid's chunks (for a sharded array: of a shard).
  const std::vector<uint64_t>& chunk_shape() const { return chunk_shape_; }
  // The shape of the chunk with the given chunk indices (checked against the grid).
  std::vector<uint64_t> chunk_shape_at(const std::vector<uint64_t>& chunk_indices) const;
  // The store key of the chunk with the given chunk indices.
  std::string chunk_key(const std::vector<uint64_t>& chunk_indices) const;

  Subset whole() const;

  const ReadOptions& read_options() const { return read_options_; }
  void set_read_options(ReadOptions options) { read_options_ = std::move(options); }

  // The elements of `subset` in row-major order. T must be the array's own element type. A
  // subset larger than this machine's memory fails before anything is allocated.
  // The array must stay alive until the read completes.
  template <class T, class Allocator = std::allocator<T>>
  Task<std::vector<T, Allocator>> read(Subset subset) const {
    check_element_type(data_type_name_of<T>());
    uint64_t n = check_subset(subset, sizeof(T));
    std::vector<T, Allocator> out;
    try {
      if constexpr (std::is_same_v<Allocator, std::allocator<T>>) {
        // std::vector fills the new block with zeros: fewer page faults with huge pages.
        out.reserve(n);
        detail::advise_huge_pages(out.data(), n * sizeof(T));
      }
      out.resize(n);
    } catch (const std::bad_alloc&) {
      allocation_failed(n, sizeof(T));
    }
    co_await read_into(std::move(subset), reinterpret_cast<uint8_t*>(out.data()), nullptr);
    co_return out;
  }
  // The elements of a "string" array's `subset`, in row-major order.
  Task<std::vector<std::string>> read_strings(Subset subset) const;

  struct ReadState;  // one read in progress (internal)

 private:
  void check_element_type(const std::string& requested) const;
  // The subset's element count, checked against the array and against the memory it needs.
  uint64_t check_subset(const Subset& subset, size_t element_bytes) const;
  [[noreturn]] void allocation_failed(uint64_t count, size_t element_bytes) const;
  Task<void> read_into(Subset subset, uint8_t* numeric_out, std::vector<std::string>* string_out) const;
  Task<void> read_lane(std::shared_ptr<ReadState> state) const;
  Task<void> read_chunk(std::shared_ptr<ReadState> state, std::vector<uint64_t> chunk_indices) const;
  Task<void> read_shard(std::shared_ptr<ReadState> state, std::string key, std::vector<uint64_t> origin) const;
  void parse_v2(const Json& m);
  void parse_v3(const Json& m);

  std::shared_ptr<const ReadableStore> store_;
  std::string path_;
  std::string prefix_;  // key prefix of the node: "" for the root, else "a/b/"
  int zarr_format_ = 0;
  Json metadata_;
  Json attributes_;
  std::vector<uint64_t> shape_;
  std::vector<uint64_t> chunk_shape_;
  DataType data_type_;
  std::string key_prefix_;  // "c" + separator for the default v3 encoding, else ""
  char separator_ = '.';
  std::shared_ptr<const CodecChain> codecs_;
  Bytes fill_;               // one element, native byte order
  std::string fill_string_;  // for "string" arrays
  ReadOptions read_options_;
};

class Group {
 public:
  // Reads the group's metadata ("zarr.json", or ".zgroup" and ".zattrs") at `path`.
  static Task<Group> open(std::shared_ptr<const ReadableStore> store, std::string path);

  const std::string& path() const { return path_; }
  int zarr_format() const { return zarr_format_; }
  const Json& attributes() const { return attributes_; }

 private:
  std::string path_;
  int zarr_format_ = 0;
  Json attributes_;
};

// The key prefix of the node at `path` ("" for "/", "a/b/" for "/a/b"); throws on a path that is
// not absolute, ends with "/", or has empty, "." or ".." segments.
std::string node_key_prefix(const std::string& path);

}  // namespace zarrlib

#pragma once
// Opening Zarr arrays over a store handle and reading their elements, with the two kinds of
// failure that the Zarr-backed layers tell apart: an array that cannot be opened fails the
// request at once (ArrayOpenError, with the reader's description), while a failed retrieval
// of elements is returned to the caller as an ArrayReadError, which may only mean that the data
// is not ready yet (zarr::is_timed_out_storage_error).

#include <zarrlib/zarrlib.hpp>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "layer.hpp"
#include "runtime.hpp"

namespace varnu_zarr {

using varnu::StoreHandle;
using varnu::runtime::Task;

// A failed retrieval of array elements: a storage error of the store (the not-ready one among
// them), a chunk that does not decode, or an element type the reader does not take.
class ArrayReadError : public std::runtime_error {
 public:
  explicit ArrayReadError(std::exception_ptr cause);
  const std::exception_ptr& cause() const { return cause_; }
  // Whether the data is only not there yet (not ready, or a read that ran out of time).
  bool timed_out() const;

 private:
  std::exception_ptr cause_;
};

// Makes `array` decode its chunks side by side on the runtime's worker threads.
zarrlib::Array decoding_on_workers(zarrlib::Array array);

// An array that cannot be opened (nothing there, bad metadata, a path that is not absolute),
// with the reader's text.
class ArrayOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ArrayOpenError of a path where the store holds no array at all.
class ArrayMissingError : public ArrayOpenError {
 public:
  using ArrayOpenError::ArrayOpenError;
};

// Opens the array at the absolute node path `path`; throws ArrayOpenError when it cannot be
// opened (ArrayMissingError when nothing is there).
Task<zarrlib::Array> open_array(StoreHandle store, std::string path);

// The bytes of the elements of the array at `path` as its metadata tell (elements times their
// size; a string array counts 8 bytes an element), read before its elements are; 0 when it cannot
// be opened (the load that follows reports that).
Task<std::size_t> array_bytes(StoreHandle store, std::string path);

// The bytes of the arrays at `paths` together, as array_bytes reckons each; SIZE_MAX when the sum
// would not fit (metadata may claim any shape).
Task<std::size_t> arrays_bytes(StoreHandle store, std::vector<std::string> paths);

// Calls f(T{}) with the element type whose Zarr v3 name is `name` (the ten numeric types);
// returns false for any other name.
template <class F>
bool visit_numeric_type(std::string_view name, F&& f) {
  if (name == "uint8") f(uint8_t{});
  else if (name == "uint16") f(uint16_t{});
  else if (name == "uint32") f(uint32_t{});
  else if (name == "uint64") f(uint64_t{});
  else if (name == "int8") f(int8_t{});
  else if (name == "int16") f(int16_t{});
  else if (name == "int32") f(int32_t{});
  else if (name == "int64") f(int64_t{});
  else if (name == "float32") f(float{});
  else if (name == "float64") f(double{});
  else return false;
  return true;
}

// Throws ArrayReadError(cause). (Coroutines here throw only through plain calls like this one:
// g++ 12 mishandles a throw expression in a coroutine body while locals with destructors live.)
[[noreturn]] void throw_read_error(std::exception_ptr cause);

// The elements of `subset` in row-major order, as the array's own element type T; failures
// (a subset that does not fit the array among them) as ArrayReadError. The array must outlive
// the read.
template <class T>
Task<std::vector<T>> read_subset(const zarrlib::Array& array, zarrlib::Subset subset) {
  std::exception_ptr failure;
  try {
    co_return co_await array.read<T>(std::move(subset));
  } catch (const zarrlib::Error&) {
    failure = std::current_exception();
  }
  throw_read_error(std::move(failure));
}

// Every element of `array` in row-major order, as its own element type T; failures as
// ArrayReadError. The array must outlive the read.
template <class T>
Task<std::vector<T>> read_whole(const zarrlib::Array& array) {
  return read_subset<T>(array, array.whole());
}

// Every element of a string array in row-major order; failures (another element type among
// them) as ArrayReadError. The array must outlive the read.
Task<std::vector<std::string>> read_whole_strings(const zarrlib::Array& array);

// Awaits `load` and stores its value in `out`, which must outlive it; true when done. Lets
// runtime::when_all join loads of different value types.
template <class T>
Task<bool> fill(T& out, Task<T> load) {
  out = co_await std::move(load);
  co_return true;
}

// Every element of an integer array as a category code: the low 32 bits of each value, in two's
// complement. Other element types fail as ArrayReadError.
Task<std::vector<int32_t>> read_codes(const zarrlib::Array& array);

// Every element of a numeric array rounded to the nearest 32-bit float; other element types fail
// as ArrayReadError.
Task<std::vector<float>> read_f32(const zarrlib::Array& array);

}  // namespace varnu_zarr

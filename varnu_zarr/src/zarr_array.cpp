/*
 * Turns stored Zarr arrays into vectors and separates failures to open from failures to read. The
 * readers wrap a zarrlib error in ArrayReadError, which keeps the original exception so that
 * timed_out can classify it later. array_bytes and arrays_bytes work out sizes from metadata
 * alone, before any element is fetched. read_codes and read_f32 choose the element type at run
 * time, read through read_whole and convert afterwards.
 */
#include "zarr_array.hpp"

#include "numeric_data.hpp"
#include "request_memory.hpp"
#include "zarr.hpp"

namespace varnu_zarr {
namespace {

[[noreturn]] void throw_wrong_type(const zarrlib::Array& array, std::string_view wanted) {
  throw_read_error(std::make_exception_ptr(zarrlib::Error("array \"" + array.path() + "\" has data type \"" +
                                                          array.data_type().name + "\", not " + std::string(wanted))));
}

std::string cause_text(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Holds the source and the converted vector at the same time, so peak memory is the sum of both.
template <class T, class Out, class Convert>
Task<std::vector<Out>> read_converted(const zarrlib::Array& array, Convert convert) {
  std::vector<T> values = co_await read_whole<T>(array);
  std::vector<Out> out;
  out.reserve(values.size());
  for (T v : values) out.push_back(convert(v));
  co_return out;
}

}  // namespace

ArrayReadError::ArrayReadError(std::exception_ptr cause)
    : std::runtime_error(cause_text(cause)), cause_(std::move(cause)) {}

void throw_read_error(std::exception_ptr cause) { throw ArrayReadError(std::move(cause)); }

bool ArrayReadError::timed_out() const { return varnu::zarr::is_timed_out_storage_error(cause_); }

zarrlib::Array decoding_on_workers(zarrlib::Array array) {
  array.set_read_options({varnu::runtime::workers().get_executor()});
  return array;
}

Task<zarrlib::Array> open_array(StoreHandle store, std::string path) {
  std::string message;
  bool missing = false;
  try {
    // Only zarrlib errors are translated here; exceptions of other types propagate unchanged.
    co_return decoding_on_workers(co_await zarrlib::Array::open(std::move(store), path));
  } catch (const zarrlib::NoNode& e) {
    message = e.what();
    missing = true;
  } catch (const zarrlib::Error& e) {
    message = e.what();
  }
  if (missing) throw ArrayMissingError(message);
  throw ArrayOpenError(message);
}

Task<std::size_t> array_bytes(StoreHandle store, std::string path) {
  std::size_t bytes = 0;
  try {
    const zarrlib::Array array = co_await zarrlib::Array::open(std::move(store), path);
    bytes = std::max<std::size_t>(array.data_type().size, 1) * (array.data_type().is_string() ? 8 : 1);
    for (const uint64_t extent : array.shape()) {
      // Dividing first detects overflow without causing it, and the zero test guards the division.
      // Shape [100, 20] of float64 gives 8, 800, 16000; once at SIZE_MAX the product stays there
      // unless a later extent is 0.
      bytes = extent != 0 && bytes > SIZE_MAX / extent ? SIZE_MAX : bytes * static_cast<std::size_t>(extent);
    }
  } catch (const varnu::runtime::Cancelled&) {
    // Cancellation must reach the awaiting request instead of being reported as a size of 0.
    throw;
  } catch (const std::exception&) {
    bytes = 0;
  }
  co_return bytes;
}

Task<std::size_t> arrays_bytes(StoreHandle store, std::vector<std::string> paths) {
  std::size_t total = 0;
  for (std::string& path : paths) total = varnu::saturating_add(total, co_await array_bytes(store, std::move(path)));
  co_return total;
}

Task<std::vector<std::string>> read_whole_strings(const zarrlib::Array& array) {
  std::exception_ptr failure;
  try {
    co_return co_await array.read_strings(array.whole());
  } catch (const zarrlib::Error&) {
    failure = std::current_exception();
  }
  throw_read_error(std::move(failure));
}

// Not a coroutine: a wrong element type throws from the call itself, not when the task is awaited.
Task<std::vector<int32_t>> read_codes(const zarrlib::Array& array) {
  const std::string& name = array.data_type().name;
  if (name == "int32") return read_whole<int32_t>(array);
  Task<std::vector<int32_t>> read;
  // visit_numeric_type also returns true for float types, so its result cannot tell whether `read`
  // was set.
  bool integer = false;
  visit_numeric_type(name, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_integral_v<T>) {
      integer = true;
      // Going through uint32_t keeps the low 32 bits: int64 4294967297 becomes 1, uint32
      // 4294967295 becomes -1, and int8 -1 stays -1.
      read = read_converted<T, int32_t>(array, [](T v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); });
    }
  });
  if (!integer) throw_wrong_type(array, "an integer type");
  return read;
}

Task<std::vector<float>> read_f32(const zarrlib::Array& array) {
  const std::string& name = array.data_type().name;
  if (name == "float32") return read_whole<float>(array);
  Task<std::vector<float>> read;
  const bool numeric = visit_numeric_type(name, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, double>) {
      // A plain cast of a double beyond the float range is undefined in C++, so doubles take their
      // own path; every integer type here fits the range.
      read = read_converted<T, float>(array, [](double v) { return varnu::narrow_to_f32(v); });
    } else {
      read = read_converted<T, float>(array, [](T v) { return static_cast<float>(v); });
    }
  });
  if (!numeric) throw_wrong_type(array, "a numeric type");
  return read;
}

}  // namespace varnu_zarr

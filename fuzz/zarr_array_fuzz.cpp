// Zarr arrays from hostile stores: the input holds array metadata (a zarr.json or a .zarray, as
// its first byte says), then a NUL byte, then the stored value of the first chunk (a shard for a
// sharded array). The array is opened through a memory store and its first chunk read; anything
// but a zarrlib::Error on bad data is a fault, as is any allocation the stored bytes can inflate.

#include <zarrlib/zarrlib.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "../lib/zarr/tests/run_task.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace zarrlib;
using zarrlib::testing::run;

// Reads `subset` as the array's own element type.
void read(const Array& a, const Subset& subset) {
  const std::string& t = a.data_type().name;
  if (t == "string") {
    auto v = run(a.read_strings(subset));
    FUZZ_CHECK(v.size() == subset.num_elements(), "%zu strings", v.size());
    return;
  }
  auto check = [&](auto v) {
    FUZZ_CHECK(v.size() == subset.num_elements(), "%zu elements", v.size());
  };
  if (t == "int8") check(run(a.read<int8_t>(subset)));
  else if (t == "int16") check(run(a.read<int16_t>(subset)));
  else if (t == "int32") check(run(a.read<int32_t>(subset)));
  else if (t == "int64") check(run(a.read<int64_t>(subset)));
  else if (t == "uint8") check(run(a.read<uint8_t>(subset)));
  else if (t == "uint16") check(run(a.read<uint16_t>(subset)));
  else if (t == "uint32") check(run(a.read<uint32_t>(subset)));
  else if (t == "uint64") check(run(a.read<uint64_t>(subset)));
  else if (t == "float32") check(run(a.read<float>(subset)));
  else if (t == "float64") check(run(a.read<double>(subset)));
  // bool, float16 and complex arrays: read<T> has no element type for them, so only their
  // metadata (fill values included) is exercised.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool v2 = data[0] & 1;
  const uint8_t* begin = data + 1;
  const uint8_t* end = data + size;
  const uint8_t* nul = std::find(begin, end, uint8_t{0});
  auto store = std::make_shared<MemoryStore>();
  store->set(v2 ? ".zarray" : "zarr.json", Bytes(begin, nul));
  try {
    Array a = run(Array::open(store, "/"));
    // The first chunk, clipped to the array.
    Subset first;
    uint64_t bytes = std::max<uint64_t>(a.data_type().size, sizeof(std::string));
    for (size_t i = 0; i < a.shape().size(); ++i) {
      first.start.push_back(0);
      first.shape.push_back(std::min(a.shape()[i], a.chunk_shape()[i]));
      if (first.shape.back() != 0 && bytes > (uint64_t{64} << 20) / first.shape.back()) {
        // The caller asked for this result, not the stored data: a read of more than 64 MiB is
        // the caller's own allocation (the reader refuses only what the machine cannot hold).
        return 0;
      }
      bytes *= first.shape.back();
    }
    if (nul != end) {
      std::vector<uint64_t> origin(a.shape().size(), 0);
      store->set(a.chunk_key(origin), Bytes(nul + 1, end));
    }
    read(a, first);
  } catch (const Error&) {
    // Refused data: the expected outcome for most inputs.
  }
  return 0;
}

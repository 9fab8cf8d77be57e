#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/histogram_layer.hpp"
#include "random_bytes.hpp"
#include "runtime.hpp"
#include "siphash.hpp"

using namespace varnu;
using composite_layers::BarPlotLayer;
using composite_layers::HistogramLayer;
using composite_layers::HistogramLayerParams;

namespace {

using Counts = std::shared_ptr<const std::vector<float>>;

// Prepares on the calling thread only and returns the bar heights the histogram hands to its bar
// plot (the remembered list itself when the memo cache served them).
Counts counts_of(const std::string& layer_id, std::vector<double> data, uint32_t num_bins, bool cache_enabled) {
  ViewParams view;
  view.cache_enabled = cache_enabled;
  HistogramLayerParams params;
  params.layer_id = layer_id;
  params.data = std::make_shared<const std::vector<double>>(std::move(data));
  params.num_bins = num_bins;
  HistogramLayer layer(view, params);
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, layer.prepare(nullptr), [&](std::exception_ptr e, PrepareResult) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  const auto* bars = dynamic_cast<const BarPlotLayer*>(layer.sub_layers().at(0).get());
  return bars->params().quantity;
}

struct DrawnAgain {
  std::vector<double> first;
  uint32_t first_bins;
  std::vector<double> second;
  uint32_t second_bins;
};

TEST(HistogramLayer, NewDataUnderTheSameIdIsBinnedAfresh) {
  const std::vector<DrawnAgain> cases = {
      {{0, 0, 1}, 2, {0, 1, 1}, 2},                    // same extent, other counts
      {{0, 1, 2, 3}, 4, {10, 20, 30, 40, 50}, 4},      // other extent
      {{0, 1, 2, 3}, 3, {10, 20, 30, 40, 50}, 5},      // other extent and bin count
      {{1, 2, 3}, 2, {1, 2, 3, 3}, 2},                 // one value more
      {{0.5, 1, 2}, 2, {0.5, 1, 2 + 1e-12}, 2},        // single precision no longer holds them
      {{-0.0, 1}, 2, {0.0, 1}, 2},                     // other bits, same values
  };
  int n = 0;
  for (const DrawnAgain& c : cases) {
    const std::string id = "again_" + std::to_string(n++);
    EXPECT_EQ(*counts_of(id, c.first, c.first_bins, true), *counts_of(id, c.first, c.first_bins, false)) << id;
    EXPECT_EQ(*counts_of(id, c.second, c.second_bins, true), *counts_of(id, c.second, c.second_bins, false)) << id;
    // The first data drawn once more is still its own histogram.
    EXPECT_EQ(*counts_of(id, c.first, c.first_bins, true), *counts_of(id, c.first, c.first_bins, false)) << id;
  }
}

TEST(HistogramLayer, TheSameDataDrawnAgainIsServedFromMemory) {
  const std::vector<double> a{0, 0, 1, 2, 5};
  const std::vector<double> b{0, 1, 1, 2, 5};
  const Counts first = counts_of("served", a, 3, true);
  EXPECT_EQ(*first, (std::vector<float>{3, 1, 1}));
  // A hit hands out the remembered list itself; other data under the id does not push it out.
  EXPECT_EQ(counts_of("served", a, 3, true), first);
  EXPECT_NE(counts_of("served", b, 3, true), first);
  EXPECT_EQ(counts_of("served", a, 3, true), first);
  // Another bin count, or no cache: counted anew.
  EXPECT_NE(counts_of("served", a, 4, true), first);
  EXPECT_NE(counts_of("served", a, 3, false), first);
}

// The reference vectors of SipHash-2-4 (key 00 01 ... 0f, messages 00 01 ... of 0 to 15 bytes:
// the first, the eighth and the last of the paper's table), through the code SipHash-1-3 shares.
TEST(HistogramLayer, SipHashGivesTheReferenceValues) {
  const siphash::Key key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<uint8_t> message(15);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  const auto hash = [&](std::size_t n) { return siphash::hash_bytes<2, 4>(key, std::span(message).first(n)); };
  EXPECT_EQ(hash(0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(hash(8), 0x93f5f5799a932462ULL);
  EXPECT_EQ(hash(15), 0xa129ca6149be45e5ULL);
  // Another key, another hash.
  EXPECT_NE((siphash::hash_bytes<1, 3>(key, message)), (siphash::hash_bytes<1, 3>({key.k0 ^ 1, key.k1}, message)));
}

// The pair of lists built to share an unkeyed xxHash64-style fingerprint (each lane's round
// solved for the word that gives the wanted state) does not share the keyed one.
TEST(HistogramLayer, FingerprintsOfDataBuiltToCollideDiffer) {
  std::vector<double> a{0.5, 1, 2, 3, 4.5, 5, 6, 7, 8.25, 9, 10, 11};
  std::vector<double> b = a;
  b[0] = 9.75;
  b[4] = std::bit_cast<double>(uint64_t{0x79ba5d8c0cb3c000ULL});
  EXPECT_NE(composite_layers::values_fingerprint(a), composite_layers::values_fingerprint(b));
}

TEST(HistogramLayer, FingerprintsTellEveryValueAndItsPlace) {
  using composite_layers::values_fingerprint;
  std::vector<double> values(37);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.25;
  const uint64_t base = values_fingerprint(values);
  EXPECT_EQ(values_fingerprint(std::vector<double>(values)), base);
  // A change of one value in any lane or in the tail, an exchange of two, a value more or less.
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::vector<double> changed = values;
    changed[i] = std::nextafter(changed[i], 100.0);
    EXPECT_NE(values_fingerprint(changed), base) << i;
  }
  std::vector<double> swapped = values;
  std::swap(swapped[1], swapped[2]);
  EXPECT_NE(values_fingerprint(swapped), base);
  std::vector<double> longer = values;
  longer.push_back(0.0);
  EXPECT_NE(values_fingerprint(longer), base);
  EXPECT_NE(values_fingerprint(std::vector<double>(values.begin(), values.end() - 1)), base);
  EXPECT_NE(values_fingerprint({}), values_fingerprint({0.0}));
}

// The fingerprint key's bytes where a sandbox refuses getrandom: the device serves them instead,
// and only when it cannot either does the draw fail, naming both failures.
struct RefusedGetrandom {
  static inline int error = 0;
  static inline int calls = 0;
  static ssize_t call(void*, size_t, unsigned int) {
    ++calls;
    errno = error;
    return -1;
  }
};

// Fails once with EINTR (a signal arrived), then gives 3 bytes a call.
ssize_t interrupted_then_slow(void* buffer, size_t length, unsigned int) {
  static int calls = 0;
  if (calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  const size_t n = std::min<size_t>(length, 3);
  std::memset(buffer, 0xab, n);
  return static_cast<ssize_t>(n);
}

std::string device_file(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(RandomBytes, WhereGetrandomIsRefusedTheDeviceServes) {
  for (const int refusal : {ENOSYS, EPERM, EINVAL}) {
    RefusedGetrandom::error = refusal;
    RefusedGetrandom::calls = 0;
    // A character device of the number asked for serves: /dev/zero standing in for the kernel's
    // random device.
    std::array<std::byte, 16> key{};
    key.fill(std::byte{0xff});
    random_bytes(key, RandomSources{&RefusedGetrandom::call, "/dev/zero", makedev(1, 5)});
    for (const std::byte b : key) EXPECT_EQ(b, std::byte{0}) << refusal;
    EXPECT_EQ(RefusedGetrandom::calls, 1) << refusal;  // a refusal is not asked again
    // The kernel's own.
    std::array<std::byte, 16> a{}, b{};
    random_bytes(a, RandomSources{&RefusedGetrandom::call});
    random_bytes(b, RandomSources{&RefusedGetrandom::call});
    EXPECT_NE(a, b) << refusal;
  }
}

TEST(RandomBytes, GetrandomIsRetriedWhenInterruptedAndReadToTheEnd) {
  std::array<std::byte, 16> key{};
  random_bytes(key, RandomSources{&interrupted_then_slow, "/nonexistent/varnu-random"});
  for (const std::byte b : key) EXPECT_EQ(b, std::byte{0xab});
}

TEST(RandomBytes, FailsNamingBothSourcesWhenNeitherServes) {
  RefusedGetrandom::error = ENOSYS;
  // In a chroot, a plain file (or another device) may stand where the kernel's random device is:
  // it is not read.
  const std::string plain = device_file("varnu_random_plain", "0123456789abcdefXYZ");
  const dev_t urandom = makedev(1, 9);
  struct Case {
    std::string device;
    dev_t number;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"/nonexistent/varnu-random", urandom, "/nonexistent/varnu-random cannot be read (No such file or directory)"},
      {plain, urandom, plain + " cannot be read (it is not the kernel's random device)"},
      {"/dev/zero", urandom, "/dev/zero cannot be read (it is not the kernel's random device)"},
      {"/dev/null", makedev(1, 3), "/dev/null cannot be read (it ended after 0 of 16 bytes)"},
  };
  for (const Case& c : cases) {
    std::array<std::byte, 16> key{};
    try {
      random_bytes(key, RandomSources{&RefusedGetrandom::call, c.device.c_str(), c.number});
      ADD_FAILURE() << "no failure for " << c.device;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot draw random bytes: getrandom failed (Function not implemented) and " +
                                           c.expected);
    }
  }
}

TEST(RandomBytes, TheSystemSourcesGiveDifferentKeys) {
  std::array<std::byte, 16> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
}

}  // namespace

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cstdint>
#include <thread>
#include <vector>

#include "numeric_data.hpp"
#include "process_memory.hpp"
#include "spare_buffers.hpp"

using varnu::SpareBuffers;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A buffer of `bytes` bytes of floats, every element `value`.
std::vector<float> floats(std::size_t bytes, float value = 7.0f) { return std::vector<float>(bytes / 4, value); }

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

}  // namespace

TEST(SpareBuffers, ATakeOfAFittingSizeReusesTheBufferGivenBack) {
  SpareBuffers spares;
  struct Case {
    const char* what;
    std::size_t take_bytes;
    bool reused;
  };
  for (const Case& c : {Case{"same size", 4 * kMiB, true}, Case{"a little smaller", 3 * kMiB, true},
                        Case{"half", 2 * kMiB, true}, Case{"less than half", 2 * kMiB - 4, false},
                        Case{"larger", 4 * kMiB + 4, false}, Case{"small", 4096, false}}) {
    std::vector<float> given = floats(4 * kMiB);
    const float* memory = given.data();
    spares.give(std::move(given));
    EXPECT_EQ(spares.kept_bytes(), 4 * kMiB) << c.what;
    const std::vector<float> taken = spares.take<float>(c.take_bytes / 4);
    EXPECT_EQ(taken.size(), c.take_bytes / 4) << c.what;
    EXPECT_TRUE(all_zero(taken)) << c.what;  // value-initialised, whichever memory it is in
    EXPECT_EQ(taken.data() == memory, c.reused) << c.what;
    EXPECT_EQ(spares.kept_bytes(), c.reused ? 0 : 4 * kMiB) << c.what;
    spares.release();
    EXPECT_EQ(spares.kept_bytes(), 0u);
  }
  // Only a buffer of the same element type, the closest fit of those kept.
  std::vector<float> large = floats(8 * kMiB);
  std::vector<float> close = floats(5 * kMiB);
  const float* close_memory = close.data();
  spares.give(std::move(large));
  spares.give(std::move(close));
  spares.give(std::vector<int32_t>(kMiB));
  EXPECT_EQ(spares.take<float>(kMiB).data(), close_memory);
  EXPECT_EQ(spares.kept_bytes(), 12 * kMiB);
  // Small buffers are not kept.
  spares.give(std::vector<float>(1000));
  EXPECT_EQ(spares.kept_bytes(), 12 * kMiB);
}

TEST(SpareBuffers, TheBudgetBoundsWhatIsKeptDroppingTheOldest) {
  SpareBuffers spares(10 * kMiB);
  std::vector<const float*> memory;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> given = floats(4 * kMiB);
    memory.push_back(given.data());
    spares.give(std::move(given));
    EXPECT_LE(spares.kept_bytes(), 10 * kMiB);
  }
  EXPECT_EQ(spares.kept_bytes(), 8 * kMiB);
  // The two given last are kept.
  const std::vector<float> a = spares.take<float>(kMiB);
  const std::vector<float> b = spares.take<float>(kMiB);
  EXPECT_EQ(std::min(a.data(), b.data()), std::min(memory[2], memory[3]));
  EXPECT_EQ(std::max(a.data(), b.data()), std::max(memory[2], memory[3]));
  EXPECT_EQ(spares.kept_bytes(), 0u);
  // One larger than the whole budget is not kept, and takes nothing from what is.
  spares.give(floats(4 * kMiB));
  spares.give(floats(12 * kMiB));
  EXPECT_EQ(spares.kept_bytes(), 4 * kMiB);
}

TEST(SpareBuffers, ASharedListComesBackWhenItsLastOwnerLetsGo) {
  SpareBuffers spares;
  std::vector<float> values = floats(2 * kMiB, 1.5f);
  const float* memory = values.data();
  auto list = spares.share(std::move(values));
  auto copy = list;
  list.reset();
  EXPECT_EQ(spares.kept_bytes(), 0u);
  EXPECT_EQ((*copy)[0], 1.5f);
  copy.reset();
  EXPECT_EQ(spares.kept_bytes(), 2 * kMiB);
  EXPECT_EQ(spares.take<float>(kMiB / 4).data(), memory);
}

TEST(SpareBuffers, ClosedTheyKeepNothing) {
  SpareBuffers spares;
  auto list = spares.share(floats(2 * kMiB));
  spares.give(floats(2 * kMiB));
  spares.close();
  EXPECT_EQ(spares.kept_bytes(), 0u);
  spares.give(floats(2 * kMiB));
  list.reset();  // freed, not kept
  EXPECT_EQ(spares.kept_bytes(), 0u);
  EXPECT_EQ(spares.take<float>(kMiB).size(), kMiB);
}

TEST(SpareBuffers, WhatIsKeptIsFreedOnceNothingWasTakenOrGivenForARest) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRest = 2s;
  SpareBuffers spares(SpareBuffers::kBudgetBytes, kRest);
  const auto first = Clock::now();
  spares.give(floats(2 * kMiB));
  std::this_thread::sleep_for(kRest / 2);
  const auto second = Clock::now();
  spares.give(floats(2 * kMiB));  // uses keep both
  std::this_thread::sleep_for(kRest / 2 + 300ms);
  // Past the rest after the first give, within the rest after the second: both still kept (on a
  // loaded machine the sleep may end later than that, and then this says nothing).
  const std::size_t kept = spares.kept_bytes();
  if (Clock::now() - second < kRest && Clock::now() - first >= kRest) {
    EXPECT_EQ(kept, 4 * kMiB);
  }
  for (int i = 0; i < 100 && spares.kept_bytes() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(spares.kept_bytes(), 0u);
}

// A column read from a number list is converted into a spare buffer and given back when the
// column is dropped; the next column of its size is converted into the same memory.
TEST(SpareBuffers, ColumnsReadFromNumberListsReuseTheirBuffers) {
  SpareBuffers& spares = varnu::spare_buffers();
  spares.release();
  const std::size_t n = kMiB;
  struct Case {
    const char* dtype;
    std::size_t bytes_each;
  };
  for (const Case& c : {Case{"Float32", 4}, Case{"Int32", 4}, Case{"Float64", 8}}) {
    docread::NumberListWriter writer(docread::NumberListWriter::Kind::Integers, n);
    for (std::size_t i = 0; i < n; ++i) writer.push_integer(static_cast<int64_t>(i % 250));
    const docread::Json document{{"dtype", c.dtype}, {"values", std::move(writer).finish()}};
    const void* memory = nullptr;
    for (int round = 0; round < 2; ++round) {
      auto column = std::make_unique<varnu::NumericData>(docread::read<varnu::NumericData>(document));
      ASSERT_EQ(column->len(), n);
      EXPECT_EQ(column->get_f64(n - 1), double((n - 1) % 250)) << c.dtype;
      const void* data = std::visit([](const auto& list) -> const void* { return list->data(); }, column->values());
      if (round == 1) {
        EXPECT_EQ(data, memory) << c.dtype;
      }
      memory = data;
      column.reset();
      EXPECT_EQ(spares.kept_bytes(), n * c.bytes_each) << c.dtype;
    }
    spares.release();
  }
}

namespace {
// The pages of this process in memory now.
long resident_pages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}
}  // namespace

TEST(SpareBuffers, PagesGivenBackLeaveTheProcessAndTheBlockReadsZero) {
  constexpr std::size_t kBytes = std::size_t(16) << 20;
  const long page = sysconf(_SC_PAGESIZE);
  auto* block = static_cast<char*>(std::malloc(kBytes));
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, kBytes);
  const long written = resident_pages();
  varnu::give_pages_back(block, kBytes);
  const long given = resident_pages();
  EXPECT_GE(written - given, static_cast<long>(kBytes / page) * 9 / 10);
  // Every whole page inside the block reads zero again.
  EXPECT_EQ(block[kBytes / 2], 0);
  block[kBytes / 2] = 1;  // still the caller's to write until it is freed
  std::free(block);
}

// Admission of requests by the memory they need: what a request's document holds, the budget the
// requests at once share, the refusal of a need beyond it, and the wait for room in the group.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "params.hpp"
#include "request_memory.hpp"
#include "run_test_util.hpp"
#include "runtime.hpp"

using namespace varnu;
using namespace std::chrono_literals;
using varnu::testing::failure_of;
using varnu::testing::run_request;

namespace {

constexpr std::size_t kMebibyte = std::size_t(1) << 20;

runtime::Task<int> admitted(MemoryAdmission& admission, std::size_t need, runtime::Places::Held& into) {
  co_await admission.admit(need, into);
  co_return 1;
}

// Runs the admission of `need` for at most `wait`: true when admitted in time.
bool admits_within(MemoryAdmission& admission, std::size_t need, runtime::Places::Held& into,
                   std::chrono::milliseconds wait) {
  try {
    return run_request(runtime::with_timeout(admitted(admission, need, into), wait)) == 1;
  } catch (const runtime::TimedOut&) {
    return false;
  }
}

params::Json float_column(std::size_t count) {
  docread::NumberListWriter list(docread::NumberListWriter::Kind::Floats, count);
  list.append_floats(count);
  return std::move(list).finish();
}

}  // namespace

TEST(RequestMemory, ADocumentsDataIsItsNumberListsWhereverTheyLie) {
  params::Json layer = params::Json::object();
  layer["position_x"] = {{"dtype", "Float32"}, {"values", float_column(1000)}};
  layer["fill_color"] = {{"color_mode", "Categorical"},
                         {"color_params", {{"codes", {{"dtype", "Int32"}, {"values", float_column(500)}}}}}};
  layer["camera"] = params::Json::array({1.0, 2.0, 3.0});  // numbers the reader did not pack
  layer["layer_id"] = "p";
  EXPECT_EQ(document_data_bytes(layer), 8 * 1000 + 8 * 500 + 3 * sizeof(params::Json));
  EXPECT_EQ(document_data_bytes(params::Json::object()), 0u);
  // A kind measured to take more per byte of data is reckoned so; a kind not measured takes the
  // default, and a need too large to reckon saturates instead of wrapping round.
  EXPECT_GT(layer_memory("PolygonLayer", kMebibyte), layer_memory("PointLayer", kMebibyte));
  EXPECT_GT(layer_memory("NoSuchLayer", kMebibyte), 0u);
  EXPECT_EQ(layer_memory("PolygonLayer", SIZE_MAX / 2), SIZE_MAX);
}

TEST(RequestMemory, RequestsTakeTheirNeedOfOneBudgetAndARequestBeyondItIsRefusedAtOnce) {
  MemoryAdmission admission(1024 * kMebibyte, 0, nullptr);
  ASSERT_EQ(admission.budget(), 384 * kMebibyte);
  runtime::Places::Held first, second, third;
  EXPECT_TRUE(admits_within(admission, 300 * kMebibyte, first, 5000ms));
  EXPECT_FALSE(admits_within(admission, 100 * kMebibyte, second, 50ms));  // queued, then gave up
  EXPECT_TRUE(admits_within(admission, 84 * kMebibyte, second, 5000ms));
  first = {};
  EXPECT_TRUE(admits_within(admission, 300 * kMebibyte, third, 5000ms));
  // Beyond the budget: refused without waiting for the others, naming the need and the limit.
  const auto started = std::chrono::steady_clock::now();
  runtime::Places::Held too_large;
  const std::string message = failure_of([&] { run_request(admitted(admission, 2000 * kMebibyte, too_large)); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_NE(message.find("2000 MiB"), std::string::npos) << message;
  EXPECT_NE(message.find("memory limit of 1024 MiB"), std::string::npos) << message;
  EXPECT_EQ(too_large.amount(), 0u);
}

TEST(RequestMemory, UnderAGroupLimitARequestWaitsForRoomBesideWhatTheGroupUses) {
  std::atomic<std::size_t> used{0};
  MemoryAdmission admission(1024 * kMebibyte, 1024 * kMebibyte, [&used]() -> std::optional<std::size_t> { return used.load(); });
  // Alone in this process, a request goes on whatever the group's other processes use.
  used = 1000 * kMebibyte;
  runtime::Places::Held first, second;
  EXPECT_TRUE(admits_within(admission, 100 * kMebibyte, first, 5000ms));
  // Beside it, another waits while the group has no room for its need (3/4 of the limit: 768 MiB).
  used = 700 * kMebibyte;
  auto waiting = std::async(std::launch::async, [&] { return admits_within(admission, 100 * kMebibyte, second, 5000ms); });
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  used = 600 * kMebibyte;  // another process gave memory back
  EXPECT_TRUE(waiting.get());
  // Once the others are done, one that waited for the group goes on.
  runtime::Places::Held third;
  used = 1000 * kMebibyte;
  auto last = std::async(std::launch::async, [&] { return admits_within(admission, 100 * kMebibyte, third, 5000ms); });
  EXPECT_EQ(last.wait_for(150ms), std::future_status::timeout);
  first = {};
  second = {};
  EXPECT_TRUE(last.get());
}

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "run_test_util.hpp"
#include "runtime.hpp"

using namespace varnu;
using namespace std::chrono_literals;
using cache::MemoKey;

namespace {

using varnu::testing::run_here;

// Each test uses keys of its own: the maps live as long as the thread.
MemoKey key(const char* test, std::vector<std::string> rest = {}) {
  MemoKey k{"test_memo", test};
  k.insert(k.end(), rest.begin(), rest.end());
  return k;
}

runtime::Task<std::vector<float>> counted(int* runs, std::vector<float> value) {
  ++*runs;
  co_return value;
}

runtime::Task<std::vector<float>> failing(int* runs) {
  ++*runs;
  throw std::runtime_error("store unavailable");
  co_return std::vector<float>{};
}

runtime::Task<std::vector<float>> after(std::chrono::milliseconds delay, int* runs, std::vector<float> value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  ++*runs;
  co_return value;
}

template <typename T>
runtime::Task<T> value_of(T value) {
  co_return value;
}

using SharedF32 = std::shared_ptr<const std::vector<float>>;

runtime::Task<SharedF32> memo(MemoKey k, bool enabled, runtime::Task<std::vector<float>> loader) {
  co_return co_await cache::use_memo_vec_f32(std::move(k), enabled, std::move(loader));
}

}  // namespace

TEST(MemoCache, HitReturnsTheSameValueWithoutRunningTheLoader) {
  int runs = 0;
  SharedF32 first = run_here(memo(key("hit"), true, counted(&runs, {1, 2})));
  SharedF32 second = run_here(memo(key("hit"), true, counted(&runs, {9})));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*second, (std::vector<float>{1, 2}));
}

TEST(MemoCache, FailuresAreNotRememberedAndRunAgain) {
  int runs = 0;
  EXPECT_THROW(run_here(memo(key("fail"), true, failing(&runs))), std::runtime_error);
  EXPECT_THROW(run_here(memo(key("fail"), true, failing(&runs))), std::runtime_error);
  EXPECT_EQ(runs, 2);
  SharedF32 loaded = run_here(memo(key("fail"), true, counted(&runs, {3})));
  run_here(memo(key("fail"), true, counted(&runs, {4})));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(*loaded, std::vector<float>{3});
}

TEST(MemoCache, DisabledNeitherReadsNorWrites) {
  int runs = 0;
  run_here(memo(key("off"), true, counted(&runs, {1})));  // present in the map now
  SharedF32 a = run_here(memo(key("off"), false, counted(&runs, {2})));
  SharedF32 b = run_here(memo(key("off"), false, counted(&runs, {2})));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(*a, std::vector<float>{2});
  EXPECT_NE(a.get(), b.get());

  // Nothing was stored under a key only ever loaded with the cache off.
  run_here(memo(key("off_only"), false, counted(&runs, {5})));
  SharedF32 c = run_here(memo(key("off_only"), true, counted(&runs, {6})));
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(*c, std::vector<float>{6});
}

TEST(MemoCache, KeysCompareElementByElement) {
  int runs = 0;
  const std::vector<MemoKey> keys{key("keys", {"a", "b"}), key("keys", {"b", "a"}), key("keys", {"ab"}),
                                  key("keys", {"a", "b", ""}), key("keys", {"", "ab"})};
  for (size_t i = 0; i < keys.size(); ++i) {
    SharedF32 v = run_here(memo(keys[i], true, counted(&runs, {float(i)})));
    EXPECT_EQ(*v, std::vector<float>{float(i)});
  }
  EXPECT_EQ(runs, int(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(*run_here(memo(keys[i], true, counted(&runs, {-1}))), std::vector<float>{float(i)});
  }
  EXPECT_EQ(runs, int(keys.size()));
}

TEST(MemoCache, ValueTypesHaveSeparateMaps) {
  int runs = 0;
  run_here(memo(key("types"), true, counted(&runs, {1})));
  auto ints = run_here(cache::use_memo_vec_i32(key("types"), true, value_of(std::vector<int32_t>{7})));
  auto texts = run_here(cache::use_memo_vec_string(key("types"), true, value_of(std::vector<std::string>{"x"})));
  EXPECT_EQ(*ints, std::vector<int32_t>{7});
  EXPECT_EQ(*texts, std::vector<std::string>{"x"});
}

namespace {

// A loader that fills the same map with many entries while its caller waits: the caller must not
// keep anything of the map across its wait.
runtime::Task<std::vector<float>> loader_that_memoises(int* runs) {
  for (int i = 0; i < 200; ++i) {
    MemoKey k = key("nested");
    k.push_back(std::to_string(i));
    std::vector<float> value(1, float(i));
    co_await cache::use_memo_vec_f32(std::move(k), true, counted(runs, std::move(value)));
  }
  co_return std::vector<float>(1, -1.0f);
}

runtime::Task<SharedF32> outer_then_lookup(int* runs) {
  co_await memo(key("nested_outer"), true, loader_that_memoises(runs));
  std::vector<float> unused(1, 0.0f);
  co_return co_await memo(key("nested_outer"), true, counted(runs, std::move(unused)));
}

// Two loads of one key interleaved on one thread.
runtime::Task<std::vector<SharedF32>> two_misses(int* runs) {
  std::vector<runtime::Task<SharedF32>> tasks;
  std::vector<float> one(1, 1.0f), two(1, 2.0f);
  tasks.push_back(memo(key("race"), true, after(20ms, runs, std::move(one))));
  tasks.push_back(memo(key("race"), true, after(40ms, runs, std::move(two))));
  co_return co_await runtime::when_all(std::move(tasks));
}

}  // namespace

TEST(MemoCache, InsertionsDuringALoadDoNotDisturbIt) {
  int runs = 0;
  SharedF32 v = run_here(outer_then_lookup(&runs));
  EXPECT_EQ(runs, 200);
  EXPECT_EQ(*v, std::vector<float>{-1});
}

TEST(MemoCache, ConcurrentMissesBothLoadAndTheLaterInsertionStays) {
  int runs = 0;
  auto both = run_here(two_misses(&runs));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(*both[0], std::vector<float>{1});
  EXPECT_EQ(*both[1], std::vector<float>{2});
  EXPECT_EQ(*run_here(memo(key("race"), true, counted(&runs, {3}))), std::vector<float>{2});
}

TEST(MemoCache, EachThreadHasItsOwnMaps) {
  int runs = 0;
  run_here(memo(key("threads"), true, counted(&runs, {1})));
  std::thread([&] { run_here(memo(key("threads"), true, counted(&runs, {2}))); }).join();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(*run_here(memo(key("threads"), true, counted(&runs, {3}))), std::vector<float>{1});
}

namespace {

// After the load, the entry must be in the map of whichever worker the task resumed on.
runtime::Task<bool> stored_where_resumed(int i) {
  int runs = 0;
  MemoKey k = key("resume");
  k.push_back(std::to_string(i));
  std::vector<float> value(1, float(i));
  co_await memo(k, true, after(std::chrono::milliseconds(1 + i % 5), &runs, std::move(value)));
  co_return cache::thread_map<std::vector<float>>().count(k) == 1;
}

}  // namespace

TEST(MemoCache, EntryLandsInTheMapOfTheThreadThatResumed) {
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 32; ++i) {
    auto promise = std::make_shared<std::promise<bool>>();
    results.push_back(promise->get_future());
    asio::co_spawn(runtime::make_request_executor(nullptr), stored_where_resumed(i),
                   [promise](std::exception_ptr e, bool ok) {
                     if (e) promise->set_exception(e);
                     else promise->set_value(ok);
                   });
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

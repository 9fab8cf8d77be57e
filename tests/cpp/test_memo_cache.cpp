#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache.hpp"
#include "layer.hpp"
#include "run_test_util.hpp"
#include "runtime.hpp"

using namespace varnu;
using namespace std::chrono_literals;
using cache::MemoKey;

namespace {

using varnu::testing::run_here;

// Each test uses keys of its own: the maps live as long as the process.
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
  co_return co_await cache::use_memo_vec_f32(std::move(k), enabled, std::move(loader), std::nullopt);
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
  auto ints = run_here(cache::use_memo_vec_i32(key("types"), true, value_of(std::vector<int32_t>{7}), std::nullopt));
  auto texts = run_here(cache::use_memo_vec_string(key("types"), true, value_of(std::vector<std::string>{"x"}),
                                                      std::nullopt));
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
    co_await cache::use_memo_vec_f32(std::move(k), true, counted(runs, std::move(value)), std::nullopt);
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

// The memo under a time-out; null when it timed out.
runtime::Task<SharedF32> memo_within(MemoKey k, std::chrono::milliseconds limit,
                                     runtime::Task<std::vector<float>> loader) {
  try {
    co_return co_await runtime::with_timeout(memo(std::move(k), true, std::move(loader)), limit);
  } catch (const runtime::TimedOut&) {
    co_return nullptr;
  }
}

}  // namespace

TEST(MemoCache, InsertionsDuringALoadDoNotDisturbIt) {
  int runs = 0;
  SharedF32 v = run_here(outer_then_lookup(&runs));
  EXPECT_EQ(runs, 200);
  EXPECT_EQ(*v, std::vector<float>{-1});
}

TEST(MemoCache, ConcurrentMissesAwaitOneLoad) {
  int runs = 0;
  auto both = run_here(two_misses(&runs));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(both[0].get(), both[1].get());
  EXPECT_EQ(*both[1], std::vector<float>{1});
}

TEST(MemoCache, WaitersOfALoadThatTimesOutLoadThemselves) {
  // The first caller gives up after 10 ms; the second, which waited for it, then loads on its own.
  int runs = 0;
  auto both = run_here([&runs]() -> runtime::Task<std::vector<SharedF32>> {
    std::vector<runtime::Task<SharedF32>> tasks;
    tasks.push_back(memo_within(key("late_leader"), 10ms, after(300ms, &runs, {1})));
    tasks.push_back(memo_within(key("late_leader"), 5000ms, after(20ms, &runs, {2})));
    co_return co_await runtime::when_all(std::move(tasks));
  }());
  EXPECT_EQ(both[0], nullptr);
  ASSERT_NE(both[1], nullptr);
  EXPECT_EQ(*both[1], std::vector<float>{2});
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*run_here(memo(key("late_leader"), true, counted(&runs, {3}))), std::vector<float>{2});
}

TEST(MemoCache, AWaiterThatTimesOutLeavesTheLoadToFinish) {
  int runs = 0;
  auto both = run_here([&runs]() -> runtime::Task<std::vector<SharedF32>> {
    std::vector<runtime::Task<SharedF32>> tasks;
    tasks.push_back(memo_within(key("late_waiter"), 5000ms, after(60ms, &runs, {1})));
    tasks.push_back(memo_within(key("late_waiter"), 10ms, after(1ms, &runs, {2})));
    co_return co_await runtime::when_all(std::move(tasks));
  }());
  ASSERT_NE(both[0], nullptr);
  EXPECT_EQ(*both[0], std::vector<float>{1});
  EXPECT_EQ(both[1], nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(run_here(memo(key("late_waiter"), true, counted(&runs, {3}))).get(), both[0].get());
}

TEST(MemoCache, ALoadDroppedUnfinishedReleasesItsKey) {
  // A load whose event loop goes away with it still waiting (as at the end of the process) must
  // not leave later callers waiting for it.
  int runs = 0;
  {
    asio::io_context io;
    asio::co_spawn(io, memo(key("dropped"), true, after(3600s, &runs, {1})), asio::detached);
    io.run_for(20ms);
  }
  EXPECT_EQ(*run_here(memo(key("dropped"), true, counted(&runs, {2}))), std::vector<float>{2});
  EXPECT_EQ(runs, 1);
}

TEST(MemoCache, EveryThreadSharesTheMaps) {
  int runs = 0;
  SharedF32 here = run_here(memo(key("threads"), true, counted(&runs, {1})));
  SharedF32 there;
  std::thread([&] { there = run_here(memo(key("threads"), true, counted(&runs, {2}))); }).join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(here.get(), there.get());
}

TEST(MemoCache, RequestsOnEveryWorkerAwaitOneLoad) {
  std::atomic<int> runs{0};
  std::vector<std::future<SharedF32>> results;
  for (int i = 0; i < 32; ++i) {
    auto promise = std::make_shared<std::promise<SharedF32>>();
    results.push_back(promise->get_future());
    auto load = [](std::atomic<int>* runs, int i) -> runtime::Task<std::vector<float>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
      co_await timer.async_wait(asio::use_awaitable);
      ++*runs;
      co_return std::vector<float>(1, float(i));
    };
    asio::co_spawn(runtime::make_request_executor(nullptr), memo(key("workers"), true, load(&runs, i)),
                   [promise](std::exception_ptr e, SharedF32 value) {
                     if (e) promise->set_exception(e);
                     else promise->set_value(std::move(value));
                   });
  }
  std::vector<SharedF32> values;
  for (auto& r : results) values.push_back(r.get());
  EXPECT_EQ(runs.load(), 1);
  for (const auto& v : values) EXPECT_EQ(v.get(), values.front().get());
}

namespace {

std::shared_ptr<const void> floats(std::size_t n) { return std::make_shared<const std::vector<float>>(n, 1.0f); }

}  // namespace

TEST(MemoCache, BudgetDropsTheLeastRecentlyUsed) {
  const std::type_index type(typeid(std::vector<float>));
  const std::size_t value_bytes = 4000;
  cache::detail::MemoStore store(3 * (value_bytes + 400));
  for (const char* name : {"a", "b", "c"}) store.remember(type, key(name), floats(1000), value_bytes, std::nullopt);
  EXPECT_TRUE(store.find(type, key("a"), std::nullopt));  // now the most recently used; "b" the least
  store.remember(type, key("d"), floats(1000), value_bytes, std::nullopt);
  EXPECT_FALSE(store.find(type, key("b"), std::nullopt));
  for (const char* name : {"a", "c", "d"}) EXPECT_TRUE(store.find(type, key(name), std::nullopt)) << name;
  EXPECT_LE(store.held(), store.budget());

  // A value beyond the whole budget is not kept, and pushes nothing out.
  store.remember(type, key("huge"), floats(1), store.budget() + 1, std::nullopt);
  EXPECT_FALSE(store.find(type, key("huge"), std::nullopt));
  for (const char* name : {"a", "c", "d"}) EXPECT_TRUE(store.find(type, key(name), std::nullopt)) << name;

  // Replacing a value counts only the new one; types keep separate entries under one key.
  store.remember(type, key("a"), floats(1), 10, std::nullopt);
  store.remember(std::type_index(typeid(int)), key("a"), std::make_shared<const int>(1), 10, std::nullopt);
  EXPECT_TRUE(store.find(type, key("a"), std::nullopt));
  EXPECT_TRUE(store.find(std::type_index(typeid(int)), key("a"), std::nullopt));
  EXPECT_LT(store.held(), 3 * (value_bytes + 400));

  cache::detail::MemoStore none(0);
  none.remember(type, key("a"), floats(1), 0, std::nullopt);
  EXPECT_FALSE(none.find(type, key("a"), std::nullopt));
}

namespace {

zarr::StoreStamp stamp_of(const std::string& store) { return {store, zarr::current_registration(store)}; }

runtime::Task<SharedF32> memo_from(MemoKey k, zarr::StoreStamp source, runtime::Task<std::vector<float>> loader) {
  co_return co_await cache::use_memo_vec_f32(std::move(k), true, std::move(loader), std::move(source));
}

// A load during which the host registers `store` again.
runtime::Task<std::vector<float>> registered_again_meanwhile(int* runs, std::string store, std::vector<float> value) {
  ++*runs;
  forget_store(store, true);
  co_return value;
}

}  // namespace

TEST(MemoCache, ForgettingAStoreDropsItsValuesAndNoOthers) {
  const std::type_index type(typeid(std::vector<float>));
  cache::detail::MemoStore store(1 << 20);
  store.remember(type, key("forget_a"), floats(1000), 4000, stamp_of("memo-forget-a"));
  store.remember(type, key("forget_b"), floats(1000), 4000, stamp_of("memo-forget-b"));
  store.remember(type, key("forget_none"), floats(1000), 4000, std::nullopt);
  const std::size_t held = store.held();
  SharedF32 kept =
      std::static_pointer_cast<const std::vector<float>>(store.find(type, key("forget_a"), stamp_of("memo-forget-a")));
  store.forget("memo-forget-a");
  EXPECT_FALSE(store.find(type, key("forget_a"), stamp_of("memo-forget-a")));
  EXPECT_TRUE(store.find(type, key("forget_b"), stamp_of("memo-forget-b")));
  EXPECT_TRUE(store.find(type, key("forget_none"), std::nullopt));
  EXPECT_LT(store.held(), held - 4000);
  EXPECT_EQ(kept->size(), 1000u);  // a caller holding the value keeps it
}

TEST(MemoCache, AStoreRegisteredAgainIsLoadedAgain) {
  const std::string name = "memo-registered-again";
  int runs = 0;
  const zarr::StoreStamp first = stamp_of(name);
  run_here(memo_from(key("again"), first, counted(&runs, {1})));
  EXPECT_EQ(*run_here(memo_from(key("again"), first, counted(&runs, {2}))), std::vector<float>{1});
  forget_store(name, true);
  EXPECT_EQ(*run_here(memo_from(key("again"), stamp_of(name), counted(&runs, {3}))), std::vector<float>{3});
  EXPECT_EQ(runs, 2);

  // A load begun under one registration gives its caller the value but does not remember it.
  const zarr::StoreStamp before = stamp_of(name);
  SharedF32 late = run_here(memo_from(key("late"), before, registered_again_meanwhile(&runs, name, {4})));
  EXPECT_EQ(*late, std::vector<float>{4});
  EXPECT_EQ(*run_here(memo_from(key("late"), stamp_of(name), counted(&runs, {5}))), std::vector<float>{5});
  // A request of the earlier registration is served nothing of the new one, and keeps nothing.
  EXPECT_EQ(*run_here(memo_from(key("late"), before, counted(&runs, {6}))), std::vector<float>{6});
  EXPECT_EQ(*run_here(memo_from(key("late"), before, counted(&runs, {7}))), std::vector<float>{7});
  EXPECT_EQ(runs, 6);
}

TEST(MemoCache, HandlesOfAStoreRegisteredAgainAreMadeAfresh) {
  const std::string name = "memo-handles";
  forget_store(name, true);  // served: handles of names not served are not kept
  ViewParams view;
  const StoreHandle before = view.get_store(name);
  EXPECT_EQ(view.get_store(name), before);
  forget_store(name, true);
  const StoreHandle after = view.get_store(name);
  EXPECT_NE(after, before);
  EXPECT_GT(after->stamp().registration, before->stamp().registration);
  EXPECT_EQ(before->stamp().name, name);
}

TEST(MemoCache, ANameNotServedKeepsNoHandle) {
  const std::string name = "memo-not-served";
  ViewParams view;
  const StoreHandle first = view.get_store(name);
  EXPECT_NE(view.get_store(name), first);  // each request's own
  EXPECT_EQ(first->stamp().registration, 0u);
  forget_store(name, true);
  EXPECT_EQ(view.get_store(name), view.get_store(name));
  forget_store(name, false);
}

TEST(MemoCache, AnUnregisteredNameKeepsNoRegistration) {
  const std::string name = "memo-unregistered";
  forget_store(name, true);
  const zarr::StoreStamp registered = stamp_of(name);
  EXPECT_GT(registered.registration, 0u);
  forget_store(name, false);
  EXPECT_EQ(zarr::current_registration(name), 0u);  // nothing is kept of a name no longer served
  EXPECT_FALSE(zarr::is_current(registered));
  // Registered again, the name takes a number that no earlier registration had.
  forget_store(name, true);
  EXPECT_FALSE(zarr::is_current(registered));
  EXPECT_GT(zarr::current_registration(name), registered.registration);
}

namespace {

// What the host serves under each name, and a factory of handles to it.
struct Host {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<float>> served;
};

Host& host() {
  static Host made;
  return made;
}

// A store of one column: the one the host served when the handle was made.
class ColumnStore final : public zarr::HostStore {
 public:
  ColumnStore(const std::string& name, std::vector<float> column) : HostStore(name, false), column(std::move(column)) {}
  zarr::ZarrPeekResult peek(const std::string&) const override { return zarr::ZarrPeekResult::Ready; }
  zarrlib::Task<std::optional<zarr::Bytes>> get(const std::string&) const override { throw std::logic_error("unread"); }
  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string&, const std::vector<zarrlib::ByteRange>&) const override {
    throw std::logic_error("unread");
  }
  const std::vector<float> column;
};

StoreHandle host_store(const std::string& name, bool) {
  Host& h = host();
  std::lock_guard lock(h.mutex);
  return std::make_shared<ColumnStore>(name, h.served[name]);
}

runtime::Task<std::vector<float>> read_column(StoreHandle handle) {
  co_return static_cast<const ColumnStore&>(*handle).column;
}

// A request's column (read from its handle, or remembered) and the sum derived from it.
SharedF32 column_of(const StoreHandle& handle) {
  return run_here(memo_from(key("pressure_column"), handle->stamp(), read_column(handle)));
}
float sum_of(const StoreHandle& handle, const std::vector<float>& column) {
  float sum = 0.0f;
  for (const float v : column) sum += v;
  return run_here(memo_from(key("pressure_sum"), handle->stamp(), value_of(std::vector<float>{sum})))->front();
}

}  // namespace

// The host registers a store again while requests run. Registering counts the new registration
// first and then drops what was remembered of the name: a request that makes its handle in
// between (as stores_from_params does) must be served nothing of the earlier store, nor can what
// it derives and remembers be of the earlier store; a request still holding a handle of the
// earlier registration reads the earlier store and remembers nothing.
TEST(MemoCache, NothingOfAnEarlierRegistrationIsServedWhileItIsForgotten) {
  const std::string name = "memo-pressure";
  Host& h = host();
  h.served[name] = {1, 2, 3};
  zarr::set_store_factory(&host_store);
  forget_store(name, true);
  const StoreHandle first = zarr::make_store(name, false);
  EXPECT_EQ(sum_of(first, *column_of(first)), 6.0f);

  {
    std::lock_guard lock(h.mutex);
    h.served[name] = {10, 20, 30};
  }
  zarr::count_registration(name, true);  // counted; nothing dropped yet
  const StoreHandle during = zarr::make_store(name, false);
  const SharedF32 column = column_of(during);
  EXPECT_EQ(*column, (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(sum_of(during, *column), 60.0f);
  cache::forget_store(name);  // the dropping, done

  const StoreHandle after = zarr::make_store(name, false);
  EXPECT_EQ(sum_of(after, *column_of(after)), 60.0f);
  EXPECT_EQ(sum_of(first, *column_of(first)), 6.0f);

  zarr::set_store_factory(nullptr);
  forget_store(name, false);
}

// A request takes one handle per store name, shared by the views of all its layers: its layers
// read the registration it took first, and the next request reads the new one.
TEST(MemoCache, ARequestKeepsTheHandleItTookAcrossARegistration) {
  const std::string name = "memo-request-keeps";
  forget_store(name, true);
  ViewParams request;
  request.taken_stores = std::make_shared<TakenStores>();
  const StoreHandle taken = request.get_store(name);
  forget_store(name, true);
  EXPECT_EQ(request.get_store(name), taken);
  EXPECT_EQ(request.clone().get_store(name), taken);  // another layer of the request
  ViewParams next;
  next.taken_stores = std::make_shared<TakenStores>();
  EXPECT_GT(next.get_store(name)->stamp().registration, taken->stamp().registration);
  forget_store(name, false);
}

TEST(MemoCache, BudgetTextReadsBytesWithBinaryUnits) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
      {"0", 0},
      {"123", 123},
      {"64K", 64 << 10},
      {"64KiB", 64 << 10},
      {"512m", std::size_t{512} << 20},
      {"2G", std::size_t{2} << 30},
      {"2GB", std::size_t{2} << 30},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5G", std::nullopt},
      {"12 M", std::nullopt},
      {"1T", std::nullopt},
      {"G", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(cache::detail::parse_bytes(text), bytes) << text;
}

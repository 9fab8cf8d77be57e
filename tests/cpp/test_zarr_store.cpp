// The store vocabulary: which failures mean "the data is not there yet", and the handle a store
// name gives when nothing serves stores.

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_test_util.hpp"
#include "zarr.hpp"
#include "zarr_test_util.hpp"

namespace varnu::zarr {
namespace {

using varnu::testing::run_here;

// `inner` nested inside another error, as std::throw_with_nested leaves it.
std::exception_ptr nested(const std::exception_ptr& inner) {
  // Rethrowing makes `inner` the exception being handled, which std::throw_with_nested needs: it
  // captures whatever is current at the throw. `inner` must not be null, because
  // std::rethrow_exception has no defined behaviour for a null pointer.
  try {
    std::rethrow_exception(inner);
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("while reading \"x/0\""));
    } catch (...) {
      // Here the current exception is the outer runtime_error, which carries `inner` as its nested
      // exception.
      return std::current_exception();
    }
  }
  // Not reached, since the rethrow always throws and the handler returns.
  return nullptr;
}

TEST(ZarrStore, OnlyTimedOutStorageErrorsMeanNotReady) {
  using zarrlib::IoErrorKind;
  using zarrlib::StorageError;
  const std::exception_ptr not_ready = std::make_exception_ptr(make_storage_error());
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool timed_out;
  };
  // The kind TimedOut or the OS code ETIMEDOUT is enough, at either nesting depth tried; the text
  // decides nothing, so "too slow" in a plain Error and "timed out" in a runtime_error are both
  // false. The thrown int 110 checks that a bare number is not taken for an OS code, and the null
  // pointer must give false rather than be rethrown.
  const std::vector<Case> cases{
      {"the not-ready error", not_ready, true},
      {"OS error 110 of another kind", std::make_exception_ptr(StorageError(IoErrorKind::Other, "slow", ETIMEDOUT)),
       true},
      {"kind timed out with another message", std::make_exception_ptr(StorageError(IoErrorKind::TimedOut, "late")),
       true},
      {"the not-ready error nested in another error", nested(not_ready), true},
      {"two levels of nesting", nested(nested(not_ready)), true},
      {"not found", std::make_exception_ptr(StorageError(IoErrorKind::NotFound, "gone")), false},
      {"another OS error", std::make_exception_ptr(StorageError(IoErrorKind::Other, "denied", EACCES)), false},
      {"not found nested", nested(std::make_exception_ptr(StorageError(IoErrorKind::NotFound, "gone"))), false},
      {"a plain reader error", std::make_exception_ptr(zarrlib::Error("too slow")), false},
      {"std::runtime_error", std::make_exception_ptr(std::runtime_error("timed out")), false},
      {"not an exception class", std::make_exception_ptr(110), false},
      {"no error", nullptr, false},
  };
  // Every row fails at this same line, so the label tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(is_timed_out_storage_error(c.error), c.timed_out) << c.what;
}

TEST(ZarrStore, TheNotReadyErrorIsTimedOutTooSlow) {
  const zarrlib::StorageError e = make_storage_error();
  EXPECT_EQ(e.kind, zarrlib::IoErrorKind::TimedOut);
  EXPECT_STREQ(e.what(), "too slow");
}

// Restores "nothing serves stores" when a test ends.
struct FactoryScope {
  explicit FactoryScope(StoreFactory f) { set_store_factory(f); }
  // Resets to no factory, not to the one set before, so scopes must not be nested: the end of an
  // inner one would also uninstall the outer one's factory.
  ~FactoryScope() { set_store_factory(nullptr); }
};

TEST(ZarrStore, WithoutAFactoryEveryReadFailsNamingTheStore) {
  FactoryScope none(nullptr);
  const StoreHandle store = make_store("cells", false);
  // ASSERT stops the test here, as the lines below dereference the handle.
  ASSERT_TRUE(store);
  EXPECT_EQ(store->store_id(), "cells");
  EXPECT_FALSE(store->wait_for_store_gets());
  const std::string expected = "no host serves store \"cells\"";
  // Only a StorageError is turned into its text; another exception type escapes and fails the
  // test, and a read that succeeds gives "<no error>", which never equals `expected`.
  const auto message_of = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const zarrlib::StorageError& e) {
      EXPECT_FALSE(is_timed_out_storage_error(std::current_exception())) << e.what();
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_EQ(message_of([&] { (void)store->peek("a/.zarray"); }), expected);
  EXPECT_EQ(message_of([&] { (void)run_here(store->get("a/.zarray")); }), expected);
  EXPECT_EQ(message_of([&] { (void)run_here(store->get_chunk("a/0")); }), expected);
  EXPECT_EQ(message_of([&] { (void)run_here(store->get_partial_many("a/0", {zarrlib::ByteRange::last(4)})); }),
            expected);
  // An array open through it fails with that text inside the reader's message.
  try {
    (void)run_here(zarrlib::Array::open(store, "/a"));
    ADD_FAILURE() << "the open should fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
}

TEST(ZarrStore, AnInstalledFactoryMakesTheHandles) {
  // Static, so that the lambda below can use it without a capture; cleared first because it
  // outlives a run when tests are repeated in one process.
  static std::vector<std::pair<std::string, bool>> made;
  made.clear();
  FactoryScope scope([](const std::string& id, bool wait) -> StoreHandle {
    made.emplace_back(id, wait);
    return std::make_shared<varnu::testing::TestStore>(id, wait);
  });
  const StoreHandle a = make_store("a", true);
  const StoreHandle b = make_store("b", false);
  EXPECT_EQ(made, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}}));
  EXPECT_EQ(a->store_id(), "a");
  EXPECT_TRUE(a->wait_for_store_gets());
  EXPECT_NE(dynamic_cast<const varnu::testing::TestStore*>(b.get()), nullptr);
}

}  // namespace
}  // namespace varnu::zarr

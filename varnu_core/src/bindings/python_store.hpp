#pragma once
// The store handle served by the host's store protocol: the callables of the Python module
// varnu.zarr. Status peeks block the worker; fetches run on the request's captured event loop and
// are awaited.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings/python_support.hpp"
#include "zarr.hpp"

namespace varnu::bindings {

// A store that reads through varnu.zarr the registration of its store name that was current when
// the handle was made (varnu.zarr._registration): every read goes to the store served then, passed
// to the protocol's callables as their store name. Whole-value reads of metadata never peek; chunk
// and byte-range reads peek first unless `wait_for_store_gets` is set.
class AsyncZarritaStore final : public zarr::HostStore {
 public:
  // `registration` is the registration's object; null for a name served by no store (the name
  // alone is passed), or when it could not be had, with the reason in `failure`, which every read
  // then fails with.
  AsyncZarritaStore(zarr::StoreStamp stamp, bool wait_for_store_gets, PyRef registration, std::string failure)
      : HostStore(std::move(stamp), wait_for_store_gets),
        registration_(std::move(registration)),
        failure_(std::move(failure)) {}

  zarr::ZarrPeekResult peek(const std::string& key) const override;
  zarrlib::Task<std::optional<zarr::Bytes>> get(const std::string& key) const override;
  zarrlib::Task<std::optional<zarr::Bytes>> get_chunk(const std::string& key) const override;
  // One result per range, in range order, each read after the one before has finished.
  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override;

  // The store name the protocol's callables get: the registration's object, or the name itself.
  // Attached; throws the failure of a handle that has neither.
  PyRef store_argument() const;

 private:
  zarrlib::Task<zarrlib::RangeResult> fetch_byte_range(const std::string& key, const zarrlib::ByteRange& range) const;
  PyRef registration_;
  std::string failure_;
};

// Makes every store handle of the process an AsyncZarritaStore, and has varnu.zarr, when it is
// loaded already, count the registrations it made before (through `_forget_store` of the module,
// which must be in place). Attached; -1 with a Python error set on failure.
int install_python_stores();

// _forget_store(name, served): varnu.zarr serves something else under `name` now (a new store when
// `served`, none otherwise); everything remembered from the name is forgotten (varnu::forget_store).
// Returns the number of the new registration (0 for none).
PyObject* forget_store_py(PyObject* module, PyObject* args);

}  // namespace varnu::bindings

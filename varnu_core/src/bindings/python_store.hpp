#pragma once
// The store handle served by the host's store protocol: the callables of the Python module
// varnu.zarr. Status peeks block the worker; fetches run on the request's captured event loop and
// are awaited.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zarr.hpp"

namespace varnu::bindings {

// A store that reads through varnu.zarr under its store name. Whole-value reads of metadata
// never peek; chunk and byte-range reads peek first unless `wait_for_store_gets` is set.
class AsyncZarritaStore final : public zarr::HostStore {
 public:
  using HostStore::HostStore;

  zarr::ZarrPeekResult peek(const std::string& key) const override;
  zarrlib::Task<std::optional<zarr::Bytes>> get(const std::string& key) const override;
  zarrlib::Task<std::optional<zarr::Bytes>> get_chunk(const std::string& key) const override;
  // One result per range, in range order, each read after the one before has finished.
  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override;

 private:
  zarrlib::Task<zarrlib::RangeResult> fetch_byte_range(const std::string& key, const zarrlib::ByteRange& range) const;
};

// Makes every store handle of the process an AsyncZarritaStore.
void install_python_stores();

// _forget_store(name, served): varnu.zarr serves something else under `name` now (a new store when
// `served`, none otherwise); everything remembered from the name is forgotten (varnu::forget_store).
PyObject* forget_store_py(PyObject* module, PyObject* args);

}  // namespace varnu::bindings

#include "bindings/python_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/python_support.hpp"
#include "layer.hpp"

namespace varnu::bindings {
namespace {

constexpr const char* kStoreModule = "varnu.zarr";

// What the loop sends back for one fetch: the awaitable's result, or its error text.
struct FetchOutcome {
  PyRef result;
  std::optional<std::string> error;
};
using Clock = std::chrono::steady_clock;

// One fetch between a worker and the request's loop. The channel carries the outcome to the
// worker. The task running the awaitable, the timer that cancels it when the load's time limit
// passes, and whether the worker gave up waiting are touched attached only.
struct Fetch {
  Fetch(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline)
      : channel(ex), deadline(deadline) {}
  runtime::OneShot<FetchOutcome> channel;
  std::optional<Clock::time_point> deadline;
  PyRef task;
  PyRef timer;
  bool abandoned = false;
  std::atomic<bool> deadline_fired{false};
};

// Which value a store call is about, for its messages: ` for key "{key}" of store "{store}"`.
std::string about_key(const std::string& store_id, const std::string& key) {
  return " for key \"" + key + "\" of store \"" + store_id + "\"";
}

// The lead-in of a failed call into Python.
std::string call_failed(const char* name, const std::string& about) {
  return std::string("Python store call ") + name + " failed" + about + ": ";
}

// Calls varnu.zarr.<name>(*args); attached. Throws with the Python error on failure.
PyRef call_store(const char* name, PyObject* args, const std::string& about) {
  PyRef module = PyRef::steal(PyImport_ImportModule(kStoreModule));
  if (!module) throw_python_error(call_failed(name, about));
  PyRef callable = PyRef::steal(PyObject_GetAttrString(module.get(), name));
  if (!callable) throw_python_error(call_failed(name, about));
  PyRef result = PyRef::steal(PyObject_CallObject(callable.get(), args));
  if (!result) throw_python_error(call_failed(name, about));
  return result;
}

uint8_t status_call(const char* name, PyRef args, const std::string& about) {
  Attached attached;
  if (!args) throw_python_error(call_failed(name, about));
  PyRef result = call_store(name, args.get(), about);
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(result.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw_python_error(call_failed(name, about));
  if (overflow != 0 || value < 0 || value > 255) {
    throw std::runtime_error(call_failed(name, about) + "OverflowError: out of range integral type conversion attempted");
  }
  if (value > 2) throw std::runtime_error("Invalid ZarrPeekResult value from Python" + about);
  return static_cast<uint8_t>(value);
}

std::shared_ptr<Fetch>& fetch_of(PyObject* capsule) {
  return *static_cast<std::shared_ptr<Fetch>*>(PyCapsule_GetPointer(capsule, "varnu.fetch"));
}

PyObject* make_fetch_capsule(const std::shared_ptr<Fetch>& fetch) {
  return PyCapsule_New(new std::shared_ptr<Fetch>(fetch), "varnu.fetch", [](PyObject* capsule) {
    delete static_cast<std::shared_ptr<Fetch>*>(PyCapsule_GetPointer(capsule, "varnu.fetch"));
  });
}

// Attached: drops the fetch's deadline timer, if armed.
void cancel_timer(Fetch& fetch) {
  if (!fetch.timer) return;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(fetch.timer.get(), "cancel", nullptr));
  if (!cancelled) PyErr_Clear();
  fetch.timer.reset();
}

// Attached: cancels the fetch's task (from any thread; the loop runs the cancel) and its timer.
void cancel_task(Fetch& fetch) {
  cancel_timer(fetch);
  if (!fetch.task) return;
  PyRef loop = PyRef::steal(PyObject_CallMethod(fetch.task.get(), "get_loop", nullptr));
  PyRef cancel = PyRef::steal(PyObject_GetAttrString(fetch.task.get(), "cancel"));
  PyRef posted = loop && cancel ? PyRef::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "O", cancel.get()))
                                : PyRef{};
  if (!posted) PyErr_Clear();  // the loop is closed: the task never runs again anyway
}

// On the loop: the awaitable's task finished. Sends its result or error to the worker.
PyObject* fetch_done(PyObject* capsule, PyObject* task) {
  Fetch& fetch = *fetch_of(capsule);
  fetch.task.reset();
  cancel_timer(fetch);
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(task, "cancelled", nullptr));
  if (!cancelled || PyObject_IsTrue(cancelled.get()) == 1) {
    PyErr_Clear();
    fetch.channel.close();
    Py_RETURN_NONE;
  }
  PyRef result = PyRef::steal(PyObject_CallMethod(task, "result", nullptr));
  if (!result) {
    fetch.channel.send(FetchOutcome{PyRef{}, take_python_error()});
  } else {
    fetch.channel.send(FetchOutcome{std::move(result), std::nullopt});
  }
  Py_RETURN_NONE;
}

PyMethodDef fetch_done_def = {"_varnu_fetch_done", fetch_done, METH_O, nullptr};

// On the loop, when the load's time limit has passed: the read is of no use any more.
PyObject* fetch_deadline(PyObject* capsule, PyObject*) {
  Fetch& fetch = *fetch_of(capsule);
  fetch.deadline_fired = true;
  fetch.timer.reset();
  cancel_task(fetch);
  Py_RETURN_NONE;
}

PyMethodDef fetch_deadline_def = {"_varnu_fetch_deadline", fetch_deadline, METH_NOARGS, nullptr};

// Seconds from now until `deadline` (never negative), plus a millisecond, so that the loop's
// timer fires only once the load's own clock has passed it too.
double seconds_until(Clock::time_point deadline) {
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now()) + std::chrono::milliseconds(1);
  return std::chrono::duration<double>(left).count();
}

// On the loop, in the captured context: wraps the awaitable into a task and watches it; arms a
// timer that cancels the task when the load's time limit passes.
PyObject* fetch_start(PyObject* capsule, PyObject* awaitable) {
  const std::shared_ptr<Fetch>& fetch = fetch_of(capsule);
  if (fetch->abandoned) {
    // The worker stopped waiting before the loop got here: the awaitable is never run.
    PyRef closed = PyObject_HasAttrString(awaitable, "close") ? PyRef::steal(PyObject_CallMethod(awaitable, "close", nullptr))
                                                               : PyRef{};
    PyErr_Clear();
    fetch->channel.close();
    Py_RETURN_NONE;
  }
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef task = asyncio ? PyRef::steal(PyObject_CallMethod(asyncio.get(), "ensure_future", "O", awaitable)) : PyRef{};
  if (!task) {
    fetch->channel.send(FetchOutcome{PyRef{}, take_python_error()});
    Py_RETURN_NONE;
  }
  PyRef done = PyRef::steal(PyCFunction_New(&fetch_done_def, capsule));
  PyRef added = done ? PyRef::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", done.get())) : PyRef{};
  if (!added) {
    fetch->channel.send(FetchOutcome{PyRef{}, take_python_error()});
    Py_RETURN_NONE;
  }
  PyRef is_done = PyRef::steal(PyObject_CallMethod(task.get(), "done", nullptr));
  if (!is_done || PyObject_IsTrue(is_done.get()) != 0) {
    PyErr_Clear();
    Py_RETURN_NONE;  // its done callback is already scheduled
  }
  fetch->task = std::move(task);
  if (fetch->deadline) {
    PyRef on_deadline = PyRef::steal(PyCFunction_New(&fetch_deadline_def, capsule));
    PyRef loop = PyRef::steal(PyObject_CallMethod(fetch->task.get(), "get_loop", nullptr));
    if (on_deadline && loop) {
      fetch->timer = PyRef::steal(
          PyObject_CallMethod(loop.get(), "call_later", "dO", seconds_until(*fetch->deadline), on_deadline.get()));
    }
    if (!fetch->timer) PyErr_Clear();  // the worker's own clock still times the load out
  }
  Py_RETURN_NONE;
}

PyMethodDef fetch_start_def = {"_varnu_fetch_start", fetch_start, METH_O, nullptr};

[[noreturn]] void not_bytes(const std::string& about, const std::string& reason = "") {
  throw std::runtime_error("Failed to extract bytes from Python object" + about + reason);
}

// Items read from a sequence between two looks at the load's time limit.
constexpr Py_ssize_t kItemsPerTimeCheck = Py_ssize_t{1} << 16;
// Bytes reserved at most ahead of the items of a sequence: its length is only its own claim.
constexpr size_t kSequenceReserve = size_t{1} << 20;

// The bytes of a fetch's result (none for None). Attached. A sequence that claims more items than
// the range asked for fails at once; its items are read one by one, with the load's time limit
// checked in between, until it runs out or memory does.
std::optional<zarr::Bytes> to_bytes(PyObject* o, const std::string& about, std::optional<uint64_t> expected_length) {
  if (o == Py_None) return std::nullopt;
  if (PyBytes_Check(o)) {
    auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return zarr::Bytes(data, data + PyBytes_GET_SIZE(o));
  }
  if (PyByteArray_Check(o)) {
    auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
    return zarr::Bytes(data, data + PyByteArray_GET_SIZE(o));
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o)) not_bytes(about);
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    not_bytes(about);
  }
  const auto claimed = static_cast<uint64_t>(n);
  const std::string size = ": a sequence of " + std::to_string(claimed) + " items";
  if (expected_length && claimed != *expected_length) {
    not_bytes(about, size + " where " + std::to_string(*expected_length) + " bytes were asked for");
  }
  zarr::Bytes out;
  try {
    out.reserve(std::min<uint64_t>(claimed, kSequenceReserve));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i % kItemsPerTimeCheck == kItemsPerTimeCheck - 1) runtime::throw_if_load_time_passed();
      PyRef item = PyRef::steal(PySequence_GetItem(o, i));
      long v = item ? PyLong_AsLong(item.get()) : -1;
      if (v < 0 || v > 255) {
        PyErr_Clear();
        not_bytes(about, item ? size + ", item " + std::to_string(i) + " of which is not an int from 0 to 255"
                              : size + ", item " + std::to_string(i) + " of which does not read");
      }
      out.push_back(static_cast<uint8_t>(v));
    }
  } catch (const std::bad_alloc&) {
    not_bytes(about, size + ", more than memory holds");
  }
  return out;
}

// Calls the fetch callable and posts its awaitable to the request's loop. Attached inside.
void start_fetch(const char* name, PyRef (*make_args)(const void*), const void* arg_state, const std::string& about,
                 const std::shared_ptr<Fetch>& fetch) {
  Attached attached;
  PyTaskLocals* locals = current_py_task_locals();
  if (locals == nullptr) throw std::runtime_error("Failed to create future" + about + ": no event loop for this request");
  PyRef args = make_args(arg_state);
  if (!args) throw_python_error(call_failed(name, about));
  PyRef awaitable = call_store(name, args.get(), about);
  PyRef capsule = PyRef::steal(make_fetch_capsule(fetch));
  PyRef start = capsule ? PyRef::steal(PyCFunction_New(&fetch_start_def, capsule.get())) : PyRef{};
  PyRef posted;
  if (start) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(locals->loop.get(), "call_soon_threadsafe"));
    PyRef call_args = PyRef::steal(PyTuple_Pack(2, start.get(), awaitable.get()));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "context", locals->context.get()));
    if (method && call_args && kwargs) posted = PyRef::steal(PyObject_Call(method.get(), call_args.get(), kwargs.get()));
  }
  if (!posted) throw std::runtime_error("Failed to create future" + about + ": " + take_python_error());
}

// The worker stopped waiting for the fetch (its load timed out or its request was cancelled):
// the Python side stops too, and the wait's cancellation goes on up.
[[noreturn]] void abandon_fetch(Fetch& fetch) {
  try {
    Attached attached;
    fetch.abandoned = true;
    cancel_task(fetch);
  } catch (const std::runtime_error&) {
    // The interpreter is exiting: its loop runs nothing more.
  }
  throw asio::system_error(asio::error::operation_aborted);
}

// A fetch whose time limit passed (the loop cancelled it, or its answer came too late) ends the
// load as timed out.
void check_fetch_in_time(const Fetch& fetch) {
  if (fetch.deadline_fired) throw runtime::TimedOut();
  runtime::throw_if_load_time_passed();
}

// Turns what the loop sent back into bytes. Attached inside.
std::optional<zarr::Bytes> finish_fetch(const char* name, std::optional<FetchOutcome> outcome,
                                        const std::string& about, std::optional<uint64_t> expected_length) {
  if (!outcome) throw std::runtime_error("Failed to await future" + about);
  if (outcome->error) throw std::runtime_error("Failed to await future" + about + ": " + *outcome->error);
  std::optional<zarr::Bytes> bytes;
  {
    Attached attached;
    bytes = to_bytes(outcome->result.get(), about, expected_length);
    outcome->result.reset();
  }
  if (bytes && expected_length && bytes->size() != *expected_length) {
    throw std::runtime_error(std::string(name) + " returned " + std::to_string(bytes->size()) + " bytes where " +
                             std::to_string(*expected_length) + " were asked for" + about);
  }
  return bytes;
}

// Exceptions leave these coroutines only from plain function calls: g++ 12 mishandles a throw
// inside a coroutine body while a scoped guard of the body is alive.
runtime::Task<std::optional<zarr::Bytes>> fetch_call(const char* name, PyRef (*make_args)(const void*),
                                                     const void* arg_state, std::string about,
                                                     std::optional<uint64_t> expected_length) {
  std::optional<Clock::time_point> deadline;
  if (const auto& clock = runtime::current_load_clock()) deadline = clock->earliest();
  auto fetch = std::make_shared<Fetch>(co_await asio::this_coro::executor, deadline);
  start_fetch(name, make_args, arg_state, about, fetch);
  bool cancelled = false;
  std::optional<FetchOutcome> outcome = co_await fetch->channel.receive(&cancelled);
  if (cancelled) abandon_fetch(*fetch);
  check_fetch_in_time(*fetch);
  co_return finish_fetch(name, std::move(outcome), about, expected_length);
}

// The arguments of the protocol's callables: the handle's store name, then the key and the range.
// Built attached; the handle outlives the call.
struct KeyArgs {
  const AsyncZarritaStore& store;
  const std::string& key;
};
struct OffsetArgs {
  const AsyncZarritaStore& store;
  const std::string& key;
  uint64_t offset;
  uint64_t length;
};
struct SuffixArgs {
  const AsyncZarritaStore& store;
  const std::string& key;
  uint64_t length;
};

// "N" hands the new reference of the store name to the tuple.
PyRef key_args(const void* p) {
  auto* a = static_cast<const KeyArgs*>(p);
  return PyRef::steal(
      Py_BuildValue("(Ns#)", a->store.store_argument().release(), a->key.data(), Py_ssize_t(a->key.size())));
}
PyRef offset_args(const void* p) {
  auto* a = static_cast<const OffsetArgs*>(p);
  return PyRef::steal(Py_BuildValue("(Ns#KK)", a->store.store_argument().release(), a->key.data(),
                                    Py_ssize_t(a->key.size()), (unsigned long long)a->offset,
                                    (unsigned long long)a->length));
}
PyRef suffix_args(const void* p) {
  auto* a = static_cast<const SuffixArgs*>(p);
  return PyRef::steal(Py_BuildValue("(Ns#K)", a->store.store_argument().release(), a->key.data(),
                                    Py_ssize_t(a->key.size()), (unsigned long long)a->length));
}

uint8_t status_of(const char* name, PyRef (*make_args)(const void*), const void* arg_state, const std::string& about) {
  Attached attached;
  return status_call(name, make_args(arg_state), about);
}

zarrlib::RangeResult as_range_result(std::optional<zarr::Bytes> bytes) {
  if (!bytes) return zarrlib::Absent{};
  return std::move(*bytes);
}

// Throws the not-ready error when the host says the chunk is not there yet (and we may ask).
void check_chunk_ready(const AsyncZarritaStore& store, const std::string& key) {
  if (!store.wait_for_store_gets() && store.peek(key) == zarr::ZarrPeekResult::NotReady) {
    throw zarr::make_storage_error();
  }
}

// The handle reads the registration of `store_id` current now, stamped with its number. A name
// served by no store gets a handle that names the store by its name alone (varnu.zarr then looks
// it up at each read, and fails while none is registered), without a call into Python: text
// layers take the "__fonts__" store of every request, served or not. Making a handle does not
// fail: when varnu.zarr cannot say which registration is current (the interpreter is exiting,
// the module does not import), every read of the handle fails with the reason.
zarr::StoreHandle make_python_store(const std::string& store_id, bool wait_for_store_gets) {
  PyRef registration;
  uint64_t number = zarr::current_registration(store_id);
  std::string failure;
  if (number != 0) {
    const char* name = "_registration";
    const std::string about = " for store \"" + store_id + "\"";
    try {
      Attached attached;
      PyRef args = PyRef::steal(Py_BuildValue("(s#)", store_id.data(), Py_ssize_t(store_id.size())));
      if (!args) throw_python_error(call_failed(name, about));
      registration = call_store(name, args.get(), about);
      PyRef attribute = PyRef::steal(PyObject_GetAttrString(registration.get(), "registration"));
      number = attribute ? PyLong_AsUnsignedLongLong(attribute.get()) : static_cast<unsigned long long>(-1);
      if (PyErr_Occurred()) throw_python_error(call_failed(name, about));
    } catch (const std::runtime_error& e) {
      // Not kept for later requests (registration 0), which ask again.
      registration.reset();
      number = 0;
      failure = e.what();
    }
  }
  return std::make_shared<AsyncZarritaStore>(zarr::StoreStamp{store_id, number}, wait_for_store_gets,
                                             std::move(registration), std::move(failure));
}

}  // namespace

PyRef AsyncZarritaStore::store_argument() const {
  if (registration_) return PyRef::borrow(registration_.get());
  if (!failure_.empty()) throw std::runtime_error(failure_);
  PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(store_id().data(), Py_ssize_t(store_id().size())));
  if (!name) throw_python_error("Failed to pass the store name \"" + store_id() + "\": ");
  return name;
}

zarr::ZarrPeekResult AsyncZarritaStore::peek(const std::string& key) const {
  const KeyArgs a{*this, key};
  return static_cast<zarr::ZarrPeekResult>(status_of("zarr_get_status", key_args, &a, about_key(store_id(), key)));
}

zarrlib::Task<std::optional<zarr::Bytes>> AsyncZarritaStore::get(const std::string& key) const {
  const KeyArgs a{*this, key};
  co_return co_await fetch_call("zarr_get", key_args, &a, about_key(store_id(), key), std::nullopt);
}

zarrlib::Task<std::optional<zarr::Bytes>> AsyncZarritaStore::get_chunk(const std::string& key) const {
  check_chunk_ready(*this, key);
  co_return co_await get(key);
}

zarrlib::Task<zarrlib::RangeResult> AsyncZarritaStore::fetch_byte_range(const std::string& key,
                                                                        const zarrlib::ByteRange& range) const {
  const bool peek_first = !wait_for_store_gets();
  const std::string about = about_key(store_id(), key);
  if (range.suffix) {
    const SuffixArgs a{*this, key, range.length};
    if (peek_first && status_of("zarr_get_range_from_end_status", suffix_args, &a, about) == 0) {
      co_return std::make_exception_ptr(zarr::make_storage_error());
    }
    co_return as_range_result(co_await fetch_call("zarr_get_range_from_end", suffix_args, &a, about, range.length));
  }
  const OffsetArgs a{*this, key, range.offset, range.length};
  if (peek_first && status_of("zarr_get_range_from_offset_status", offset_args, &a, about) == 0) {
    co_return std::make_exception_ptr(zarr::make_storage_error());
  }
  co_return as_range_result(co_await fetch_call("zarr_get_range_from_offset", offset_args, &a, about, range.length));
}

zarrlib::Task<std::vector<zarrlib::RangeResult>> AsyncZarritaStore::get_partial_many(
    const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const {
  std::vector<zarrlib::RangeResult> results;
  results.reserve(ranges.size());
  for (const auto& range : ranges) results.push_back(co_await fetch_byte_range(key, range));
  co_return results;
}

int install_python_stores() {
  zarr::set_store_factory(&make_python_store);
  // Stores varnu.zarr registered before this module was loaded were counted by no one.
  PyRef name = PyRef::steal(PyUnicode_FromString(kStoreModule));
  if (!name) return -1;
  PyRef stores = PyRef::steal(PyImport_GetModule(name.get()));
  if (!stores) return PyErr_Occurred() ? -1 : 0;
  PyRef counted = PyRef::steal(PyObject_CallMethod(stores.get(), "_count_registrations", nullptr));
  return counted ? 0 : -1;
}

PyObject* forget_store_py(PyObject*, PyObject* args) {
  PyObject* name = nullptr;
  int served = 0;
  if (!PyArg_ParseTuple(args, "Up:_forget_store", &name, &served)) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    // Not UTF-8 (a lone surrogate): no document can name it, so nothing was read from it.
    PyErr_Clear();
    return PyLong_FromLong(0);
  }
  const std::string store_id(text, static_cast<size_t>(size));
  uint64_t registration = 0;
  // Dropping what was remembered may free much memory: other threads run meanwhile.
  Py_BEGIN_ALLOW_THREADS
  registration = varnu::forget_store(store_id, served != 0);
  Py_END_ALLOW_THREADS
  return PyLong_FromUnsignedLongLong(registration);
}

}  // namespace varnu::bindings

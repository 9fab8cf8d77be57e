#pragma once
// Large buffers that a request has done with, kept for the next request to reuse in place.
//
// A large block freed to glibc's heap goes back to the system as soon as nothing above it is in
// use (blocks of their own mapping at once), and the next request of the same size faults every
// page of it in afresh: about 13 us a page here, some 90 ms a render for the 28 MB of columns a
// 10^6-point document is read into. The heap's settings are the host's, so instead the buffers a
// request no longer needs come here and the next request of a fitting size takes them back with
// their pages in place. What is kept stays within a budget and is freed, its pages given back,
// once nothing was taken or given for a rest (the runtime's kRest, as a person renders the next
// plot), and when the runtime shuts down; a buffer given after that is freed. The process's spare
// buffers keep at most kBudgetBytes, or a 16th of the memory the process may use when less.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "process_memory.hpp"

namespace varnu {

class SpareBuffers {
 public:
  // Smaller buffers are not kept: the heap serves them from memory it holds anyway.
  static constexpr std::size_t kSmallestBytes = std::size_t(512) << 10;
  static constexpr std::size_t kBudgetBytes = std::size_t(256) << 20;

  // Kept for the runtime's rest (kRest) ...
  explicit SpareBuffers(std::size_t budget_bytes = kBudgetBytes);
  // ... or for `rest`, waited for on the runtime's workers ...
  SpareBuffers(std::size_t budget_bytes, std::chrono::milliseconds rest);
  // ... or on `rest_executor`.
  SpareBuffers(std::size_t budget_bytes, std::chrono::milliseconds rest, asio::any_io_executor rest_executor);
  ~SpareBuffers();
  SpareBuffers(const SpareBuffers&) = delete;
  SpareBuffers& operator=(const SpareBuffers&) = delete;

  // n value-initialised elements, as std::vector<T>(n) gives them, in the kept buffer of T that
  // fits them most closely (a capacity of n to 2n elements) when there is one.
  template <class T>
  std::vector<T> take(std::size_t n) {
    if (n < kSmallestBytes / sizeof(T) || n > budget_bytes_ / sizeof(T)) return std::vector<T>(n);
    const std::size_t bytes = n * sizeof(T);
    std::unique_ptr<Buffer> kept = take_kept(typeid(T), bytes, 2 * bytes);
    if (!kept) return std::vector<T>(n);
    std::vector<T> out = std::move(static_cast<BufferOf<T>&>(*kept).values);
    out.clear();
    out.resize(n);
    return out;
  }

  // Keeps `values` for a later take when it is large and fits the budget (making room by freeing
  // the buffers kept longest); frees it otherwise.
  template <class T>
  void give(std::vector<T>&& values) noexcept {
    std::vector<T> own = std::move(values);
    const std::size_t bytes = own.capacity() * sizeof(T);
    if (bytes < kSmallestBytes) return;
    try {
      keep(typeid(T), bytes, std::make_unique<BufferOf<T>>(std::move(own)));
    } catch (...) {
      // No room to note it: it is freed.
    }
  }

  // A shared list holding `values` that gives them back here when its last owner lets go. These
  // SpareBuffers must outlive it.
  template <class T>
  std::shared_ptr<const std::vector<T>> share(std::vector<T>&& values) {
    return std::shared_ptr<const std::vector<T>>(new std::vector<T>(std::move(values)),
                                                 [this](const std::vector<T>* list) {
                                                   give(std::move(*const_cast<std::vector<T>*>(list)));
                                                   delete list;
                                                 });
  }

  // The bytes kept now.
  std::size_t kept_bytes() const;
  // Frees everything kept.
  void release();
  // Frees everything kept and keeps nothing from now on.
  void close();

 private:
  struct Buffer {
    virtual ~Buffer() = default;
  };
  template <class T>
  struct BufferOf final : Buffer {
    explicit BufferOf(std::vector<T>&& v) : values(std::move(v)) {}
    // A buffer dropped while kept leaves the process's memory (one taken back holds nothing).
    ~BufferOf() override { give_pages_back(values.data(), values.capacity() * sizeof(T)); }
    std::vector<T> values;
  };
  struct State;

  // The kept buffer of `type` with the fewest bytes from `least` to `most`, or null.
  std::unique_ptr<Buffer> take_kept(const std::type_info& type, std::size_t least, std::size_t most);
  void keep(const std::type_info& type, std::size_t bytes, std::unique_ptr<Buffer> buffer);

  std::size_t budget_bytes_;
  std::shared_ptr<State> state_;
};

// The process's spare buffers: made on first use, closed when the runtime shuts down.
SpareBuffers& spare_buffers();

}  // namespace varnu

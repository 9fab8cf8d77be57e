#pragma once
// The memory a request takes while it is loaded, prepared and drawn, and its admission to that
// work within the memory the process may use (process_memory.hpp).
//
// A request's need is reckoned before its large allocations: from the data its document holds (the
// number lists of each layer's parameters) and from the stores' metadata (the element count and
// type of every array a layer will load, PreparedAndDraw::memory_need), each times what a request
// of that layer kind was measured to take per byte of its data, plus what every request takes
// whatever its data (its frame, its device's share). The figures are in docs/runtime.md.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "params.hpp"
#include "runtime.hpp"

namespace varnu {

// a + b, or SIZE_MAX where the sum would not fit: needs reckoned from stored shapes may be any size.
constexpr std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// The bytes of the number lists in a layer's parameters, as the document holds them.
std::size_t document_data_bytes(const params::Json& layer_params);

// What a layer of `layer_type` takes while its request runs, for `data_bytes` of data (from the
// document, or from stores as PreparedAndDraw::memory_need reckons it).
std::size_t layer_memory(std::string_view layer_type, std::size_t data_bytes);

// What a request of this format and size takes whatever its layers: a raster frame (the target,
// the buffer it is read back through, the result) and the device's working memory, or an SVG
// document's scene.
std::size_t request_base_memory(const params::RenderParams& params);

// Admission of requests to their work by the memory they need. A request takes its need of a
// budget (a part of the memory the process may use) and waits, first come first served, until
// that much is free; where the process's control group limits memory, a request also waits, while
// other requests of this process run, until the group has room for its need beside what all the
// group's processes use now. A need beyond the budget is refused at once.
class MemoryAdmission {
 public:
  // `limit`: the memory the process may use; `group_limit`: the group's limit when one bounds
  // the process (0: none); `in_use`: reads what the group uses now.
  MemoryAdmission(std::size_t limit, std::size_t group_limit, std::function<std::optional<std::size_t>()> in_use);

  // The most one request may take, and what the requests at once take together.
  std::size_t budget() const { return places_.count(); }

  // Waits until `need` bytes are admitted and puts them into `into`; throws std::runtime_error
  // naming the need and the limit when `need` is beyond the budget. Cancellable.
  runtime::Task<void> admit(std::size_t need, runtime::Places::Held& into);

  // The text of the refusal of `need`.
  std::string refusal(std::size_t need) const;

 private:
  runtime::Places places_;
  std::atomic<std::size_t> waiting_{0};  // the budget held by requests waiting for room in the group
  const std::size_t limit_;
  const std::size_t group_limit_;
  const std::function<std::optional<std::size_t>()> in_use_;
};

// The process's admission, within usable_memory() and its group's usage.
MemoryAdmission& request_memory();

}  // namespace varnu

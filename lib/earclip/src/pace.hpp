#pragma once
// How the long-running work of the library gives its caller a chance to stop it.

#include <cstdint>

#include "earclip/earclip.hpp"

namespace earclip::detail {

// Counts steps of work and calls the interrupt, when there is one, every kEvery of them.
class Pace {
 public:
  // Some 0.1 to 1 ms of work, whatever the kind of step.
  static constexpr uint64_t kEvery = uint64_t{1} << 14;

  explicit Pace(const Interrupt& interrupt) : interrupt_(interrupt) {}

  void step(uint64_t n = 1) {
    since_ += n;
    if (since_ < kEvery) return;
    since_ = 0;
    if (interrupt_) interrupt_();
  }

 private:
  const Interrupt& interrupt_;
  uint64_t since_ = 0;
};

}  // namespace earclip::detail

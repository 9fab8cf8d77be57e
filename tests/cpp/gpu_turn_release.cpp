// Tests draw on the GPU from their own thread. Contexts on one EGL display take turns, and a thread
// holds its display's turn while a context is current on it: after each test the main thread lets
// go of what it holds, so that the next test's devices never wait for it.
#include <gtest/gtest.h>

#include "gpu_context.hpp"

namespace {

class ReleaseGpuAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { varnu::release_thread_gpu_binding(); }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReleaseGpuAfterEachTest());
  return true;
}();

}  // namespace

/*
 * Runs lists of fake sub-layers through the composite prepare, SVG draw and GPU draw functions and
 * checks the order in which the sub-layers start and finish. Each fake appends to a log shared by
 * the whole list and suspends between its start and end entries, so the log alone shows whether
 * operations overlapped. Small coroutine wrappers adapt the composite functions to run_request,
 * which drives them to a result or lets their exception through. The log must outlive the layers,
 * since they hold a reference to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "composite_layer.hpp"
#include "run_test_util.hpp"
#include "runtime.hpp"

using namespace varnu;
using namespace std::chrono_literals;

namespace {

using varnu::testing::run_request;

// A sub-layer that logs "name+" when an operation starts and "name-" when it ends, waiting a
// little in between, so overlapping operations would show in the log.
class LoggingLayer final : public PreparedAndDraw {
 public:
  LoggingLayer(std::string name, std::vector<std::string>& log, PrepareResult result, bool fail = false)
      : name_(std::move(name)), log_(log), result_(result), fail_(fail) {}

  // A failing layer throws only after the pause, so the error comes from a resumed coroutine and
  // "name-" is never logged. The "+gpu" suffix records that a non-null context arrived.
  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override {
    log_.push_back(name_ + (ctx == nullptr ? "+" : "+gpu"));
    co_await pause();
    if (fail_) throw std::runtime_error(name_ + " could not load");
    log_.push_back(name_ + "-");
    co_return result_;
  }

  // Also emits its name as a text element, so that the order in the printed document can be
  // checked as well as the order of the calls.
  runtime::Task<void> draw_svg(two::SvgContext& svg) override {
    log_.push_back(name_ + "+");
    co_await pause();
    two::TwoText text;
    text.text = name_;
    std::vector<two::TwoElement> elements{two::TwoElement(two::Text{text})};
    two::update_svg(svg, elements);
    log_.push_back(name_ + "-");
  }

  runtime::Task<void> draw_raster_gpu(const GpuContext&, wgpu::RenderPassEncoder&) override {
    log_.push_back(name_ + "+");
    co_await pause();
    log_.push_back(name_ + "-");
  }

 private:
  // The timer runs on the awaiting coroutine's own executor and really suspends. Without that,
  // layers started together could still log in sequence and hide the overlap.
  static runtime::Task<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::string name_;
  std::vector<std::string>& log_;
  PrepareResult result_;
  bool fail_;
};

// Names layers "a", "b", "c" by position. The default failing index of -1 matches no position, so
// then none of them fails.
LayerList layers_of(std::vector<std::string>& log, std::vector<PrepareResult> results, int failing = -1) {
  LayerList layers;
  for (size_t i = 0; i < results.size(); ++i) {
    layers.push_back(std::make_unique<LoggingLayer>(std::string(1, char('a' + i)), log, results[i],
                                                    static_cast<int>(i) == failing));
  }
  return layers;
}

// Takes a pointer, so the coroutine does not own the list; the caller must keep it alive until the
// task has finished.
runtime::Task<PrepareResult> prepare_all(LayerList* layers, const GpuContext* ctx) {
  co_return co_await composite_layer::base_prepare_composite_layer(*layers, ctx);
}

runtime::Task<std::string> draw_svg_all(LayerList* layers) {
  two::SvgContext svg = two::make_svg_context(10, 10);
  co_await composite_layer::base_draw_composite_layer_svg(*layers, svg);
  co_return two::print_svg(svg, false);
}

runtime::Task<int> draw_gpu_all(LayerList* layers) {
  GpuContext ctx;  // the sub-layers here only log; no device is needed
  wgpu::RenderPassEncoder pass;
  co_await composite_layer::base_draw_composite_layer(*layers, ctx, pass);
  co_return 0;
}

using R = PrepareResult;
using Log = std::vector<std::string>;

}  // namespace

TEST(CompositeLayer, PreparesOneAfterAnotherAndAnyIncompleteCounts) {
  struct Case {
    std::vector<R> results;
    R expected;
  };
  // An empty list counts as Complete. In the third case the Incomplete in the middle must not stop
  // "c" from being prepared.
  for (const Case& c : {Case{{}, R::Complete}, Case{{R::Complete, R::Complete}, R::Complete},
                        Case{{R::Complete, R::Incomplete, R::Complete}, R::Incomplete},
                        Case{{R::Incomplete, R::Incomplete}, R::Incomplete}}) {
    Log log;
    LayerList layers = layers_of(log, c.results);
    EXPECT_EQ(run_request(prepare_all(&layers, nullptr)), c.expected);
    // Every sub-layer ran, each to its end before the next started.
    Log expected_log;
    // Two layers give a+, a-, b+, b-; had they overlapped, b+ would come before a-.
    for (size_t i = 0; i < c.results.size(); ++i) {
      const std::string name(1, char('a' + i));
      expected_log.push_back(name + "+");
      expected_log.push_back(name + "-");
    }
    EXPECT_EQ(log, expected_log);
  }
}

TEST(CompositeLayer, PrepareHandsTheContextOn) {
  Log log;
  LayerList layers = layers_of(log, {R::Complete});
  GpuContext ctx;
  run_request(prepare_all(&layers, &ctx));
  EXPECT_EQ(log, (Log{"a+gpu", "a-"}));
}

TEST(CompositeLayer, FailureStopsAtTheFailingSubLayer) {
  Log log;
  LayerList layers = layers_of(log, {R::Complete, R::Complete, R::Complete}, 1);
  try {
    run_request(prepare_all(&layers, nullptr));
    FAIL() << "expected the sub-layer's failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "b could not load");
  }
  // "b+" has no matching end because the layer threw, and the absence of "c+" shows that the third
  // layer was never started.
  EXPECT_EQ(log, (Log{"a+", "a-", "b+"}));
}

TEST(CompositeLayer, DrawsInListOrderOneAfterAnother) {
  Log log;
  LayerList layers = layers_of(log, {R::Complete, R::Complete});
  const std::string svg = run_request(draw_svg_all(&layers));
  EXPECT_EQ(log, (Log{"a+", "a-", "b+", "b-"}));
  // The newlines on both sides restrict the match to a line holding just the name, not a letter
  // inside a tag or attribute.
  const auto a = svg.find("\na\n"), b = svg.find("\nb\n");
  ASSERT_NE(a, std::string::npos) << svg;
  ASSERT_NE(b, std::string::npos) << svg;
  EXPECT_LT(a, b);

  // The same layers are reused and keep appending, so the SVG entries have to go before the GPU
  // pass is checked.
  log.clear();
  run_request(draw_gpu_all(&layers));
  EXPECT_EQ(log, (Log{"a+", "a-", "b+", "b-"}));
}

TEST(CompositeLayer, EmptyListDrawsNothing) {
  LayerList layers;
  // Only the bare 10 by 10 group remains, with no child elements.
  EXPECT_EQ(run_request(draw_svg_all(&layers)), R"(<g height="10" width="10"/>)");
}

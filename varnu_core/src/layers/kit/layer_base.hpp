#pragma once
// The skeleton every layer drawn from one parameter record shares: the view and the record, the
// registered constructor that reads the record, and a prepare with nothing to load.

#include <memory>
#include <utility>

#include "layer.hpp"
#include "layers/kit/parameters.hpp"

namespace varnu::layers::kit {

// `Derived` is constructed from (ViewParams, Params) and runs its checks in its constructor.
template <class Derived, class Params>
class LayerBase : public PreparedAndDraw {
 public:
  const Params& params() const { return params_; }

  // The registered constructor: reads the parameter record from `layer_params`.
  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view) {
    return std::make_unique<Derived>(view.clone(), read_params<Params>(layer_params));
  }

  // Nothing to load: the layer draws from its parameters.
  runtime::Task<PrepareResult> prepare(const GpuContext*) override { co_return PrepareResult::Complete; }

 protected:
  LayerBase(ViewParams view, Params params) : view_(std::move(view)), params_(std::move(params)) {}

  ViewParams view_;
  Params params_;
};

}  // namespace varnu::layers::kit

/*
 * Keeps the known layer types in a linked list and builds layers from their parameters by looking
 * each type up by name. Registrations are pushed at the front of the list through an atomic head,
 * and readers walk it from there without a lock. The list stores pointers to the callers'
 * registrations, so these must outlive every lookup. register_builtin_layers has to run before
 * create_layers can resolve the built-in types. create_layers also hands leftover number buffers
 * to the spare buffers and words failures so that they name the layer at fault.
 */
#include "registry.hpp"

#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/curve_layer.hpp"
#include "composite_layers/histogram_layer.hpp"
#include "composite_layers/legend_colormap_quantitative_layer.hpp"
#include "composite_layers/legend_point_size_quantitative_layer.hpp"
#include "composite_layers/polygon_layer.hpp"
#include "layers/bitmap_layer.hpp"
#include "layers/bitmask_layer.hpp"
#include "layers/line_layer.hpp"
#include "layers/point_3d_layer.hpp"
#include "layers/point_layer.hpp"
#include "layers/rect_layer.hpp"
#include "layers/text_layer.hpp"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "spare_buffers.hpp"

namespace varnu::registry {
namespace {
// Constant-initialized to null, so a registration submitted during static initialization elsewhere
// finds a valid, empty list.
std::atomic<const LayerRegistration*> g_head{nullptr};
}

// Links the caller's object itself into the list through its `next` field, so it must stay alive
// and must not be submitted again. A name already in the list throws std::logic_error before
// anything is linked.
void submit(LayerRegistration* registration) {
  if (find(registration->name) != nullptr) {
    throw std::logic_error(std::string("layer type registered twice: ") + registration->name);
  }
  const LayerRegistration* head = g_head.load(std::memory_order_acquire);
  // A failed exchange reloads `head` with the current front, so `next` has to be set again on each
  // turn. The release order publishes the registration's fields, `next` included, to readers that
  // load the head with acquire.
  do {
    registration->next = head;
  } while (!g_head.compare_exchange_weak(head, registration, std::memory_order_release,
                                         std::memory_order_acquire));
}

// Matches the name exactly, case included, and returns null when no type has it. The result points
// at the registered object, not a copy.
const LayerRegistration* find(const std::string& name) {
  for (auto* r = g_head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (name == r->name) return r;
  }
  return nullptr;
}

// Names come out newest first, the reverse of submission order. A registration pushed during the
// walk goes in front of the loaded head and is not seen.
std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  for (auto* r = g_head.load(std::memory_order_acquire); r != nullptr; r = r->next) names.emplace_back(r->name);
  return names;
}

std::vector<const LayerRegistration*> registrations() {
  std::vector<const LayerRegistration*> all;
  for (auto* r = g_head.load(std::memory_order_acquire); r != nullptr; r = r->next) all.push_back(r);
  return all;
}

namespace {
// Gives the buffer of every number list left in `value` to the spare buffers: the next document
// of its size is read into it.
void give_number_lists(params::Json& value) {
  // An explicit stack replaces recursion, so deeply nested parameters cannot exhaust the call
  // stack. The pointers stay valid because the walk never adds or removes elements of the tree.
  std::vector<params::Json*> pending{&value};
  while (!pending.empty()) {
    params::Json& next = *pending.back();
    pending.pop_back();
    if (docread::NumberList::is(next)) {
      // The cast picks the byte vector underneath the JSON binary type, so its allocation is moved
      // rather than copied. The value itself stays in the tree as a binary.
      spare_buffers().give(std::move(static_cast<std::vector<std::uint8_t>&>(next.get_binary())));
    } else if (next.is_structured()) {
      for (auto& element : next) pending.push_back(&element);
    }
  }
}
}  // namespace

// Builds the layers in input order and stops at the first failure: the exception destroys those
// already built. The entries are consumed, as their parameters are moved from or emptied.
LayerList create_layers(std::vector<params::LayerParams>&& layers, const ViewParams& view) {
  LayerList result;
  result.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& entry = layers[i];
    const LayerRegistration* registration = find(entry.layer_type);
    if (registration == nullptr) {
      // Thrown outside the try block below, so the message does not get the layer prefix twice.
      throw std::runtime_error(layer_failure_message(i, entry.layer_type, "Unknown layer type: " + entry.layer_type));
    }
    try {
      result.push_back(registration->constructor(std::move(entry.layer_params), view));
      // The number lists the layer left in its parameters go to the spare buffers.
      give_number_lists(entry.layer_params);
    } catch (const runtime::Cancelled&) {
      // This handler comes before the std::exception one so that a cancellation keeps its own type
      // instead of becoming a layer failure.
      throw;  // no fault of the layer's: the request's caller stopped it while it was built
    } catch (const docread::Error& e) {
      // Caught ahead of std::exception because only this type carries the path of the offending
      // key, which goes into the message.
      throw std::runtime_error(layer_failure_message(i, entry.layer_type, e.what(), e.path()));
    } catch (const std::exception& e) {
      throw std::runtime_error(layer_failure_message(i, entry.layer_type, e.what()));
    }
  }
  return result;
}

std::string layer_failure_message(std::size_t index, std::string_view layer_type, std::string_view message,
                                  std::string_view key_path) {
  // The index counts from zero. Index 2, type PointLayer, key size and message "bad" give
  // "layers[2] (PointLayer), key `size`: bad"; an empty key path drops the key part.
  std::string out = "layers[" + std::to_string(index) + "] (" + std::string(layer_type) + ")";
  if (!key_path.empty()) out += ", key `" + std::string(key_path) + "`";
  return out + ": " + std::string(message);
}

// Once a call has completed, later ones do nothing; without the once flag a second pass would
// throw on the first duplicate name. Concurrent callers wait until the list is filled. The
// registrations are static because the list keeps their addresses after the lambda returns.
void register_builtin_layers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registers every layer type of varnu_core. A registration goes to the front of the list, and
    // the point, line, rect and text layers are submitted last (by the loop at the end), so they
    // lead the list of registered names.
    static LayerRegistration point_layer{
        "PointLayer", &layers::PointLayer::from_json,
        &describe_params<layers::PointLayerParams>};
    static LayerRegistration line_layer{
        "LineLayer", &layers::LineLayer::from_json,
        &describe_params<layers::LineLayerParams>};
    static LayerRegistration rect_layer{
        "RectLayer", &layers::RectLayer::from_json,
        &describe_params<layers::RectLayerParams>};
    static LayerRegistration text_layer{
        "TextLayer", &layers::TextLayer::from_json,
        &describe_params<layers::TextLayerParams>};
    static LayerRegistration bitmap_layer{
        "BitmapLayer", &layers::BitmapLayer::from_json,
        &describe_params<layers::BitmapLayerParams>};
    // First of the built-in types to be submitted, so it ends up behind all the others in the
    // list.
    submit(&bitmap_layer);
    static LayerRegistration bitmask_layer{
        "BitmaskLayer", &layers::BitmaskLayer::from_json,
        &describe_params<layers::BitmaskLayerParams>};
    submit(&bitmask_layer);
    static LayerRegistration curve_layer{
        "CurveLayer", &composite_layers::CurveLayer::from_json,
        &describe_params<composite_layers::CurveLayerParams>};
    submit(&curve_layer);
    static LayerRegistration polygon_layer{
        "PolygonLayer", &composite_layers::PolygonLayer::from_json,
        &describe_params<composite_layers::PolygonLayerParams>};
    submit(&polygon_layer);
    static LayerRegistration point_3d_layer{
        "Point3dLayer", &layers::Point3dLayer::from_json,
        &describe_params<layers::Point3dLayerParams>};
    submit(&point_3d_layer);
    static LayerRegistration axis_linear_layer{
        "AxisLinearLayer", &composite_layers::AxisLinearLayer::from_json,
        &describe_params<composite_layers::AxisLinearLayerParams>};
    submit(&axis_linear_layer);
    static LayerRegistration axis_band_layer{
        "AxisBandLayer", &composite_layers::AxisBandLayer::from_json,
        &describe_params<composite_layers::AxisBandLayerParams>};
    submit(&axis_band_layer);
    static LayerRegistration bar_plot_layer{
        "BarPlotLayer", &composite_layers::BarPlotLayer::from_json,
        &describe_params<composite_layers::BarPlotLayerParams>};
    submit(&bar_plot_layer);
    static LayerRegistration histogram_layer{
        "HistogramLayer", &composite_layers::HistogramLayer::from_json,
        &describe_params<composite_layers::HistogramLayerParams>};
    submit(&histogram_layer);
    static LayerRegistration legend_colormap_quantitative_layer{
        "LegendColormapQuantitativeLayer", &composite_layers::LegendColormapQuantitativeLayer::from_json,
        &describe_params<composite_layers::LegendColormapQuantitativeLayerParams>};
    submit(&legend_colormap_quantitative_layer);
    static LayerRegistration legend_point_size_quantitative_layer{
        "LegendPointSizeQuantitativeLayer", &composite_layers::LegendPointSizeQuantitativeLayer::from_json,
        &describe_params<composite_layers::LegendPointSizeQuantitativeLayerParams>};
    submit(&legend_point_size_quantitative_layer);
    // Each submit goes in front of the previous one, so the list then starts with TextLayer,
    // RectLayer, LineLayer, PointLayer: the reverse of the order written here.
    for (LayerRegistration* r : {&point_layer, &line_layer, &rect_layer, &text_layer}) submit(r);
  });
}

}  // namespace varnu::registry

#include "registry.hpp"

#include "layers/line_layer.hpp"
#include "layers/point_layer.hpp"
#include "layers/rect_layer.hpp"
#include "layers/text_layer.hpp"

#include <mutex>
#include <stdexcept>

namespace varnu::registry {
namespace {
std::atomic<const LayerRegistration*> g_head{nullptr};
}

void submit(LayerRegistration* registration) {
  if (find(registration->name) != nullptr) {
    throw std::logic_error(std::string("layer type registered twice: ") + registration->name);
  }
  const LayerRegistration* head = g_head.load(std::memory_order_acquire);
  do {
    registration->next = head;
  } while (!g_head.compare_exchange_weak(head, registration, std::memory_order_release,
                                         std::memory_order_acquire));
}

const LayerRegistration* find(const std::string& name) {
  for (auto* r = g_head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (name == r->name) return r;
  }
  return nullptr;
}

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  for (auto* r = g_head.load(std::memory_order_acquire); r != nullptr; r = r->next) names.emplace_back(r->name);
  return names;
}

LayerList create_layers(const std::vector<params::LayerParams>& layers, const ViewParams& view) {
  LayerList result;
  result.reserve(layers.size());
  for (const auto& entry : layers) {
    const LayerRegistration* registration = find(entry.layer_type);
    if (registration == nullptr) throw std::runtime_error("Unknown layer type: " + entry.layer_type);
    result.push_back(registration->constructor(entry.layer_params, view));
  }
  return result;
}

void register_builtin_layers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One line per layer type of varnu_core.
    static LayerRegistration point_layer{"PointLayer", &layers::PointLayer::from_json};
    static LayerRegistration line_layer{"LineLayer", &layers::LineLayer::from_json};
    static LayerRegistration rect_layer{"RectLayer", &layers::RectLayer::from_json};
    static LayerRegistration text_layer{"TextLayer", &layers::TextLayer::from_json};
    for (LayerRegistration* r : {&point_layer, &line_layer, &rect_layer, &text_layer}) submit(r);
  });
}

}  // namespace varnu::registry

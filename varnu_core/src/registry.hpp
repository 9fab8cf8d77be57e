#pragma once
// Maps layer type names to their constructors. Layer types register explicitly (see
// register_builtin_layers and the module's registration of the Zarr layers): registrars in
// static objects of a static library are dropped by the linker when nothing references them.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <docread/docread.hpp>

#include "layer.hpp"

namespace varnu::registry {

using Constructor = std::unique_ptr<PreparedAndDraw> (*)(params::Json&& layer_params, const ViewParams& view);

// Enters the layer's parameter record into the glossary and returns the record's name: the keys
// the constructor reads, for the layer reference.
using Describe = std::string (*)(docread::Glossary& glossary);

template <class Params>
std::string describe_params(docread::Glossary& glossary) {
  return Params::docread_spec().describe(glossary);
}

struct LayerRegistration {
  const char* name;
  Constructor constructor;
  Describe describe = nullptr;
  const LayerRegistration* next = nullptr;
};

// Pushes a registration (a node with static storage) onto the lock-free list. Registering a
// name twice is refused (std::logic_error): every name has exactly one constructor.
void submit(LayerRegistration* registration);

// The registration of `name`, or null.
const LayerRegistration* find(const std::string& name);

// Names of every registered type, most recent first.
std::vector<std::string> registered_names();

// Every registration, most recent first.
std::vector<const LayerRegistration*> registrations();

// One layer per entry, in document order; "Unknown layer type: {}" for an unregistered name, after
// the layer's place like every layer's failure.
// Each entry's parameters are handed to its constructor, which may move parts of them away;
// columns can be large, and the request has no use for them once the layers are built, so the
// buffers of the number lists left are given to the spare buffers for the next document. A
// constructor's failure is reported with layer_failure_message, naming the key its reader
// failed at; a cancellation of the request (runtime::Cancelled) passes as it is.
LayerList create_layers(std::vector<params::LayerParams>&& layers, const ViewParams& view);

// The message of a failure of the layer at `index` of the document's layer list, of type
// `layer_type`, while it was built or prepared: "layers[{index}] ({layer_type}): {message}", with
// ", key `{path}`" before the colon when the failure is a parameter reader's that knows where in
// `layer_params` it stands ("layers[2] (PointLayer), key `fill_color.color_params[0]`: ...").
std::string layer_failure_message(std::size_t index, std::string_view layer_type, std::string_view message,
                                  std::string_view key_path = {});

// Registers the layer types of varnu_core once; later calls do nothing.
void register_builtin_layers();

}  // namespace varnu::registry

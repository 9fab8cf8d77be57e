#pragma once
// The objects the dynamic loader has loaded into the process.

#include <optional>
#include <string>
#include <vector>

namespace varnu {

// The names of the loaded objects ("" for the program), in the loader's order; none when there was
// no memory to list them. They are only named while the loader iterates over them: it iterates
// holding a lock of its own, and a dlopen, dlsym or dladdr inside takes its main lock, the two locks
// a dlopen on another thread takes in the other order, and the two threads would wait for each
// other for good. Ask the loader about them once this has returned.
std::optional<std::vector<std::string>> loaded_object_names() noexcept;

}  // namespace varnu

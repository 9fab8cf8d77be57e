#pragma once
// Placement vocabulary shared by the document and the layer interface.

namespace varnu::render_traits {

enum class AspectRatioMode { Ignore, Contain, Cover };
enum class AspectRatioAlignmentMode { Center, Start, End };

}  // namespace varnu::render_traits

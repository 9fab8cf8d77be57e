// Path commands of the curve layers: a JSON command list read as a layer reads it, turned into
// subpaths, flattened, triangulated for filling and printed as SVG path data. The first input
// byte is the layer's `subdivisions`, the rest the JSON list. Bad commands fail with a
// docread::Error; everything after reading takes any numbers without a crash and with output
// sizes that follow from the command count.

#include "curve_and_polygon_utils.hpp"

#include <cmath>
#include <stdexcept>
#include <string_view>

#include "fuzz_support.hpp"

using namespace varnu::curve_and_polygon_utils;

namespace {

bool numbers_fit_single_precision(const docread::Json& json) {
  if (json.is_number()) return std::isfinite(json.get<float>());
  if (json.is_array() || json.is_object()) {
    for (const auto& item : json) {
      if (!numbers_fit_single_precision(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t subdivisions = effective_subdivisions(data[0]);
  FUZZ_CHECK(subdivisions >= 1 && subdivisions <= kMaxSubdivisions, "%u subdivisions", subdivisions);
  // Text that is not JSON never reaches the command reader (the JSON parser itself is not ours).
  docread::Json json = docread::Json::parse(fuzz::text(data + 1, size - 1), nullptr, false);
  if (json.is_discarded()) return 0;
  PathCommands commands;
  try {
    commands = read_path_commands(json);
  } catch (const docread::Error&) {
    return 0;
  }
  const std::vector<Subpath> subpaths = commands_to_subpaths(*commands);
  // A number beyond single precision is read as infinite. An arc drawn from, to or with such a
  // number has angles that are not numbers: it adds no segment, and the path goes on from its end
  // point. Only such paths may jump.
  const bool finite = numbers_fit_single_precision(json);
  size_t segments = 0;
  for (const Subpath& s : subpaths) {
    segments += s.size();
    for (size_t i = 1; i < s.size(); ++i)
      FUZZ_CHECK(!finite || s[i].p0 == s[i - 1].p3 || std::isnan(s[i].p0[0]) || std::isnan(s[i].p0[1]),
                 "segment %zu does not start where the previous one ends", i);
  }
  // An arc becomes at most 1024 pieces; every other command at most one segment (a close adds one).
  FUZZ_CHECK(segments <= 1025 * commands->size(), "%zu segments from %zu commands", segments, commands->size());
  // The work below is linear in segments x subdivisions, both bounded (1024 pieces an arc, 4096
  // points a segment): past 4096 segments an input only takes longer, so the run moves on.
  if (segments > 4096) return 0;
  const auto place = [](float x, float y) { return std::array<double, 2>{x, -double(y)}; };
  for (const Subpath& s : subpaths) {
    const Polyline line = flatten_subpath(s, subdivisions);
    FUZZ_CHECK(line.size() <= s.size() * subdivisions + 1, "%zu points", line.size());
    const std::string d = subpath_path_data(s, subdivisions, place);
    FUZZ_CHECK(s.empty() ? d.empty() : d.rfind("M ", 0) == 0, "path data starts with %.10s", d.c_str());
  }
  std::vector<float> tris;
  try {
    tris = triangulate_subpaths(subpaths, subdivisions);
  } catch (const std::runtime_error& e) {
    // A subpath too costly to fill (too many crossings, or too costly a sweep) is refused, naming it.
    FUZZ_CHECK(std::string_view(e.what()).find("curve subpath ") != std::string_view::npos, "fill failed: %s",
               e.what());
    return 0;
  }
  FUZZ_CHECK(tris.size() % 6 == 0, "%zu floats of triangles", tris.size());
  return 0;
}

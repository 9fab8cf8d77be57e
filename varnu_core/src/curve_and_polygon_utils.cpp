#include "curve_and_polygon_utils.hpp"

#include <GL/glu.h>
#include <arcbezier/arcbezier.hpp>
#include <earclip/earclip.hpp>

#include "two/svg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace varnu::curve_and_polygon_utils {
namespace {

using docread::Json;

// ---- reading ----------------------------------------------------------------------------------

// One field of a command: a number, or a boolean for the arc flags.
struct FieldDef {
  std::string_view name;
  bool is_bool = false;
  bool has_default = false;  // absent means 0
};

struct VariantDef {
  std::string_view tag;
  std::string_view struct_name;
  std::vector<FieldDef> fields;
};

const std::vector<VariantDef>& variant_defs() {
  static const std::vector<VariantDef> defs{
      {"move_to", "MoveTo", {{"x"}, {"y"}}},
      {"line_to", "LineTo", {{"x"}, {"y"}}},
      {"cubic_to", "CubicTo", {{"x1"}, {"y1"}, {"x2"}, {"y2"}, {"x"}, {"y"}}},
      {"quadratic_to", "QuadraticTo", {{"x1"}, {"y1"}, {"x"}, {"y"}}},
      {"arc_to",
       "ArcTo",
       {{"rx"}, {"ry"}, {"x_axis_rotation", false, true}, {"large_arc", true}, {"sweep", true}, {"x"}, {"y"}}},
      {"close", "Close", {}},
  };
  return defs;
}

constexpr std::string_view kTagKey = "type";

const std::vector<std::string_view>& tag_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& d : variant_defs()) out.push_back(d.tag);
    return out;
  }();
  return names;
}

std::size_t read_tag(const Json& tag) {
  if (!tag.is_string()) throw docread::invalid_type_of(tag, "variant identifier");
  return docread::variant_index(tag.get_ref<const std::string&>(), tag_names());
}

// A field value as a double (numbers) or 0/1 (booleans).
double read_field(const FieldDef& field, const Json& value) {
  if (field.is_bool) return docread::read<bool>(value) ? 1.0 : 0.0;
  return docread::read<float>(value);
}

PathCommand build(std::size_t variant, const std::vector<double>& v) {
  const auto f = [&](std::size_t i) { return static_cast<float>(v[i]); };
  switch (variant) {
    case 0: return {MoveTo{f(0), f(1)}};
    case 1: return {LineTo{f(0), f(1)}};
    case 2: return {CubicTo{f(0), f(1), f(2), f(3), f(4), f(5)}};
    case 3: return {QuadraticTo{f(0), f(1), f(2), f(3)}};
    case 4: return {ArcTo{f(0), f(1), f(2), v[3] != 0, v[4] != 0, f(5), f(6)}};
    default: return {Close{}};
  }
}

PathCommand read_object(const Json& json) {
  // The tag first, wherever it stands; then the fields in document order.
  const Json* tag = nullptr;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() != kTagKey) continue;
    if (tag != nullptr) throw docread::duplicate_field(kTagKey);
    tag = &it.value();
  }
  if (tag == nullptr) throw docread::missing_field(kTagKey);
  const std::size_t variant = read_tag(*tag);
  const VariantDef& def = variant_defs()[variant];
  std::vector<double> values(def.fields.size(), 0.0);
  std::vector<bool> seen(def.fields.size(), false);
  for (auto it = json.begin(); it != json.end(); ++it) {
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if (def.fields[i].name != it.key()) continue;
      if (seen[i]) throw docread::duplicate_field(def.fields[i].name);
      seen[i] = true;
      values[i] = read_field(def.fields[i], it.value());
    }
  }
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    if (!seen[i] && !def.fields[i].has_default) throw docread::missing_field(def.fields[i].name);
  }
  return build(variant, values);
}

PathCommand read_array(const Json& json) {
  if (json.empty()) throw docread::missing_field(kTagKey);
  const std::size_t variant = read_tag(json[0]);
  const VariantDef& def = variant_defs()[variant];
  const std::size_t count = def.fields.size();
  if (count == 0) return PathCommand{Close{}};
  std::vector<double> values(count, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < json.size()) {
      values[i] = read_field(def.fields[i], json[i + 1]);
    } else if (!def.fields[i].has_default) {
      throw docread::invalid_length(i, "struct variant PathCommand::" + std::string(def.struct_name) + " with " +
                                           std::to_string(count) + " elements");
    }
  }
  if (json.size() - 1 > count) {
    throw docread::invalid_length(json.size() - 1, std::to_string(count) + " elements in sequence");
  }
  return build(variant, values);
}

// ---- geometry ---------------------------------------------------------------------------------

Point point(float x, float y) { return {double(x), double(y)}; }

CubicSegment straight(const Point& a, const Point& b) { return {a, a, b, b}; }

bool repeats(const PolylinePoint& p, const PolylinePoint& last) {
  constexpr float kEps = 1e-9f;
  return std::fabs(p[0] - last[0]) < kEps && std::fabs(p[1] - last[1]) < kEps;
}

uint32_t offset_to_u32(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

}  // namespace

PathCommand PathCommand::Spec::read(const docread::Json& value) const {
  Json storage;
  const Json& json = docread::as_array(value, storage);
  if (json.is_object()) return read_object(json);
  if (json.is_array()) return read_array(json);
  throw docread::invalid_type_of(json, "internally tagged enum PathCommand");
}

std::string PathCommand::Spec::describe(docread::Glossary& glossary) const {
  const std::string name = "PathCommand";
  if (!glossary.try_emplace(name).second) return name;
  docread::TypeDoc doc{.name = name, .tag_key = std::string(kTagKey)};
  for (const VariantDef& def : variant_defs()) {
    std::string keys;
    for (const FieldDef& field : def.fields) {
      keys += (keys.empty() ? "" : ", ") + std::string(field.name) + (field.is_bool ? " (boolean)" : "") +
              (field.has_default ? " (default 0)" : "");
    }
    doc.variants.push_back({std::string(def.tag), keys.empty() ? "none" : keys});
  }
  glossary[name] = std::move(doc);
  return name;
}

const PathCommand::Spec& PathCommand::docread_spec() {
  static const Spec spec;
  return spec;
}

PathCommands read_path_commands(const docread::Json& json) {
  return std::make_shared<const std::vector<PathCommand>>(docread::read<std::vector<PathCommand>>(json));
}

uint32_t effective_subdivisions(uint32_t subdivisions) {
  return std::clamp<uint32_t>(subdivisions, 1, kMaxSubdivisions);
}

std::vector<Subpath> commands_to_subpaths(const std::vector<PathCommand>& commands) {
  std::vector<Subpath> result;
  Subpath open;
  Point current{0, 0}, start{0, 0};
  for (const PathCommand& command : commands) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, MoveTo>) {
            if (!open.empty()) result.push_back(std::exchange(open, {}));
            start = current = point(c.x, c.y);
          } else if constexpr (std::is_same_v<T, LineTo>) {
            const Point end = point(c.x, c.y);
            open.push_back(straight(current, end));
            current = end;
          } else if constexpr (std::is_same_v<T, CubicTo>) {
            const Point end = point(c.x, c.y);
            open.push_back({current, point(c.x1, c.y1), point(c.x2, c.y2), end});
            current = end;
          } else if constexpr (std::is_same_v<T, QuadraticTo>) {
            constexpr double k = 0.6666666666666666;
            const Point q = point(c.x1, c.y1), end = point(c.x, c.y);
            open.push_back({current,
                            {current[0] + (q[0] - current[0]) * k, current[1] + (q[1] - current[1]) * k},
                            {end[0] + (q[0] - end[0]) * k, end[1] + (q[1] - end[1]) * k},
                            end});
            current = end;
          } else if constexpr (std::is_same_v<T, ArcTo>) {
            const Point end = point(c.x, c.y);
            const arcbezier::Arc arc{current, c.rx, c.ry, c.x_axis_rotation, c.large_arc, c.sweep, end};
            for (const arcbezier::Cubic& piece : arcbezier::to_cubics(arc)) {
              open.push_back({piece.p0, piece.p1, piece.p2, piece.p3});
            }
            current = end;
          } else {
            if (current[0] != start[0] || current[1] != start[1]) open.push_back(straight(current, start));
            current = start;
          }
        },
        command.value);
  }
  if (!open.empty()) result.push_back(std::move(open));
  return result;
}

Point cubic_point(const CubicSegment& s, double t) {
  const double u = 1.0 - t;
  Point p{};
  for (int i = 0; i < 2; ++i) {
    p[i] = u * u * u * s.p0[i] + t * (3.0 * u * u * s.p1[i] + t * (3.0 * u * s.p2[i] + t * s.p3[i]));
  }
  return p;
}

Polyline flatten_subpath(const Subpath& subpath, uint32_t n) {
  Polyline out;
  if (subpath.empty()) return out;
  out.reserve(1 + subpath.size() * std::size_t(n));
  out.push_back({float(subpath.front().p0[0]), float(subpath.front().p0[1])});
  for (const CubicSegment& segment : subpath) {
    for (uint32_t k = 1; k <= n; ++k) {
      const Point p = cubic_point(segment, double(k) / double(n));
      const PolylinePoint q{float(p[0]), float(p[1])};
      if (!repeats(q, out.back())) out.push_back(q);
    }
  }
  return out;
}

namespace {

// GLU's tessellator, asked for the non-zero rule and for triangles only (an edge flag callback
// rules out fans and strips). It merges coincident vertices and splits edges where they cross,
// making the new vertices through the combine callback.
class NonzeroTessellation {
 public:
  NonzeroTessellation(std::span<const PolylinePoint> ring, std::vector<float>& out) : out_(out) {
    input_.reserve(ring.size());
    for (const PolylinePoint& p : ring) input_.push_back({double(p[0]), double(p[1]), 0.0});
  }

  // Whether the tessellator filled the ring.
  bool run() {
    const std::size_t start = out_.size();
    GLUtesselator* tess = gluNewTess();
    if (tess == nullptr) throw std::bad_alloc();
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
    gluTessNormal(tess, 0, 0, 1);
    gluTessCallback(tess, GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(&begin));
    gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<_GLUfuncptr>(&edge_flag));
    gluTessCallback(tess, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(&vertex));
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(&combine));
    gluTessCallback(tess, GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(&error));
    gluTessBeginPolygon(tess, this);
    gluTessBeginContour(tess);
    for (Vertex& v : input_) gluTessVertex(tess, v.data(), v.data());
    gluTessEndContour(tess);
    gluTessEndPolygon(tess);
    gluDeleteTess(tess);
    // The callbacks run inside C code and must not throw: failures are raised here. A ring the
    // tessellator gave up on adds nothing, and the caller is told.
    if (out_of_memory_) throw std::bad_alloc();
    if (failed_ || (out_.size() - start) % 6 != 0) {
      out_.resize(start);
      return false;
    }
    return true;
  }

 private:
  using Vertex = std::array<double, 3>;
  static void begin(GLenum, void*) {}
  static void edge_flag(GLboolean, void*) {}
  static void vertex(void* vertex_data, void* self) {
    const double* p = static_cast<const double*>(vertex_data);
    auto& t = *static_cast<NonzeroTessellation*>(self);
    if (t.out_of_memory_) return;
    try {
      t.out_.push_back(float(p[0]));
      t.out_.push_back(float(p[1]));
    } catch (const std::bad_alloc&) {
      t.out_of_memory_ = true;
    }
  }
  static void combine(GLdouble coords[3], void*[4], GLfloat[4], void** made, void* self) {
    auto& t = *static_cast<NonzeroTessellation*>(self);
    try {
      *made = t.made_.emplace_back(Vertex{coords[0], coords[1], 0.0}).data();
    } catch (const std::bad_alloc&) {
      t.out_of_memory_ = true;
      *made = t.input_.front().data();  // the result is dropped
    }
  }
  static void error(GLenum code, void* self) {
    auto& t = *static_cast<NonzeroTessellation*>(self);
    if (code == GLU_OUT_OF_MEMORY) t.out_of_memory_ = true;
    t.failed_ = true;
  }

  std::vector<float>& out_;
  std::vector<Vertex> input_;
  std::deque<Vertex> made_;  // vertices where edges cross; a deque keeps their addresses
  bool out_of_memory_ = false;
  bool failed_ = false;
};

bool finite(std::span<const PolylinePoint> ring) {
  return std::all_of(ring.begin(), ring.end(),
                     [](const PolylinePoint& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); });
}

// Whether the ring's signed area, summed in single precision, is lost in rounding.
bool flat(std::span<const PolylinePoint> ring) {
  float area = 0.0f;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const PolylinePoint& a = ring[i];
    const PolylinePoint& b = ring[(i + 1) % ring.size()];
    area += a[0] * b[1] - b[0] * a[1];
  }
  return std::fabs(area) <= 1e-12f;
}

void append_triangles(std::span<const PolylinePoint> ring, const std::vector<uint32_t>& indices,
                      std::vector<float>& out) {
  // The rings of a layer append here one after another: the vector grows by doubling (a reserve of
  // exactly each ring's room would copy all earlier triangles every time).
  for (const uint32_t i : indices) {
    out.push_back(ring[i][0]);
    out.push_back(ring[i][1]);
  }
}

// Ear clipping fills simple rings of up to this many vertices: the simplicity test and the
// clipping take some n^2 steps at most, a few microseconds. Larger rings, and any that touch or
// cross themselves, go to the sweep (some n log n steps whatever their shape), which fills those
// that do not cross themselves.
constexpr std::size_t kClippedVertices = 64;

// How refusals name a layer filled without a name (a caller of the plain functions).
constexpr const char* kUnnamedLayer = "the layer";

// GLU's sweep cannot be stopped partway, and its time and memory grow with the crossings it
// splits edges at (some 10 us each). A ring is refused before the sweep when it crosses itself
// more often than this, or when counting its crossings takes more than crossing_steps() steps,
// which happens where many long edges share the grid's cells. Here 10,000 crossings take GLU some
// 0.1 s, and outlines a few steps a vertex; refused: random scribbles of 300 points or more
// (1,000 points: 100,000 crossings, 1.5 s in GLU), a star of 100,000 random radii (the count runs
// out of steps).
constexpr uint64_t kMaxCrossings = 10'000;
// The rings of one layer share a budget of crossings: ten rings at the limit, some 0.2-1.5 s in
// GLU (1,000 scribbles of 250 points, 7,000 crossings each, took 19 s before). Many rings that
// cross themselves a few times each, as traced cell outlines may, stay well within it.
constexpr uint64_t kMaxLayerCrossings = 100'000;
// Steps of the simplicity test of small rings, of the sweep and of the crossing count (a pair of
// edges or of tree nodes looked at, a point swept or an edge put into or taken out of its tree, or
// a grid cell an edge is entered in: some 5-200 ns each). One ring's count may take
// crossing_steps(its vertices); the tests, sweeps and counts of all the rings of a layer together
// crossing_steps(the vertices of all of them). The sweep takes some 3 steps a vertex; counts of
// outlines 10-30, of stars of 1,400 random radii some 50.
constexpr uint64_t kBaseSteps = uint64_t{1} << 22;
constexpr uint64_t kStepsPerVertex = 64;
uint64_t crossing_steps(uint64_t vertices) { return kBaseSteps + kStepsPerVertex * vertices; }

// What GLU's sweep of a ring costs, in steps of some 0.2-3.5 ns (measured, on a machine shared
// with other builds, over zigzags, scribbles, stars, outlines, combs, and long arcs or waves
// crossed by many short edges: estimate and time agree within that). Its time grows
//  - with the edges the sweep line cuts at each vertex and crossing (its list of them is searched
//    from one end: some 10-20 ns an edge, 8 steps);
//  - with the vertices where the ring turns back along the sweep and with the crossings, at each
//    of which it may walk a loop of the ring's edges to relabel a face: up to n steps each for a
//    ring of n vertices (a zigzag of 20,000 vertices took 1.5-5 s; a wave of 150,000 vertices
//    crossing its return edge 6,000 times, 30 s);
//  - and with the vertices and crossings themselves, some 0.3-1.5 us each (512 steps).
// Once the ring and its crossings outgrow some 16,384 edges, its walks miss the processor's
// caches, and take longer in proportion. A ring whose vertices and crossings alone take more than
// `too_many` steps is not looked at further (sorting its points would take long in itself).
double sweep_steps(std::span<const PolylinePoint> ring, const earclip::Crossings& crossings, double too_many) {
  const double k = double(crossings.count);
  const double linear = 512.0 * (double(ring.size()) + k);
  if (linear > too_many) return linear;
  const earclip::SweepExtent extent = earclip::sweep_extent(ring, crossings.at);
  const double n = double(extent.points - crossings.at.size());
  const double walks = 8.0 * double(extent.spans) + (double(extent.turns) + k) * n;
  return walks * std::max(1.0, (n + 2 * k) / 16384.0) + 512.0 * (n + k);
}
// The most one ring's sweep may take: some 0.05-0.2 s, which is also how long a cancel or a
// time-out may wait for a sweep under way: a zigzag of 3,600 vertices across the ring, or a round
// ring of 80,000 vertices crossing itself once. The rings of one layer together may take
// kLayerSweepSteps and kLayerSweepStepsPerVertex for every vertex of theirs: 16 random scribbles
// of 200 points, 4,800 crossings each, take 110 million steps (0.19 s), and small rings crossing
// themselves a few times each some 520-600 steps a vertex.
constexpr uint64_t kMaxSweepSteps = uint64_t{1} << 26;
// Rings that cross themselves are filled by slabs while the edges across the slabs number at most
// this many a vertex or crossing; and by slabs in any case where GLU's sweep gives up, while they
// number at most kMaxSlabSpans (some 0.1 s, and at most 100 MB of triangles).
constexpr uint64_t kSlabSpansPerPoint = 16;
constexpr uint64_t kMaxSlabSpans = uint64_t{1} << 22;
constexpr uint64_t kLayerSweepSteps = uint64_t{1} << 28;
constexpr uint64_t kLayerSweepStepsPerVertex = 1024;

}  // namespace

FillBudget::FillBudget(std::string layer, std::function<void()> interrupt)
    : layer_(std::move(layer)), interrupt_(std::move(interrupt)) {}

std::string FillBudget::RingName::text() const { return std::string(kind) + " " + std::to_string(index); }

void FillBudget::refuse(const std::string& why) const { throw std::runtime_error(layer_ + ": " + why); }

uint64_t FillBudget::steps_left() const {
  const uint64_t allowed = crossing_steps(vertices_);
  return allowed - std::min(steps_, allowed);
}

void FillBudget::refuse_steps(const RingName& name) const {
  refuse("its filled rings that cross themselves have too many edges close together to count their crossings "
         "within " +
         std::to_string(crossing_steps(vertices_)) + " steps in all (passed at " + name.text() + ")");
}

earclip::Crossings FillBudget::count_crossings(std::span<const PolylinePoint> ring, const RingName& name) {
  const uint64_t own = crossing_steps(ring.size());
  const uint64_t left = steps_left();
  earclip::Crossings crossings = earclip::count_crossings(ring, kMaxCrossings, std::min(own, left), interrupt_);
  steps_ += crossings.steps;
  ring_steps_ += crossings.steps;
  crossings_ += crossings.count;
  const std::string most = std::to_string(kMaxCrossings);
  if (crossings.count > kMaxCrossings) {
    refuse(name.text() + " crosses itself more than " + most + " times, the most a filled ring may");
  }
  if (crossings_ > kMaxLayerCrossings) {
    refuse("its filled rings cross themselves more than " + std::to_string(kMaxLayerCrossings) +
           " times in all, the most the rings of one layer may (passed at " + name.text() + ")");
  }
  if (crossings.complete) return crossings;
  // Out of steps: the ring's own fault when its test and count took its own count's steps.
  if (ring_steps_ >= own) {
    refuse(name.text() + " crosses itself, with too many edges close together to count its crossings within " +
           std::to_string(own) + " steps (a filled ring may cross itself at most " + most + " times)");
  }
  refuse_steps(name);
}

void FillBudget::charge_sweep(std::span<const PolylinePoint> ring, const earclip::Crossings& crossings,
                              const RingName& name) {
  const double steps = sweep_steps(ring, crossings, double(kMaxSweepSteps));
  if (steps > double(kMaxSweepSteps)) {
    refuse(name.text() + " crosses itself, and filling it would take some " +
           std::to_string(static_cast<uint64_t>(std::min(steps, 1e19))) + " steps, more than the " +
           std::to_string(kMaxSweepSteps) +
           " one filled ring may (too many edges across the sweep, or too long a ring)");
  }
  swept_vertices_ += ring.size();
  sweep_steps_ += static_cast<uint64_t>(steps);
  const uint64_t allowed = kLayerSweepSteps + kLayerSweepStepsPerVertex * swept_vertices_;
  if (sweep_steps_ > allowed) {
    refuse("its filled rings that cross themselves would take more than " + std::to_string(allowed) +
           " steps in all to fill, the most the rings of one layer may (passed at " + name.text() + ")");
  }
}

bool FillBudget::clipped(std::span<const PolylinePoint> ring, bool drop_flat, std::vector<float>& out) {
  if (ring.size() > kClippedVertices) return false;
  const earclip::Simplicity simplicity = earclip::check_simple(ring, UINT64_MAX, interrupt_);
  steps_ += simplicity.steps;
  ring_steps_ += simplicity.steps;
  if (!simplicity.simple) return false;
  if (!(drop_flat && flat(ring))) append_triangles(ring, earclip::triangulate(ring, interrupt_), out);
  return true;
}

void FillBudget::append(std::span<const PolylinePoint> ring, const RingName& name, std::vector<float>& out,
                        bool drop_flat) {
  interrupt();
  vertices_ += ring.size();
  ring_steps_ = 0;
  if (!finite(ring) || clipped(ring, drop_flat, out)) return;
  const earclip::SweepFill fill = earclip::sweep_fill(ring, interrupt_);
  steps_ += fill.steps;
  ring_steps_ += fill.steps;
  if (!fill.crosses) {
    if (!(drop_flat && !fill.touches && flat(ring))) append_triangles(ring, fill.triangles, out);
    return;
  }
  const earclip::Crossings crossings = count_crossings(ring, name);
  // Slabs take some s log s steps and up to 6 s vertices for s edges across them in all: while
  // that is a few a vertex, as for outlines that cross themselves here and there, they fill the
  // ring. GLU's sweep fills the rest in fewer triangles, and where it gives up (near crossings
  // and touches within its rounding defeat it), slabs fill the ring after all, or it is refused.
  const earclip::SweepExtent extent = earclip::sweep_extent(ring, crossings.at);
  const uint64_t points = ring.size() + crossings.at.size();
  if (extent.spans <= kSlabSpansPerPoint * points && extent.spans <= kMaxSlabSpans) {
    charge_slabs(extent, name);
    interrupt();
    earclip::slab_fill(ring, crossings.at, out, interrupt_);
    return;
  }
  charge_sweep(ring, crossings, name);
  interrupt();
  if (NonzeroTessellation(ring, out).run()) return;
  charge_slabs(extent, name);
  interrupt();
  earclip::slab_fill(ring, crossings.at, out, interrupt_);
}

void FillBudget::charge_slabs(const earclip::SweepExtent& extent, const RingName& name) {
  if (extent.spans > kMaxSlabSpans) {
    refuse(name.text() + " crosses itself where GLU's tessellator cannot fill it, and filling it by slabs would take " +
           std::to_string(extent.spans) + " edges across them, more than the " + std::to_string(kMaxSlabSpans) +
           " one filled ring may");
  }
  steps_ += extent.spans;
  ring_steps_ += extent.spans;
}

void append_ring_fill(std::span<const PolylinePoint> ring, std::size_t index, std::vector<float>& out,
                      FillBudget& budget) {
  if (ring.size() < 3) return;
  budget.append(ring, {"polygon ring", index}, out);
}

void append_ring_fill(std::span<const PolylinePoint> ring, std::size_t index, std::vector<float>& out) {
  FillBudget budget(kUnnamedLayer);
  append_ring_fill(ring, index, out, budget);
}

std::vector<float> triangulate_subpaths(const std::vector<Subpath>& subpaths, uint32_t subdivisions) {
  FillBudget budget(kUnnamedLayer);
  return triangulate_subpaths(subpaths, subdivisions, budget);
}

std::vector<float> triangulate_subpaths(const std::vector<Subpath>& subpaths, uint32_t subdivisions,
                                        FillBudget& budget) {
  std::vector<float> out;
  const uint32_t n = effective_subdivisions(subdivisions);
  for (std::size_t k = 0; k < subpaths.size(); ++k) {
    Polyline ring = flatten_subpath(subpaths[k], n);
    if (ring.size() >= 2 && repeats(ring.back(), ring.front())) ring.pop_back();
    if (ring.size() < 3) continue;
    // A simple ring whose area is lost in rounding has nothing to fill. A ring that crosses or
    // touches itself may have parts that wind either way (a figure eight adds up to nothing).
    budget.append(ring, {"curve subpath", k}, out, true);
  }
  return out;
}

std::pair<uint32_t, uint32_t> polygon_vertex_range(const NumericData& offsets, std::size_t k) {
  const uint32_t start = offset_to_u32(offsets.get_f64(k));
  const uint32_t end = offset_to_u32(offsets.get_f64(k + 1));
  return {start, std::max(start, end)};
}

namespace {

// Coordinates are read in the order 2 * start, 2 * start + 1, ...: the first missing one is known
// before reading, so a ring that claims more points than exist allocates nothing.
void check_ring_extent(uint64_t len, uint32_t start, uint32_t end) {
  if (end > start && 2 * uint64_t(end) > len) index_out_of_bounds(len, std::max<uint64_t>(len, 2 * uint64_t(start)));
}

}  // namespace

void check_polygon_extents(const NumericData& coordinates, const NumericData& offsets) {
  for (std::size_t k = 0; k + 1 < offsets.len(); ++k) {
    const auto [start, end] = polygon_vertex_range(offsets, k);
    check_ring_extent(coordinates.len(), start, end);
  }
}

std::vector<Ring> polygon_rings_from_flat(const NumericData& coordinates, const NumericData& offsets) {
  std::vector<Ring> rings;
  if (offsets.len() < 2) return rings;
  const uint64_t len = coordinates.len();
  rings.reserve(offsets.len() - 1);
  for (std::size_t k = 0; k + 1 < offsets.len(); ++k) {
    const auto [start, end] = polygon_vertex_range(offsets, k);
    check_ring_extent(len, start, end);
    Ring ring;
    ring.reserve(end - start);
    for (uint64_t j = start; j < end; ++j) ring.push_back({coordinates.get_f32(2 * j), coordinates.get_f32(2 * j + 1)});
    rings.push_back(std::move(ring));
  }
  return rings;
}

std::pair<NumericData, NumericData> triangulate_polygon_rings(const NumericData& coordinates,
                                                              const NumericData& offsets) {
  FillBudget budget(kUnnamedLayer);
  return triangulate_polygon_rings(coordinates, offsets, budget);
}

std::pair<NumericData, NumericData> triangulate_polygon_rings(const NumericData& coordinates,
                                                              const NumericData& offsets, FillBudget& budget) {
  std::vector<float> vertices;
  std::vector<uint32_t> indices;
  const std::vector<Ring> rings = polygon_rings_from_flat(coordinates, offsets);
  for (std::size_t k = 0; k < rings.size(); ++k) {
    append_ring_fill(rings[k], k, vertices, budget);
    indices.resize(vertices.size() / 2, static_cast<uint32_t>(k));
  }
  return {NumericData(std::move(vertices)), NumericData(std::move(indices))};
}

namespace {

// The shortest decimal that reads back as the same single-precision value (the positions are
// computed in single precision), in plain notation; non-finite values as two::format_number writes them.
void append_number(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += two::format_number(v);
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, result.ptr);
}

void append_point(std::string& out, const char* command, const SvgPoint& p) {
  out += command;
  append_number(out, p[0]);
  out += ' ';
  append_number(out, p[1]);
}

SvgPoint placed(const SvgPlacer& place, float x, float y) {
  const std::array<double, 2> p = place(x, y);
  return {float(p[0]), float(p[1])};
}

}  // namespace

std::vector<SvgPoint> subpath_svg_points(const Subpath& subpath, uint32_t n, const SvgPlacer& place) {
  std::vector<SvgPoint> points;
  if (subpath.empty()) return points;
  points.reserve(1 + subpath.size() * std::size_t(n));
  const Point& start = subpath.front().p0;
  points.push_back(placed(place, float(start[0]), float(start[1])));
  for (const CubicSegment& segment : subpath) {
    for (uint32_t k = 1; k <= n; ++k) {
      const Point p = cubic_point(segment, double(k) / double(n));
      points.push_back(placed(place, float(p[0]), float(p[1])));
    }
  }
  return points;
}

std::vector<SvgPoint> ring_svg_points(const Ring& ring, const SvgPlacer& place) {
  std::vector<SvgPoint> points;
  points.reserve(ring.size());
  for (const PolylinePoint& p : ring) points.push_back(placed(place, p[0], p[1]));
  return points;
}

std::string subpath_path_data(const Subpath& subpath, uint32_t n, const SvgPlacer& place) {
  std::string out;
  const std::vector<SvgPoint> points = subpath_svg_points(subpath, n, place);
  for (std::size_t i = 0; i < points.size(); ++i) append_point(out, i == 0 ? "M " : " L ", points[i]);
  return out;
}

std::string ring_path_data(std::span<const SvgPoint> ring) {
  std::string out;
  for (std::size_t i = 0; i < ring.size(); ++i) append_point(out, i == 0 ? "M " : " L ", ring[i]);
  if (!ring.empty()) out += " Z";
  return out;
}

std::string ring_path_data(const Ring& ring, const SvgPlacer& place) { return ring_path_data(ring_svg_points(ring, place)); }

namespace {

// More bytes than append_point writes for one point: a command and two numbers of at most 48
// characters each (a sign, and the 45 decimals of the smallest float in plain notation).
constexpr std::size_t kMaxPointBytes = 3 + 2 * 64;

SvgPoint middle(const SvgPoint& a, const SvgPoint& b) {
  return {float((double(a[0]) + b[0]) / 2), float((double(a[1]) + b[1]) / 2)};
}

}  // namespace

std::vector<std::string> stroke_path_data(std::span<const SvgPoint> points, bool closed, std::size_t max_bytes) {
  std::vector<std::string> out;
  if (points.empty()) return out;
  std::string whole;
  for (std::size_t i = 0; i < points.size(); ++i) append_point(whole, i == 0 ? "M " : " L ", points[i]);
  if (closed) whole += " Z";
  if (whole.size() <= max_bytes || points.size() < 2) {
    out.push_back(std::move(whole));
    return out;
  }
  whole = {};
  max_bytes = std::max(max_bytes, 3 * kMaxPointBytes);
  // The outline as one open run: a closed one from the middle of its closing segment round to it.
  const std::size_t n = points.size();
  const SvgPoint closing = middle(points[n - 1], points[0]);
  const std::size_t count = closed ? n + 2 : n;
  const auto at = [&](std::size_t j) -> const SvgPoint& {
    if (!closed) return points[j];
    return (j == 0 || j == n + 1) ? closing : points[j - 1];
  };
  std::string piece;
  append_point(piece, "M ", at(0));
  std::string next;
  bool starts = true;  // the piece has no segment yet
  for (std::size_t j = 1; j < count; ++j) {
    next.clear();
    append_point(next, " L ", at(j));
    // Room is kept for the point a cut adds; a piece holds one segment at least.
    if (piece.size() + next.size() + kMaxPointBytes > max_bytes && !starts) {
      const SvgPoint cut = middle(at(j - 1), at(j));
      append_point(piece, " L ", cut);
      out.push_back(std::move(piece));
      piece.clear();
      append_point(piece, "M ", cut);
    }
    piece += next;
    starts = false;
  }
  out.push_back(std::move(piece));
  return out;
}

namespace {

// The ring clipped to one side of the line where coordinate `axis` is `at` (the side below it when
// `below`): a point beyond the line moves onto it, and an edge across it gets a point where it
// crosses, so that the ring winds around every point on the kept side as before. Points along the
// line between two that leave it are dropped (a path along a line winds around nothing off it).
std::vector<SvgPoint> clip_ring(std::span<const SvgPoint> ring, int axis, float at, bool below) {
  const int other = 1 - axis;
  std::vector<SvgPoint> moved;
  moved.reserve(ring.size() + 8);
  const auto push = [&](const SvgPoint& p) {
    if (moved.empty() || moved.back() != p) moved.push_back(p);
  };
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const SvgPoint& p = ring[i];
    const SvgPoint& q = ring[i + 1 == ring.size() ? 0 : i + 1];
    const bool kept = below ? p[axis] <= at : p[axis] >= at;
    SvgPoint onto = p;
    if (!kept) onto[axis] = at;
    push(onto);
    if ((p[axis] < at && q[axis] > at) || (p[axis] > at && q[axis] < at)) {
      const double t = (double(at) - p[axis]) / (double(q[axis]) - p[axis]);
      SvgPoint cut{};
      cut[axis] = at;
      cut[other] = float(p[other] + t * (double(q[other]) - p[other]));
      push(cut);
    }
  }
  while (moved.size() > 1 && moved.back() == moved.front()) moved.pop_back();
  // Start off the line, so that every run along it lies within the list.
  const auto off = std::find_if(moved.begin(), moved.end(), [&](const SvgPoint& p) { return p[axis] != at; });
  if (off == moved.end()) return {};
  std::rotate(moved.begin(), off, moved.end());
  std::vector<SvgPoint> out;
  out.reserve(moved.size());
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const bool on = moved[i][axis] == at;
    const bool inner = on && i > 0 && moved[i - 1][axis] == at && i + 1 < moved.size() && moved[i + 1][axis] == at;
    if (!inner) out.push_back(moved[i]);
  }
  return out;
}

// A rectangle whose sides lie on pixel edges: where a coordinate plus `origin` is a whole number.
struct PixelBox {
  double lo[2], hi[2];
};

// Pieces are halved at most this many times: a cut at the median point halves the points each time,
// so only coordinates so far apart that pixel edges no longer part them (beyond 2^24 or so) reach it.
constexpr int kMaxSplitDepth = 48;

void split_ring_path(std::span<const SvgPoint> ring, const PixelBox& box, const std::array<double, 2>& origin,
                     std::size_t max_bytes, std::vector<std::string>& out, int depth = 0) {
  std::string d = ring_path_data(ring);
  const double size[2] = {box.hi[0] - box.lo[0], box.hi[1] - box.lo[1]};
  if (d.size() <= max_bytes || (size[0] <= 1 && size[1] <= 1) || depth >= kMaxSplitDepth) {
    out.push_back(std::move(d));
    return;
  }
  d = {};
  const int axis = (size[0] >= size[1]) ? 0 : 1;
  // At the pixel edge nearest the ring's median point across that side, within the box.
  std::vector<float> along(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) along[i] = ring[i][axis];
  std::nth_element(along.begin(), along.begin() + along.size() / 2, along.end());
  const double median = along[along.size() / 2];
  const auto [least, most] = std::minmax_element(along.begin(), along.end());
  const double lowest = box.lo[axis] + 1, highest = box.hi[axis] - 1;
  const double at = lowest <= highest ? std::clamp(std::round(median + origin[axis]) - origin[axis], lowest, highest)
                                      : std::nan("");
  // A cut that, in the float coordinates the pieces keep, leaves all points on one side would
  // make the same piece again: the ring is written whole.
  if (!(float(at) > *least && float(at) < *most)) {
    out.push_back(ring_path_data(ring));
    return;
  }
  along = {};
  for (const bool below : {true, false}) {
    const std::vector<SvgPoint> piece = clip_ring(ring, axis, float(at), below);
    if (piece.size() < 3) continue;
    PixelBox half = box;
    (below ? half.hi : half.lo)[axis] = at;
    split_ring_path(piece, half, origin, max_bytes, out, depth + 1);
  }
}

}  // namespace

std::vector<std::string> ring_fill_path_data(const Ring& ring, const SvgPlacer& place,
                                             const std::array<double, 2>& origin, std::size_t max_bytes) {
  const std::vector<SvgPoint> points = ring_svg_points(ring, place);
  std::vector<std::string> out;
  PixelBox box{{INFINITY, INFINITY}, {-INFINITY, -INFINITY}};
  for (const SvgPoint& p : points) {
    for (int a = 0; a < 2; ++a) {
      box.lo[a] = std::min<double>(box.lo[a], p[a]);
      box.hi[a] = std::max<double>(box.hi[a], p[a]);
    }
  }
  // A ring with a non-finite position is written whole: there is no box to cut it by.
  if (!std::all_of(box.lo, box.lo + 2, [](double v) { return std::isfinite(v); }) ||
      !std::all_of(box.hi, box.hi + 2, [](double v) { return std::isfinite(v); })) {
    out.push_back(ring_path_data(points));
    return out;
  }
  for (int a = 0; a < 2; ++a) {
    box.lo[a] = std::floor(box.lo[a] + origin[a]) - origin[a];
    box.hi[a] = std::ceil(box.hi[a] + origin[a]) - origin[a];
  }
  split_ring_path(points, box, origin, max_bytes, out);
  return out;
}

PlotMargins resolve_margins(const std::optional<MarginParams>& bounds, const std::optional<MarginParams>& view_margins) {
  const std::optional<MarginParams>& chosen = bounds ? bounds : view_margins;
  if (!chosen) return {};
  return PlotMargins{chosen->margin_left.value_or(0.0f), chosen->margin_top.value_or(0.0f),
                     chosen->margin_right.value_or(0.0f), chosen->margin_bottom.value_or(0.0f)};
}

}  // namespace varnu::curve_and_polygon_utils

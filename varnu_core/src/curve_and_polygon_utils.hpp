#pragma once
// The geometry of the path layers: path commands as a curve layer reads them, their conversion
// into subpaths of cubic Bézier segments, flattening into polylines, triangulation for filling,
// the splitting of flat polygon coordinates into rings, and the margins of a path sub-layer.
// Plain computation on the caller's data: no GPU, no shared state.

#include <docread/docread.hpp>
#include <earclip/earclip.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "numeric_data.hpp"
#include "placement.hpp"

namespace varnu::curve_and_polygon_utils {

// ---- path commands ------------------------------------------------------------------------------
//
// JSON: an object whose "type" names the command beside its fields, or an array holding the tag
// and then the fields in the order below:
//   {"type": "move_to", "x": 0, "y": 0}          ["move_to", 0, 0]
//   {"type": "line_to", "x": 1, "y": 0}
//   {"type": "cubic_to", "x1", "y1", "x2", "y2", "x", "y"}
//   {"type": "quadratic_to", "x1", "y1", "x", "y"}
//   {"type": "arc_to", "rx", "ry", "x_axis_rotation" (degrees, default 0), "large_arc", "sweep", "x", "y"}
//   {"type": "close"}

struct MoveTo {
  float x = 0, y = 0;
};
struct LineTo {
  float x = 0, y = 0;
};
struct CubicTo {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;
};
struct QuadraticTo {
  float x1 = 0, y1 = 0, x = 0, y = 0;
};
struct ArcTo {
  float rx = 0, ry = 0, x_axis_rotation = 0;
  bool large_arc = false, sweep = false;
  float x = 0, y = 0;
};
struct Close {};

struct PathCommand {
  std::variant<MoveTo, LineTo, CubicTo, QuadraticTo, ArcTo, Close> value;

  struct Spec {
    PathCommand read(const docread::Json& json) const;
    // For documentation: enters the commands and their keys into `glossary`.
    std::string describe(docread::Glossary& glossary) const;
  };
  static const Spec& docread_spec();
};

// The command list that a curve layer and its sub-layers share.
using PathCommands = std::shared_ptr<const std::vector<PathCommand>>;
PathCommands read_path_commands(const docread::Json& json);

// ---- subpaths and polylines ---------------------------------------------------------------------

using Point = std::array<double, 2>;

// One cubic Bézier segment; straight pieces have p1 == p0 and p2 == p3.
struct CubicSegment {
  Point p0, p1, p2, p3;
};

// Segments in drawing order, each starting where the previous one ended.
using Subpath = std::vector<CubicSegment>;

using PolylinePoint = std::array<float, 2>;
using Polyline = std::vector<PolylinePoint>;

// Largest number of points taken per cubic segment: a larger `subdivisions` acts as this one, so
// that one small parameter cannot ask for unbounded memory and triangulation time.
inline constexpr uint32_t kMaxSubdivisions = 4096;

// The points per segment a layer's `subdivisions` gives: at least 1, at most kMaxSubdivisions.
uint32_t effective_subdivisions(uint32_t subdivisions);

std::vector<Subpath> commands_to_subpaths(const std::vector<PathCommand>& commands);

// The point of a segment at parameter t, in double precision.
Point cubic_point(const CubicSegment& segment, double t);

// The first segment's start point, then for every segment its points at t = 1/n ... 1; a point
// equal to the last one (both coordinates within 1e-9) is dropped. An empty subpath gives an
// empty polyline.
Polyline flatten_subpath(const Subpath& subpath, uint32_t n);

// What the fill of one layer may spend in one request. A ring that does not cross itself is
// filled by a sweep of some n log n steps for n vertices, whatever its shape (earclip::sweep_fill),
// or by ear clipping when it is simple and small. A ring that crosses itself is filled by GLU's
// sweep, which splits its edges where they cross: its time grows with the crossings and with the
// edges across its sweep line, and it cannot be stopped partway. So each ring is held to the
// limits of one ring (see append_ring_fill), and all the rings of the layer together to one count
// of crossings (ten times one ring's), one of steps of the tests, sweeps and crossing counts
// before GLU's (growing with the vertices seen) and one of steps of GLU's sweeps (the same), so
// that a layer of many costly rings is refused as soon as their sum passes that: "{layer}: its
// filled rings cross themselves more than {limit} times in all, the most the rings of one layer
// may (passed at {ring})", "{layer}: its filled rings that cross themselves have too many edges
// close together to count their crossings within {steps} steps in all (passed at {ring})", or
// "{layer}: its filled rings that cross themselves would take more than {steps} steps in all to
// fill, the most the rings of one layer may (passed at {ring})".
// Every refusal starts with "{layer}: ".
//
// `interrupt`, when set, is called before every ring, every few thousand steps of the tests, the
// sweeps, the crossing count and the ear clipping, and before every GLU sweep: it throws to stop
// the fill (the request's time-out or cancellation). A GLU sweep under way is not stopped: one
// ring's is held to some 0.05-0.2 s.
class FillBudget {
 public:
  explicit FillBudget(std::string layer, std::function<void()> interrupt = {});

  // How refusals name a ring: "{kind} {index}".
  struct RingName {
    const char* kind;
    std::size_t index;
    std::string text() const;
  };

  // Appends the fill triangles of `ring` to `out` (x and y per vertex) under the non-zero rule,
  // within the limits of the ring and the layer, or refuses it. A ring with a non-finite
  // coordinate adds nothing; with `drop_flat`, nor does a simple ring whose signed area, summed in
  // single precision, is at most 1e-12.
  void append(std::span<const PolylinePoint> ring, const RingName& name, std::vector<float>& out,
              bool drop_flat = false);

  void interrupt() const {
    if (interrupt_) interrupt_();
  }

 private:
  [[noreturn]] void refuse(const std::string& why) const;
  [[noreturn]] void refuse_steps(const RingName& name) const;
  // Fills the ring by ear clipping when it is small and simple; false when it is not.
  bool clipped(std::span<const PolylinePoint> ring, bool drop_flat, std::vector<float>& out);
  uint64_t steps_left() const;
  // The ring's crossings, counted within the steps left; refuses it past the limits.
  earclip::Crossings count_crossings(std::span<const PolylinePoint> ring, const RingName& name);
  // Charges the sweep of a ring that crosses itself; refuses it past the limits.
  void charge_sweep(std::span<const PolylinePoint> ring, const earclip::Crossings& crossings, const RingName& name);
  // Charges the slabs of a ring that crosses itself; refuses it past the limit of one ring.
  void charge_slabs(const earclip::SweepExtent& extent, const RingName& name);

  std::string layer_;
  std::function<void()> interrupt_;
  uint64_t crossings_ = 0;        // counted in the rings so far
  uint64_t steps_ = 0;            // taken testing, sweeping and counting them
  uint64_t ring_steps_ = 0;       // of those, taken by the ring under way
  uint64_t vertices_ = 0;         // of the rings tested so far
  uint64_t sweep_steps_ = 0;      // the sweeps of the rings that cross themselves would take
  uint64_t swept_vertices_ = 0;   // of those rings
};

// Fill triangles of every subpath on its own (closed implicitly), x and y per vertex, three
// vertices per triangle. Like every fill here, they cover the points that the subpath winds
// around either way (the non-zero rule, SVG's default); a simple subpath whose area is lost in
// rounding gives none. A subpath fails as append_ring_fill's rings do, named "curve subpath {k}";
// the subpaths share `budget`.
std::vector<float> triangulate_subpaths(const std::vector<Subpath>& subpaths, uint32_t subdivisions,
                                        FillBudget& budget);
std::vector<float> triangulate_subpaths(const std::vector<Subpath>& subpaths, uint32_t subdivisions);

// ---- polygons -------------------------------------------------------------------------------------

using Ring = std::vector<PolylinePoint>;

// One ring per consecutive pair of offsets (empty rings included, so ring k is polygon k). A ring
// whose vertices reach beyond `coordinates` fails with "index out of bounds: the len is {} but the
// index is {}" naming the first missing coordinate, before anything is allocated for it.
std::vector<Ring> polygon_rings_from_flat(const NumericData& coordinates, const NumericData& offsets);

// The vertex range [start, end) of polygon k: offsets read as f64 and truncated to u32 (negative
// and NaN give 0, values beyond the range 4294967295); an end below its start gives no vertex.
std::pair<uint32_t, uint32_t> polygon_vertex_range(const NumericData& offsets, std::size_t k);

// Fails with the index message of polygon_rings_from_flat when any ring reaches beyond the
// coordinates; reads nothing but the offsets.
void check_polygon_extents(const NumericData& coordinates, const NumericData& offsets);

// The fill triangles of one ring under the non-zero rule, appended to `out` as x and y per vertex:
// a ring that does not cross itself (simple, or touching itself: a vertex visited twice, a vertex
// on another edge, edges along one another) by the sweep, a small simple one by ear clipping,
// each triangle winding as the ring does around it; one that crosses itself by slabs
// (earclip::slab_fill) while the edges across them are few, else by GLU's sweep, and by slabs
// where GLU's sweep gives up. A ring with a non-finite coordinate or without area gives none. A
// ring that does not cross itself is filled whatever its size and shape (stopped only by the
// request's time-out or cancellation). One that crosses itself is refused, naming its layer, when
// GLU's sweep gives up and the slabs would cut more edges than a limit ("{layer}: polygon ring
// {index} crosses itself where GLU's tessellator cannot fill it, and filling it by slabs would
// take {spans} edges across them, more than the {limit} one filled ring may"), when it crosses itself
// more than a limit ("{layer}: polygon ring {index} crosses itself more than {limit} times, the
// most a filled ring may"), when its crossings cannot be counted within a budget of steps
// ("{layer}: polygon ring {index} crosses itself, with too many edges close together to count its
// crossings within {steps} steps (...)"), or when GLU's sweep would cost more than a limit
// ("{layer}: polygon ring {index} crosses itself, and filling it would take some {steps} steps,
// more than the {limit} one filled ring may (...)"). The rings of one layer share `budget`.
void append_ring_fill(std::span<const PolylinePoint> ring, std::size_t index, std::vector<float>& out,
                      FillBudget& budget);
void append_ring_fill(std::span<const PolylinePoint> ring, std::size_t index, std::vector<float>& out);

// Fill triangles of every ring of 3 or more points: (Float32 vertex coordinates, Uint32 polygon
// index per vertex). The rings share `budget`.
std::pair<NumericData, NumericData> triangulate_polygon_rings(const NumericData& coordinates,
                                                              const NumericData& offsets, FillBudget& budget);
std::pair<NumericData, NumericData> triangulate_polygon_rings(const NumericData& coordinates,
                                                              const NumericData& offsets);

// ---- SVG path data --------------------------------------------------------------------------------

// Maps a layer point to SVG coordinates of the layer's group (x right, y down).
using SvgPlacer = std::function<std::array<double, 2>(float x, float y)>;

// "M {} {}" at the first segment's start, then " L {} {}" for the point of every segment at
// t = k/n, k = 1 ... n; no point is dropped. Empty for an empty subpath.
std::string subpath_path_data(const Subpath& subpath, uint32_t n, const SvgPlacer& place);

// A position in SVG coordinates, computed in single precision.
using SvgPoint = std::array<float, 2>;

// "M {} {}" at the first point, " L {} {}" for every further one, then " Z". Every number is
// written as the shortest decimal that reads back as the same single-precision value (as is every
// number of subpath_path_data).
std::string ring_path_data(const Ring& ring, const SvgPlacer& place);
std::string ring_path_data(std::span<const SvgPoint> ring);

// The longest path data written for one piece of a filled or stroked ring: XML readers built on libxml2
// refuse an attribute of more than 10,000,000 bytes.
inline constexpr std::size_t kMaxPathDataBytes = 4'000'000;

// The path data of a filled ring (as ring_path_data) in as many pieces as keep each within
// `max_bytes`, drawing together the fill the whole ring draws under the non-zero rule: each piece
// is the ring clipped to one rectangle of a tiling of the plane whose sides lie on pixel edges of
// the document (where a coordinate plus `origin`, the position of the SVG coordinates' (0, 0) in
// the document, is a whole number). So at the document's own scale no pixel is shared by two pieces, and the pieces
// draw exactly what the ring draws. A ring that fits is one piece, its ring_path_data; rectangles
// are halved, at the pixel edge nearest the middle vertex, until its piece fits or is one pixel.
std::vector<std::string> ring_fill_path_data(const Ring& ring, const SvgPlacer& place,
                                             const std::array<double, 2>& origin,
                                             std::size_t max_bytes = kMaxPathDataBytes);

// The path data of a stroked outline in as many pieces as keep each within `max_bytes`, drawing
// together what the whole outline draws: `points` as one path ("M", " L" ..., and " Z" when
// `closed`) when it fits, else as open runs of consecutive segments, each cut in the middle of a
// segment so that the pieces meet there in line and every vertex keeps its join. A closed outline's
// pieces start and end in the middle of its closing segment and so cover it too. The caller draws
// the pieces with butt caps, or with round caps where the joins are round (a round cap at a cut
// then lies within the stroke of the next piece), and at one opacity for all of them (pieces drawn
// each at their own would double it where they overlap). A `max_bytes` below a few hundred bytes
// acts as that.
std::vector<std::string> stroke_path_data(std::span<const SvgPoint> points, bool closed,
                                          std::size_t max_bytes = kMaxPathDataBytes);

// The points subpath_path_data writes, in SVG coordinates.
std::vector<SvgPoint> subpath_svg_points(const Subpath& subpath, uint32_t n, const SvgPlacer& place);

// The points ring_path_data writes, in SVG coordinates.
std::vector<SvgPoint> ring_svg_points(const Ring& ring, const SvgPlacer& place);

// ---- margins --------------------------------------------------------------------------------------

struct PlotMargins {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// `bounds` when given, else the view's margins, else none; absent sides 0.
PlotMargins resolve_margins(const std::optional<MarginParams>& bounds, const std::optional<MarginParams>& view_margins);

}  // namespace varnu::curve_and_polygon_utils

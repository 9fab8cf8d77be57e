#pragma once
// Triangulation of one polygon ring (no holes) by ear clipping, or by a sweep for any ring that
// does not cross itself; the tests that tell which rings each covers exactly.
//
// The ring is implicitly closed and may wind either way. The result lists vertex indices into
// the ring, three per triangle; every triangle winds like the ring. Vertices of the ring that are
// collinear with their neighbours (repeated points included) are dropped without a triangle, so a
// simple ring of n distinct vertices, no three consecutive ones collinear, gives n - 2 triangles
// covering exactly its area (a vertex that clipping leaves on a straight line stays a corner).
//
// Rings that are not simple still give triangles (the clipping never stalls: when no proper
// ear is left it clips the next convex vertex, or any vertex), but those triangles may overlap or
// cover area outside the ring: is_simple() tells which rings clipping covers exactly. A ring with
// fewer than 3 points, a non-finite coordinate or a zero signed area gives no triangle.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace earclip {

using Point = std::array<float, 2>;

// Work that may take long (the clipping, the simplicity test, the crossing count) calls its
// `interrupt`, when given, every 16,384 steps of work (some 0.1 to 1 ms apart). It may throw to
// stop the work: the exception reaches the caller, and nothing is left behind.
using Interrupt = std::function<void()>;

std::vector<uint32_t> triangulate(std::span<const Point> ring, const Interrupt& interrupt = {});

namespace detail {
// The same clipping with the ear test looking at every vertex left in the ring instead of only
// those its spatial index finds near the ear: the triangles must come out the same (for tests).
std::vector<uint32_t> triangulate_testing_every_vertex(std::span<const Point> ring);
}  // namespace detail

// Whether the ring is simple, so that clipping covers it exactly: once repeated consecutive
// vertices are merged, no two edges that do not follow each other share a point (a crossing, a
// vertex on another edge or visited twice, an overlap along a line, a spike that doubles back).
// Exact for finite coordinates; a ring with a non-finite coordinate is not simple, one of fewer
// than 4 distinct vertices is.
//
// Pairs of edges whose boxes meet are found through a tree of boxes over the edges in ring order:
// some 10 to 30 steps a vertex for outlines of shapes, but quadratic where many long edges' boxes
// overlap (a star of random radii). So that the answer always comes quickly, a ring that would
// take more than `max_steps` steps (each a pair of tree nodes or of edges looked at) is reported
// as not simple. By default that is a million and 64 a vertex (some 10 ms beyond the linear part):
// enough for any ring of up to 1,400 vertices and for outlines of any size.
inline constexpr uint64_t kDefaultSteps = uint64_t{1} << 20;
bool is_simple(std::span<const Point> ring);
bool is_simple(std::span<const Point> ring, uint64_t max_steps);

// The same test, telling whether it was settled within `max_steps` (if not, `simple` is false)
// and the steps it took, so that a caller can share one budget among many rings.
struct Simplicity {
  bool simple;
  bool settled;
  uint64_t steps;
};
uint64_t default_simplicity_steps(std::size_t vertices);
Simplicity check_simple(std::span<const Point> ring, uint64_t max_steps, const Interrupt& interrupt = {});

// The number of pairs of edges that do not follow each other and share a point (what is_simple
// looks for), once repeated consecutive vertices are merged: a crossing, a touch or an overlap
// along a line each count once per pair. Edges are entered into a uniform grid of about one cell
// per edge over the ring's box and only pairs sharing a cell are tested, some few steps a vertex
// for outlines whose edges are short beside the ring, more where long edges cross many cells and
// many edges share one (each cell an edge is entered in, and each pair looked at, is one step).
// Counting stops once more than `limit` pairs are found or `max_steps` steps are taken; the count
// is then `complete` = false and holds the pairs found so far. A ring with a non-finite
// coordinate is not counted ({0, false, 0}). `steps` tells the steps taken, so that a caller can
// share one budget among many rings. `at` holds one shared point of every pair found: where the
// two edges cross, or an end of one that lies on the other.
struct Crossings {
  uint64_t count;
  bool complete;
  uint64_t steps;
  std::vector<std::array<double, 2>> at = {};
};
Crossings count_crossings(std::span<const Point> ring, uint64_t limit, uint64_t max_steps,
                          const Interrupt& interrupt = {});

// What a plane sweep over the ring meets, the sweep taking its vertices and the points `also`
// (where its edges cross) in order of x, then y: `points`, how many it takes; `spans`, the sum
// over them of the edges with one end before the point in that order and the other at or after
// it (the edges the sweep line cuts there: a sweep that keeps them in a list walks up to that
// many at each point); `turns`, the vertices whose two neighbours both come before them or both
// after them, where a sweep that cuts the ring into monotone pieces adds an edge. Repeated
// consecutive vertices count once; a ring with a non-finite coordinate meets nothing. Some
// (n + k) log2 n operations for n vertices and k points, and memory for 2n points.
struct SweepExtent {
  uint64_t points;
  uint64_t spans;
  uint64_t turns;
};
SweepExtent sweep_extent(std::span<const Point> ring, std::span<const std::array<double, 2>> also = {});

// The fill of a ring under the non-zero rule, when the ring does not cross itself, by one sweep
// over its vertices in order of x, then y: some n log n steps for n vertices whatever its shape
// (combs, spirals and nearly collinear sides included), and memory for a few times n points.
//
// A ring crosses itself when two of its edges cross at a point inside both, along different
// lines. Anything else is filled: a simple ring, and one that touches itself (a vertex visited
// twice, as diamonds touching at their tips; a vertex on another edge; edges along one another,
// as the two sides of a bridge to a hole, which run both ways and leave nothing between them).
// The triangles list vertex indices into the ring, three per triangle, each winding the way the
// ring winds around it; together they cover exactly the points the ring winds around, once each
// (a simple ring of n distinct vertices, no three consecutive ones collinear, gives n - 2).
// Triangles without area are left out; repeated consecutive vertices count once.
//
// `crosses` tells that the ring crosses itself: the sweep stops at the first crossing it meets,
// and gives no triangle. `touches`, that it does not but is not simple either in is_simple's
// sense: two edges that do not follow each other share a point (never so for 3 points). Both
// answers are exact for finite coordinates.
//
// `steps` tells the points swept, the edges taken out of or put into the sweep's tree and the
// ends of edges along one another sorted: some 3 a vertex. Edges along one another are swept as
// one bundle, so that even a ring running back and forth along one line takes no more than some
// n log n. A ring with a non-finite coordinate, fewer than 3 distinct points, or more than 2^31
// vertices gives nothing (not crossing).
struct SweepFill {
  bool crosses;
  bool touches;
  uint64_t steps;
  std::vector<uint32_t> triangles;
};
SweepFill sweep_fill(std::span<const Point> ring, const Interrupt& interrupt = {});

// The fill of any ring under the non-zero rule, crossing itself or not, appended to `out` as x and
// y per vertex, three vertices per triangle: the plane is cut into slabs at the x of every vertex
// and of every point of `cuts`, which should hold every point where two edges cross (as
// count_crossings' `at` does), and in each slab every run of gaps between edges that the ring
// winds around becomes one trapezoid (two triangles). It always succeeds, covering the points
// the ring winds around once each, but for slivers along edges that cross where `cuts` misses the
// crossing by rounding (no wider than that rounding). Its time and its triangles grow with the
// edges across each slab (sweep_extent's `spans` with the same `cuts`): some s log s steps and at
// most 6 s vertices for s spans. Returns the steps taken (the slabs, and the edges across each);
// calls `interrupt` as the sweep does. A ring with a non-finite coordinate gives nothing.
uint64_t slab_fill(std::span<const Point> ring, std::span<const std::array<double, 2>> cuts, std::vector<float>& out,
                   const Interrupt& interrupt = {});

// Twice the signed area of the ring (positive for counter-clockwise in a y-up frame), in double
// precision.
double signed_area2(std::span<const Point> ring);

}  // namespace earclip

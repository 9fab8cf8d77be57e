#pragma once
// Triangulation of one simple polygon ring (no holes) by ear clipping.
//
// The ring is implicitly closed and may wind either way. The result lists vertex indices into
// the ring, three per triangle; every triangle winds like the ring. Vertices of the ring that are
// collinear with their neighbours (repeated points included) are dropped without a triangle, so a
// simple ring of n distinct vertices, no three consecutive ones collinear, gives n - 2 triangles
// covering exactly its area (a vertex that clipping leaves on a straight line stays a corner).
//
// Rings that are not simple still give triangles (the clipping never stalls: when no proper
// ear is left it clips the next convex vertex, or any vertex), but those triangles may overlap or
// cover area outside the ring. A ring with fewer than 3 points, a non-finite coordinate or a
// zero signed area gives no triangle.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace earclip {

using Point = std::array<float, 2>;

std::vector<uint32_t> triangulate(std::span<const Point> ring);

namespace detail {
// The same clipping with the ear test looking at every vertex left in the ring instead of only
// those its spatial index finds near the ear: the triangles must come out the same (for tests).
std::vector<uint32_t> triangulate_testing_every_vertex(std::span<const Point> ring);
}  // namespace detail

// Twice the signed area of the ring (positive for counter-clockwise in a y-up frame), in double
// precision.
double signed_area2(std::span<const Point> ring);

}  // namespace earclip

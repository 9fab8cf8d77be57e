#pragma once
// Linear and band scales that place data values and category names in pixels for the axes,
// legends and charts. Each prepare builds the scales it needs; nothing is shared.

#include <docread/docread.hpp>

#include <array>
#include <concepts>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnu::d3 {

// A scale maps an input of type In to an output of type Out through `scale`.
template <typename S, typename In, typename Out>
concept Scaleable = requires(const S& s, In x) {
  { s.scale(x) } -> std::convertible_to<Out>;
};

// Maps the interval `domain` linearly onto `range`; either may be descending, and either may be
// as narrow as a double tells apart. A domain (for invert: a range) of zero length, or whose
// length is not finite (an infinite or NaN end), maps everything to the middle of the other
// interval.
struct ScaleLinear {
  std::array<double, 2> domain{0.0, 1.0};
  std::array<double, 2> range{0.0, 1.0};
  bool clamp = false;  // clamp inputs into the domain (for invert: into the range)

  double scale(double x) const;
  double invert(double y) const;

  // {"domain": [d0, d1], "range": [r0, r1], "clamp": bool}, all required, or the same as an array.
  static const docread::Record<ScaleLinear>& docread_spec();
};

// Lays the names of `domain` out as equal bands along `range`. After changing any field, call
// rescale() (set_domain does it) to recompute step, bandwidth and the positions.
struct ScaleBand {
  std::vector<std::string> domain;
  std::array<double, 2> range{0.0, 1.0};
  double padding_inner = 0.0;  // fraction of a step left empty between bands
  double padding_outer = 0.0;  // steps left empty before the first and after the last band
  double align = 0.5;          // where the bands sit in the spare space: 0 start, 1 end
  bool round = false;          // whole-unit step, start and bandwidth
  double step = 1.0;
  double bandwidth = 1.0;
  // Start of the band of each domain entry, in domain order; over a descending range, its upper
  // edge. Repeated names each keep their own band.
  std::vector<double> band_positions;
  // The same by name: a repeated name keeps the position of its last occurrence.
  std::unordered_map<std::string, double> positions;

  ScaleBand() { rescale(); }

  void set_domain(std::vector<std::string> names);
  void rescale();
  // The position of `name`; throws std::out_of_range for a name outside the domain.
  double scale(std::string_view name) const;
  // The position of domain entry i; throws std::out_of_range for i past the domain.
  double position_at(std::size_t i) const;
};

static_assert(Scaleable<ScaleLinear, double, double>);
static_assert(Scaleable<ScaleBand, std::string_view, double>);

}  // namespace varnu::d3

#include "d3/scale.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace varnu::d3 {
namespace {

// Maps x from [d0, d1] onto [r0, r1], interpolating from the lower domain end. Only a span of
// zero, or one that is not a finite number, has no line through its ends: it maps everything to
// the middle of the range. Any other span, however narrow or far from zero, maps linearly.
double interpolate(double x, double d0, double d1, double r0, double r1, bool clamp) {
  if (clamp) x = d0 <= d1 ? std::min(std::max(x, d0), d1) : std::min(std::max(x, d1), d0);
  const double span = d1 - d0;
  if (span != 0 && std::isfinite(span)) {
    // The fraction of the span first: over spans of 1e-300 a product with it would underflow.
    return d0 <= d1 ? r0 + (r1 - r0) * ((x - d0) / (d1 - d0)) : r1 + (r0 - r1) * ((x - d1) / (d0 - d1));
  }
  return d0 <= d1 ? r0 + (r1 - r0) / 2 : r1 + (r0 - r1) / 2;
}

}  // namespace

double ScaleLinear::scale(double x) const { return interpolate(x, domain[0], domain[1], range[0], range[1], clamp); }

double ScaleLinear::invert(double y) const { return interpolate(y, range[0], range[1], domain[0], domain[1], clamp); }

const docread::Record<ScaleLinear>& ScaleLinear::docread_spec() {
  using S = ScaleLinear;
  static const docread::Record<S> record(
      "ScaleLinear", {docread::required("domain", &S::domain).means("Input interval [d0, d1]"),
                      docread::required("range", &S::range).means("Output interval [r0, r1]"),
                      docread::required("clamp", &S::clamp).means("Clamp inputs into the domain before mapping them")});
  return record;
}

void ScaleBand::set_domain(std::vector<std::string> names) {
  domain = std::move(names);
  rescale();
}

void ScaleBand::rescale() {
  const double n = static_cast<double>(domain.size());
  const double lo = std::min(range[0], range[1]);
  const double extent = std::max(range[0], range[1]) - lo;
  step = extent / std::max(1.0, n - padding_inner + 2 * padding_outer);
  if (round) step = std::floor(step);
  double start = lo + align * (extent - (n - padding_inner) * step);
  bandwidth = (1 - padding_inner) * step;
  if (round) {
    start = std::round(start);
    bandwidth = std::round(bandwidth);
  }
  band_positions.clear();
  positions.clear();
  const bool descending = range[1] < range[0];
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const double at = start + static_cast<double>(i) * step;
    band_positions.push_back(descending ? range[0] - (at - lo) : at);
    positions.insert_or_assign(domain[i], band_positions.back());
  }
}

double ScaleBand::position_at(std::size_t i) const { return band_positions.at(i); }

double ScaleBand::scale(std::string_view name) const {
  const auto it = positions.find(std::string(name));
  if (it == positions.end()) throw std::out_of_range("band scale has no band named " + std::string(name));
  return it->second;
}

}  // namespace varnu::d3

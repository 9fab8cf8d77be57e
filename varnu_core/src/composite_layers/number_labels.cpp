#include "composite_layers/number_labels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace varnu::composite_layers {
namespace {

// The most decimals readable_labels tries: beyond the digits a double holds at any magnitude.
constexpr int kMaxLabelDecimals = 20;

// `value` printed by a printf format that takes the decimals and then the value ("%.*f").
std::string print_decimals(const char* format, int decimals, double value) {
  const int n = std::snprintf(nullptr, 0, format, decimals, value);
  std::string text(static_cast<std::size_t>(std::max(n, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, format, decimals, value);
  return text;
}

// The smallest positive gap between the finite values; 0 when there is none.
double smallest_gap(const std::vector<double>& values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (double v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::sort(finite.begin(), finite.end());
  double gap = 0;
  for (std::size_t i = 1; i < finite.size(); ++i) {
    const double d = finite[i] - finite[i - 1];
    if (d > 0 && (gap == 0 || d < gap)) gap = d;
  }
  return gap;
}

// Whether every label of a finite value reads back within `half` of it, and values more than
// `half` apart never share a label.
bool labels_read_their_values(const std::vector<double>& values, const std::vector<std::string>& labels,
                              double half) {
  std::unordered_map<std::string_view, std::pair<double, double>> spans;  // label -> least, greatest value
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) continue;
    const std::string& label = labels[i];
    double read = 0;
    const auto parsed = std::from_chars(label.data(), label.data() + label.size(), read);
    if (parsed.ec != std::errc() || !(std::abs(read - v) <= half)) return false;
    const auto [it, fresh] = spans.try_emplace(label, v, v);
    if (!fresh) {
      it->second = {std::min(it->second.first, v), std::max(it->second.second, v)};
      if (it->second.second - it->second.first > half) return false;
    }
  }
  return true;
}

}  // namespace

std::string format_number(double v, int decimals, double noise, WholeNumbers wholes) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const bool plain = wholes == WholeNumbers::Plain;
  const double magnitude = std::abs(v);
  if (magnitude < noise) return plain ? "0" : print_decimals("%.*f", decimals, 0.0);
  if (magnitude >= 1e6 || magnitude < 1e-3) {
    // "%.*e" rounds the mantissa (carrying into the exponent); rewrite "e+06" as "e6".
    const std::string text = print_decimals("%.*e", decimals, v);
    const std::size_t e = text.find('e');
    return text.substr(0, e + 1) + std::to_string(std::atoi(text.c_str() + e + 1));
  }
  if (plain && std::abs(v - std::trunc(v)) < noise) return print_decimals("%.*f", 0, std::round(v));
  return print_decimals("%.*f", decimals, v);
}

std::string format_tick_value(double v, int decimals, double noise) {
  return format_number(v, decimals, noise, WholeNumbers::Plain);
}

std::string format_bin_edge(double value, int decimals, double noise) {
  return format_number(value, decimals, noise, WholeNumbers::WithDecimals);
}

std::vector<std::string> readable_labels(const std::vector<double>& values, NumberFormat format,
                                         std::optional<double> step) {
  const auto print_all = [&](int decimals, double noise) {
    std::vector<std::string> labels;
    labels.reserve(values.size());
    for (double v : values) labels.push_back(format(v, decimals, noise));
    return labels;
  };
  std::vector<std::string> labels = print_all(kLabelDecimals, kLabelNoise);
  const double gap = step ? std::abs(*step) : smallest_gap(values);
  if (!(gap > 0) || !std::isfinite(gap)) return labels;
  const double half = gap / 2;
  if (labels_read_their_values(values, labels, half)) return labels;
  // Values finer than the noise tolerance (ticks of 1e-11) first print with the digits they have.
  const double noise = std::min(kLabelNoise, gap * 1e-6);
  for (int decimals = noise < kLabelNoise ? kLabelDecimals : kLabelDecimals + 1; decimals <= kMaxLabelDecimals;
       ++decimals) {
    std::vector<std::string> more = print_all(decimals, noise);
    if (labels_read_their_values(values, more, half)) return more;
  }
  return labels;
}

}  // namespace varnu::composite_layers

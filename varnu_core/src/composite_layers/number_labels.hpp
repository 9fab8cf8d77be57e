#pragma once
// The numbers that axes, histogram bins and legends print: two decimals (or a two-decimal
// mantissa) as a rule, and as many more as the labels of one set of values need to read every
// value within half a step and to tell values apart.

#include <optional>
#include <string>
#include <vector>

namespace varnu::composite_layers {

// The decimals a number label prints unless its neighbours need more (see readable_labels), and
// how close to zero or to a whole number a value prints as one at those decimals.
constexpr int kLabelDecimals = 2;
constexpr double kLabelNoise = 1e-10;

// Whether a value that is zero or whole within the noise tolerance prints as such ("0", "100"),
// as ticks print it, or with its decimals like any other ("0.00", "100.00"), as bin edges do.
enum class WholeNumbers { Plain, WithDecimals };

// The rule every number label follows: exponent form with `decimals` mantissa decimals ("2.50e6",
// "5.00e-4") for magnitudes of at least 1e6 or below 1e-3; otherwise `decimals` decimals ("2.50").
// Values within `noise` of zero are zero, and with `wholes` Plain, values within `noise` of a whole
// number print it without a decimal point. Non-finite values print as "NaN", "inf" and "-inf".
std::string format_number(double v, int decimals, double noise, WholeNumbers wholes);

// A tick label: format_number with whole numbers plain ("0", "100", "2.50", "2.50e6").
std::string format_tick_value(double v, int decimals = kLabelDecimals, double noise = kLabelNoise);

// A label format: the value, the decimals to print and the noise tolerance (as format_tick_value).
using NumberFormat = std::string (*)(double value, int decimals, double noise);

// The labels of numbers lying about `step` apart (the smallest gap between them when `step` is
// not given), all printed by `format` with the same decimals: kLabelDecimals when those labels
// read every value within half a step and give values more than half a step apart different
// labels; else the fewest decimals that do, from kLabelDecimals on, with a noise tolerance of a
// millionth of the step (at most kLabelNoise); the kLabelDecimals labels when no number of
// decimals does. Values that are not finite take no part in the test.
std::vector<std::string> readable_labels(const std::vector<double>& values, NumberFormat format,
                                         std::optional<double> step = std::nullopt);

// A bin edge as a histogram's labels print it: format_number with whole numbers and zero
// printed with their decimals ("0.00", "1.50", "3.33e-26").
std::string format_bin_edge(double value, int decimals = kLabelDecimals, double noise = kLabelNoise);

}  // namespace varnu::composite_layers

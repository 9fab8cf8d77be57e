/*
 * Holds the constant colour tables and evaluates continuous maps on the CPU. A document name
 * becomes an enumeration value through from_name, and that value directly indexes kMaps or
 * kPalettes, so the rows of both tables must stand in enumeration order. Continuous maps keep byte
 * colours at stops, which sample blends by combining the terms that segment gives for neighbouring
 * stops. Palettes are written as hex numbers and turned into float RGBA at compile time. The spans
 * handed out point into these static tables, so callers neither own nor free them.
 */
#include "colormaps.hpp"

#include <algorithm>
#include <cstddef>

namespace varnu::colormaps {
namespace {

// ---------------------------------------------------------------------------------------------
// Continuous colormaps: stop position and colour bytes.

constexpr ColorStop kPlasma[] = {{0.0f, {13, 8, 135}},    {0.13f, {75, 3, 161}},   {0.25f, {125, 3, 168}},
                                 {0.38f, {168, 34, 150}}, {0.5f, {203, 70, 121}},  {0.63f, {229, 107, 93}},
                                 {0.75f, {248, 148, 65}}, {0.88f, {253, 195, 40}}, {1.0f, {240, 249, 33}}};
constexpr ColorStop kViridis[] = {{0.0f, {68, 1, 84}},     {0.13f, {71, 44, 122}},  {0.25f, {59, 81, 139}},
                                  {0.38f, {44, 113, 142}}, {0.5f, {33, 144, 141}},  {0.63f, {39, 173, 129}},
                                  {0.75f, {92, 200, 99}},  {0.88f, {170, 220, 50}}, {1.0f, {253, 231, 37}}};
// Two stops make one smoothstep over the whole range, so the ramp is not linear: x = 0.25 gives a
// grey of about 0.156, not 0.25.
constexpr ColorStop kGreys[] = {{0.0f, {0, 0, 0}}, {1.0f, {255, 255, 255}}};
constexpr ColorStop kMagma[] = {{0.0f, {0, 0, 4}},       {0.13f, {28, 16, 68}},    {0.25f, {79, 18, 123}},
                                {0.38f, {129, 37, 129}}, {0.5f, {181, 54, 122}},   {0.63f, {229, 80, 100}},
                                {0.75f, {251, 135, 97}}, {0.88f, {254, 194, 135}}, {1.0f, {252, 253, 191}}};
// Stops need not be evenly spaced, because segment divides by the width of each pair. At x = 0.25,
// halfway between 0.125 and 0.375, the blend is the plain mean of the two stops, about (2.5,
// 157.5, 212.5) in bytes.
constexpr ColorStop kJet[] = {{0.0f, {0, 0, 131}},     {0.125f, {0, 60, 170}}, {0.375f, {5, 255, 255}},
                              {0.625f, {255, 255, 0}}, {0.875f, {250, 0, 0}},  {1.0f, {128, 0, 0}}};
constexpr ColorStop kBone[] = {
    {0.0f, {0, 0, 0}}, {0.376f, {84, 84, 116}}, {0.753f, {169, 200, 200}}, {1.0f, {255, 255, 255}}};
constexpr ColorStop kCopper[] = {{0.0f, {0, 0, 0}}, {0.804f, {255, 160, 102}}, {1.0f, {255, 199, 127}}};
constexpr ColorStop kDensity[] = {{0.0f, {54, 14, 36}},     {0.13f, {89, 23, 80}},    {0.25f, {110, 45, 132}},
                                  {0.38f, {120, 77, 178}},  {0.5f, {120, 113, 213}},  {0.63f, {115, 151, 228}},
                                  {0.75f, {134, 185, 227}}, {0.88f, {177, 214, 227}}, {1.0f, {230, 241, 241}}};
constexpr ColorStop kInferno[] = {{0.0f, {0, 0, 4}},       {0.13f, {31, 12, 72}},   {0.25f, {85, 15, 109}},
                                  {0.38f, {136, 34, 106}}, {0.5f, {186, 54, 85}},   {0.63f, {227, 89, 51}},
                                  {0.75f, {249, 140, 10}}, {0.88f, {249, 201, 50}}, {1.0f, {252, 255, 164}}};
constexpr ColorStop kCool[] = {{0.0f, {125, 0, 179}},   {0.13f, {116, 0, 218}}, {0.25f, {98, 74, 237}},
                               {0.38f, {68, 146, 231}}, {0.5f, {0, 204, 197}},  {0.63f, {0, 247, 146}},
                               {0.75f, {0, 255, 88}},   {0.88f, {40, 255, 8}},  {1.0f, {147, 255, 0}}};
constexpr ColorStop kHot[] = {{0.0f, {0, 0, 0}}, {0.3f, {230, 0, 0}}, {0.6f, {255, 210, 0}}, {1.0f, {255, 255, 255}}};
constexpr ColorStop kSpring[] = {{0.0f, {255, 0, 255}}, {1.0f, {255, 255, 0}}};
constexpr ColorStop kSummer[] = {{0.0f, {0, 128, 102}}, {1.0f, {255, 255, 102}}};
constexpr ColorStop kAutumn[] = {{0.0f, {255, 0, 0}}, {1.0f, {255, 255, 0}}};
constexpr ColorStop kWinter[] = {{0.0f, {0, 0, 255}}, {1.0f, {0, 255, 128}}};
constexpr ColorStop kBlues[] = {{0.0f, {247, 251, 255}},  {0.13f, {222, 235, 247}}, {0.25f, {198, 219, 239}},
                                {0.38f, {158, 202, 225}}, {0.5f, {107, 174, 214}},  {0.63f, {66, 146, 198}},
                                {0.75f, {33, 113, 181}},  {0.88f, {8, 81, 156}},    {1.0f, {8, 48, 107}}};
constexpr ColorStop kGreens[] = {{0.0f, {247, 252, 245}},  {0.13f, {229, 245, 224}}, {0.25f, {199, 233, 192}},
                                 {0.38f, {161, 217, 155}}, {0.5f, {116, 196, 118}},  {0.63f, {65, 171, 93}},
                                 {0.75f, {35, 139, 69}},   {0.88f, {0, 109, 44}},    {1.0f, {0, 68, 27}}};
constexpr ColorStop kOranges[] = {{0.0f, {255, 245, 235}},  {0.13f, {254, 230, 206}}, {0.25f, {253, 208, 162}},
                                  {0.38f, {253, 174, 107}}, {0.5f, {253, 141, 60}},   {0.63f, {241, 105, 19}},
                                  {0.75f, {217, 72, 1}},    {0.88f, {166, 54, 3}},    {1.0f, {127, 39, 4}}};
constexpr ColorStop kPurples[] = {{0.0f, {252, 251, 253}},  {0.13f, {239, 237, 245}}, {0.25f, {218, 218, 235}},
                                  {0.38f, {188, 189, 220}}, {0.5f, {158, 154, 200}},  {0.63f, {128, 125, 186}},
                                  {0.75f, {106, 81, 163}},  {0.88f, {84, 39, 143}},   {1.0f, {63, 0, 125}}};
constexpr ColorStop kReds[] = {{0.0f, {255, 245, 240}},  {0.13f, {254, 224, 210}}, {0.25f, {252, 187, 161}},
                               {0.38f, {252, 146, 114}}, {0.5f, {251, 106, 74}},   {0.63f, {239, 59, 44}},
                               {0.75f, {203, 24, 29}},   {0.88f, {165, 15, 21}},   {1.0f, {103, 0, 13}}};

// One row of kMaps, tying a map's WGSL function name to its stop table so that both are found with
// the same index. It only refers to the stops, which therefore have to be static arrays.
struct MapEntry {
  std::string_view function_name;
  std::span<const ColorStop> stops;
};

// Indexed by QuantitativeColormap.
constexpr MapEntry kMaps[] = {
    {"plasma", kPlasma}, {"viridis", kViridis}, {"greys", kGreys},     {"magma", kMagma},     {"jet", kJet},
    {"bone", kBone},     {"copper", kCopper},   {"density", kDensity}, {"inferno", kInferno}, {"cool", kCool},
    {"hot", kHot},       {"spring", kSpring},   {"summer", kSummer},   {"autumn", kAutumn},   {"winter", kWinter},
    {"blues", kBlues},   {"greens", kGreens},   {"oranges", kOranges}, {"purples", kPurples}, {"reds", kReds}};
// Compares the counts only. A row added to one list but not the other fails to compile, while two
// swapped rows would still build and give each map the other's colours.
static_assert(std::size(kMaps) == kQuantitativeColormapNames.size());

// ---------------------------------------------------------------------------------------------
// Palettes, as 0xRRGGBB.

constexpr uint32_t kAccent[] = {0x7fc97f, 0xbeaed4, 0xfdc086, 0xffff99, 0x386cb0, 0xf0027f, 0xbf5b17, 0x666666};
// The length matters as well as the order, since codes wrap around it: with these ten colours code
// 12 lands on entry 2, 0x2ca02c. Adding a colour would move every code from 10 upwards to another
// entry.
constexpr uint32_t kCategory10[] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd,
                                    0x8c564b, 0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf};
constexpr uint32_t kCategory20[] = {0x1f77b4, 0xaec7e8, 0xff7f0e, 0xffbb78, 0x2ca02c, 0x98df8a, 0xd62728,
                                    0xff9896, 0x9467bd, 0xc5b0d5, 0x8c564b, 0xc49c94, 0xe377c2, 0xf7b6d2,
                                    0x7f7f7f, 0xc7c7c7, 0xbcbd22, 0xdbdb8d, 0x17becf, 0x9edae5};
constexpr uint32_t kCategory20b[] = {0x393b79, 0x5254a3, 0x6b6ecf, 0x9c9ede, 0x637939, 0x8ca252, 0xb5cf6b,
                                     0xcedb9c, 0x8c6d31, 0xbd9e39, 0xe7ba52, 0xe7cb94, 0x843c39, 0xad494a,
                                     0xd6616b, 0xe7969c, 0x7b4173, 0xa55194, 0xce6dbd, 0xde9ed6};
constexpr uint32_t kCategory20c[] = {0x3182bd, 0x6baed6, 0x9ecae1, 0xc6dbef, 0xe6550d, 0xfd8d3c, 0xfdae6b,
                                     0xfdd0a2, 0x31a354, 0x74c476, 0xa1d99b, 0xc7e9c0, 0x756bb1, 0x9e9ac8,
                                     0xbcbddc, 0xdadaeb, 0x636363, 0x969696, 0xbdbdbd, 0xd9d9d9};
constexpr uint32_t kObservable10[] = {0x4269d0, 0xefb118, 0xff725c, 0x6cc5b0, 0x3ca951,
                                      0xff8ab7, 0xa463f2, 0x97bbf5, 0x9c6b4e, 0x9498a0};
constexpr uint32_t kDark2[] = {0x1b9e77, 0xd95f02, 0x7570b3, 0xe7298a, 0x66a61e, 0xe6ab02, 0xa6761d, 0x666666};
constexpr uint32_t kPaired[] = {0xa6cee3, 0x1f78b4, 0xb2df8a, 0x33a02c, 0xfb9a99, 0xe31a1c,
                                0xfdbf6f, 0xff7f00, 0xcab2d6, 0x6a3d9a, 0xffff99, 0xb15928};
constexpr uint32_t kPastel1[] = {0xfbb4ae, 0xb3cde3, 0xccebc5, 0xdecbe4, 0xfed9a6,
                                 0xffffcc, 0xe5d8bd, 0xfddaec, 0xf2f2f2};
constexpr uint32_t kPastel2[] = {0xb3e2cd, 0xfdcdac, 0xcbd5e8, 0xf4cae4, 0xe6f5c9, 0xfff2ae, 0xf1e2cc, 0xcccccc};
constexpr uint32_t kSet1[] = {0xe41a1c, 0x377eb8, 0x4daf4a, 0x984ea3, 0xff7f00, 0xffff33, 0xa65628, 0xf781bf, 0x999999};
constexpr uint32_t kSet2[] = {0x66c2a5, 0xfc8d62, 0x8da0cb, 0xe78ac3, 0xa6d854, 0xffd92f, 0xe5c494, 0xb3b3b3};
constexpr uint32_t kSet3[] = {0x8dd3c7, 0xffffb3, 0xbebada, 0xfb8072, 0x80b1d3, 0xfdb462,
                              0xb3de69, 0xfccde5, 0xd9d9d9, 0xbc80bd, 0xccebc5, 0xffed6f};
constexpr uint32_t kTableau10[] = {0x4c78a8, 0xf58518, 0xe45756, 0x72b7b2, 0x54a24b,
                                   0xeeca3b, 0xb279a2, 0xff9da6, 0x9d755d, 0xbab0ac};
constexpr uint32_t kTableau20[] = {0x4c78a8, 0x9ecae9, 0xf58518, 0xffbf79, 0x54a24b, 0x88d27a, 0xb79a20,
                                   0xf2cf5b, 0x439894, 0x83bcb6, 0xe45756, 0xff9d98, 0x79706e, 0xbab0ac,
                                   0xd67195, 0xfcbfd2, 0xb279a2, 0xd6a5c9, 0x9e765f, 0xd8b5a5};

// Takes the list by array reference so that N is deduced and the result has exactly as many
// colours as the list. Being constexpr, it lets the tables below be computed at compile time.
template <size_t N>
constexpr std::array<Rgba, N> to_rgba(const uint32_t (&hex)[N]) {
  std::array<Rgba, N> out{};
  for (size_t i = 0; i < N; ++i) {
    // Shifts and masks pick out one byte per channel: 0x1f77b4 gives 31, 119 and 180, so about
    // (0.122, 0.467, 0.706). Alpha is set to 1 because the hex form carries none.
    out[i] = {float((hex[i] >> 16) & 0xff) / 255.0f, float((hex[i] >> 8) & 0xff) / 255.0f,
              float(hex[i] & 0xff) / 255.0f, 1.0f};
  }
  return out;
}

// The converted arrays need names of their own: kPalettes stores spans, and a span over a
// temporary returned by to_rgba would dangle.
constexpr auto kAccentRgba = to_rgba(kAccent);
constexpr auto kCategory10Rgba = to_rgba(kCategory10);
constexpr auto kCategory20Rgba = to_rgba(kCategory20);
constexpr auto kCategory20bRgba = to_rgba(kCategory20b);
constexpr auto kCategory20cRgba = to_rgba(kCategory20c);
constexpr auto kObservable10Rgba = to_rgba(kObservable10);
constexpr auto kDark2Rgba = to_rgba(kDark2);
constexpr auto kPairedRgba = to_rgba(kPaired);
constexpr auto kPastel1Rgba = to_rgba(kPastel1);
constexpr auto kPastel2Rgba = to_rgba(kPastel2);
constexpr auto kSet1Rgba = to_rgba(kSet1);
constexpr auto kSet2Rgba = to_rgba(kSet2);
constexpr auto kSet3Rgba = to_rgba(kSet3);
constexpr auto kTableau10Rgba = to_rgba(kTableau10);
constexpr auto kTableau20Rgba = to_rgba(kTableau20);

// Indexed by CategoricalColormap.
constexpr std::span<const Rgba> kPalettes[] = {kAccentRgba,      kCategory10Rgba,   kCategory20Rgba, kCategory20bRgba,
                                               kCategory20cRgba, kObservable10Rgba, kDark2Rgba,      kPairedRgba,
                                               kPastel1Rgba,     kPastel2Rgba,      kSet1Rgba,       kSet2Rgba,
                                               kSet3Rgba,        kTableau10Rgba,    kTableau20Rgba};
// As with kMaps, this proves equal counts, not equal order.
static_assert(std::size(kPalettes) == kCategoricalColormapNames.size());

// Linear search whose position becomes the enumeration value, which works because the enumerators
// count up from 0 in the order of the names. E cannot be deduced from the arguments, so callers
// name it, while N follows from the array.
template <class E, size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    // "Viridis" matches at index 1 and yields that enumerator; "viridis", the WGSL function name,
    // does not match.
    if (names[i] == name) return E(i);
  }
  // An unknown or empty name ends here, leaving the caller to report it or pick a default.
  return std::nullopt;
}

}  // namespace

std::optional<QuantitativeColormap> quantitative_from_name(std::string_view name) {
  return from_name<QuantitativeColormap>(kQuantitativeColormapNames, name);
}

std::optional<CategoricalColormap> categorical_from_name(std::string_view name) {
  return from_name<CategoricalColormap>(kCategoricalColormapNames, name);
}

// The index is not checked, so map has to be a declared enumerator; the same holds for
// function_name and palette.
std::span<const ColorStop> stops(QuantitativeColormap map) { return kMaps[size_t(map)].stops; }

std::string_view function_name(QuantitativeColormap map) { return kMaps[size_t(map)].function_name; }

// Needs e0 < e1, as the width is a divisor. The result outside the interval is all zero, alpha
// included, so that it drops out when sample takes the maximum over the pairs.
Rgba segment(const Rgba& a, const Rgba& b, float e0, float e1, float x) {
  // Written so that NaN falls outside as well.
  if (!(x >= e0 && x <= e1)) return {0.0f, 0.0f, 0.0f, 0.0f};
  // Position of x within the pair, 0 at e0 and 1 at e1: x = 0.25 between 0.125 and 0.375 gives
  // 0.5.
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  // Smoothstep, 3t² - 2t³. Its slope is zero at both ends, so neighbouring pairs meet at a stop
  // without a visible kink; t = 0.25 becomes 0.15625, while 0, 0.5 and 1 stay as they are.
  const float s = t * t * (3.0f - 2.0f * t);
  Rgba out;
  // Alpha goes through the same blend; between two opaque stops the difference is 0, so it stays
  // exactly 1.
  for (size_t i = 0; i < 4; ++i) out[i] = a[i] + s * (b[i] - a[i]);
  return out;
}

// Evaluates every pair instead of searching for the one that holds x. Away from the stops at most
// one term is non-zero.
Rgba sample(QuantitativeColormap map, float x) {
  const auto s = stops(map);
  // Zero is neutral for the maximum, as no component is negative, and it is also what remains when
  // no pair contains x.
  Rgba out{0.0f, 0.0f, 0.0f, 0.0f};
  // Written as k + 1 < size() because size() - 1 would wrap around for an empty table. A table
  // with fewer than two stops gives no terms.
  for (size_t k = 0; k + 1 < s.size(); ++k) {
    const Rgba term = segment(s[k].color(), s[k + 1].color(), s[k].position, s[k + 1].position, x);
    // An inner stop belongs to both of its pairs. At x = 0.5 in viridis both terms are (33, 144,
    // 141) / 255 up to rounding, and the maximum keeps that colour where a sum would double it.
    for (size_t i = 0; i < 4; ++i) out[i] = std::max(out[i], term[i]);
  }
  return out;
}

// The length differs between palettes, from 8 to 20 colours, so callers have to take it from the
// span.
std::span<const Rgba> palette(CategoricalColormap map) { return kPalettes[size_t(map)]; }

}  // namespace varnu::colormaps

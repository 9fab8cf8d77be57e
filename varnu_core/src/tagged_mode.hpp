#pragma once
// Reading of the per-element attribute modes: each mode type is a struct whose only member,
// `value`, is a std::variant; the JSON form is adjacently tagged (see docread::TaggedEnum).

#include <docread/docread.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnu {

// Alternative i of `Mode::value` is named names[i] and read with docread::read.
template <class Mode, std::size_t N>
docread::TaggedEnum<Mode> tagged_mode(std::string name, std::string tag_key, std::string content_key,
                                      const std::array<std::string_view, N>& names) {
  using V = decltype(Mode::value);
  static_assert(std::variant_size_v<V> == N);
  using E = docread::TaggedEnum<Mode>;
  std::vector<typename E::Variant> variants;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (variants.push_back(typename E::Variant{std::string(names[I]),
                                            [](const docread::Json& content) {
                                              return Mode{V(std::in_place_index<I>,
                                                            docread::read<std::variant_alternative_t<I, V>>(content))};
                                            },
                                            &docread::json_type<std::variant_alternative_t<I, V>>}),
     ...);
  }(std::make_index_sequence<N>{});
  return E(std::move(name), std::move(tag_key), std::move(content_key), std::move(variants));
}

}  // namespace varnu

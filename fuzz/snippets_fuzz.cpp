// The snippet printers: a render-params document built from the JSON input (texts, layer
// parameters, store descriptions, numbers) printed in every code format. Printing never crashes
// and fails only with std::runtime_error. With VARNU_SNIPPET_DIR set, the Python, JavaScript,
// shell and JSON snippets are also written there for check_snippets.py to parse (Python's
// compile, V8, `bash -n`, a JSON parser): starting those per input would cost tens of
// milliseconds each, so `make fuzz` runs this mode over the corpus after fuzzing.

#include "render_script.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "fuzz_support.hpp"

namespace {

using varnu::params::CodeFormat;
using varnu::params::Json;
namespace params = varnu::params;

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

params::RenderParams document(const Json& j) {
  params::RenderParams d;
  auto get = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  if (auto v = get("schema_version")) d.schema_version = v->is_null() ? std::nullopt : std::optional(text_of(*v));
  if (auto v = get("width"); v && v->is_number_unsigned()) d.width = v->get<uint32_t>();
  if (auto v = get("format")) d.format = text_of(*v) == "Vector" ? params::GraphicsFormat::Vector : params::GraphicsFormat::Raster;
  if (auto v = get("device_pixel_ratio"); v && v->is_number()) d.device_pixel_ratio = v->get<float>();
  if (auto v = get("plot_id")) d.plot_id = text_of(*v);
  if (auto v = get("timeout"); v && v->is_number_unsigned()) d.timeout = v->get<uint32_t>();
  if (auto v = get("margin_left"); v && v->is_number()) d.margin_left = v->get<float>();
  if (auto v = get("camera_view"); v && v->is_array()) {
    std::array<float, 16> m{};
    for (size_t i = 0; i < 16 && i < v->size(); ++i) m[i] = (*v)[i].is_number() ? (*v)[i].get<float>() : 0.0f;
    d.camera_view = m;
  }
  if (auto v = get("layers"); v && v->is_array()) {
    for (const Json& layer : *v) {
      if (layer.is_array() && layer.size() == 2)
        d.plot.layered_plot.layers.push_back({text_of(layer[0]), layer[1]});
    }
  }
  if (auto v = get("stores"); v && v->is_array()) {
    d.stores.emplace();
    for (const Json& s : *v) {
      if (!s.is_array() || s.size() < 3) continue;
      params::ZarrStoreInfo info;
      const std::string arg = text_of(s[2]);
      switch (s[1].is_number_unsigned() ? s[1].get<unsigned>() % 3 : 0) {
        case 0: {
          params::HttpStoreParams http{arg, std::nullopt};
          if (s.size() > 3 && s[3].is_object()) {
            params::RequestInit init;
            init.headers.emplace();
            for (auto it = s[3].begin(); it != s[3].end(); ++it) init.headers->emplace_back(it.key(), text_of(it.value()));
            init.body = text_of(s[3]);
            http.options = std::move(init);
          }
          info.store = std::move(http);
          break;
        }
        case 1: info.store = params::LocalStoreParams{arg}; break;
        default: info.store = params::MemoryStoreParams{arg}; break;
      }
      info.store_extensions = std::vector<params::ZarrStoreExtension>{params::ZarrStoreExtension::ZipAsVirtualZarr};
      d.stores->emplace_back(text_of(s[0]), std::move(info));
    }
  }
  return d;
}

// Named by their text, so that equal snippets of different inputs are parsed once.
void write(const std::string& dir, const char* name, const std::string& text) {
  std::ofstream(dir + "/" + std::to_string(std::hash<std::string>{}(text)) + "-" + name, std::ios::binary) << text;
}

// The module script of a page: the text between its <script type="module"> and </script>.
std::string module_script(const std::string& page) {
  const std::string open = "<script type=\"module\">";
  size_t a = page.find(open);
  size_t b = page.rfind("</script>");
  FUZZ_CHECK(a != std::string::npos && b != std::string::npos && a < b, "a page without its module script");
  // HTML ends a script at "</script" in any case, and "<!--" changes how it finds that end.
  std::string lower = page;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(lower.find("</script", a + open.size()) == b, "the module script closes early");
  FUZZ_CHECK(lower.find("<!--", a) == std::string::npos, "a comment opener inside the module script");
  return page.substr(a + open.size(), b - a - open.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text that is not JSON gives no document (the JSON parser itself is not ours).
  Json j = Json::parse(fuzz::text(data, size), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  const params::RenderParams d = document(j);
  static const char* const dir = std::getenv("VARNU_SNIPPET_DIR");
  for (int f = 0; f <= int(CodeFormat::ScriptBash); ++f) {
    const auto format = CodeFormat(f);
    std::string out;
    try {
      out = varnu::render_script::render_to_script_aux(d, format);
    } catch (const std::runtime_error&) {
      continue;
    }
    if (!dir) continue;
    switch (format) {
      case CodeFormat::ExpressionPython: write(dir, "expression.py", out); break;
      case CodeFormat::ScriptPython: write(dir, "script.py", out); break;
      case CodeFormat::ExpressionJs: write(dir, "expression.js", out); break;
      case CodeFormat::ScriptJs: write(dir, "script.mjs", out); break;
      case CodeFormat::ScriptHtml: write(dir, "html.mjs", module_script(out)); break;
      case CodeFormat::ScriptHtmlReact: write(dir, "html-react.mjs", module_script(out)); break;
      case CodeFormat::Json: write(dir, "document.json", out); break;
      case CodeFormat::ScriptBash: write(dir, "script.sh", out); break;
      default: break;  // Rust, R and JSX: no parser for them on this machine
    }
  }
  return 0;
}

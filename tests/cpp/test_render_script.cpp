// Code snippets: the document value, the value printers and the fourteen formats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "params.hpp"
#include "read_test_util.hpp"
#include "render_script.hpp"

namespace {

namespace params = varnu::params;
namespace rs = varnu::render_script;
using params::CodeFormat;
using params::Json;

using varnu::testing::kNaN;
using varnu::testing::kInf;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::string script(const params::RenderParams& document, CodeFormat format) {
  return rs::render_to_script_aux(document, format);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(RenderScriptNumbers, ShortestDigitsAndNotation) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {123.25, "123.25"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.25e15, "1250000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1e300, "-1e+300"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(rs::number_text(value), text) << value;
}

TEST(RenderScriptPrinters, QuotedEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(rs::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(rs::quoted("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(rs::quoted(std::string("\x1b\x01\x7f", 3)), "\"\\u001b\\u0001\x7f\"");
  EXPECT_EQ(rs::quoted(std::string("\0", 1)), "\"\\u0000\"");
  EXPECT_EQ(rs::quoted("é</script>"), "\"é</script>\"");
}

TEST(RenderScriptPrinters, RawStringHasOneMoreHashThanTheLongestRun) {
  EXPECT_EQ(rs::native_raw_string("abc"), "r#\"abc\"#");
  EXPECT_EQ(rs::native_raw_string("a\"#b"), "r##\"a\"#b\"##");
  EXPECT_EQ(rs::native_raw_string("x##y#"), "r###\"x##y#\"###");
}

TEST(RenderScriptPrinters, JsonTextKeepsOrderIntegersAndFloats) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = Json::array({true, nullptr, 1.0, -2, kNaN, "s"});
  value["e"] = Json::object();
  EXPECT_EQ(rs::json_compact(value), "{\"z\":1,\"a\":[true,null,1.0,-2,null,\"s\"],\"e\":{}}");
  EXPECT_EQ(rs::json_pretty(value),
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    1.0,\n    -2,\n    null,\n    \"s\"\n  ],\n"
            "  \"e\": {}\n}");
  EXPECT_EQ(rs::json_pretty(Json::array()), "[]");
  EXPECT_EQ(rs::json_compact(Json(18446744073709551615ull)), "18446744073709551615");
}

TEST(RenderScriptPrinters, CurlyStyles) {
  Json layers = Json::object();
  layers["layers"] = Json::array();
  EXPECT_EQ(rs::emit_curly(layers, 1, rs::JS_STYLE), "{\n    layers: []\n  }");
  EXPECT_EQ(rs::emit_curly(layers, 1, rs::PYTHON_STYLE), "{\n        \"layers\": []\n    }");

  Json keys = Json::object();
  for (const char* key : {"layer_id", "$a1", "a-b", "1a", "", "é", "__proto__"}) keys[key] = nullptr;
  EXPECT_EQ(rs::emit_curly(keys, 0, rs::JS_STYLE),
            "{\n  layer_id: null,\n  $a1: null,\n  \"a-b\": null,\n  \"1a\": null,\n  \"\": null,\n  \"é\": null,\n"
            "  [\"__proto__\"]: null\n}");
  Json small = Json::object();
  small["k"] = Json::array({true, false, nullptr, kInf});
  EXPECT_EQ(rs::emit_curly(small, 0, rs::PYTHON_STYLE),
            "{\n    \"k\": [\n        True,\n        False,\n        None,\n        None\n    ]\n}");
}

TEST(RenderScriptPrinters, RVectorsListsAndNames) {
  EXPECT_EQ(rs::emit_r(Json::array({1, 2}), 1), "c(\n    1,\n    2\n  )");
  Json a = Json::object();
  a["a"] = Json::array({1, nullptr});
  EXPECT_EQ(rs::emit_r(a, 0), "list(\n  a = list(\n    1,\n    NULL\n  )\n)");
  EXPECT_EQ(rs::emit_r(Json::array({1.5, "s", true}), 0), "c(\n  1.5,\n  \"s\",\n  TRUE\n)");
  EXPECT_EQ(rs::emit_r(Json::array({Json::array()}), 0), "list(\n  list()\n)");
  EXPECT_EQ(rs::emit_r(Json::object(), 0), "list()");

  const std::vector<std::pair<std::string, std::string>> names = {
      {"a.b_c1", "a.b_c1"},  {".x", ".x"},         {"a b", "`a b`"},       {"if", "`if`"},
      {"TRUE", "`TRUE`"},    {"...", "`...`"},     {"..2", "`..2`"},       {".5a", "`.5a`"},
      {"_a", "`_a`"},        {"a`b\\", "`a\\`b\\\\`"}, {"a\nb", "`a\\nb`"}, {"a\"b", "`a\"b`"},
  };
  for (const auto& [key, text] : names) {
    Json object = Json::object();
    object[key] = 1;
    EXPECT_EQ(rs::emit_r(object, 0), "list(\n  " + text + " = 1\n)") << key;
  }
}

// A document with every optional part set, stores and headers given out of alphabetical order.
params::RenderParams full_document() {
  params::RenderParams d;
  d.schema_version = std::nullopt;
  d.format = params::GraphicsFormat::Vector;
  d.device_pixel_ratio = std::numeric_limits<float>::quiet_NaN();
  std::array<float, 16> camera{};
  camera[0] = 1.0f;
  camera[5] = std::numeric_limits<float>::infinity();
  d.camera_view = camera;
  d.margin_left = 0.0f;
  d.margin_top = 0.1f;
  d.timeout = 1500;
  d.render_backend = params::RenderBackend::Gpu;
  Json layer_params = Json::object();
  layer_params["z_last"] = 1;
  layer_params["a_first"] = 1.0;
  layer_params["nested"] = Json::array({kNaN, 2});
  d.plot.layered_plot.layers.push_back({"PointLayer", layer_params});
  params::RequestInit init;
  init.method = "GET";
  init.headers = std::vector<std::pair<std::string, std::string>>{{"X-Zeta", "1"}, {"Accept", "2"}};
  d.stores = params::StoreMap{
      {"zeta", {params::HttpStoreParams{"https://example.org/a.zarr", init}, std::nullopt}},
      {"alpha", {params::LocalStoreParams{"/data/b.zarr"},
                 std::vector<params::ZarrStoreExtension>{params::ZarrStoreExtension::ZipAsVirtualZarr}}},
  };
  return d;
}

TEST(RenderScriptDocument, MembersInDeclarationOrderWithNulls) {
  Json document = rs::document_value(full_document());
  EXPECT_EQ(keys_of(document),
            (std::vector<std::string>{"schema_version", "width", "height", "format", "device_pixel_ratio",
                                      "camera_view", "aspect_ratio_mode", "aspect_ratio_alignment_mode",
                                      "view_mode", "plot_type", "plot_params", "plot_id", "stores",
                                      "wait_for_store_gets", "timeout", "cache_enabled", "svg_compression_enabled",
                                      "svg_include_document", "margin_left", "margin_right", "margin_top",
                                      "margin_bottom", "pickable", "render_backend", "compute_backend"}));
  EXPECT_TRUE(document["schema_version"].is_null());
  rs::fill_schema_version(document);
  EXPECT_EQ(document["schema_version"], "0.1.18");
  EXPECT_TRUE(document["device_pixel_ratio"].is_null());
  EXPECT_EQ(rs::json_compact(document["camera_view"]), "[1.0,0.0,0.0,0.0,0.0,null,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
  EXPECT_EQ(rs::json_compact(document["plot_params"]),
            "{\"layers\":[{\"layer_type\":\"PointLayer\",\"layer_params\":{\"z_last\":1,\"a_first\":1.0,"
            "\"nested\":[null,2]}}]}");
  EXPECT_EQ(rs::json_compact(document["stores"]),
            "{\"zeta\":{\"store_type\":\"HttpStore\",\"store_params\":{\"url\":\"https://example.org/a.zarr\","
            "\"options\":{\"method\":\"GET\",\"headers\":{\"X-Zeta\":\"1\",\"Accept\":\"2\"},\"body\":null,"
            "\"mode\":null,\"credentials\":null,\"cache\":null,\"redirect\":null,\"referrer\":null,"
            "\"integrity\":null}},\"store_extensions\":null},"
            "\"alpha\":{\"store_type\":\"LocalStore\",\"store_params\":{\"path\":\"/data/b.zarr\"},"
            "\"store_extensions\":[\"ZipAsVirtualZarr\"]}}");
  EXPECT_EQ(rs::number_text(document["margin_top"].get<double>()), "0.10000000149011612");
  EXPECT_EQ(document["timeout"], 1500);
}

TEST(RenderScriptDocument, NormalisedForms) {
  Json document = rs::document_value(full_document());
  rs::fill_schema_version(document);
  EXPECT_EQ(rs::resolved_format(document), "Vector");
  Json odd = document;
  odd["format"] = "vector";
  EXPECT_EQ(rs::resolved_format(odd), "Raster");
  EXPECT_EQ(keys_of(rs::with_resolved_format(odd)), keys_of(document));
  EXPECT_EQ(rs::with_resolved_format(odd)["format"], "Raster");
  EXPECT_EQ(rs::with_resolved_format(Json::array({1})), Json::array({1}));

  const Json ergonomic = rs::ergonomic_render_params(document);
  EXPECT_EQ(keys_of(ergonomic),
            (std::vector<std::string>{"schema_version", "width", "height", "format", "device_pixel_ratio",
                                      "camera_view", "aspect_ratio_mode", "aspect_ratio_alignment_mode",
                                      "view_mode", "compute_backend", "render_backend", "plot_id", "stores",
                                      "wait_for_store_gets", "timeout", "cache_enabled", "svg_compression_enabled",
                                      "svg_include_document", "margin_left", "margin_right", "margin_top",
                                      "margin_bottom", "pickable", "layers"}));
  EXPECT_EQ(ergonomic["layers"], document["plot_params"]["layers"]);

  const Json props = rs::jsx_props_value(document);
  EXPECT_EQ(keys_of(props),
            (std::vector<std::string>{"schemaVersion", "width", "height", "format", "cameraMatrix", "aspectRatioMode",
                                      "aspectRatioAlignmentMode", "viewMode", "plotType", "plotParams", "plotId",
                                      "stores", "marginLeft", "marginTop"}));
}

TEST(RenderScriptGenerator, WorkedExample) {
  const params::RenderParams d;
  EXPECT_EQ(script(d, CodeFormat::ExpressionJsx),
            "<Varnu\n"
            "  schemaVersion=\"0.1.18\"\n"
            "  width={100}\n"
            "  height={100}\n"
            "  format=\"Raster\"\n"
            "  aspectRatioMode=\"Contain\"\n"
            "  aspectRatioAlignmentMode=\"Center\"\n"
            "  viewMode=\"2d\"\n"
            "  plotType=\"LayeredPlot\"\n"
            "  plotParams={{\n"
            "    layers: []\n"
            "  }}\n"
            "  plotId=\"default_plot\"\n"
            "/>\n");
  EXPECT_EQ(script(d, CodeFormat::ScriptBash),
            "#!/usr/bin/env bash\n"
            "set -euo pipefail\n"
            "\n"
            "# Install the CLI with: cargo install varnu_cli@0.1.18\n"
            "# Then, run with: bash render.sh\n"
            "\n"
            "varnu_cli \\\n"
            "  --output plot.png \\\n"
            "  --schema-version 0.1.18 \\\n"
            "  --graphics-format Raster \\\n"
            "  --width 100 \\\n"
            "  --height 100 \\\n"
            "  --device-pixel-ratio 1.0 \\\n"
            "  --aspect-ratio-mode contain \\\n"
            "  --view-mode 2d \\\n"
            "  --plot-id \"default_plot\" \\\n"
            "  <<'JSON'\n"
            "{\n  \"plot_type\": \"LayeredPlot\",\n  \"plot_params\": {\n    \"layers\": []\n  }\n}\n"
            "JSON\n");
  const std::string r = script(d, CodeFormat::ExpressionR);
  EXPECT_TRUE(starts_with(r, "render_to_raster(\n  layers = list(),\n  schema_version = \"0.1.18\",\n  width = 100,"));
  EXPECT_TRUE(ends_with(r, "  render_backend = NULL,\n  compute_backend = NULL\n)\n"));
  const std::string py = script(d, CodeFormat::ExpressionPython);
  EXPECT_TRUE(starts_with(py, "render_to_image(\n    schema_version=\"0.1.18\",\n    width=100,"));
  EXPECT_TRUE(ends_with(py, "    compute_backend=None,\n)\n"));
  EXPECT_EQ(py.find("format="), std::string::npos);
}

// Each format's whole output for two small documents, against the expected text kept in
// tests/cpp/data/snippets/<document>/<format>.txt. VARNU_WRITE_EXPECTED=1 writes those files from
// the current output instead (review the difference before committing it).
TEST(RenderScriptGenerator, EveryFormatPrintsItsExpectedText) {
  params::RenderParams raster;
  raster.plot.layered_plot.layers.push_back({"TextLayer", Json::object({{"text", "a # b"}})});
  const std::vector<std::pair<std::string, params::RenderParams>> documents = {{"raster", raster},
                                                                              {"vector", full_document()}};
  const bool write = std::getenv("VARNU_WRITE_EXPECTED") != nullptr;
  for (const auto& [name, document] : documents) {
    for (std::size_t i = 0; i <= static_cast<std::size_t>(CodeFormat::ScriptBash); ++i) {
      const auto format = static_cast<CodeFormat>(i);
      const std::filesystem::path path = std::filesystem::path(VARNU_TEST_DATA) / "snippets" / name /
                                         (std::string(params::to_string(format)) + ".txt");
      const std::string text = script(document, format);
      if (write) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
      }
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in) << path;
      const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(text, expected) << path;
    }
  }
}

TEST(RenderScriptGenerator, VectorSwitchesEveryEntryPoint) {
  params::RenderParams d;
  d.format = params::GraphicsFormat::Vector;
  EXPECT_TRUE(starts_with(script(d, CodeFormat::ExpressionPython), "render_to_svg(\n"));
  EXPECT_NE(script(d, CodeFormat::ScriptPython).find("from varnu import render_to_svg\n"), std::string::npos);
  EXPECT_TRUE(starts_with(script(d, CodeFormat::ExpressionR), "render_to_svg(\n"));
  EXPECT_TRUE(starts_with(script(d, CodeFormat::ExpressionJs), "renderToString({\n"));
  EXPECT_NE(script(d, CodeFormat::ScriptJs).find("await renderToString(renderParams);"), std::string::npos);
  EXPECT_NE(script(d, CodeFormat::ScriptBash).find("  --output plot.svg \\\n  --schema-version 0.1.18 \\\n"
                                                   "  --graphics-format Vector \\\n"),
            std::string::npos);
  EXPECT_NE(script(d, CodeFormat::ExpressionJsx).find("  format=\"Vector\"\n"), std::string::npos);
}

TEST(RenderScriptGenerator, OptionalFlagsAndEndings) {
  params::RenderParams d = full_document();
  const std::string bash = script(d, CodeFormat::ScriptBash);
  EXPECT_EQ(bash.find("--device-pixel-ratio"), std::string::npos);
  EXPECT_NE(bash.find("  --view-mode 2d \\\n"
                      "  --camera-view \"1.0,0.0,0.0,0.0,0.0,null,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0\" \\\n"
                      "  --plot-id \"default_plot\" \\\n"
                      "  --margin-left 0.0 \\\n"
                      "  --margin-top 0.10000000149011612 \\\n"
                      "  <<'JSON'\n{\n  \"plot_type\": \"LayeredPlot\",\n"),
            std::string::npos);
  EXPECT_NE(bash.find("  \"stores\": {\n    \"zeta\": {"), std::string::npos);
  EXPECT_NE(script(d, CodeFormat::ExpressionPython).find("    device_pixel_ratio=None,\n"), std::string::npos);
  EXPECT_NE(script(d, CodeFormat::ExpressionR).find("  device_pixel_ratio = NULL,\n"), std::string::npos);
  EXPECT_EQ(script(d, CodeFormat::ExpressionJsx).find("devicePixelRatio"), std::string::npos);

  for (const auto format : {CodeFormat::ExpressionRust, CodeFormat::ExpressionPython, CodeFormat::ExpressionR,
                            CodeFormat::ExpressionJs, CodeFormat::ExpressionJsx}) {
    const std::string text = script(d, format);
    EXPECT_TRUE(ends_with(text, "\n") && !ends_with(text, "\n\n")) << params::to_string(format);
  }
  EXPECT_TRUE(ends_with(script(d, CodeFormat::Json), "\n}"));
}

TEST(RenderScriptGenerator, HostileTextStaysInItsContext) {
  params::RenderParams d;
  d.schema_version = "1\"$(id)`id`\n</script>";
  d.plot_id = "a\"b$(touch x)`id`\\</SCRIPT>&{}";
  const std::string bash = script(d, CodeFormat::ScriptBash);
  EXPECT_NE(bash.find("  --schema-version $'1\"$(id)`id`\\x0a</script>' \\\n"), std::string::npos);
  EXPECT_NE(bash.find("# Install the CLI with: cargo install varnu_cli@$'1\"$(id)`id`\\x0a</script>'\n"),
            std::string::npos);
  EXPECT_NE(bash.find("  --plot-id \"a\\\"b\\$(touch x)\\`id\\`\\\\</SCRIPT>&{}\" \\\n"), std::string::npos);

  const std::string jsx = script(d, CodeFormat::ExpressionJsx);
  EXPECT_NE(jsx.find("  plotId={\"a\\\"b$(touch x)`id`\\\\</SCRIPT>&{}\"}\n"), std::string::npos);

  for (const auto format : {CodeFormat::ScriptHtml, CodeFormat::ScriptHtmlReact}) {
    const std::string html = script(d, format);
    // Only the page's own closing tag; the version is percent-encoded in the URLs.
    EXPECT_EQ(html.find("</script>"), html.rfind("    </script>\n") + 4) << params::to_string(format);
    EXPECT_EQ(html.find("</SCRIPT>"), std::string::npos);
    EXPECT_NE(html.find("@1%22%24%28id%29%60id%60%0A%3C%2Fscript%3E\""), std::string::npos);
  }
  EXPECT_NE(script(d, CodeFormat::ScriptPython).find("\n#     \"varnu==1\\\"$(id)`id`\\n</script>\",\n"),
            std::string::npos);
  EXPECT_NE(script(d, CodeFormat::ScriptR).find("ref=\"v1\\\"$(id)`id`\\n</script>\")\n"), std::string::npos);

  d.plot_id = std::string("a\0b", 3);
  EXPECT_THROW(script(d, CodeFormat::ScriptBash), std::runtime_error);
  EXPECT_NO_THROW(script(d, CodeFormat::Json));
}

}  // namespace

// The snippet formats: one emitter per format, grouped by front end, each group with the pieces
// only it uses, and the table from a format to its emitter.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render_script.hpp"
#include "render_script_text.hpp"

namespace varnu::render_script {
namespace {

using params::CodeFormat;
using namespace text;

// What every emitter is given: the document value, its schema version filled in.
struct Snippet {
  // Both references point to locals of render_to_script_aux, so an emitter must finish its text
  // before returning and keep neither of them.
  const Json& document;
  const std::string& version;
};

// Every line followed by a line break.
std::string lines(std::initializer_list<std::string> items) {
  // An item may itself span several lines; only its end gets a break. The items "a" and "" give
  // "a", a break and then an empty line.
  std::string out;
  for (const auto& line : items) {
    out += line;
    out += '\n';
  }
  return out;
}

bool is_control(char c) {
  // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would pass the
  // `< 0x20` test; the cast keeps them out of the control range.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// ---- native library: ExpressionRust, ScriptRust -------------------------------------------------

constexpr const char* kParse = "serde_json::from_str";

// The target type is spelled out in the call because a lone expression has no `let` annotation to
// infer it from. script_rust does have one, and prints the JSON indented instead of compact.
std::string expression_rust(const Snippet& s) {
  return std::string("varnu::render(") + kParse + "::<varnu::RenderParams>(" +
         native_raw_string(json_compact(ergonomic_render_params(s.document))) + ").unwrap())\n";
}

std::string script_rust(const Snippet& s) {
  return lines({
      "use varnu::{render, RenderParams};",
      "",
      "// The plot parameters, as JSON.",
      "let params_json = " + native_raw_string(json_pretty(ergonomic_render_params(s.document))) + ";",
      "let params: RenderParams =",
      std::string("    ") + kParse + "(params_json).expect(\"valid RenderParams JSON\");",
      "",
      "// `render` is async; `.await` it inside an async runtime.",
      "// Returns a Vec<u8> of RGBA bytes (plus one trailing status byte).",
      "let pixels = render(params).await;",
  });
}

// ---- Python: ExpressionPython, ScriptPython -----------------------------------------------------

std::string python_entry(const Json& document) {
  return resolved_format(document) == "Vector" ? "render_to_svg" : "render_to_image";
}

// `level` is the indentation depth of the line the call starts on: arguments go one step deeper
// and the closing parenthesis returns to it. The first line gets no indentation, since
// script_python places it after "plot = await ".
std::string python_call(const Json& document, std::size_t level) {
  require_object(document, kNotObject);
  const std::string inner = repeat("    ", level + 1);
  const std::string outer = repeat("    ", level);
  std::vector<std::string> items;
  for (const auto& [key, value] : document.items()) {
    // The format is expressed by the choice of function in python_entry, so it is not passed as an
    // argument as well.
    if (key == "format") continue;
    items.push_back(inner + key + "=" + emit_curly(value, level + 1, PYTHON_STYLE) + ",");
  }
  return python_entry(document) + "(\n" + join(items, "\n") + "\n" + outer + ")";
}

// A TOML basic string: the JSON literal, with DEL escaped as TOML requires, and NEL and the
// Unicode line and paragraph separators escaped, since readers of the comment block split it into
// lines at those too.
std::string toml_string(std::string_view text) {
  // The replacement works on the finished literal, because escaping before quoting would have the
  // new backslashes doubled. NEL and the separators are matched as their whole UTF-8 byte
  // sequences.
  static constexpr std::pair<std::string_view, std::string_view> escapes[] = {
      {"\x7f", "\\u007f"}, {"\xc2\x85", "\\u0085"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\xa9", "\\u2029"}};
  const std::string literal = render_script::quoted(text);
  std::string out;
  for (std::size_t i = 0; i < literal.size();) {
    bool replaced = false;
    for (const auto& [raw, escaped] : escapes) {
      if (literal.compare(i, raw.size(), raw) == 0) {
        out += escaped;
        i += raw.size();
        replaced = true;
        break;
      }
    }
    // Other characters are copied byte by byte, which leaves multi-byte UTF-8 sequences intact.
    if (!replaced) out += literal[i++];
  }
  return out;
}

std::string expression_python(const Snippet& s) { return python_call(s.document, 0) + "\n"; }

std::string script_python(const Snippet& s) {
  // The opening comments are inline script metadata that Python runners read as TOML, so the
  // dependency has to stay on one commented line; toml_string ensures that for the version. The
  // import and the call both ask python_entry, so they name the same function.
  return lines({
      "# /// script",
      "# requires-python = \">=3.12\"",
      "# dependencies = [",
      "#     " + toml_string("varnu==" + s.version) + ",",
      "# ]",
      "# ///",
      "from varnu import " + python_entry(s.document),
      "import asyncio",
      "",
      "async def main():",
      "    plot = await " + python_call(s.document, 1),
      "    #plot.save(\"my_plot.png\")",
      "    return plot",
      "if __name__ == \"__main__\":",
      "    asyncio.run(main())",
  });
}

// ---- R: ExpressionR, ScriptR --------------------------------------------------------------------

std::string r_call(const Json& document) {
  require_object(document, kNotObject);
  std::vector<std::string> items;
  // The layers come first as an argument of their own, taken from the document by layer_list. That
  // is why the loop skips plot_type and plot_params; format is skipped because it selects the
  // function.
  items.push_back("  layers = " + emit_r(layer_list(document), 1));
  for (const auto& [key, value] : document.items()) {
    if (key == "plot_params" || key == "plot_type" || key == "format") continue;
    items.push_back("  " + key + " = " + emit_r(value, 1));
  }
  const char* entry = resolved_format(document) == "Vector" ? "render_to_svg" : "render_to_raster";
  // Arguments are joined with commas between them and none after the last, since R treats a
  // trailing comma in a call as an additional empty argument.
  return entry + std::string("(\n") + join(items, ",\n") + "\n)";
}

std::string expression_r(const Snippet& s) { return r_call(s.document) + "\n"; }

std::string script_r(const Snippet& s) {
  return lines({
      "library(varnur)",
      "",
      "# Install with: devtools::install_github(\"varnu/varnu\", subdir=\"bindings-r\", ref=" +
          render_script::quoted("v" + s.version) + ")",
      "# The, run with: Rscript render.R",
      "plot <- " + r_call(s.document),
  });
}

// ---- JavaScript: ExpressionJs, ScriptJs ---------------------------------------------------------

std::string js_entry(const Json& document) {
  return resolved_format(document) == "Vector" ? "renderToString" : "renderToArray";
}

// Here the format is not left out as in the Python and R calls: the document goes through
// with_resolved_format and is passed as one object, while js_entry picks the function from the
// same document.
std::string expression_js(const Snippet& s) {
  return js_entry(s.document) + "(" + emit_curly(with_resolved_format(s.document), 0, JS_STYLE) + ")\n";
}

std::string script_js(const Snippet& s) {
  // Both functions are imported whatever the format is, so only the last line depends on it.
  return lines({
      "import { renderToString, renderToArray } from \"@varnu/core\";",
      "",
      "const renderParams = " + emit_curly(with_resolved_format(s.document), 0, JS_STYLE) + ";",
      "",
      "const plot = await " + js_entry(s.document) + "(renderParams);",
  });
}

// ---- React: ExpressionJsx, ScriptReact ----------------------------------------------------------

// A JSX attribute string takes no escapes and decodes character references; a value that would
// need either is written as a braced string expression instead.
std::string jsx_attribute_value(const std::string& text) {
  // One troublesome character switches the whole value to the braced form: `a b` becomes "a b" in
  // plain quotes, and `a & b` becomes {"a & b"}. An empty text stays a pair of quotes.
  for (const char c : text) {
    if (is_control(c) || c == '"' || c == '\\' || c == '&' || c == '{' || c == '}' || c == '<' || c == '>') {
      return "{" + render_script::quoted(text) + "}";
    }
  }
  return "\"" + text + "\"";
}

// Unlike python_call, the first line is indented too, because the element stands on its own line.
// With level 2, script_react places it four spaces in, inside the parentheses of `return`.
std::string jsx_element(const Json& document, std::size_t level) {
  const Json props = jsx_props_value(document);
  require_object(props, "jsx_props_value returns an object");
  const std::string outer = repeat("  ", level);
  const std::string inner = repeat("  ", level + 1);
  std::vector<std::string> items;
  for (const auto& [name, value] : props.items()) {
    // Strings can be written as attribute text; numbers, arrays, objects and the other kinds need
    // a JavaScript expression in braces.
    if (value.is_string()) {
      items.push_back(inner + name + "=" + jsx_attribute_value(value.get<std::string>()));
    } else {
      items.push_back(inner + name + "={" + emit_curly(value, level + 1, JS_STYLE) + "}");
    }
  }
  return outer + "<Varnu\n" + join(items, "\n") + "\n" + outer + "/>";
}

std::string expression_jsx(const Snippet& s) { return jsx_element(s.document, 0) + "\n"; }

std::string script_react(const Snippet& s) {
  return lines({
      "import React from \"react\";",
      "import { Varnu } from \"@varnu/react\";",
      "",
      "export function VarnuPlot() {",
      "  return (",
      jsx_element(s.document, 2),
      "  );",
      "}",
  });
}

// ---- web pages: ScriptHtml, ScriptHtmlReact -----------------------------------------------------

constexpr const char* kCoreUrl = "https://esm.sh/@varnu/core@";
constexpr const char* kReactUrl = "https://esm.sh/@varnu/react@";
constexpr const char* kImportMapLoader = "https://esm.sh/dynamic-importmap@0.1.1";
// Pairs of import name and URL for the page's import map. React and react-dom must be of the same
// release, so the versions in these URLs have to be changed together.
constexpr const char* kReactModules[][2] = {
    {"react/jsx-runtime", "https://esm.sh/react@19.2.0/jsx-runtime?dev"},
    {"react", "https://esm.sh/react@19.2.0?dev"},
    {"react-dom", "https://esm.sh/react-dom@19.2.0?dev"},
    {"react-dom/client", "https://esm.sh/react-dom@19.2.0/client?dev"},
};

// Inside a script element "</script" or "<!--" in a string would end or confuse the element;
// '<' only occurs inside string literals of printed values, where \u003c is the same character.
std::string script_element_safe(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// The version as one URL path piece: characters outside the unreserved set are percent-encoded.
std::string url_piece(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Besides the unreserved characters, '+' is kept, which versions use before build metadata. A
    // space becomes "%20", and a two-byte UTF-8 character becomes two escapes.
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+') {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// A JavaScript string literal holding a URL, safe inside a script element.
std::string js_url(const std::string& url) { return script_element_safe(render_script::quoted(url)); }

// The page around a module script: everything before the script's first line, and after its last.
std::string html_head(const char* container_id) {
  // The id is inserted as it is, so callers pass plain fixed names, and the script that follows
  // must look up the same one: "varnu-plot" in script_html, "root" in script_html_react.
  return lines({
      "<!DOCTYPE html>",
      "<html lang=\"en\">",
      "  <head>",
      "    <meta charset=\"utf-8\" />",
      "    <title>Varnu plot</title>",
      "  </head>",
      "  <body>",
      std::string("    <div id=\"") + container_id + "\"></div>",
      "    <script type=\"module\">",
  });
}

std::string html_tail() { return lines({"    </script>", "  </body>", "</html>"}); }

std::string script_html(const Snippet& s) {
  require_object(s.document, kNotObject);
  // The depth of 3 sets the indentation of the object's inner lines within the page. The escaping
  // covers the printed object alone, so the surrounding markup keeps its own '<' characters.
  const std::string object = script_element_safe(emit_curly(with_resolved_format(s.document), 3, JS_STYLE));
  return html_head("varnu-plot") +
         lines({
             "      import { renderToElement } from " + js_url(kCoreUrl + url_piece(s.version)) + ";",
             "",
             "      const renderParams = " + object + ";",
             "",
             "      await renderToElement(renderParams, { el: \"varnu-plot\", asChild: true });",
         }) +
         html_tail();
}

std::string script_html_react(const Snippet& s) {
  const std::string props = script_element_safe(emit_curly(jsx_props_value(s.document), 5, JS_STYLE));
  // The page grows in pieces because the import map's entries come from a loop: the opening lines,
  // the React modules, the versioned package entry, and then the component code.
  std::string page = html_head("root") +
                     lines({
                         std::string("      import { importWithMap } from ") + js_url(kImportMapLoader) + ";",
                         "",
                         "      const importMap = {",
                         "        imports: {",
                     });
  for (const auto& [name, url] : kReactModules) {
    page += "            " + render_script::quoted(name) + ": " + js_url(url) + ",\n";
  }
  page += "            \"@varnu/react\": " + js_url(kReactUrl + url_piece(s.version)) + "\n";
  // React, createRoot and the Varnu component are loaded through the same map, so their bare names
  // resolve to the URLs listed above. The component takes no props from outside; the printed
  // object is built in its body.
  page += lines({
      "        },",
      "      };",
      "      const React = await importWithMap(\"react\", importMap);",
      "      const { createRoot } = await importWithMap(\"react-dom/client\", importMap);",
      "      const { Varnu } = await importWithMap(\"@varnu/react\", importMap);",
      "      const e = React.createElement;",
      "",
      "",
      "      function MyPlot(props) {",
      "        const renderParamsProps = " + props + ";",
      "",
      "          return e(",
      "            Varnu,",
      "            renderParamsProps,",
      "            null",
      "          );",
      "        }",
      "",
      "        const container = document.getElementById('root');",
      "        const root = createRoot(container);",
      "        root.render(e(MyPlot));",
      "",
  });
  return page + html_tail();
}

// ---- Json ---------------------------------------------------------------------------------------

std::string json_document(const Snippet& s) { return json_pretty(with_resolved_format(s.document)); }

// ---- command line: ScriptBash -------------------------------------------------------------------

// An ANSI-C quoted shell word ($'...'): always one line, every byte exact.
std::string shell_ansi_c(std::string_view text) {
  // Bash reads at most two hex digits after \x, so a digit following an escaped byte is not
  // swallowed. A text of `it's` and a line break becomes $'it\'s\x0a'. Bytes above 0x7f are copied
  // unchanged.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "$'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (is_control(c)) {
      const auto u = static_cast<unsigned char>(c);
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The version as a shell word: unchanged when it is made of version characters only.
std::string shell_version(std::string_view text) {
  // An empty text does not count as plain and becomes $'', so a flag still receives an argument
  // and does not take the next flag as its value.
  bool plain = !text.empty();
  for (const char c : text) {
    plain = plain && (is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '_' || c == '+');
  }
  return plain ? std::string(text) : shell_ansi_c(text);
}

// A double-quoted shell word in which nothing expands; control characters take the $'...' form
// so that each flag stays on its line.
std::string shell_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The partly built word is dropped and the whole text starts again in the other quoting, since
    // escapes such as \x0a mean nothing between double quotes.
    if (is_control(c)) return shell_ansi_c(text);
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Program arguments are C strings that end at the first NUL, so no form of quoting could carry
// one; failing here avoids writing a script with a shortened value.
void require_no_nul(std::string_view text, std::string_view key) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::runtime_error(std::string(key) + " holds a NUL character, which a command-line argument cannot carry");
  }
}

std::string bash_flags(const Json& document, const std::string& version) {
  require_object(document, kNotObject);
  std::vector<std::string> flags;
  flags.push_back(std::string("--output ") + (resolved_format(document) == "Vector" ? "plot.svg" : "plot.png"));
  flags.push_back("--schema-version " + shell_version(version));
  // A missing key or one of another type reads as empty text. Flags built from it are still
  // written, with $'' as the value when they go through shell_version.
  const auto text_of = [&](const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The result points into the document, or is null when the key is missing or is not a number, in
  // which case the flag is left out altogether.
  const auto number_of = [&](const char* key) -> const Json* {
    const auto it = document.find(key);
    return it != document.end() && it->is_number() ? &*it : nullptr;
  };
  flags.push_back("--graphics-format " + shell_version(text_of("format")));
  for (const char* key : {"width", "height"}) {
    if (const Json* n = number_of(key)) flags.push_back(std::string("--") + key + " " + json_compact(*n));
  }
  if (const Json* n = number_of("device_pixel_ratio")) flags.push_back("--device-pixel-ratio " + json_compact(*n));
  std::string mode = text_of("aspect_ratio_mode");
  // Only ASCII letters are lowered, without consulting the locale, so the printed mode does not
  // depend on the machine's settings.
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  flags.push_back("--aspect-ratio-mode " + shell_version(mode));
  flags.push_back("--view-mode " + shell_version(text_of("view_mode")));
  if (const auto camera = document.find("camera_view"); camera != document.end() && camera->is_array()) {
    std::vector<std::string> entries;
    // The entries are joined without the array's brackets, so [1,0,0,1] is passed as "1,0,0,1".
    for (const auto& entry : *camera) entries.push_back(json_compact(entry));
    flags.push_back("--camera-view \"" + join(entries, ",") + "\"");
  }
  const std::string plot_id = text_of("plot_id");
  require_no_nul(plot_id, "plot_id");
  flags.push_back("--plot-id " + shell_double_quoted(plot_id));
  for (const char* side : {"left", "right", "top", "bottom"}) {
    if (const Json* n = number_of((std::string("margin_") + side).c_str())) {
      flags.push_back(std::string("--margin-") + side + " " + json_compact(*n));
    }
  }
  std::string block;
  // The last flag ends in a continuation backslash too, because script_bash puts the here-document
  // redirection on the next line and it must belong to the same command.
  for (const auto& flag : flags) block += "  " + flag + " \\\n";
  return block;
}

// What the command reads on its standard input: the plot and the stores.
Json bash_input(const Json& document) {
  Json input = Json::object();
  // Only these keys and the stores travel as JSON; sizes, margins, camera and the other settings
  // are given as flags by bash_flags. A null `stores` is dropped as if it were absent.
  for (const char* key : {"plot_type", "plot_params"}) {
    if (document.contains(key)) input[key] = document.at(key);
  }
  if (const auto stores = document.find("stores"); stores != document.end() && !stores->is_null()) {
    input["stores"] = *stores;
  }
  return input;
}

std::string script_bash(const Snippet& s) {
  // The version is checked before any text is built, as shell_version could not represent a NUL in
  // the flag or in the install comment.
  require_no_nul(s.version, "schema_version");
  const std::string flags = bash_flags(s.document, s.version);
  // Quoting the 'JSON' delimiter switches off expansion in the here-document, so dollar signs,
  // backticks and backslashes in the plot data reach the command unchanged. The version in the
  // install comment is always a one-line word, so it cannot run on into the script.
  return lines({
      "#!/usr/bin/env bash",
      "set -euo pipefail",
      "",
      "# Install the CLI with: cargo install varnu_cli@" + shell_version(s.version),
      "# Then, run with: bash render.sh",
      "",
      "varnu_cli \\",
      flags + "  <<'JSON'",
      json_pretty(bash_input(s.document)),
      "JSON",
  });
}

// ---- the table ----------------------------------------------------------------------------------

struct Emitter {
  CodeFormat format;
  std::string (*emit)(const Snippet&);
};

// The row number is the format's enum value, which lets render_to_script_aux index the table
// without searching. A new format needs its row at the matching position.
constexpr Emitter kEmitters[] = {
    {CodeFormat::ExpressionRust, expression_rust},   {CodeFormat::ScriptRust, script_rust},
    {CodeFormat::ExpressionPython, expression_python}, {CodeFormat::ScriptPython, script_python},
    {CodeFormat::ExpressionR, expression_r},         {CodeFormat::ScriptR, script_r},
    {CodeFormat::ExpressionJs, expression_js},       {CodeFormat::ScriptJs, script_js},
    {CodeFormat::ExpressionJsx, expression_jsx},     {CodeFormat::ScriptReact, script_react},
    {CodeFormat::ScriptHtml, script_html},           {CodeFormat::ScriptHtmlReact, script_html_react},
    {CodeFormat::Json, json_document},               {CodeFormat::ScriptBash, script_bash},
};

// Each format has its row, in the order the formats are declared.
constexpr bool rows_follow_the_formats() {
  for (std::size_t i = 0; i < std::size(kEmitters); ++i) {
    if (static_cast<std::size_t>(kEmitters[i].format) != i) return false;
  }
  // Fourteen rows match a ScriptBash value of 13. ScriptBash stands for the last format here, so
  // if another is declared after it, this line has to name that one instead.
  return std::size(kEmitters) == static_cast<std::size_t>(CodeFormat::ScriptBash) + 1;
}
static_assert(rows_follow_the_formats());

}  // namespace

std::string render_to_script_aux(const params::RenderParams& params, CodeFormat format) {
  Json document = document_value(params);
  // The version must be filled in before the next line reads it, and the emitters then see it both
  // in the document and as a separate string.
  fill_schema_version(document);
  const std::string version = document["schema_version"].get<std::string>();
  const auto row = static_cast<std::size_t>(format);
  // An enum can hold a value outside its declared names through a cast; a negative one turns into
  // a huge index, so this single comparison covers both ends.
  if (row >= std::size(kEmitters)) throw std::runtime_error("unknown code format");
  return kEmitters[row].emit(Snippet{document, version});
}

}  // namespace varnu::render_script

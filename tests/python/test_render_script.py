"""render_to_script_py: its arguments, and snippets checked by the tools that read them."""

import ast
import json
import math
import os
import re
import subprocess
import sys
import threading
import tomllib
import urllib.parse

import pytest

from conftest import call, col, layered, run

FORMATS = [
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR", "ExpressionJs",
    "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact", "Json", "ScriptBash",
]

PROPS = {
    "schema_version": "schemaVersion", "width": "width", "height": "height", "format": "format",
    "camera_view": "cameraMatrix", "aspect_ratio_mode": "aspectRatioMode",
    "aspect_ratio_alignment_mode": "aspectRatioAlignmentMode", "view_mode": "viewMode", "plot_type": "plotType",
    "plot_params": "plotParams", "plot_id": "plotId", "stores": "stores", "margin_left": "marginLeft",
    "margin_right": "marginRight", "margin_top": "marginTop", "margin_bottom": "marginBottom",
}


def snippet(internal, code_format, **document):
    return internal.render_to_script_py(code_format=code_format, **document)


# ---- arguments -----------------------------------------------------------------------------------

def test_signature_and_place_in_the_module(internal):
    assert internal.render_to_script_py.__text_signature__ == "(**kwds)"
    names = [n for n in vars(internal) if n in {"log_info", "render_py", "pick_py", "brush_py", "render_to_script_py"}]
    assert names[-1] == "render_to_script_py"


@pytest.mark.parametrize("kwargs", [{}, layered()])
def test_missing_code_format(internal, kwargs):
    with pytest.raises(ValueError, match="^Missing required 'code_format' keyword argument$"):
        internal.render_to_script_py(**kwargs)


@pytest.mark.parametrize("value, kind, message", [
    ("json", Exception, "argument 'code_format' ('json'): unknown variant `json`, expected one of `ExpressionRust`, "
                        "`ScriptRust`, `ExpressionPython`, `ScriptPython`, `ExpressionR`, `ScriptR`, `ExpressionJs`, "
                        "`ScriptJs`, `ExpressionJsx`, `ScriptReact`, `ScriptHtml`, `ScriptHtmlReact`, `Json`, "
                        "`ScriptBash`"),
    (3, TypeError, "argument 'code_format' (3): expected either a str or dict for enum"),
    (None, TypeError, "argument 'code_format' (None): expected either a str or dict for enum"),
    ({}, ValueError, "argument 'code_format': expected tagged enum dict to have exactly 1 key"),
    ({"Json": 1, "ScriptR": 2}, ValueError, "argument 'code_format': expected tagged enum dict to have exactly 1 key"),
    ({1: "Json"}, TypeError, "argument 'code_format': dict keys must have type str"),
])
def test_bad_code_format_is_reported_before_the_document(internal, value, kind, message):
    with pytest.raises(Exception) as info:
        internal.render_to_script_py(code_format=value, width="not a number", **layered())
    assert type(info.value) is kind
    assert str(info.value) == message


def test_plain_data_nested_too_deep_is_refused_whatever_the_recursion_limit(internal):
    def nested(levels):
        value = []
        for _ in range(levels - 1):
            value = [value]
        return value

    def document(value):
        return layered(("AnyLayer", {"x": value}))

    # plot_params, its layer list, the layer and its parameters are four levels of their own.
    text = internal.render_to_script_py(code_format="Json", **document(nested(252)))
    x = json.loads(text)["plot_params"]["layers"][0]["layer_params"]["x"]
    assert json.dumps(x, separators=(",", ":")) == "[" * 252 + "]" * 252
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        for levels in (253, 100_000):
            with pytest.raises(internal.VarnuError, match="plain data nested more than 256 levels deep"):
                internal.render_to_script_py(code_format="Json", **document(nested(levels)))
    finally:
        sys.setrecursionlimit(limit)


def test_code_format_as_tagged_dict_with_any_value(internal):
    text = internal.render_to_script_py(code_format={"Json": object()}, **layered())
    assert json.loads(text)["plot_type"] == "LayeredPlot"


def test_document_failures_are_call_failures(internal):
    with pytest.raises(internal.VarnuError, match="missing field `plot_type`"):
        internal.render_to_script_py(code_format="Json")
    with pytest.raises(internal.VarnuError):
        internal.render_to_script_py(code_format="Json", width="wide", **layered())
    with pytest.raises(TypeError):
        internal.render_to_script_py("Json")


def test_works_on_a_thread_without_event_loop(internal):
    out = []
    thread = threading.Thread(target=lambda: out.append(snippet(internal, "ExpressionPython", **layered())))
    thread.start()
    thread.join()
    assert out[0].startswith("render_to_image(\n")


def test_nul_cannot_reach_the_command_line(internal):
    with pytest.raises(internal.VarnuError, match="plot_id holds a NUL character"):
        snippet(internal, "ScriptBash", **layered(plot_id="a\0b"))
    assert json.loads(snippet(internal, "Json", **layered(plot_id="a\0b")))["plot_id"] == "a\0b"


# ---- the document value --------------------------------------------------------------------------

def test_json_reads_back_as_the_document(internal):
    params = {"z": 1, "a": 1.0, "big": 2**64 - 1, "neg": -2**63, "nan": math.nan, "list": [math.inf, 0.1, "s"]}
    text = snippet(internal, "Json", **layered(("PointLayer", params), schema_version=None, margin_top=0.1,
                                               format="Vector", stores={"b": {"store_type": "MemoryStore",
                                                                              "store_params": {"message": "m"}},
                                                                        "a": {"store_type": "LocalStore",
                                                                              "store_params": {"path": "/p"}}}))
    assert not text.endswith("\n")
    document = json.loads(text)
    assert list(document) == [
        "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view", "aspect_ratio_mode",
        "aspect_ratio_alignment_mode", "view_mode", "plot_type", "plot_params", "plot_id", "stores",
        "wait_for_store_gets", "timeout", "cache_enabled", "svg_compression_enabled", "svg_include_document",
        "margin_left", "margin_right", "margin_top", "margin_bottom", "pickable", "render_backend",
        "compute_backend"]
    assert document["schema_version"] == "0.1.18"
    assert document["format"] == "Vector"
    assert document["margin_top"] == 0.10000000149011612
    assert list(document["stores"]) == ["b", "a"]
    layer_params = document["plot_params"]["layers"][0]["layer_params"]
    assert list(layer_params) == list(params)
    assert layer_params == {"z": 1, "a": 1.0, "big": 2**64 - 1, "neg": -2**63, "nan": None,
                            "list": [None, 0.1, "s"]}
    assert type(layer_params["z"]) is int and type(layer_params["a"]) is float
    assert '"a": 1.0,' in text and '"z": 1,' in text


# ---- snippets read back --------------------------------------------------------------------------

NAN, INF = math.nan, math.inf


def points_at(xs, dtype="Float64", colours=None):
    params = {"layer_id": "p", "position_x": {"dtype": dtype, "values": xs},
              "position_y": {"dtype": dtype, "values": [0.5] * len(xs)},
              "point_radius": {"size_mode": "UniformSize", "size_params": 4}}
    if colours is not None:
        params["fill_color"] = {"color_mode": "Quantitative", "color_params": {
            "values": {"dtype": "Float32", "values": colours}, "colormap": "Viridis", "domain": [0, 1]}}
    return "PointLayer", params


# Columns holding values that JSON cannot write: each snippet writes null in their place.
NOT_WRITABLE = {
    "NaN position": points_at([0.2, NAN, 0.7]),
    "infinite positions": points_at([0.2, INF, -INF, 0.7], "Float32"),
    "NaN colour value": points_at([0.2, 0.5, 0.7], "Float32", colours=[0.1, NAN, 0.9]),
    "NaN histogram value": ("HistogramLayer", {"layer_id": "h", "orientation": "Vertical", "num_bins": 4,
                                               "data": [0.125, NAN, 0.5, 0.375, 0.375]}),
    "NaN in a criterion column": ("PointLayer", {
        "layer_id": "p", "position_x": col([0.2, 0.5, 0.7]), "position_y": col([0.5, 0.5, 0.5]),
        "filtering_criteria": [{"criteria_mode": "Quantitative",
                                "criteria_params": {"values": col([1, NAN, 3], "Float64"), "min": 2}}]}),
}


def read_back(internal, code_format, document):
    """The output of the plot that the snippet of `document` describes, read back into render_py: the
    Json text parsed, the Python expression evaluated and the Python script run, each with
    render_py standing for the front end's render_to_image and render_to_svg."""
    text = snippet(internal, code_format, **document)
    if code_format == "Json":
        return call(internal.render_py, **json.loads(text))
    calls = {"render_to_image": internal.render_py,
             "render_to_svg": lambda **kwargs: internal.render_py(format="Vector", **kwargs)}
    if code_format == "ExpressionPython":
        async def main():
            return await eval(compile(ast.parse(text, mode="eval"), "<snippet>", "eval"), dict(calls))
        return run(main())
    front_end = type(sys)("varnu")
    vars(front_end).update(calls)
    scope = {"__name__": "snippet"}
    saved = sys.modules.get("varnu")
    sys.modules["varnu"] = front_end
    try:
        exec(compile(text, "<snippet>", "exec"), scope)
    finally:
        sys.modules["varnu"] = saved
    return run(scope["main"]())


@pytest.mark.parametrize("code_format", ["Json", "ExpressionPython", "ScriptPython"])
@pytest.mark.parametrize("case", NOT_WRITABLE)
@pytest.mark.parametrize("output", ["Raster", "Vector"])
def test_snippets_with_nan_and_infinite_values_read_back_to_the_same_bytes(internal, case, code_format, output):
    document = layered(NOT_WRITABLE[case], width=40, height=30, format=output)
    assert read_back(internal, code_format, document) == call(internal.render_py, **document)


def test_infinite_values_read_back_as_nan(internal):
    # A colour value of infinity takes the colormap's end colour; written out and read back it is
    # NaN, which draws black.
    infinite = layered(points_at([0.2, 0.5, 0.7], "Float32", colours=[0.1, INF, 0.9]), width=40, height=30)
    as_nan = layered(points_at([0.2, 0.5, 0.7], "Float32", colours=[0.1, NAN, 0.9]), width=40, height=30)
    again = read_back(internal, "Json", infinite)
    assert again == call(internal.render_py, **as_nan)
    assert again != call(internal.render_py, **infinite)


# ---- readers of the snippets ---------------------------------------------------------------------

def node(tmp_path, source, check=False):
    path = tmp_path / "snippet.mjs"
    path.write_text(source)
    args = ["node", "--check", str(path)] if check else ["node", str(path)]
    result = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


STRING = r'"(?:[^"\\\n]|\\[^\n])*"'


def script_body(page):
    """The text of the page's script element, ended as an HTML parser ends it."""
    start = page.index('<script type="module">') + len('<script type="module">')
    body = page[start:page.lower().index("</script", start)]
    assert "<!--" not in body
    return body


def replace_import(body, names, stub):
    pattern = re.compile(r"^ *import \{ " + names + r" \} from (" + STRING + r");$", re.M)
    match = pattern.search(body)
    assert match, body
    return body[:match.start()] + stub + body[match.end():], json.loads(match.group(1))


def jsx_props(text):
    """The props of the JSX element in `text` as a JavaScript object expression."""
    i = text.index("<Varnu") + len("<Varnu")
    entries = []
    while True:
        while text[i].isspace():
            i += 1
        if text.startswith("/>", i):
            return "{" + ", ".join(entries) + "}"
        name = re.compile(r"[A-Za-z]+=").match(text, i)
        assert name, text[i:]
        i = name.end()
        if text[i] == '"':  # an attribute string: taken literally, character references decoded
            j = text.index('"', i + 1)
            raw = text[i + 1:j]
            assert "&" not in raw and "\n" not in raw
            entries.append(f"{json.dumps(name.group()[:-1])}: {json.dumps(raw)}")
            i = j + 1
            continue
        assert text[i] == "{"
        depth, j, in_string = 0, i, False
        while True:
            c = text[j]
            if in_string:
                assert c != "\n"
                if c == "\\":
                    j += 1
                elif c == '"':
                    in_string = False
            elif c == '"':
                in_string = True
            elif c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        entries.append(f"{json.dumps(name.group()[:-1])}: ({text[i + 1:j]})")
        i = j + 1


def html_react_props(tmp_path, page):
    """The props the page hands its Varnu element, and its import map."""
    body, _ = replace_import(script_body(page), "importWithMap", """
globalThis.document = { getElementById: () => null };
const importWithMap = async (name) => ({
  "react": { createElement: (c, p) => (typeof c === "function" ? c(p) : p) },
  "react-dom/client": { createRoot: () => ({ render: (p) => console.log(JSON.stringify([p, importMap])) }) },
  "@varnu/react": { Varnu: "Varnu" },
})[name];""")
    return json.loads(node(tmp_path, body))


def expected_props(document):
    props = {}
    for key, value in document.items():
        if key in PROPS and (value is not None or key == "format"):
            props[PROPS[key]] = value
    return props


def ergonomic(document):
    out = dict(document)
    layers = out.pop("plot_params")["layers"]
    del out["plot_type"]
    out["layers"] = layers
    return out


def r_skeleton(text):
    return re.sub(STRING + r"|`(?:[^`\\\n]|\\[^\n])*`", "S", text)


def run_bash(tmp_path, text):
    stub_dir = tmp_path / "bin"
    stub_dir.mkdir(exist_ok=True)
    stub = stub_dir / "varnu_cli"
    stub.write_text(f"#!{sys.executable}\nimport json, sys\n"
                    "json.dump({'args': sys.argv[1:], 'stdin': sys.stdin.read()}, sys.stdout)\n")
    stub.chmod(0o755)
    script = tmp_path / "render.sh"
    script.write_text(text)
    assert subprocess.run(["bash", "-n", str(script)], capture_output=True).returncode == 0
    env = dict(os.environ, PATH=f"{stub_dir}:{os.environ['PATH']}")
    result = subprocess.run(["bash", str(script)], capture_output=True, text=True, cwd=tmp_path, env=env,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# ---- every format, ordinary and hostile values ---------------------------------------------------

HOSTILE = [
    "plain",
    'quote " here',
    "back\\slash\\",
    "new\nline\r\n",
    "$(touch pwned)",
    "`touch pwned`",
    "${HOME}'single'",
    "</script><script>alert(1)</script><!--",
    "</SCRIPT >",
    "#\"# r\"## end",
    "x\nJSON\n",
    "a &amp; {b} <c>",
    "\t\x1b\x7f\u2028é",
    "__proto__",
]


def hostile_document(value):
    return layered(
        (value, {value: value, "n": [1, 2.5, None]}),
        schema_version=value,
        plot_id=value,
        margin_left=1.5,
        camera_view=[float(i) for i in range(16)],
        stores={value: {"store_type": "HttpStore",
                        "store_params": {"url": value, "options": {"headers": {value: value}}}}},
    )


@pytest.mark.parametrize("value", HOSTILE)
def test_no_value_leaves_its_context(internal, tmp_path, value):
    kwargs = hostile_document(value)
    document = json.loads(snippet(internal, "Json", **kwargs))
    assert document["plot_id"] == value and document["schema_version"] == value
    assert document["plot_params"] == {"layers": [{"layer_type": value,
                                                    "layer_params": {value: value, "n": [1, 2.5, None]}}]}
    assert document["stores"][value]["store_params"]["options"]["headers"] == {value: value}

    # Native library: the raw string holds the ergonomic document.
    for code_format in ["ExpressionRust", "ScriptRust"]:
        text = snippet(internal, code_format, **kwargs)
        raw = re.search(r'\br(#+)"(.*)"\1', text, re.S)
        assert raw.group(2).count('"' + raw.group(1)) == 0
        assert json.loads(raw.group(2)) == ergonomic(document)

    # Python: the call evaluates to the document; the script parses and its metadata pins the version.
    call = snippet(internal, "ExpressionPython", **kwargs)
    capture = {"render_to_image": lambda **kw: kw}
    assert eval(compile(ast.parse(call, mode="eval"), "<snippet>", "eval"), capture) == {
        k: v for k, v in document.items() if k != "format"}
    script = snippet(internal, "ScriptPython", **kwargs)
    ast.parse(script)
    metadata = re.search(r"^# /// script\n((?:#.*\n)*?)# ///$", script, re.M).group(1)
    toml = tomllib.loads("".join(line[2:] + "\n" for line in metadata.splitlines()))
    assert toml["dependencies"] == ["varnu==" + value]

    # JavaScript: the object evaluates to the document, the module parses.
    expression = snippet(internal, "ExpressionJs", **kwargs)
    out = node(tmp_path, "const renderToArray = (p) => console.log(JSON.stringify(p));\n" + expression)
    assert json.loads(out) == document
    node(tmp_path, snippet(internal, "ScriptJs", **kwargs), check=True)

    # JSX: attribute strings are literal, other props are expressions.
    for code_format in ["ExpressionJsx", "ScriptReact"]:
        props = jsx_props(snippet(internal, code_format, **kwargs))
        assert json.loads(node(tmp_path, f"console.log(JSON.stringify({props}));")) == expected_props(document)

    # Web pages: the script element ends where the page ends it and runs to the same document.
    body = script_body(snippet(internal, "ScriptHtml", **kwargs))
    body, url = replace_import(body, "renderToElement",
                               "const renderToElement = async (p) => console.log(JSON.stringify(p));")
    assert urllib.parse.unquote(url.rsplit("@", 1)[1]) == value
    assert json.loads(node(tmp_path, body)) == document
    props, import_map = html_react_props(tmp_path, snippet(internal, "ScriptHtmlReact", **kwargs))
    assert props == expected_props(document)
    assert urllib.parse.unquote(import_map["imports"]["@varnu/react"].rsplit("@", 1)[1]) == value

    # R: strings and backtick names are the only places the value appears.
    plain = hostile_document("plain" if re.fullmatch(r"[A-Za-z][A-Za-z0-9._]*", value) else "k k")
    for code_format in ["ExpressionR", "ScriptR"]:
        assert r_skeleton(snippet(internal, code_format, **kwargs)) == r_skeleton(snippet(internal, code_format, **plain))

    # Command line: the tool gets exactly the document's values and nothing runs.
    result = run_bash(tmp_path, snippet(internal, "ScriptBash", **kwargs))
    args = dict(zip(result["args"][::2], result["args"][1::2]))
    assert args["--plot-id"] == value and args["--schema-version"] == value
    assert args["--margin-left"] == "1.5" and args["--camera-view"] == ",".join(f"{i}.0" for i in range(16))
    assert json.loads(result["stdin"]) == {k: document[k] for k in ["plot_type", "plot_params", "stores"]}
    assert not (tmp_path / "pwned").exists()


# A document that gives every key a value other than its default.
EVERY_KEY = dict(
    schema_version="9", width=7, height=8, format="Vector", device_pixel_ratio=2.0,
    camera_view=[float(i) for i in range(16)], aspect_ratio_mode="Cover", aspect_ratio_alignment_mode="Start",
    view_mode="3d", plot_type="LayeredPlot", plot_params={"layers": []}, plot_id="p",
    stores={"a": {"store_type": "MemoryStore", "store_params": ["m"]}}, wait_for_store_gets=False, timeout=5,
    cache_enabled=False, svg_compression_enabled=True, svg_include_document=False, margin_left=1, margin_right=2,
    margin_top=3, margin_bottom=4, pickable=True, render_backend="Cpu", compute_backend="Cpu")

# The keys that the command-line tool and the React component do not take, as the guide lists them.
LEFT_OUT = {"wait_for_store_gets", "timeout", "cache_enabled", "svg_compression_enabled", "svg_include_document",
            "pickable", "render_backend", "compute_backend"}


def test_the_command_line_and_react_formats_leave_out_what_their_targets_do_not_take(internal, tmp_path):
    assert set(EVERY_KEY) == set(json.loads(snippet(internal, "Json", **EVERY_KEY)))
    result = run_bash(tmp_path, snippet(internal, "ScriptBash", **EVERY_KEY))
    flags = {flag[2:].replace("-", "_") for flag in result["args"][::2]} - {"output"}
    taken = {"format" if flag == "graphics_format" else flag for flag in flags} | set(json.loads(result["stdin"]))
    assert set(EVERY_KEY) - taken == LEFT_OUT | {"aspect_ratio_alignment_mode"}
    keys_of = {prop: key for key, prop in PROPS.items()}
    pages = {code_format: jsx_props(snippet(internal, code_format, **EVERY_KEY))
             for code_format in ["ExpressionJsx", "ScriptReact"]}
    for code_format, props in pages.items():
        taken = {keys_of[prop] for prop in json.loads(node(tmp_path, f"console.log(JSON.stringify({props}));"))}
        assert set(EVERY_KEY) - taken == LEFT_OUT | {"device_pixel_ratio"}, code_format
    props, _ = html_react_props(tmp_path, snippet(internal, "ScriptHtmlReact", **EVERY_KEY))
    assert set(EVERY_KEY) - {keys_of[prop] for prop in props} == LEFT_OUT | {"device_pixel_ratio"}


def test_ordinary_values_keep_the_plain_forms(internal):
    kwargs = hostile_document("plain")
    assert '  plotId="plain"\n' in snippet(internal, "ExpressionJsx", **kwargs)
    assert "  --schema-version plain \\\n  --graphics-format Raster \\\n" in snippet(internal, "ScriptBash", **kwargs)
    assert '  --plot-id "plain" \\\n' in snippet(internal, "ScriptBash", **kwargs)
    assert '/@varnu/core@plain";\n' in snippet(internal, "ScriptHtml", **kwargs)
    r = snippet(internal, "ExpressionR", **kwargs)
    assert "      layer_params = list(\n        plain = \"plain\",\n        n = list(\n" in r
    assert '        `k k` = "x"\n' in snippet(internal, "ExpressionR", **layered(("L", {"k k": "x"})))


def test_every_format_without_layers(internal, tmp_path):
    for code_format in FORMATS:
        text = snippet(internal, code_format, **layered())
        assert text.endswith("}" if code_format == "Json" else "\n")
    node(tmp_path, snippet(internal, "ScriptJs", **layered(format="Vector")), check=True)
    assert snippet(internal, "ExpressionR", **layered()).startswith("render_to_raster(\n  layers = list(),\n")

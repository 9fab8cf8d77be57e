"""Rewrite enum values of Dawn's webgpu.h to the numbering of the shipped binary.

The header comes from a Dawn revision one step newer than libwebgpu_wrapper.so. Their texture
format and feature numbering differ, and so does the chained-struct type of the compatibility-mode
limits. The binary's own numbering is read from the enum tables in bun-webgpu's index.js.
"""
import re
import sys

UNMATCHED_BASE = 0x7FF00000  # values the binary does not know: keep them unique and unusable


def js_enum(js_text, var_name):
    m = re.search(r"var %s = defineEnum\(\{(.*?)\}" % re.escape(var_name), js_text, re.S)
    if not m:
        sys.exit("fix_webgpu_header: enum %s not found in the binary's table" % var_name)
    table = {}
    for key, value in re.findall(r'"?([A-Za-z0-9_\-]+)"?\s*:\s*(\d+)', m.group(1)):
        table[key.replace("-", "").lower()] = int(value)
    return table


def rewrite(header, c_enum, table, counter):
    pattern = re.compile(r"(\b%s_(\w+) = )(0x[0-9A-Fa-f]+)" % c_enum)
    changed = []

    def repl(m):
        name = m.group(2)
        if name == "Force32":
            return m.group(0)
        key = name.lower()
        if key in table:
            value = table[key]
        else:
            value = UNMATCHED_BASE + counter[0]
            counter[0] += 1
        if value != int(m.group(3), 16):
            changed.append(name)
        return "%s0x%08X" % (m.group(1), value)

    return pattern.sub(repl, header), changed


def main():
    js_path, header_path = sys.argv[1], sys.argv[2]
    js_text = open(js_path, encoding="utf-8").read()
    header = open(header_path, encoding="utf-8").read()
    counter = [0]
    header, formats = rewrite(header, "WGPUTextureFormat", js_enum(js_text, "WGPUTextureFormat"), counter)
    header, features = rewrite(header, "WGPUFeatureName", js_enum(js_text, "WGPUFeatureNameDef"), counter)
    old = "WGPUSType_CompatibilityModeLimits = 0x0000000F,"
    if old not in header:
        sys.exit("fix_webgpu_header: CompatibilityModeLimits sType not found")
    header = header.replace(old, "WGPUSType_CompatibilityModeLimits = 0x00020000,")
    header = header.replace("#define WEBGPU_H_\n", "#define WEBGPU_H_\n/* enum values rewritten to the numbering of libwebgpu_wrapper.so */\n", 1)
    open(header_path, "w", encoding="utf-8").write(header)
    print("fix_webgpu_header: %d texture formats, %d features renumbered" % (len(formats), len(features)))


if __name__ == "__main__":
    main()

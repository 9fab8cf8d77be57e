# Writes OUTPUT: a C++ source defining varnu::embedded::find(name) over the files listed in
# FILES (a ;-list of paths), each keyed by its path relative to BASE.
set(content "// Generated from the WGSL sources; do not edit.\n#include <string_view>\n#include \"embedded.hpp\"\nnamespace varnu::embedded {\nnamespace {\nstruct Entry { std::string_view name; std::string_view text; };\nconstexpr Entry kEntries[] = {\n")
string(REPLACE "|" ";" FILE_LIST "${FILES}")
foreach(path ${FILE_LIST})
  file(RELATIVE_PATH rel ${BASE} ${path})
  file(READ ${path} text)
  string(APPEND content "  {\"${rel}\", R\"wgsl_embed(${text})wgsl_embed\"},\n")
endforeach()
string(APPEND content "};\n}  // namespace\nstd::string_view find(std::string_view name) {\n  for (const auto& e : kEntries) if (e.name == name) return e.text;\n  return {};\n}\n}  // namespace varnu::embedded\n")
file(WRITE ${OUTPUT}.tmp "${content}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)

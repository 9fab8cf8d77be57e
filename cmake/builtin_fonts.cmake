# The built-in font families: 14 files of Debian's fonts-urw-base35, assembled into libvarnu_core
# by layers/text/builtin_fonts.cpp (.incbin, so building them in costs no compile time).
# Included from varnu_core/CMakeLists.txt.
set(VARNU_URW_FONT_DIR /usr/share/fonts/opentype/urw-base35)
set(VARNU_BUILTIN_FONT_FILES
  NimbusSans-Regular.otf NimbusSans-Italic.otf NimbusSans-Bold.otf NimbusSans-BoldItalic.otf
  NimbusRoman-Regular.otf NimbusRoman-Italic.otf NimbusRoman-Bold.otf NimbusRoman-BoldItalic.otf
  NimbusMonoPS-Regular.otf NimbusMonoPS-Italic.otf NimbusMonoPS-Bold.otf NimbusMonoPS-BoldItalic.otf
  StandardSymbolsPS.otf D050000L.otf)
set(_varnu_font_paths)
foreach(font ${VARNU_BUILTIN_FONT_FILES})
  if(NOT EXISTS ${VARNU_URW_FONT_DIR}/${font})
    message(FATAL_ERROR "${VARNU_URW_FONT_DIR}/${font} is missing: install the Debian package "
                        "fonts-urw-base35 (tools/setup.sh does)")
  endif()
  list(APPEND _varnu_font_paths ${VARNU_URW_FONT_DIR}/${font})
endforeach()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/layers/text/builtin_fonts.cpp PROPERTIES
  COMPILE_DEFINITIONS "VARNU_URW_FONT_DIR=\"${VARNU_URW_FONT_DIR}\""
  OBJECT_DEPENDS "${_varnu_font_paths}")

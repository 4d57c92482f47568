# Compiles the texts of Resources/ into the core library. Included from CMakeLists.txt it sets
# VELMORANT_EMBEDDED_RESOURCES_CPP (a generated source, rebuilt when a text changes); run with
# -P it writes that source: each file as a string literal of hex escapes under the resource name
# "Velmorant.Cli.Core.Resources.<file name>".
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB _files LIST_DIRECTORIES false RELATIVE ${RESOURCE_DIR} ${RESOURCE_DIR}/*)
  list(SORT _files)
  string(REPEAT "\\\\x.." 32 _chunk)
  set(_out "// Generated from Velmorant.Cli.Core/Resources by EmbeddedResources.cmake; do not edit.\n")
  string(APPEND _out "#include <cstddef>\n#include <string_view>\n#include <utility>\n\n")
  string(APPEND _out "namespace Velmorant::Cli::Core::EmbeddedData {\n\nnamespace {\n\n")
  set(_index 0)
  set(_table "")
  foreach(_file ${_files})
    file(READ ${RESOURCE_DIR}/${_file} _hex HEX)
    string(LENGTH "${_hex}" _hexLength)
    math(EXPR _size "${_hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
    string(REGEX REPLACE "(${_chunk})" "\\1\"\n    \"" _escaped "${_escaped}")
    string(APPEND _out "constexpr std::string_view Resource${_index}(\n    \"${_escaped}\", ${_size});\n\n")
    string(APPEND _table "    {\"Velmorant.Cli.Core.Resources.${_file}\", Resource${_index}},\n")
    math(EXPR _index "${_index} + 1")
  endforeach()
  string(APPEND _out "}  // namespace\n\n")
  string(APPEND _out "extern const std::pair<std::string_view, std::string_view> Table[];\n")
  string(APPEND _out "extern const std::size_t TableSize;\n\n")
  string(APPEND _out "constexpr std::pair<std::string_view, std::string_view> Table[] = {\n${_table}};\n")
  string(APPEND _out "constexpr std::size_t TableSize = ${_index};\n\n")
  string(APPEND _out "}  // namespace Velmorant::Cli::Core::EmbeddedData\n")
  file(WRITE ${OUTPUT}.part "${_out}")
  file(RENAME ${OUTPUT}.part ${OUTPUT})
  return()
endif()

file(GLOB VELMORANT_EMBEDDED_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Resources/*)
set(VELMORANT_EMBEDDED_RESOURCES_CPP ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedResourcesData.cpp)
add_custom_command(OUTPUT ${VELMORANT_EMBEDDED_RESOURCES_CPP}
  COMMAND ${CMAKE_COMMAND} -DRESOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/Resources
          -DOUTPUT=${VELMORANT_EMBEDDED_RESOURCES_CPP} -P ${CMAKE_CURRENT_LIST_DIR}/EmbeddedResources.cmake
  DEPENDS ${VELMORANT_EMBEDDED_RESOURCE_FILES} ${CMAKE_CURRENT_LIST_DIR}/EmbeddedResources.cmake
  COMMENT "Embedding Velmorant.Cli.Core/Resources"
  VERBATIM)

# Script mode (cmake -P): writes OUT, a C++ source holding every file under DIR as bytes.
# Inputs: DIR, OUT, NAMESPACE, FUNCTION. See QvEmbed.cmake.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIR}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(path ${files})
  file(RELATIVE_PATH rel "${DIR}" "${path}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # One byte per "0x..," item, with a closing zero so that an empty file is a valid array.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(16) const unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND entries
    "      {\"${rel}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ${DIR}; do not edit.
#include <span>

#include \"server/http/file_tree.h\"

namespace {
${arrays}}  // namespace

namespace ${NAMESPACE} {

std::span<const qv::http::EmbeddedFile> ${FUNCTION}() {
  static const qv::http::EmbeddedFile kFiles[] = {
${entries}      {\"\", {}}};
  return {kFiles, sizeof(kFiles) / sizeof(kFiles[0]) - 1};
}

}  // namespace ${NAMESPACE}
")

# Rewrite only on change, so an unchanged tree does not recompile its users.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")

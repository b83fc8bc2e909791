# qv_embed_tree(NAME qv_gui_files DIR <folder> NAMESPACE qv::http FUNCTION GuiFiles DEPS qv_http_files)
# Compiles every file under DIR into a static library NAME whose generated source defines
#   std::span<const qv::http::EmbeddedFile> NAMESPACE::FUNCTION()
# (the declaration lives in a header of the caller's choosing). Paths are relative to DIR, with
# "/" separators, sorted. The source is generated again whenever a file under DIR changes, is
# added or is removed, so nothing is read from disk at run time.
set(QV_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/QvEmbedGenerate.cmake)

# The static library over one generated source.
function(qv_embed_library name source deps)
  add_library(${name} STATIC ${source})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${deps})
endfunction()

function(qv_embed_tree)
  cmake_parse_arguments(E "" "NAME;DIR;NAMESPACE;FUNCTION" "DEPS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIR}/*")
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -P ${QV_EMBED_GENERATOR}
    DEPENDS ${files} ${QV_EMBED_GENERATOR}
    COMMENT "Embedding the file tree ${E_DIR}"
    VERBATIM)
  qv_embed_library(${E_NAME} ${out} "${E_DEPS}")
endfunction()

# qv_embed_web_build(NAME qv_gui_files WEB_DIR <folder> OUT_DIR <folder> NAMESPACE .. FUNCTION ..)
# Builds the web application in WEB_DIR with Vite into OUT_DIR (a folder of the build tree, so the
# source tree only ever holds WEB_DIR/node_modules), prints its size and compiles the result into
# the static library NAME like qv_embed_tree. Vite names its assets by content hash, so the set of
# files is only known after the build: one command builds, then generates the source from
# whatever OUT_DIR holds. It runs again when a file of the application changes; the source is
# rewritten only when the built files differ, so a rebuild that gives the same files recompiles
# nothing.
function(qv_embed_web_build)
  cmake_parse_arguments(E "" "NAME;WEB_DIR;OUT_DIR;NAMESPACE;FUNCTION" "DEPS" ${ARGN})
  find_program(QV_NODE node)
  if(NOT QV_NODE)
    message(FATAL_ERROR "Building the GUI needs Node 20.19 or newer (scripts/setup installs it)")
  endif()
  if(NOT EXISTS ${E_WEB_DIR}/node_modules/vite/bin/vite.js)
    message(FATAL_ERROR "The GUI's npm packages are missing in ${E_WEB_DIR}/node_modules: run scripts/setup")
  endif()
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${E_WEB_DIR}/src/* ${E_WEB_DIR}/public/* ${E_WEB_DIR}/scripts/*)
  list(APPEND inputs ${E_WEB_DIR}/index.html ${E_WEB_DIR}/vite.config.ts
       ${E_WEB_DIR}/svelte.config.js ${E_WEB_DIR}/tsconfig.json ${E_WEB_DIR}/package.json
       ${E_WEB_DIR}/package-lock.json)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.stamp)
  add_custom_command(OUTPUT ${out} ${stamp}
    COMMAND ${QV_NODE} node_modules/vite/bin/vite.js build --logLevel warn
            --outDir ${E_OUT_DIR} --emptyOutDir
    COMMAND ${QV_NODE} scripts/print-size.mjs ${E_OUT_DIR}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_OUT_DIR} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -P ${QV_EMBED_GENERATOR}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${E_WEB_DIR}
    DEPENDS ${inputs} ${QV_EMBED_GENERATOR}
    COMMENT "Building the GUI into ${E_OUT_DIR}"
    VERBATIM)
  qv_embed_library(${E_NAME} ${out} "${E_DEPS}")
endfunction()

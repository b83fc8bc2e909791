# qv_embed_tree(NAME qv_gui_files DIR <folder> NAMESPACE qv::http FUNCTION GuiFiles DEPS qv_http_files)
# Compiles every file under DIR into a static library NAME whose generated source defines
#   std::span<const qv::http::EmbeddedFile> NAMESPACE::FUNCTION()
# (the declaration lives in a header of the caller's choosing). Paths are relative to DIR, with
# "/" separators, sorted. The source is generated again whenever a file under DIR changes, is
# added or is removed, so nothing is read from disk at run time.
set(QV_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/QvEmbedGenerate.cmake)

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
  add_library(${E_NAME} STATIC ${out})
  target_include_directories(${E_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${E_NAME} PUBLIC ${E_DEPS})
endfunction()

# Helpers that give every module, test and benchmark the same shape.

set(QV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND QV_THREAD_SAFETY)
  list(APPEND QV_WARNINGS -Wthread-safety)
endif()
# GCC's flow analysis gives false "may be used uninitialized" alarms in instrumented code (inside
# std::regex and std::function under -fsanitize=address), so sanitizer builds keep them warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  list(APPEND QV_WARNINGS -Wno-error=maybe-uninitialized)
endif()

# qv_module(NAME qv_base SOURCES a.cpp b.cpp DEPS qv_log fmt::fmt)
# One static library per folder of src/; its public include root is src/.
function(qv_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${M_NAME} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# Test code is compiled for quick builds and readable failures: -O1 with line tables only, and one
# precompiled header (tests/support/test_pch.h) shared by every test target. The library code under
# test keeps the build type's flags. Position-independent code stays at the compiler's default
# (PIE on Debian) so executables and the test support libraries can share that one header.
set(QV_TEST_FLAGS -O1 -g1 ${QV_CCACHE_PCH_FLAGS})

# qv_test_target(<target>): the compile settings every test program and test support library shares.
function(qv_test_target target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS} ${QV_TEST_FLAGS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  # The definitions the precompiled header was made with (GoogleTest's, {fmt}'s).
  target_link_libraries(${target} PRIVATE qv_base GTest::gtest)
  if(NOT target STREQUAL "qv_test_pch")
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  endif()
endfunction()

# qv_test(NAME storage_writer_test SOURCES writer_test.cpp DEPS qv_storage [LABELS concurrency]
#         [NEEDS <target>...] [COST <seconds>] [PROCESSORS <n>] [RESOURCE_LOCK <name>...]
#         [TIMEOUT <seconds>] [ENVIRONMENT NAME=value...])
# A CTest entry that runs the GoogleTest cases of SOURCES, in its own temporary folders.
# The tests of one folder share one program (see qv_test_program), which compiles their files
# together; the entry passes its files to that program (tests/support/test_main.cpp).
#   LABELS concurrency  also runs under ThreadSanitizer; its program joins `concurrency_tests`.
#   NEEDS               targets the tests start as processes, built before the program.
#   COST                the wall time it usually takes, so the slowest tests start first.
#   PROCESSORS          cores it keeps busy (the suite runs more tests than cores, as most wait).
#   RESOURCE_LOCK       what it cannot share with another test running at the same time.
#   ENVIRONMENT         "NAME=value" entries added to the test's environment; another entry may
#                       run the same SOURCES with another environment.
function(qv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST;PROCESSORS"
                        "SOURCES;DEPS;LABELS;RESOURCE_LOCK;NEEDS;ENVIRONMENT" ${ARGN})
  qv_test_program(program "${T_LABELS}")
  target_sources(${program} PRIVATE ${T_SOURCES})
  target_link_libraries(${program} PRIVATE ${T_DEPS})
  if(T_NEEDS)
    add_dependencies(${program} ${T_NEEDS})
  endif()
  set(selected)
  foreach(source ${T_SOURCES})
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    list(APPEND selected ${path})
  endforeach()
  list(JOIN selected "," selected)
  add_test(NAME ${T_NAME} COMMAND ${program} --qv_source=${selected})
  qv_test_properties(${T_NAME} TARGET ${program} TIMEOUT "${T_TIMEOUT}" COST "${T_COST}"
                     PROCESSORS "${T_PROCESSORS}" LABELS "${T_LABELS}" RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  set(environment
      QV_BUILD_DIR=${CMAKE_BINARY_DIR} QV_SOURCE_DIR=${PROJECT_SOURCE_DIR} ${T_ENVIRONMENT})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${environment}")
endfunction()

# qv_test_program(<out> <labels>): the program that holds the tests of the current folder, made
# on first use: `<folder>_tests`, or `<folder>_concurrency_tests` for those labelled
# `concurrency` (so the ThreadSanitizer pass builds only those). One program per folder instead of
# one per test compiles the shared headers once per batch of files and links a few programs.
function(qv_test_program out labels)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" program "${folder}")
  if("concurrency" IN_LIST labels)
    string(APPEND program "_concurrency")
  endif()
  string(APPEND program "_tests")
  if(NOT TARGET ${program})
    add_executable(${program})
    qv_test_target(${program})
    target_link_libraries(${program} PRIVATE qv_test_support qv_test_main GTest::gtest GTest::gmock)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()

# qv_test_properties(<test> [TARGET <target>] [TIMEOUT ..] [COST ..] [PROCESSORS ..] [LABELS ..]
#                    [RESOURCE_LOCK ..])
# The scheduling properties of any registered test (also those not made by qv_test). A test
# labelled `concurrency` adds its TARGET to the targets the ThreadSanitizer pass builds, one
# labelled `e2e` to those of `end_to_end_tests`.
function(qv_test_properties test)
  cmake_parse_arguments(P "" "TARGET;TIMEOUT;COST;PROCESSORS" "LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set_tests_properties(${test} PROPERTIES TIMEOUT ${P_TIMEOUT})
  if(P_COST)
    set_tests_properties(${test} PROPERTIES COST ${P_COST})
  endif()
  if(P_PROCESSORS)
    set_tests_properties(${test} PROPERTIES PROCESSORS ${P_PROCESSORS})
  endif()
  if(P_RESOURCE_LOCK)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${P_RESOURCE_LOCK}")
  endif()
  if(P_LABELS)
    set_tests_properties(${test} PROPERTIES LABELS "${P_LABELS}")
    if("concurrency" IN_LIST P_LABELS AND P_TARGET)
      set_property(GLOBAL APPEND PROPERTY QV_CONCURRENCY_TEST_TARGETS ${P_TARGET})
    endif()
    if("e2e" IN_LIST P_LABELS AND P_TARGET)
      set_property(GLOBAL APPEND PROPERTY QV_E2E_TEST_TARGETS ${P_TARGET})
    endif()
  endif()
endfunction()

# qv_bench(NAME writer_bench SOURCES writer_bench.cpp DEPS qv_storage)
function(qv_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_compile_options(${B_NAME} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# The executables and libraries defined in `dir` and every folder below it, into `out`.
function(qv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qv_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Adds every listed subfolder that has a CMakeLists.txt, in the order given.
function(qv_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

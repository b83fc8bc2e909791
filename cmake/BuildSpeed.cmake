# Faster builds where the machine allows, never required: lld links, ccache compiles.

# Unity builds: the sources of each target are compiled eight to a translation unit, so the
# headers they share (the standard library, {fmt}, nlohmann/json, Boost) are parsed once per
# eight files instead of once per file. Turn it off to compile every file on its own, which also
# shows a file that misses an include.
option(QV_UNITY_BUILD "Compile each target's sources in batches of eight" ON)
set(CMAKE_UNITY_BUILD ${QV_UNITY_BUILD})

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QV_HAVE_LLD)
if(QV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# ccache, when installed and no launcher is set already. Paths below the source folder are hashed
# relative to it, so clones and worktrees share one cache; the sloppiness settings are the ones
# that precompiled headers need.
find_program(QV_CCACHE ccache)
if(QV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(QV_CCACHE_PCH_FLAGS -fpch-preprocess)
endif()

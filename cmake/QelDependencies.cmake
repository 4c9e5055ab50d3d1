# cJSON, md4c, GoogleTest and Google Benchmark are installed on the machine, never copied into the tree.
#
# cJSON comes from one of:
#   QEL_CJSON_SOURCE_DIR  the unpacked sources of Debian's cjson source package (tools/fetch-sources),
#                         compiled here; the cross build uses this
#   find_package(cJSON)   an installed package: Debian's libcjson-dev, MSYS2's mingw-w64-x86_64-cjson,
#                         vcpkg's cjson (point CMAKE_PREFIX_PATH or cJSON_DIR at it)
# Either way the code includes <cjson/cJSON.h> and links qel::cjson.

# An interface library `target` for an installed library found by its header and its library name.
function(qel_installed_library target display header library package source_variable)
  string(TOUPPER "${library}" key)
  find_path(QEL_${key}_INCLUDE_DIR ${header})
  find_library(QEL_${key}_LIBRARY NAMES ${library} lib${library})
  if(NOT QEL_${key}_INCLUDE_DIR OR NOT QEL_${key}_LIBRARY)
    message(FATAL_ERROR "${display} not found: install it (Debian: ${package}), "
                        "or set ${source_variable} to its sources")
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${QEL_${key}_INCLUDE_DIR})
  target_link_libraries(${target} INTERFACE ${QEL_${key}_LIBRARY})
endfunction()

set(QEL_CJSON_SOURCE_DIR "" CACHE PATH "Folder with cJSON.c and cJSON.h to compile instead of an installed cJSON")

if(QEL_CJSON_SOURCE_DIR)
  if(NOT EXISTS "${QEL_CJSON_SOURCE_DIR}/cJSON.c")
    message(FATAL_ERROR "QEL_CJSON_SOURCE_DIR=${QEL_CJSON_SOURCE_DIR} holds no cJSON.c; run tools/fetch-sources")
  endif()
  configure_file("${QEL_CJSON_SOURCE_DIR}/cJSON.h" "${CMAKE_BINARY_DIR}/cjson-include/cjson/cJSON.h" COPYONLY)
  add_library(qel_cjson STATIC "${QEL_CJSON_SOURCE_DIR}/cJSON.c")
  target_include_directories(qel_cjson SYSTEM PUBLIC "${CMAKE_BINARY_DIR}/cjson-include")
  target_compile_options(qel_cjson PRIVATE ${QEL_INSTRUMENT_FLAGS})
  add_library(qel::cjson ALIAS qel_cjson)
else()
  find_package(cJSON CONFIG QUIET)
  if(TARGET cjson)
    add_library(qel_cjson INTERFACE)
    target_link_libraries(qel_cjson INTERFACE cjson)
    # Debian's config names /usr/include; the header lives in its cjson/ subfolder.
    target_include_directories(qel_cjson SYSTEM INTERFACE ${CJSON_INCLUDE_DIRS})
  else()
    qel_installed_library(qel_cjson cJSON cjson/cJSON.h cjson libcjson-dev QEL_CJSON_SOURCE_DIR)
  endif()
  add_library(qel::cjson ALIAS qel_cjson)
endif()

# md4c, the same way:
#   QEL_MD4C_SOURCE_DIR   the unpacked sources of Debian's md4c source package (tools/fetch-sources),
#                         compiled here; the cross build and the fuzz build use this
#   an installed md4c     Debian's libmd4c-dev, MSYS2's mingw-w64-x86_64-md4c (CMAKE_PREFIX_PATH)
# The code includes <md4c.h> and links qel::md4c.
set(QEL_MD4C_SOURCE_DIR "" CACHE PATH "Folder with md4c's sources (src/md4c.c) to compile instead of an installed md4c")

if(QEL_MD4C_SOURCE_DIR)
  if(NOT EXISTS "${QEL_MD4C_SOURCE_DIR}/src/md4c.c")
    message(FATAL_ERROR "QEL_MD4C_SOURCE_DIR=${QEL_MD4C_SOURCE_DIR} holds no src/md4c.c; run tools/fetch-sources")
  endif()
  add_library(qel_md4c STATIC "${QEL_MD4C_SOURCE_DIR}/src/md4c.c")
  target_include_directories(qel_md4c SYSTEM PUBLIC "${QEL_MD4C_SOURCE_DIR}/src")
  target_compile_definitions(qel_md4c PUBLIC MD4C_USE_UTF8)
  target_compile_options(qel_md4c PRIVATE ${QEL_INSTRUMENT_FLAGS})
else()
  # By its header and library: Debian's md4cConfig.cmake also names md4c-html's library, which
  # libmd4c-dev does not install.
  qel_installed_library(qel_md4c md4c md4c.h md4c libmd4c-dev QEL_MD4C_SOURCE_DIR)
endif()
add_library(qel::md4c ALIAS qel_md4c)

if(QEL_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest as sources; the cross build compiles them with the MinGW toolchain.
    set(QEL_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for the cross build")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(${QEL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

if(QEL_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Shared build helpers: every module is a static library named bnk_<name>,
# every test folder one executable test_<name>.

set(BNK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Unity builds: a target's sources compile in groups of up to BNK_UNITY_BATCH (a test
# executable's of BNK_TEST_UNITY_BATCH), so the headers they share are parsed and their
# templates generated once a group. Groups are made at the
# end of the target's folder, from its final source list, in its order; a source's place is
# its position in that list, so one added at the end or left out regroups none of the others.
# Left out, each compiled alone: generated sources, sources with options of their own (CMake's
# rule), sources that skip the shared precompiled header (their headers' macros, X11's
# `Status` for one, would leak into the group) and sources marked SKIP_UNITY_BUILD_INCLUSION
# (names of their own that clash with a neighbour's). Sources that make `json` name
# nlohmann's type at namespace scope group among themselves: after one, `json::` there no
# longer finds bnk::json, so the others never follow one in a group.
option(BNK_UNITY_BUILD "Compile module and test sources in groups" ON)
set(BNK_UNITY_BATCH 16 CACHE STRING "Sources per unity group of a library")
set(BNK_TEST_UNITY_BATCH 8 CACHE STRING "Sources per unity group of a test executable")
# bnk_unity(target [BATCH n]): n defaults to BNK_UNITY_BATCH.
function(bnk_unity target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH ${BNK_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES BNK_UNITY_BATCH ${U_BATCH})
  if(BNK_UNITY_BUILD)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL bnk_unity_groups ${target})")
  endif()
endfunction()
function(bnk_unity_groups target)
  # A target whose sources cannot share a group sets BNK_UNITY_OFF.
  get_target_property(unity_off ${target} BNK_UNITY_OFF)
  if(unity_off)
    return()
  endif()
  get_target_property(batch ${target} BNK_UNITY_BATCH)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  # Two streams of groups, numbered apart: sources that alias nlohmann's json (`j` groups),
  # and the rest; a source's group is its place in its stream over the batch size.
  set(count_plain 0)
  set(count_alias 0)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR src MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} generated)
    if(generated OR NOT EXISTS ${path})
      continue()
    endif()
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(own_pch ${src} SKIP_PRECOMPILE_HEADERS)
    if(own_pch)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    elseif(alone)
      continue()
    endif()
    file(STRINGS ${path} takes_json REGEX "^using +(nlohmann::json|json *= *nlohmann::json) *;")
    if(takes_json)
      set(stream alias)
      set(prefix j)
    else()
      set(stream plain)
      set(prefix "")
    endif()
    math(EXPR group "${count_${stream}} / ${batch}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${target}_${prefix}${group})
    math(EXPR count_${stream} "${count_${stream}} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes a source included into its group for a header and warns of every class
  # whose member's type is in an anonymous namespace, which in a source is no fault.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# nlohmann's json, parser and serializer, generated once (json_instances.hpp): every
# target whose sources take the shared precompiled headers links this.
add_library(bnk_json_instances STATIC ${CMAKE_CURRENT_LIST_DIR}/json_instances.cpp)
target_compile_options(bnk_json_instances PRIVATE ${BNK_WARNINGS})
target_link_libraries(bnk_json_instances PUBLIC nlohmann_json::nlohmann_json)
set_target_properties(bnk_json_instances PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)

# Precompiled headers shared by all module libraries and tests (heavy, stable headers only).
add_library(bnk_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_compile_options(bnk_pch PRIVATE ${BNK_WARNINGS})
target_link_libraries(bnk_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json bnk_json_instances)
set(BNK_PCH_HEADERS
  <nlohmann/json.hpp> "${CMAKE_CURRENT_LIST_DIR}/json_instances.hpp" <fmt/core.h> <fmt/format.h>
  <string> <string_view> <vector> <memory> <mutex> <functional> <expected> <optional> <filesystem>)
target_precompile_headers(bnk_pch PRIVATE ${BNK_PCH_HEADERS})

# Test sources compile with options of their own (no debug information, BNK_TEST_OPTIMIZE),
# so they get a header of their own, with the test framework in it.
if(BNK_BUILD_TESTS)
  add_library(bnk_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_compile_options(bnk_test_pch PRIVATE ${BNK_WARNINGS} ${BNK_TEST_COMPILE_OPTIONS} ${BNK_TEST_OPTIMIZE})
  target_link_libraries(bnk_test_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json bnk_json_instances GTest::gtest GTest::gmock)
  target_precompile_headers(bnk_test_pch PRIVATE ${BNK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  # Linked into every test program: a crash tells its stack, and what was printed before it stays.
  add_library(bnk_test_crash_trace OBJECT ${PROJECT_SOURCE_DIR}/tests/support/crash_trace.cpp)
  target_compile_options(bnk_test_crash_trace PRIVATE ${BNK_WARNINGS})
endif()

# bnk_module(NAME SOURCES a.cpp ... DEPS bnk_x ...)
function(bnk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(bnk_${name} STATIC ${M_SOURCES})
  target_include_directories(bnk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(bnk_${name} PRIVATE ${BNK_WARNINGS})
  target_link_libraries(bnk_${name} PUBLIC ${M_DEPS} fmt::fmt nlohmann_json::nlohmann_json bnk_json_instances Threads::Threads)
  target_precompile_headers(bnk_${name} REUSE_FROM bnk_pch)
  bnk_unity(bnk_${name})
endfunction()

# bnk_test(NAME SOURCES a.cpp ... DEPS bnk_x ... [ARGS arguments of its entry ...] [NO_PCH])
function(bnk_test name)
  cmake_parse_arguments(T "NO_PCH" "" "SOURCES;DEPS;ARGS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${BNK_WARNINGS} ${BNK_TEST_COMPILE_OPTIONS} ${BNK_TEST_OPTIMIZE})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} bnk_json_instances GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
    bnk_test_crash_trace)
  target_link_options(test_${name} PRIVATE ${BNK_TEST_LINK_OPTIONS})
  if(NOT T_NO_PCH)
    target_precompile_headers(test_${name} REUSE_FROM bnk_test_pch)
  endif()
  bnk_unity(test_${name} BATCH ${BNK_TEST_UNITY_BATCH})
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1 ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# Shared build helpers: every module is a static library named bnk_<name>,
# every test folder one executable test_<name>.

set(BNK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Precompiled headers shared by all module libraries and tests (heavy, stable headers only).
add_library(bnk_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_compile_options(bnk_pch PRIVATE ${BNK_WARNINGS})
target_link_libraries(bnk_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(bnk_pch PRIVATE
  <nlohmann/json.hpp> <fmt/core.h> <fmt/format.h>
  <string> <string_view> <vector> <memory> <mutex> <functional> <expected> <optional> <filesystem>)

# bnk_module(NAME SOURCES a.cpp ... DEPS bnk_x ...)
function(bnk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(bnk_${name} STATIC ${M_SOURCES})
  target_include_directories(bnk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(bnk_${name} PRIVATE ${BNK_WARNINGS})
  target_link_libraries(bnk_${name} PUBLIC ${M_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(bnk_${name} REUSE_FROM bnk_pch)
endfunction()

# bnk_test(NAME SOURCES a.cpp ... DEPS bnk_x ... [NO_PCH])
function(bnk_test name)
  cmake_parse_arguments(T "NO_PCH" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${BNK_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_link_options(test_${name} PRIVATE ${BNK_TEST_LINK_OPTIONS})
  if(NOT T_NO_PCH)
    target_precompile_headers(test_${name} REUSE_FROM bnk_pch)
  endif()
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

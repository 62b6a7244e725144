# CMake helpers for tests that run inside the namespace harness. Include this file from any
# CMakeLists.txt:  include(${PROJECT_SOURCE_DIR}/tests/harness/harness.cmake)
#
#   wendro_ns_test(NAME COMMAND [ARGS...])  one CTest entry: ns-run -- COMMAND ARGS
#   wendro_ns_gtest(NAME SOURCES...)        builds a GoogleTest binary (linked with the harness
#                                           helpers) and runs it inside the harness as one entry
# Link more libraries to a wendro_ns_gtest target with target_link_libraries(NAME PRIVATE ...).
include_guard(GLOBAL)

add_library(wendro_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_include_directories(wendro_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})

function(wendro_ns_test name)
  add_test(NAME ${name} COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ns-run -- ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

function(wendro_ns_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE wendro_harness GTest::gtest_main)
  wendro_ns_test(${name} $<TARGET_FILE:${name}>)
endfunction()

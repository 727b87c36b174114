# One static library per module, built from every .cpp in its folder.
function(kvx_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(kvx_${name} STATIC ${srcs})
    target_include_directories(kvx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kvx_${name} PUBLIC ${M_DEPS})
  else()
    add_library(kvx_${name} INTERFACE)
    target_include_directories(kvx_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kvx_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# One GoogleTest executable per test folder, built as a unity build: its files are compiled
# together in batches, so that GoogleTest's, GoogleMock's and nlohmann-json's headers and the
# templates they instantiate are compiled once per batch, not once per file (half the tests'
# build time). The helpers in the files of one folder therefore need names of their own.
function(kvx_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} kvx_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# One Google Benchmark executable per bench folder.
function(kvx_bench name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${srcs})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} kvx_test_support benchmark::benchmark)
endfunction()

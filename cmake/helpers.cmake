# marvane_test(NAME SOURCES a_test.cpp ... LIBS lib ...)
# One GoogleTest executable per folder, registered with CTest test by test.
function(marvane_test name)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    return()  # the tests are Linux programs; only marvane.exe crosses
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# marvane_module(NAME LIBS lib ... TEST_LIBS lib ...)
# A folder's library from every .cpp in it except its tests (*_test*.cpp), and one test
# executable from those tests. A folder with headers only becomes an INTERFACE library.
# New files need no edit here: the globs are re-checked at build time.
function(marvane_module name)
  cmake_parse_arguments(M "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test*.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_LIBS})
  endif()
  if(tests)
    marvane_test(${name}_test SOURCES ${tests} LIBS ${name} ${M_TEST_LIBS})
  endif()
endfunction()

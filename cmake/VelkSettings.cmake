# Shared compile settings for every target of the tree.

# How much longer the tests of a sanitizer build may take.
set(VELK_SANITIZE_TIME_SCALE 4 CACHE STRING "factor for the time limits of tests under the sanitizers")
set(VELK_LAYER_TARGETS "" CACHE INTERNAL "platform layer targets, lowest first")

# velk_target_settings(<target> [SYSTEM_MALLOC])
# SYSTEM_MALLOC: a program that keeps glibc's malloc instead of jemalloc.
function(velk_target_settings target)
  cmake_parse_arguments(S "SYSTEM_MALLOC" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  # g++ 12 pairs the aligned operator new of Asio's coroutine frames with the frame's own
  # sized operator delete and warns on every awaitable; a false positive fixed in g++ 13
  # (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=109224).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE" AND VELK_JEMALLOC_LIBRARY AND NOT S_SYSTEM_MALLOC)
    target_link_libraries(${target} PRIVATE ${VELK_JEMALLOC_LIBRARY} velk_allocator_settings)
  endif()
  # A program that links a sanitized static library, a user's too, needs the sanitizer's
  # runtime: the libraries pass the link option on.
  if(kind STREQUAL "STATIC_LIBRARY")
    set(link_scope PUBLIC)
  else()
    set(link_scope PRIVATE)
  endif()
  if(VELK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} ${link_scope} -fsanitize=address,undefined)
  elseif(VELK_SANITIZE_THREAD)
    # -Wno-tsan: libstdc++ uses atomic_thread_fence, which the sanitizer does not model.
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    target_link_options(${target} ${link_scope} -fsanitize=thread)
  endif()
endfunction()

# velk_add_layer(NAME <layer> DEPS <targets...>)
# A platform layer: platform/<layer>/include is public, every src/**/*.cpp is compiled.
function(velk_add_layer)
  cmake_parse_arguments(L "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(velk_${L_NAME} STATIC ${srcs})
  add_library(velk::${L_NAME} ALIAS velk_${L_NAME})
  set_target_properties(velk_${L_NAME} PROPERTIES EXPORT_NAME ${L_NAME})
  # Installed, the layer's headers are under include/velk_agents/platform (cmake/VelkInstall.cmake).
  target_include_directories(velk_${L_NAME} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                            PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(velk_${L_NAME} PUBLIC ${L_DEPS})
  velk_target_settings(velk_${L_NAME})
  set(VELK_LAYER_TARGETS ${VELK_LAYER_TARGETS} velk_${L_NAME} CACHE INTERNAL "")
endfunction()

# velk_add_test(NAME <binary> SOURCES <files...> LIBS <targets...> [TIMEOUT s] [LABELS ...])
# One GoogleTest binary; each test case becomes its own CTest test at test time.
function(velk_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              VELK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Sanitized code runs several times slower: the time limits of its tests are stretched
  # in one place (tests/support/timing.hpp and each test's CTest time-out).
  if(VELK_SANITIZE OR VELK_SANITIZE_THREAD)
    target_compile_definitions(${T_NAME} PRIVATE VELK_TEST_TIME_SCALE=${VELK_SANITIZE_TIME_SCALE})
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${VELK_SANITIZE_TIME_SCALE}")
  endif()
  velk_target_settings(${T_NAME})
  target_precompile_headers(${T_NAME} REUSE_FROM velk_test_pch)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

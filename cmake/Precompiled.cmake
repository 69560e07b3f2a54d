# Headers that nearly every source file includes, compiled once per build and reused by every
# target instead of being parsed again for each file: the JSON library above all, and for test
# programs GoogleTest as well.

option(KELN_PRECOMPILED_HEADERS "Compile the heaviest common headers once per build" ON)

set(_keln_common_headers <nlohmann/json.hpp> <chrono> <functional> <map> <memory> <mutex> <optional>
                         <string> <string_view> <vector>)

function(keln_add_precompiled_targets)
  # Written once, so configuring again rebuilds nothing.
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/precompiled/empty.cpp)
    file(WRITE ${CMAKE_BINARY_DIR}/precompiled/empty.cpp "")
  endif()
  add_library(keln_precompiled OBJECT ${CMAKE_BINARY_DIR}/precompiled/empty.cpp)
  target_link_libraries(keln_precompiled PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(keln_precompiled PRIVATE ${_keln_common_headers})
  if(TARGET GTest::gtest)
    add_library(keln_precompiled_tests OBJECT ${CMAKE_BINARY_DIR}/precompiled/empty.cpp)
    target_link_libraries(keln_precompiled_tests PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    target_precompile_headers(keln_precompiled_tests PRIVATE ${_keln_common_headers} <gmock/gmock.h> <gtest/gtest.h>)
  endif()
endfunction()

# The C++ targets defined in `directory` and below.
function(_keln_targets_in directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _keln_targets_in(${child} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Lets every library and program of the project reuse the precompiled headers.
function(keln_use_precompiled_headers)
  if(NOT KELN_PRECOMPILED_HEADERS)
    return()
  endif()
  keln_add_precompiled_targets()
  _keln_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR target MATCHES "^keln_precompiled")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.cpp")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(TARGET keln_precompiled_tests AND libraries MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM keln_precompiled_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM keln_precompiled)
    endif()
  endforeach()
endfunction()

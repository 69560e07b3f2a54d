# clang before 16 cannot pick between constrained destructors, so libstdc++ 12 hides std::expected
# from it. A build with such a clang (the fuzz preset's clang 14) gets a copy of the header whose
# one destructor destroys the active member, which is what the hidden overloads do.
function(keln_clang_expected_compat)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/clang-compat)
  file(WRITE ${dir}/probe.cpp "#include <expected>\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -M ${dir}/probe.cpp
                  OUTPUT_VARIABLE deps RESULT_VARIABLE failed)
  string(REGEX MATCH "[^ \n\\\\]*/c\\+\\+/[0-9]+/expected" header "${deps}")
  if(failed OR NOT header)
    message(FATAL_ERROR "No <expected> found for ${CMAKE_CXX_COMPILER}")
  endif()
  file(READ ${header} text)
  string(REPLACE "__cpp_concepts >= 202002L" "__cpp_concepts >= 201907L" text "${text}")
  string(REPLACE "constexpr ~expected() = default;" "" text "${text}")
  string(REGEX REPLACE "constexpr ~expected\\(\\)[ \n\t]*requires[^{]*{" "constexpr ~expected()\n{" text "${text}")
  # Rewritten only when it changes, so that configuring again rebuilds nothing.
  file(WRITE ${dir}/expected.new "${text}")
  configure_file(${dir}/expected.new ${dir}/include/expected COPYONLY)
  include_directories(BEFORE SYSTEM ${dir}/include)
endfunction()

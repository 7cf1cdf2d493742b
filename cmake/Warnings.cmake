# Applied per target so that third-party headers (included as SYSTEM) stay quiet.
function(tvx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 misreads Asio's recycling allocator for coroutine frames as a new/delete mismatch.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(TVX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC 12 at -O3 reports impossible overlaps inside std::string concatenation (GCC bug 105329).
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

# A libFuzzer target: tvx_fuzzer(name source libs...). Only built with TVX_FUZZ=ON and clang.
function(tvx_fuzzer name source)
  if(NOT TVX_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARGN})
  # scripts/test runs every fuzz_* at the top of the build directory.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(tvx_fuzzers ${name})
endfunction()

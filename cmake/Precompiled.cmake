# Precompiled headers. Nearly every translation unit parses the same ~100k lines of the standard
# library, nlohmann::json and Boost.Asio before its own code, which is most of a build's time on a
# small machine. Two header sets are compiled once per build tree, one for the programs and
# libraries and one for the tests (the same plus GoogleTest), and every C++ target reuses one of
# them (tvx_precompile_all at the end of the top-level CMakeLists.txt), so a target added later
# gets it without asking.
#
# GCC uses a precompiled header only when the flags that shape it match exactly (position
# independence, debug level, sanitizers, -Wpedantic, macros the headers look at). That is why every object is
# built with -fPIC and BOOST_ALL_NO_LIB is defined for all; -Winvalid-pch with -Werror turns a
# mismatch into a build error instead of a silent slowdown.
#
# TVX_PCH=OFF builds without them (a check that no source leans on a header it does not include).

option(TVX_PCH "Precompile the standard library, JSON, Asio and GoogleTest headers" ON)
if(TVX_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The fuzz build (clang) is a handful of small files.
  set(TVX_PCH OFF)
endif()

# Boost 1.74's awaitable.hpp uses std::exchange without including <utility>. With precompiled
# headers <utility> comes first in them; a forced include before them would make GCC ignore the
# precompiled header (it must come before any other token).
if(TVX_PCH)
  add_compile_options(-fPIC)
  add_compile_definitions(BOOST_ALL_NO_LIB)
else()
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>")
endif()

set(TVX_PCH_HEADERS
    <utility>
    <algorithm>
    <array>
    <atomic>
    <chrono>
    <condition_variable>
    <cstdint>
    <cstring>
    <deque>
    <filesystem>
    <fstream>
    <functional>
    <future>
    <iostream>
    <map>
    <memory>
    <mutex>
    <optional>
    <regex>
    <set>
    <sstream>
    <string>
    <string_view>
    <thread>
    <unordered_map>
    <variant>
    <vector>
    <nlohmann/json.hpp>
    <boost/asio.hpp>
    <boost/asio/ssl.hpp>)

# The targets whose precompiled headers the others reuse; objects of their own are empty.
function(tvx_precompiled_hosts)
  if(NOT TVX_PCH)
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/pch/Empty.cpp")
  file(WRITE "${source}.in" "// Carries the precompiled headers; no code of its own.\n")
  configure_file("${source}.in" "${source}" COPYONLY)
  add_library(tvx_pch OBJECT "${source}")
  target_link_libraries(tvx_pch PRIVATE nlohmann_json::nlohmann_json Boost::headers OpenSSL::SSL)
  target_precompile_headers(tvx_pch PRIVATE ${TVX_PCH_HEADERS})
  # Warning flags too: -Wpedantic changes what GCC predefines.
  tvx_warnings(tvx_pch)
  if(TVX_BUILD_TESTS)
    add_library(tvx_pch_tests OBJECT "${source}")
    target_link_libraries(tvx_pch_tests PRIVATE nlohmann_json::nlohmann_json Boost::headers OpenSSL::SSL
                                                GTest::gtest GTest::gmock)
    target_precompile_headers(tvx_pch_tests PRIVATE ${TVX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    tvx_warnings(tvx_pch_tests)
  endif()
endfunction()

# Every C++ target below DIR reuses a precompiled header: the tests' for targets under tests/, the
# programs' for the rest.
function(tvx_precompile_all dir)
  if(NOT TVX_PCH)
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    if(target MATCHES "^tvx_pch")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    if(TARGET tvx_pch_tests AND "${dir}/" MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
      target_precompile_headers(${target} REUSE_FROM tvx_pch_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM tvx_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tvx_precompile_all("${subdir}")
  endforeach()
endfunction()

cmake_minimum_required(VERSION 3.25)
# Fails when a C++ file of the tree is not formatted to the tree's .clang-format.
#
# The files are the ones git tracks; outside a git checkout (a source archive), every C++ file
# under the source root but the build trees inside it. clang-format prints each deviation.
#
# Run as a test: cmake -DROOT=<source dir> -DCLANG_FORMAT=<clang-format> -P check_format.cmake
if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}" OR NOT CLANG_FORMAT)
  message(FATAL_ERROR "check_format.cmake: pass -DROOT=<source dir> -DCLANG_FORMAT=<program>")
endif()

set(files "")
find_program(GIT git)
if(GIT AND EXISTS "${ROOT}/.git")
  execute_process(COMMAND "${GIT}" -C "${ROOT}" ls-files -- "*.cpp" "*.h"
                  OUTPUT_VARIABLE listed RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ls-files failed in ${ROOT}")
  endif()
  string(REPLACE "\n" ";" files "${listed}")
else()
  file(GLOB_RECURSE caches LIST_DIRECTORIES false "${ROOT}/*/CMakeCache.txt")
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*.cpp" "${ROOT}/*.h")
  foreach(path IN LISTS found)
    set(in_build FALSE)
    foreach(cache IN LISTS caches)
      get_filename_component(tree "${cache}" DIRECTORY)
      string(FIND "${ROOT}/${path}" "${tree}/" at)
      if(at EQUAL 0)
        set(in_build TRUE)
      endif()
    endforeach()
    if(NOT in_build)
      list(APPEND files "${path}")
    endif()
  endforeach()
endif()
if(NOT files)
  message(FATAL_ERROR "no C++ files found under ${ROOT}")
endif()

execute_process(COMMAND "${CLANG_FORMAT}" --dry-run -Werror ${files}
                WORKING_DIRECTORY "${ROOT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "C++ files not formatted to .clang-format (fix: clang-format -i FILE)")
endif()
list(LENGTH files count)
message(STATUS "${count} files formatted to .clang-format")

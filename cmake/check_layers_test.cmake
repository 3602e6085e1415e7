cmake_minimum_required(VERSION 3.25)
# The layering check against bad includes planted in a copy of the tree: each must be refused,
# naming the file, while the untouched copy and a good new file pass. Every case is run and
# reported, whatever the ones before it did.
#
# Run as a test: cmake -DROOT=<source dir> -DSCRATCH=<empty folder of its own> -P check_layers_test.cmake
if(NOT ROOT OR NOT SCRATCH)
  message(FATAL_ERROR "check_layers_test.cmake: pass -DROOT=<source dir> -DSCRATCH=<folder>")
endif()
set(check "${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake")
set(copy "${SCRATCH}/tree")
set(failures "")

# A fresh copy of the sources and build files the check reads.
function(fresh_copy)
  file(REMOVE_RECURSE "${copy}")
  file(MAKE_DIRECTORY "${copy}")
  file(COPY "${ROOT}/CMakeLists.txt" DESTINATION "${copy}")
  file(GLOB tops LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
  foreach(top IN LISTS tops)
    # Build trees inside the sources (build/test and the like, where this test's own scratch
    # folder lives) are no part of the tree the check reads.
    file(GLOB_RECURSE caches "${ROOT}/${top}/CMakeCache.txt")
    if(IS_DIRECTORY "${ROOT}/${top}" AND NOT top MATCHES "^\\." AND NOT caches)
      file(COPY "${ROOT}/${top}" DESTINATION "${copy}" FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp"
           PATTERN "CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# Adds a line at the end of a file of the copy, making the file and its folder when new.
function(plant file line)
  get_filename_component(dir "${copy}/${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(APPEND "${copy}/${file}" "${line}\n")
endfunction()

# Runs the check on the copy. `needle` empty: it must pass; else it must fail, saying `needle`.
function(expect name needle)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${copy} -P "${check}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" " " said "${out}${err}")
  string(REGEX REPLACE " +" " " said "${said}")
  if(needle STREQUAL "")
    if(NOT rc EQUAL 0)
      set(verdict "FAIL: refused a good tree: ${said}")
    else()
      set(verdict "ok")
    endif()
  elseif(rc EQUAL 0)
    set(verdict "FAIL: passed, though it should have said \"${needle}\"")
  else()
    string(FIND "${said}" "${needle}" at)
    if(at EQUAL -1)
      set(verdict "FAIL: failed without saying \"${needle}\": ${said}")
    else()
      set(verdict "ok")
    endif()
  endif()
  message(STATUS "${name}: ${verdict}")
  if(NOT verdict STREQUAL "ok")
    set(failures "${failures}  ${name}\n" PARENT_SCOPE)
  endif()
endfunction()

# One case: a fresh copy, each FILE LINE pair after `needle` planted in it, and the check run.
function(case name needle)
  fresh_copy()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs file line)
    plant("${file}" "${line}")
  endwhile()
  expect("${name}" "${needle}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

case("the tree as it is" "")
case("a listed header in a new subfolder including what its library links" ""
     device/usb/good.h "#include \"platform/clock.h\""
     device/CMakeLists.txt "target_sources(nimbrel_device PRIVATE usb/good.h)")
case("a header in a new subfolder that no build file lists" "device/usb/bad.h is built by no library"
     device/usb/bad.h "#include \"app/monitor_dialog.h\"")
case("a listed header in a new subfolder including the dialog" "device/usb/bad.h includes app/monitor_dialog.h"
     device/usb/bad.h "#include \"app/monitor_dialog.h\""
     device/CMakeLists.txt "target_sources(nimbrel_device PRIVATE usb/bad.h)")
case("a new top folder without a build file" "extra/extra.cpp is built by no library"
     extra/extra.cpp "int Extra() { return 0; }")
case("a lower library including the dialog" "presentation/buf.h includes app/monitor_dialog.h"
     presentation/buf.h "#include \"app/monitor_dialog.h\"")
case("a library including one beside it that it does not link" "tray/notify_icon.h includes device/records.h"
     tray/notify_icon.h "#include \"device/records.h\"")
case("the dialog including the window layer it does not link" "app/monitor_dialog.cpp includes platform/qt/"
     app/monitor_dialog.cpp "#include \"platform/qt/qt_dialog_host.h\"")
case("a header of ours in angle brackets" "device/usb_if.h includes app/monitor_dialog.h"
     device/usb_if.h "#include <app/monitor_dialog.h>")
case("Qt in a logic library" "device/records.h includes Qt's <QString>"
     device/records.h "#include <QString>")
case("Qt in the dialog's source" "app/monitor_dialog.cpp includes Qt's <QtCore/QObject>"
     app/monitor_dialog.cpp "#include <QtCore/QObject>")
case("a build file compiling another folder's source" "device/CMakeLists.txt builds app/monitor_dialog.cpp"
     device/CMakeLists.txt "target_sources(nimbrel_device PRIVATE \${PROJECT_SOURCE_DIR}/app/monitor_dialog.cpp)")
case("a library including what one it links keeps to itself"
     "app/monitor_dialog.cpp includes platform/posix/posix_owned_file.h"
     statusfile/CMakeLists.txt "target_link_libraries(nimbrel_statusfile PRIVATE nimbrel_posix)"
     app/monitor_dialog.cpp "#include \"platform/posix/posix_owned_file.h\"")
case("a lower library linking the dialog's" "nimbrel_platform links itself again through its links"
     platform/CMakeLists.txt "target_link_libraries(nimbrel_platform PUBLIC nimbrel_app)")

file(REMOVE_RECURSE "${copy}")
if(failures)
  message(FATAL_ERROR "The layering check let these through or refused a good tree:\n${failures}")
endif()

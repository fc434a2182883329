# Installs the build into a fresh temporary prefix and checks what arrives:
# exactly the expected files, icons of their nominal size, programs that run,
# a man page without build paths, and file types that update-mime-database
# accepts and maps to their patterns.
#
# Usage: cmake -DBUILD_DIR=... -DPREFIX=... -DWITH_GUI=ON|OFF -DWITH_MAN_PAGE=ON|OFF
#              -DUPDATE_MIME_DATABASE=... -P install_into_prefix.cmake

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  fail("cmake --install failed (${status}):\n${output}${errors}")
endif()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
string(JOIN "\n  " listing ${installed})
message(STATUS "Installed into ${PREFIX}:\n  ${listing}")

set(expected bin/qiro)
if(WITH_MAN_PAGE)
  list(APPEND expected share/man/man1/qiro.1)
endif()
if(WITH_GUI)
  list(APPEND expected
    bin/qiro-studio
    share/applications/qiro-studio.desktop
    share/icons/hicolor/128x128/apps/qiro-studio.png
    share/icons/hicolor/256x256/apps/qiro-studio.png
    share/icons/hicolor/48x48/apps/qiro-studio.png
    share/mime/packages/qiro-studio.xml
    share/qiro-studio/assets/qiro-icon.png)
endif()
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(JOIN "\n  " wanted ${expected})
  fail("installed files differ from the expected ones:\n  ${wanted}")
endif()

execute_process(COMMAND "${PREFIX}/bin/qiro" --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^qiro [0-9]")
  fail("installed qiro --version gave ${status}: ${version}")
endif()

if(WITH_MAN_PAGE)
  file(READ "${PREFIX}/share/man/man1/qiro.1" man)
  foreach(needed ".TH QIRO \"1\"" ".SH SYNOPSIS" ".SH COMMANDS" ".SS \"qiro ambix\"" ".SS \"qiro export\"" "\\-\\-layer")
    string(FIND "${man}" "${needed}" at)
    if(at EQUAL -1)
      fail("the man page lacks ${needed}")
    endif()
  endforeach()
  string(FIND "${man}" "${BUILD_DIR}" at)
  if(NOT at EQUAL -1)
    fail("the man page names the build folder ${BUILD_DIR}")
  endif()
endif()

if(WITH_GUI)
  # PNG: the width and height are the first two fields of the IHDR chunk.
  foreach(size 48 128 256)
    file(READ "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/qiro-studio.png" head LIMIT 24 HEX)
    string(SUBSTRING "${head}" 32 16 dimensions)
    string(SUBSTRING "${dimensions}" 0 8 width_hex)
    string(SUBSTRING "${dimensions}" 8 8 height_hex)
    math(EXPR width "0x${width_hex}")
    math(EXPR height "0x${height_hex}")
    if(NOT head MATCHES "^89504e47" OR NOT width EQUAL size OR NOT height EQUAL size)
      fail("icon ${size}x${size} is a ${width}x${height} image (${head})")
    endif()
  endforeach()

  # With the prefix on the search path, as a desktop session that uses it has;
  # update-mime-database warns otherwise.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "XDG_DATA_DIRS=${PREFIX}/share" "${UPDATE_MIME_DATABASE}"
                          "${PREFIX}/share/mime"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    fail("update-mime-database refused the file types (${status}):\n${output}${errors}")
  endif()
  file(READ "${PREFIX}/share/mime/globs2" globs)
  foreach(entry "application/x-qiro-project:*.qiroproject" "application/x-qiro:*.qiro")
    string(FIND "${globs}" ":${entry}\n" at)
    if(at EQUAL -1)
      fail("globs2 lacks ${entry}:\n${globs}")
    endif()
  endforeach()
  file(READ "${PREFIX}/share/mime/subclasses" subclasses)
  if(NOT subclasses MATCHES "application/x-qiro-project application/json")
    fail("application/x-qiro-project is not a kind of JSON:\n${subclasses}")
  endif()
endif()

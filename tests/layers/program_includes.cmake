# Fails, naming each line, when a file of app/, res/ or playback/ includes a header of Qt,
# SDL or libopenmpt, in any spelling: <QLabel>, <QtWidgets/QLabel>, <qstring.h>, "SDL.h",
# <SDL2/SDL_audio.h>, <libopenmpt/libopenmpt.hpp>.
#
#   cmake -D SOURCE_DIR=<source tree> -P program_includes.cmake
if(NOT SOURCE_DIR)
    message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(platform_header "(Q[A-Za-z]+|Qt[A-Za-z]*/[^>\"]*|q[a-z0-9_]+\\.h|SDL[^>\"]*|libopenmpt/[^>\"]*)")
set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]${platform_header}[>\"]")

file(GLOB_RECURSE files LIST_DIRECTORIES false
     ${SOURCE_DIR}/app/* ${SOURCE_DIR}/res/* ${SOURCE_DIR}/playback/*)
list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "no files under ${SOURCE_DIR}/app, res or playback")
endif()

set(found "")
foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "${include_line}")
    file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
    foreach(line IN LISTS lines)
        string(APPEND found "\n  ${name}: ${line}")
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "the program's folders include platform headers:${found}")
endif()
message(STATUS "${count} files of app/, res/ and playback/ include no Qt, SDL or libopenmpt header")

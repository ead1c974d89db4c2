# The library's layers: one object library per folder of src/, with the
# folders it may include declared as its link edges.
#
# A folder's headers are reachable only through an include root of its own,
# <build>/layers/<folder>, which holds nothing but a link named <folder> to
# src/<folder>. A library gets the roots of the folders it links (and of
# theirs, through PUBLIC edges), so `#include "tar/..."` from a folder that
# does not link tar is not found and the build fails: an include that goes
# up a layer, or across between container, crypto and tar, cannot compile.
#
# Within a folder, files ending in _posix.cpp or _windows.cpp are the
# operating-system branches, and files ending in _isal.cpp the ISA-L backend
# of the compression stages, for which those ending in _noisal.cpp stand in
# where the build has no ISA-L; CMake chooses, so shared code has no #if for
# either.

set(QUORVEX_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
set(QUORVEX_LAYERS "")

# quorvex_layer(<folder> [USES <folder>...] [LIBS <target>...])
function(quorvex_layer folder)
  cmake_parse_arguments(LAYER "" "" "USES;LIBS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${folder})
  if(NOT EXISTS ${dir})
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  if(QUORVEX_USE_ISAL)
    list(FILTER sources EXCLUDE REGEX "_noisal\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_isal\\.cpp$")
  endif()
  list(FILTER sources EXCLUDE REGEX "_standin\\.cpp$")

  set(root ${QUORVEX_LAYER_ROOT}/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    # A copy where the system gives no links (a native Windows build without
    # the right to make them): reconfigure after editing a header there.
    file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC COPY_ON_ERROR)
  endif()

  add_library(quorvex_${folder} OBJECT ${sources})
  target_include_directories(quorvex_${folder} PUBLIC ${root})
  target_compile_options(quorvex_${folder} PRIVATE ${QUORVEX_WARNINGS})
  foreach(used ${LAYER_USES})
    if(NOT TARGET quorvex_${used} AND EXISTS ${PROJECT_SOURCE_DIR}/src/${used})
      message(FATAL_ERROR "layer ${folder} uses ${used}, which is not declared before it")
    endif()
    if(TARGET quorvex_${used})
      target_link_libraries(quorvex_${folder} PUBLIC quorvex_${used})
    endif()
  endforeach()
  target_link_libraries(quorvex_${folder} PUBLIC ${LAYER_LIBS} Threads::Threads)
  set(QUORVEX_LAYERS ${QUORVEX_LAYERS} ${folder} PARENT_SCOPE)
endfunction()

# The layering holds: for every pair of folders where the first may not
# include the second, a probe that includes one of the second's headers with
# only the first's include roots must fail to build. The same probe built
# with api's roots (which may include everything) must build, so a failure
# means the layer, not a missing header.
set(QUORVEX_FORBIDDEN_INCLUDES
    job:platform job:stream job:log job:container job:crypto job:tar job:extract job:api
    platform:job platform:stream platform:log platform:tar platform:api
    stream:log stream:container stream:crypto stream:tar stream:extract stream:api
    log:job log:stream log:container log:tar log:api
    container:crypto container:tar container:extract container:api
    crypto:container crypto:tar crypto:extract crypto:api
    tar:container tar:crypto tar:extract tar:api
    extract:container extract:crypto extract:api)

function(quorvex_layer_probe name layer header should_build)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/layers/layer_probe.cpp)
  target_link_libraries(${name} PRIVATE quorvex_${layer})
  target_compile_definitions(${name} PRIVATE QUORVEX_PROBE_HEADER="${header}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name})
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK quorvex_build_tree)
  if(NOT should_build)
    set_tests_properties(${name} PROPERTIES WILL_FAIL TRUE)
  endif()
endfunction()

set(QUORVEX_PROBED_FOLDERS "")
foreach(pair ${QUORVEX_FORBIDDEN_INCLUDES})
  string(REPLACE ":" ";" ends ${pair})
  list(GET ends 0 from)
  list(GET ends 1 to)
  if(NOT TARGET quorvex_${from} OR NOT TARGET quorvex_${to})
    message(FATAL_ERROR "layer probe ${pair}: no such layer")
  endif()
  file(GLOB headers ${PROJECT_SOURCE_DIR}/src/${to}/*.h)
  list(SORT headers)
  list(GET headers 0 header)
  get_filename_component(header ${header} NAME)
  quorvex_layer_probe(layer_${from}_cannot_include_${to} ${from} "${to}/${header}" FALSE)
  if(NOT to IN_LIST QUORVEX_PROBED_FOLDERS)
    list(APPEND QUORVEX_PROBED_FOLDERS ${to})
    quorvex_layer_probe(layer_api_includes_${to} api "${to}/${header}" TRUE)
  endif()
endforeach()

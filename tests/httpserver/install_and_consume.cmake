# Builds the server library on its own, installs it into a fresh prefix and
# builds and runs a consumer project that finds it with find_package.
#   cmake -DSOURCE_DIR=<httpserver/> -DCONSUMER_DIR=<install_consumer/> -DWORK_DIR=<scratch>
#         -DCXX_COMPILER=<c++> [-DLAUNCHER=<ccache>] -P install_and_consume.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(common -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
if(LAUNCHER)
  list(APPEND common "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

step(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/library" ${common})
step(${CMAKE_COMMAND} --build "${WORK_DIR}/library" -j 2)
step(${CMAKE_COMMAND} --install "${WORK_DIR}/library" --prefix "${prefix}")
foreach(installed include/httpserver/httpserver.hpp include/httpserver/html/Html.hpp)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(EXISTS "${prefix}/include/httpserver/SampleServer.hpp")
  message(FATAL_ERROR "the sample server is not part of the installed library")
endif()
step(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer" ${common} "-DCMAKE_PREFIX_PATH=${prefix}")
step(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
step("${WORK_DIR}/consumer/consumer")
message(STATUS "${output}")

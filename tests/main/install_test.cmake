# Installs the build into a fresh prefix and checks what a user puts on the PATH:
# <prefix>/bin/quirn runs, and the WebGPU library, when the build has one, lies as a file
# (not a link back into the build) in <prefix>/lib/quirn, where the program looks for it.
#   cmake -DBUILD=<build dir> -DPREFIX=<dir> -DVERSION=<x.y.z> -DLIBRARY=<webgpu library> -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

execute_process(COMMAND "${PREFIX}/bin/quirn" --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "quirn ${VERSION}\n")
  message(FATAL_ERROR "${PREFIX}/bin/quirn --version gave ${rc}: '${out}' '${err}'")
endif()

set(placed "${PREFIX}/lib/quirn/libwebgpu_wrapper.so")
if(EXISTS "${LIBRARY}")
  if(NOT EXISTS "${placed}" OR IS_SYMLINK "${placed}")
    message(FATAL_ERROR "the WebGPU library ${LIBRARY} is not installed as the file ${placed}")
  endif()
  file(SIZE "${LIBRARY}" want)
  file(SIZE "${placed}" got)
  if(NOT want EQUAL got)
    message(FATAL_ERROR "${placed} has ${got} bytes, ${LIBRARY} ${want}")
  endif()
elseif(EXISTS "${placed}")
  message(FATAL_ERROR "${placed} is installed although the build has no WebGPU library")
endif()
file(REMOVE_RECURSE "${PREFIX}")

# Installs the build into a scratch prefix, then builds and runs examples/consumer against it.
# Invoked by ctest with -DBUILD_DIR, -DSOURCE_DIR and -DWORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
  message(FATAL_ERROR "install failed")
endif()
# A robot program that only runs the filter must not need the recorder's compression and JSON
# libraries: the filter library names none of them.
file(GLOB localization_library ${WORK_DIR}/prefix/lib*/libdrom-localization.so)
execute_process(COMMAND readelf -d ${localization_library} OUTPUT_VARIABLE needed
                RESULT_VARIABLE result)
if(result OR NOT needed MATCHES "NEEDED")
  message(FATAL_ERROR "cannot read the dynamic section of '${localization_library}'")
endif()
if(needed MATCHES "libzstd|libz\\.so|libdrom-mcap|libdrom-recording")
  message(FATAL_ERROR "libdrom-localization links the recorder's libraries:\n${needed}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${WORK_DIR}/build
                        -G Ninja -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "the consumer failed")
endif()

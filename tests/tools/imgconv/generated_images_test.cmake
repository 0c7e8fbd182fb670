# The committed image sources are what imgconv makes from their PNGs today.
# Usage: cmake -DIMGCONV=... -DDIR=examples/touch_demo -P generated_images_test.cmake
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE)
set(failures 0)
foreach(name pen clear)
    execute_process(COMMAND ${IMGCONV} images/${name}.png --depth 1 --compress -o ${work}/${name}_image.cpp
                    WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${work}/${name}_image.cpp ${DIR}/${name}_image.cpp
                    RESULT_VARIABLE differs)
    if(NOT rc EQUAL 0 OR NOT differs EQUAL 0)
        message("FAILED: ${DIR}/${name}_image.cpp is not what imgconv makes of images/${name}.png "
                "(cd ${DIR} && imgconv images/${name}.png --depth 1 --compress -o ${name}_image.cpp): ${err}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
file(REMOVE_RECURSE ${work})
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} generated image sources out of date")
endif()

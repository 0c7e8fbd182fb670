# The panel_app image and the relocatable object of the entry module.

set(PANEL_TARGET_FLAGS -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su ${PANEL_WARNINGS})
set(PANEL_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/panel_app.ld)

add_library(panel_main_object OBJECT startup/main.cpp)
add_library(panel_modules OBJECT startup/startup.cpp ${PANEL_FIRMWARE_SOURCES})
foreach(lib panel_main_object panel_modules)
    target_include_directories(${lib} PRIVATE include port/target)
    target_compile_options(${lib} PRIVATE ${PANEL_TARGET_FLAGS})
endforeach()

add_executable(panel_app $<TARGET_OBJECTS:panel_modules> $<TARGET_OBJECTS:panel_main_object>)
set_target_properties(panel_app PROPERTIES SUFFIX .elf LINK_DEPENDS ${PANEL_LINKER_SCRIPT})
target_link_options(panel_app PRIVATE -T${PANEL_LINKER_SCRIPT} -Wl,--gc-sections
                    -Wl,-Map=${CMAKE_BINARY_DIR}/panel_app.map -Wl,--cref)

add_custom_command(TARGET panel_app POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:panel_app> ${CMAKE_BINARY_DIR}/panel_app.bin
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:panel_main_object> ${CMAKE_BINARY_DIR}/main.o
    COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:panel_app>
            -DOUT=${CMAKE_BINARY_DIR}/panel_app.size.txt -P ${CMAKE_SOURCE_DIR}/cmake/size_report.cmake
    BYPRODUCTS ${CMAKE_BINARY_DIR}/panel_app.bin ${CMAKE_BINARY_DIR}/main.o ${CMAKE_BINARY_DIR}/panel_app.size.txt
    COMMAND_EXPAND_LISTS
    VERBATIM)

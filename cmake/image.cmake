# The application images and the relocatable object of the entry module.

# -g: GDB on the emulated panel shows source lines, types, locals and
# backtraces; GCC generates the same code with it (panel_app_nodebug shows it).
set(PANEL_TARGET_FLAGS -g -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su ${PANEL_WARNINGS})
set(PANEL_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/panel_app.ld)

add_library(panel_main_object OBJECT startup/main.cpp)
target_include_directories(panel_main_object PRIVATE include port/target)
target_compile_options(panel_main_object PRIVATE ${PANEL_TARGET_FLAGS})

# panel_image(NAME source...): links NAME.elf from the start-up module, the
# given modules and the entry module's object, in that order, and writes
# NAME.bin, NAME.map and NAME.size.txt beside it.
function(panel_image name)
    add_library(${name}_modules OBJECT startup/startup.cpp ${ARGN})
    target_include_directories(${name}_modules PRIVATE include port/target)
    target_compile_options(${name}_modules PRIVATE ${PANEL_TARGET_FLAGS})

    add_executable(${name} $<TARGET_OBJECTS:${name}_modules> $<TARGET_OBJECTS:panel_main_object>)
    set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${PANEL_LINKER_SCRIPT})
    target_link_options(${name} PRIVATE -T${PANEL_LINKER_SCRIPT} -Wl,--gc-sections
                        -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map -Wl,--cref)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
        COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:${name}> -DNAME=${name}
                -DOUT=${CMAKE_BINARY_DIR}/${name}.size.txt -P ${CMAKE_SOURCE_DIR}/cmake/size_report.cmake
        BYPRODUCTS ${CMAKE_BINARY_DIR}/${name}.bin ${CMAKE_BINARY_DIR}/${name}.size.txt
        VERBATIM)
endfunction()

panel_image(panel_app ${PANEL_FIRMWARE_SOURCES})
add_custom_command(TARGET panel_app POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:panel_main_object> ${CMAKE_BINARY_DIR}/main.o
    BYPRODUCTS ${CMAKE_BINARY_DIR}/main.o
    COMMAND_EXPAND_LISTS
    VERBATIM)

# panel_app without debug information, only to show that -g leaves the
# image byte for byte as it is (tests/emulated_panel/layout compares the two).
add_library(panel_app_nodebug_modules OBJECT startup/startup.cpp ${PANEL_FIRMWARE_SOURCES} startup/main.cpp)
target_include_directories(panel_app_nodebug_modules PRIVATE include port/target)
target_compile_options(panel_app_nodebug_modules PRIVATE ${PANEL_TARGET_FLAGS} -g0)
add_executable(panel_app_nodebug $<TARGET_OBJECTS:panel_app_nodebug_modules>)
set_target_properties(panel_app_nodebug PROPERTIES SUFFIX .elf LINK_DEPENDS ${PANEL_LINKER_SCRIPT})
target_link_options(panel_app_nodebug PRIVATE -T${PANEL_LINKER_SCRIPT} -Wl,--gc-sections)
add_custom_command(TARGET panel_app_nodebug POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:panel_app_nodebug> ${CMAKE_BINARY_DIR}/panel_app_nodebug.bin
    BYPRODUCTS ${CMAKE_BINARY_DIR}/panel_app_nodebug.bin
    VERBATIM)

# The monitor with a fault planted in its reply path (a label index one
# past the table), for the image fuzzing's own test: never shipped.
panel_image(panel_app_planted ${PANEL_FIRMWARE_SOURCES})
target_compile_definitions(panel_app_planted_modules PRIVATE PANEL_PLANTED_FAULT)

# The touch demo: the same firmware modules with its own frames.
set(PANEL_MONITOR_FRAMES frames/_frame0.cpp frames/_frame1.cpp)
set(touch_demo_sources ${PANEL_FIRMWARE_SOURCES})
list(REMOVE_ITEM touch_demo_sources ${PANEL_MONITOR_FRAMES})
include(examples/touch_demo/sources.cmake)
panel_image(touch_demo ${touch_demo_sources} ${PANEL_TOUCH_DEMO_SOURCES})

# The minimal images that the image-costs benchmark measures against.
add_subdirectory(bench/image_costs/reference)

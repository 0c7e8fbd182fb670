# The image fuzz targets (fuzz/image_*/): the emulated panel and what it
# links built once more for them, optimised and without the sanitizers or
# the fuzzer's coverage, so that the only coverage libFuzzer sees is the
# image's (image_fuzz.cpp's extra counters) and the emulator runs at full
# speed. The image's own failure signs are the checks here.
include_guard(GLOBAL)

if(PANEL_FUZZ)
    pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
    # TARGET_plain: the sources of TARGET (in `dir`) with only our warnings.
    function(panel_plain_copy target dir)
        get_target_property(sources ${target} SOURCES)
        list(TRANSFORM sources PREPEND ${dir}/)
        add_library(${target}_plain STATIC ${sources})
        set_property(TARGET ${target}_plain PROPERTY COMPILE_OPTIONS -O2 ${PANEL_WARNINGS})
        target_include_directories(${target}_plain PUBLIC ${dir} ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/sim)
    endfunction()
    panel_plain_copy(panel_input_file ${CMAKE_SOURCE_DIR}/tools/program)
    panel_plain_copy(panel_elf ${CMAKE_SOURCE_DIR}/sim/elf)
    target_link_libraries(panel_elf_plain PUBLIC PkgConfig::LIBELF PRIVATE panel_input_file_plain)
    panel_plain_copy(panel_disasm ${CMAKE_SOURCE_DIR}/sim/disasm)
    target_link_libraries(panel_disasm_plain PRIVATE panel_llvm)
    panel_plain_copy(panel_emu ${CMAKE_SOURCE_DIR}/sim/emu)
    find_package(ZLIB REQUIRED)
    target_link_libraries(panel_emu_plain PUBLIC panel_elf_plain PRIVATE Unicorn::unicorn modbus_frames panel_disasm_plain ZLIB::ZLIB)
    panel_plain_copy(panel_peripherals ${CMAKE_SOURCE_DIR}/sim/peripherals)
    target_link_libraries(panel_peripherals_plain PUBLIC panel_emu_plain)
    panel_plain_copy(stack_graph ${CMAKE_SOURCE_DIR}/tools/stack-report)
    # The GDB stub, for a replay that GDB examines.
    panel_plain_copy(panel_net ${CMAKE_SOURCE_DIR}/sim/net)
    panel_plain_copy(panel_gdb ${CMAKE_SOURCE_DIR}/sim/gdb)
    target_link_libraries(panel_gdb_plain PUBLIC Threads::Threads PRIVATE panel_net_plain)
    panel_plain_copy(panel_capture ${CMAKE_SOURCE_DIR}/capture)
    pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
    target_link_libraries(panel_capture_plain PUBLIC PkgConfig::LIBPNG)
    panel_plain_copy(panel_gdb_machine ${CMAKE_SOURCE_DIR}/sim/gdb)
    target_link_libraries(panel_gdb_machine_plain PUBLIC panel_gdb_plain panel_emu_plain PRIVATE panel_capture_plain)
endif()

# panel_image_fuzz_target(NAME IMAGE_DEFINE image source...): fuzz_NAME over
# the shared harness, with the image's path as the define IMAGE_DEFINE.
function(panel_image_fuzz_target name define image)
    panel_fuzz_target(${name} ${ARGN} ${CMAKE_SOURCE_DIR}/fuzz/image_fuzz.cpp
                      LIBS panel_gdb_machine_plain panel_peripherals_plain panel_emu_plain stack_graph_plain)
    if(PANEL_FUZZ)
        set_property(TARGET fuzz_${name} PROPERTY COMPILE_OPTIONS -O2 ${PANEL_WARNINGS})
        set_property(TARGET fuzz_${name} PROPERTY LINK_OPTIONS -fsanitize=fuzzer)
        target_compile_definitions(fuzz_${name} PRIVATE ${define}="${image}")
        target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
    endif()
endfunction()

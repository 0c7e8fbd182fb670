# Host build: the firmware modules over the host port layer, for unit tests,
# the emulated panel, the tools and the benchmarks.

option(PANEL_SANITIZE "Build the host code with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
set(PANEL_CROSS_DIR ${CMAKE_SOURCE_DIR}/build/cross CACHE PATH "Build folder of the cross build (panel_app.elf, main.o)")
# The image that the emulated panel and the image tests run; set before any
# folder is added so that every folder sees it on the first configure.
set(PANEL_APP_ELF ${PANEL_CROSS_DIR}/panel_app.elf)

option(PANEL_FUZZ "Build the fuzz targets of fuzz/ (clang, libFuzzer with ASan and UBSan) and nothing else" OFF)

if(PANEL_FUZZ)
    # Every library carries the fuzzer's coverage and both sanitizers; only
    # the fuzz targets link libFuzzer's main (panel_fuzz_target).
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # clang warns where gcc does not (sign conversions, unused constants);
    # the gcc builds keep our warnings errors, this one only shows them.
    list(REMOVE_ITEM PANEL_WARNINGS -Werror)
    list(APPEND PANEL_WARNINGS -Wno-sign-conversion -Wno-unused-const-variable)
elseif(PANEL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
# GCC 12 reports -Wrestrict inside std::string's operator+ once it inlines it
# in optimised builds ("text" + std::to_string(n)): a false positive of the
# library code, fixed in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND PANEL_WARNINGS -Wno-restrict)
endif()

find_package(PkgConfig REQUIRED)
include(cmake/unicorn.cmake)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

add_library(panel_firmware STATIC ${PANEL_FIRMWARE_SOURCES} port/host/port.cpp)
target_include_directories(panel_firmware PUBLIC include port/host)
target_compile_options(panel_firmware PRIVATE ${PANEL_WARNINGS})

# panel_host_test(NAME source... [LIBS lib...] [WRITES_FILES]): a GoogleTest
# program over the host firmware, registered with CTest. WRITES_FILES labels
# its tests `writes_files` (each in a temp folder of its own, see
# tests/support/temp_folder.h); scripts/test.sh runs those twice at once.
function(panel_host_test name)
    cmake_parse_arguments(ARG "WRITES_FILES" "" "LIBS" ${ARGN})
    set(labels)
    if(ARG_WRITES_FILES)
        set(labels PROPERTIES LABELS writes_files)
    endif()
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE panel_firmware GTest::gmock GTest::gtest_main ${ARG_LIBS})
    target_compile_options(${name} PRIVATE ${PANEL_WARNINGS})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${labels})
endfunction()

# panel_fuzz_target(NAME source... [LIBS lib...]): the libFuzzer program
# fuzz_NAME of fuzz/NAME/ (whose corpus/ scripts/fuzz.sh runs it on), built
# by the fuzz preset through fuzz_targets; nothing in the other builds.
add_custom_target(fuzz_targets)
function(panel_fuzz_target name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    if(NOT PANEL_FUZZ)
        return()
    endif()
    add_executable(fuzz_${name} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    # The helpers shared by the targets (fuzz/*.h).
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_compile_options(fuzz_${name} PRIVATE ${PANEL_WARNINGS})
    add_dependencies(fuzz_targets fuzz_${name})
endfunction()

add_subdirectory(capture)
panel_add_subdirectories(sim)
panel_add_subdirectories(tools)
add_subdirectory(tests/support)
panel_add_subdirectories(tests/unit)
panel_add_subdirectories(tests/tools)
panel_add_subdirectories(tests/emulated_panel)
add_subdirectory(tests/browser)
panel_add_subdirectories(bench)
panel_add_subdirectories(fuzz)

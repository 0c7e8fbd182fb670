# The emulator's engine: Unicorn::unicorn, an imported shared library, and
# PANEL_UNICORN_VERSION, its release ("2.1.4").
#
# By default Unicorn 2.1.4 from its wheel, which scripts/setup.sh installs into
# build/unicorn-2.1.4: its library and its own headers (register numbers and
# options differ between releases, so headers of another one will not do),
# found at run time through the rpath that CMake gives every program and
# module linking it. -DPANEL_UNICORN=debian, or a missing folder, takes
# Debian's libunicorn-dev (2.0.1) instead, whose stores are far slower.
set(PANEL_UNICORN wheel CACHE STRING "The Unicorn engine: 'wheel' (2.1.4 from PANEL_UNICORN_DIR) or 'debian' (libunicorn-dev)")
set_property(CACHE PANEL_UNICORN PROPERTY STRINGS wheel debian)
set(PANEL_UNICORN_DIR ${CMAKE_SOURCE_DIR}/build/unicorn-2.1.4/unicorn CACHE PATH
    "Folder of the Unicorn wheel's lib/ and include/ (scripts/setup.sh installs it)")

if(NOT PANEL_UNICORN MATCHES "^(wheel|debian)$")
    message(FATAL_ERROR "PANEL_UNICORN is '${PANEL_UNICORN}': it must be 'wheel' or 'debian'")
endif()

# The version that a unicorn.h declares, as "2.1.4".
function(panel_unicorn_header_version header out)
    file(STRINGS ${header} lines REGEX "^#define UC_API_(MAJOR|MINOR|PATCH) [0-9]+")
    set(parts)
    foreach(part MAJOR MINOR PATCH)
        foreach(line IN LISTS lines)
            if(line MATCHES "^#define UC_API_${part} ([0-9]+)")
                list(APPEND parts ${CMAKE_MATCH_1})
            endif()
        endforeach()
    endforeach()
    list(JOIN parts "." version)
    set(${out} ${version} PARENT_SCOPE)
endfunction()

set(wheel_library ${PANEL_UNICORN_DIR}/lib/libunicorn.so.2)
set(wheel_header ${PANEL_UNICORN_DIR}/include/unicorn/unicorn.h)
if(PANEL_UNICORN STREQUAL "wheel" AND EXISTS ${wheel_library} AND EXISTS ${wheel_header})
    panel_unicorn_header_version(${wheel_header} version)
    add_library(Unicorn::unicorn SHARED IMPORTED GLOBAL)
    set_target_properties(Unicorn::unicorn PROPERTIES
        IMPORTED_LOCATION ${wheel_library}
        IMPORTED_SONAME libunicorn.so.2
        INTERFACE_INCLUDE_DIRECTORIES ${PANEL_UNICORN_DIR}/include)
    set(PANEL_UNICORN_VERSION ${version})
    set(engine "Unicorn ${version} from ${PANEL_UNICORN_DIR}")
    set(level STATUS)
else()
    pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET GLOBAL unicorn)
    add_library(Unicorn::unicorn ALIAS PkgConfig::UNICORN)
    set(PANEL_UNICORN_VERSION ${UNICORN_VERSION})
    set(level STATUS)
    if(PANEL_UNICORN STREQUAL "wheel")
        set(level WARNING)
        set(engine "Debian's Unicorn ${UNICORN_VERSION} (libunicorn-dev): ${wheel_library} is missing, run scripts/setup.sh for 2.1.4")
    else()
        set(engine "Debian's Unicorn ${UNICORN_VERSION} (libunicorn-dev), as PANEL_UNICORN asks")
    endif()
endif()
# Said once a build folder, and again when the choice changes.
if(NOT "${engine}" STREQUAL "${PANEL_UNICORN_SAID}")
    message(${level} "Emulator engine: ${engine}")
    set(PANEL_UNICORN_SAID "${engine}" CACHE INTERNAL "The engine that the last configure named")
endif()
unset(engine)
unset(level)
unset(wheel_library)
unset(wheel_header)

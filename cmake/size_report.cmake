# Writes and prints the size report of the image: code, constants and data.
# Usage: cmake -DSIZE=... -DELF=... -DOUT=... [-DNAME=image] -P size_report.cmake
execute_process(COMMAND ${SIZE} -A ${ELF} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "size report: ${SIZE} failed on ${ELF}")
endif()

set(vectors 0)
set(code 0)
set(constants 0)
set(data 0)
string(REPLACE "\n" ";" lines "${sections}")
foreach(line IN LISTS lines)
    if(line MATCHES "^(\\.[A-Za-z_.]+)[ \t]+([0-9]+)[ \t]+([0-9]+)")
        set(name ${CMAKE_MATCH_1})
        set(bytes ${CMAKE_MATCH_2})
        if(name STREQUAL ".isr_vector")
            math(EXPR vectors "${vectors} + ${bytes}")
        elseif(name STREQUAL ".text")
            math(EXPR code "${code} + ${bytes}")
        elseif(name STREQUAL ".rodata" OR name STREQUAL ".ARM.exidx")
            math(EXPR constants "${constants} + ${bytes}")
        elseif(name STREQUAL ".data")
            math(EXPR data "${data} + ${bytes}")
        endif()
    endif()
endforeach()
math(EXPR flash "${vectors} + ${code} + ${constants} + ${data}")

if(NOT NAME)
    set(NAME panel_app)
endif()
set(report "${NAME} size report (bytes)
  vector table   ${vectors}
  code           ${code}
  constants      ${constants}
  data           ${data}   (every variable and the 4096-byte stack; its load copy follows the code)
  image as loaded ${flash}   (code region + load copy of the data)
  RAM            ${data}
")
file(WRITE ${OUT} "${report}")
message("${report}")

# panel-sim on good and bad command lines.
# Usage: cmake -DPANEL_SIM=... -DIMAGE=... -DOTHER_IMAGE=... -DENGINE='Unicorn 2.1.4' -P cli_test.cmake
# Its files go into a fresh folder of its own, removed at the end.
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE WORK OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_DIRECTORY "${WORK}")
    message(FATAL_ERROR "cannot make a temp folder")
endif()
file(WRITE ${WORK}/not-an-elf.txt "hello\n")
file(WRITE ${WORK}/drag.touch "0 press 40 50\n100 press 200 160\n200 release\n")
file(WRITE ${WORK}/bad.touch "0 press 40 50\n-3 release\n")
file(WRITE ${WORK}/short-flash.bin "0123")

set(failures 0)
# expect(NAME EXIT_CODE TEXT_IN_OUTPUT args...): TEXT "" checks nothing. An
# argument EMPTY is given as an empty one, which a CMake list cannot hold.
function(expect name code text)
    set(command ${PANEL_SIM} ${ARGN})
    list(FIND ARGN EMPTY empty)
    if(NOT empty EQUAL -1)
        set(command sh -c "for a\ndo shift\n[ \"$a\" = EMPTY ] && a=\nset -- \"$@\" \"$a\"\ndone\nexec \"$@\"" sh
            ${command})
    endif()
    execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    set(all "${out}${err}")
    set(ok TRUE)
    if(code STREQUAL "nonzero")
        if(rc EQUAL 0)
            set(ok FALSE)
        endif()
    elseif(NOT rc EQUAL code)
        set(ok FALSE)
    endif()
    if(NOT text STREQUAL "")
        string(FIND "${all}" "${text}" at)
        if(at EQUAL -1)
            set(ok FALSE)
        endif()
    endif()
    if(ok)
        message("ok: ${name}")
    else()
        message("FAILED: ${name}: exit ${rc}, expected ${code} and '${text}'\n${all}")
        math(EXPR f "${failures} + 1")
        set(failures ${f} PARENT_SCOPE)
    endif()
endfunction()

expect("help" 0 "--screenshot" --help)
expect("help states the exit statuses" 0 "Exit status: 0 on success, 1 when the image reaches a fatal state" --help)
expect("version" 0 "panel-sim " --version)
expect("version names the engine that runs the image" 0 "engine: ${ENGINE}" --version)
expect("image is required" 2 "panel-sim: --image is required")
expect("missing image file" 2 "does not exist" --image ${WORK}/missing.elf --seconds 1)
expect("file that is not an ELF" 2 "not an ELF file" --image ${WORK}/not-an-elf.txt --seconds 1)
get_filename_component(cross ${IMAGE} DIRECTORY)
expect("relocatable object instead of the image" 2 "not an ARM executable" --image ${cross}/main.o --seconds 1)
expect("64-bit ELF" 2 "not a 32-bit ELF file" --image ${PANEL_SIM} --seconds 1)
foreach(bytes 600 13000)
    execute_process(COMMAND head -c ${bytes} ${IMAGE} OUTPUT_FILE ${WORK}/truncated-${bytes}.elf)
    expect("image cut at ${bytes} bytes" 2 "truncated-${bytes}.elf: " --image ${WORK}/truncated-${bytes}.elf --seconds 1)
endforeach()
expect("unreachable device" 2 "--com1 ${WORK}/no-tty: cannot open" --image ${IMAGE} --com1 ${WORK}/no-tty --seconds 1)
expect("device that is no terminal" 2 "not a serial device" --image ${IMAGE} --com1 ${WORK}/not-an-elf.txt --seconds 1)
# The built-in Modbus slave model in virtual time: its faults counted at the end, bad options named.
expect("slave model serves COM1" 0 "COM1 sim:modbus: 3 requests, 3 replies, 1 faults injected (no-reply 0, bad-crc 0, wrong-slave 0, exception 0, slow 1,"
       --image ${IMAGE} --com1 sim:modbus,values=1:2:3:4:5:6:7,fault=2:slow --seconds 3.5 --fast)
expect("slave model traces its exchanges" 0 "COM1 < 01 04 0E 00 01 00 02 00 03"
       --image ${IMAGE} --com2 sim:modbus --com1 sim:modbus,values=1:2:3:4:5:6:7 --seconds 1.5 --trace)
expect("slave model option unknown" 2 "--com1 sim:modbus,speed=9: unknown option 'speed'"
       --image ${IMAGE} --com1 sim:modbus,speed=9 --seconds 1)
expect("slave model fault unknown" 2 "fault: unknown fault 'late'" --image ${IMAGE} --com1 sim:modbus,fault=late --seconds 1)
expect("no such model" 2 "--com1 sim:dnp3: no such model (sim:modbus)" --image ${IMAGE} --com1 sim:dnp3 --seconds 1)
foreach(seconds -1 1e30)
    expect("seconds ${seconds}" 2 "panel-sim: --seconds: must be a number greater than 0 and at most 1000000000, not ${seconds}"
           --image ${IMAGE} --seconds ${seconds})
endforeach()
foreach(seconds inf nan 0x10 1e999 +1)
    expect("seconds ${seconds}" 2 "panel-sim: --seconds: must be a finite decimal number, not '${seconds}'"
           --image ${IMAGE} --seconds ${seconds})
endforeach()
foreach(timeout 0x10 010.5 -0 EMPTY)
    string(REPLACE EMPTY "" given ${timeout})
    expect("response timeout '${given}'" 2
           "panel-sim: --response-timeout: must be a decimal number (digits 0-9 only), not '${given}'"
           --image ${IMAGE} --seconds 1 --response-timeout ${timeout})
endforeach()
foreach(option --com1 --com2 --com3 --com4 --screenshot --profile --flash --touch --serve --watch --gdb --save-state
        --load-state --coverage)
    expect("empty ${option}" 2 "panel-sim: ${option}: must not be empty" --image ${IMAGE} --seconds 1 ${option} EMPTY)
endforeach()
expect("empty --image" 2 "panel-sim: --image: must not be empty" --image EMPTY --seconds 1)
expect("image that is a folder" 2 "panel-sim: --image: File is actually a directory: ${WORK}" --image ${WORK} --seconds 1)
expect("realtime and fast together" 2 "excludes" --image ${IMAGE} --seconds 1 --realtime --fast)
expect("one second with a screenshot" 0 "time up after 1.000 s" --image ${IMAGE} --seconds 1 --screenshot ${WORK}/out.png)
if(NOT EXISTS ${WORK}/out.png)
    message("FAILED: no screenshot written")
    math(EXPR failures "${failures} + 1")
endif()
expect("touch script" 0 "2 presses and drags, 1 releases" --image ${IMAGE} --seconds 1 --touch ${WORK}/drag.touch)
expect("bad touch script" 2 "bad.touch:2: '-3' is not a time" --image ${IMAGE} --seconds 1 --touch ${WORK}/bad.touch)
expect("screenshot into a missing folder, before the run" 2 "panel-sim: --screenshot ${WORK}/none/out.png: no folder"
       --image ${IMAGE} --seconds 1000000 --screenshot ${WORK}/none/out.png)
foreach(option --screenshot --profile --coverage)
    expect("${option} onto a folder, before the run" 2 "panel-sim: ${option} ${WORK}: not a regular file"
           --image ${IMAGE} --seconds 1000000 ${option} ${WORK})
endforeach()
expect("profile of a second, with the stack beside its static worst case" 0 "static worst case"
       --image ${IMAGE} --seconds 1 --profile ${WORK}/profile.txt)
foreach(file profile.txt profile.txt.folded)
    file(SIZE ${WORK}/${file} size)
    if(NOT size GREATER 0)
        message("FAILED: --profile wrote no ${file}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
expect("profile into a missing folder, before the run" 2 "panel-sim: --profile ${WORK}/none/p.txt: no folder"
       --image ${IMAGE} --seconds 1000000 --profile ${WORK}/none/p.txt)
expect("coverage of a second, with the profile beside it" 0 "static worst case"
       --image ${IMAGE} --seconds 1 --coverage ${WORK}/run.info --profile ${WORK}/both.txt)
# A second of the monitor: a drain of the queue after each of its 100 ticks.
foreach(record "SF:.*/widgets/widget.cpp" "FNDA:100,RAM_WidgetMessageQueueProcess")
    file(STRINGS ${WORK}/run.info found REGEX "^${record}$")
    list(LENGTH found count)
    if(NOT count EQUAL 1)
        message("FAILED: --coverage wrote ${count} records ${record}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
expect("coverage into a missing folder, before the run" 2 "panel-sim: --coverage ${WORK}/none/c.info: no folder"
       --image ${IMAGE} --seconds 1000000 --coverage ${WORK}/none/c.info)
expect("user flash kept in a file" 0 "time up" --image ${IMAGE} --seconds 1 --flash ${WORK}/flash.bin)
file(SIZE ${WORK}/flash.bin flash_size)
if(NOT flash_size GREATER 0)
    message("FAILED: --flash wrote no file")
    math(EXPR failures "${failures} + 1")
endif()
expect("user flash file of the wrong size" 2 "must hold exactly" --image ${IMAGE} --seconds 1 --flash ${WORK}/short-flash.bin)
expect("live view for a second" 0 "live view at http://127.0.0.1:" --image ${IMAGE} --seconds 1 --serve 0)
expect("live view address without a port" 2 "panel-sim: --serve 127.0.0.1:http: not [HOST:]PORT with a decimal port 0..65535" --image ${IMAGE} --seconds 1 --serve 127.0.0.1:http)
expect("live view on an address of no interface here" 2 "cannot listen" --image ${IMAGE} --seconds 1 --serve 192.0.2.1:0)
expect("watch without the live view" 2 "--watch needs --serve" --image ${IMAGE} --seconds 1 --watch g_TimerTicksCount)
expect("watch of a variable the image lacks" 2 "no symbol nosuch" --image ${IMAGE} --seconds 1 --serve 0 --watch nosuch)
expect("--gdb that is no address" 2 "panel-sim: --gdb 33x: not [HOST:]PORT with a decimal port 0..65535" --image ${IMAGE} --gdb 33x --seconds 1)
expect("--gdb-wait without --gdb" 2 "panel-sim: --gdb-wait requires --gdb" --image ${IMAGE} --gdb-wait --seconds 1)
expect("--gdb on an address of no interface here" 2 "cannot listen on 203.0.113.1:3333"
       --image ${IMAGE} --gdb 203.0.113.1:3333 --seconds 1)

# State files. Two seconds run as one and one through a state file are the
# same two seconds: the same counts at the end and the same screen.
function(summary var)
    execute_process(COMMAND ${PANEL_SIM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    string(REGEX MATCH "time up after [0-9.]+ s of virtual time \\([^)]*\\): ([0-9]+ instructions, [0-9]+ ticks, display flushes [0-9]+, LED [a-z]+)"
           line "${err}")
    set(${var} "rc ${rc}: ${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
expect("state saved at the end of a run" 0 "panel-sim: state saved to ${WORK}/second.state"
       --image ${IMAGE} --seconds 1 --save-state ${WORK}/second.state)
summary(straight --image ${IMAGE} --seconds 2 --screenshot ${WORK}/straight.png)
summary(resumed --image ${IMAGE} --seconds 1 --load-state ${WORK}/second.state --screenshot ${WORK}/resumed.png)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/straight.png ${WORK}/resumed.png RESULT_VARIABLE differ)
if(NOT straight MATCHES "^rc 0: [0-9]+ instructions" OR NOT resumed STREQUAL straight OR differ)
    message("FAILED: a run resumed from its state: '${resumed}' and screen ${differ}, against '${straight}'")
    math(EXPR failures "${failures} + 1")
else()
    message("ok: a run resumed from its state is the run straight through")
endif()
# refused(NAME TEXT args...): exit 2 with one line holding TEXT, before anything runs.
function(refused name text)
    execute_process(COMMAND ${PANEL_SIM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    string(FIND "${out}${err}" "${text}" at)
    string(REGEX MATCHALL "\n" lines "${out}${err}")
    list(LENGTH lines count)
    if(rc EQUAL 2 AND NOT at EQUAL -1 AND count EQUAL 1)
        message("ok: ${name}")
    else()
        message("FAILED: ${name}: exit ${rc}, expected 2 and the one line '${text}'\n${out}${err}")
        math(EXPR f "${failures} + 1")
        set(failures ${f} PARENT_SCOPE)
    endif()
endfunction()
set(corrupt sh -c "cp \"$0\" \"$1\" && printf \"$2\" | dd of=\"$1\" bs=1 seek=$3 conv=notrunc status=none")
execute_process(COMMAND ${corrupt} ${WORK}/second.state ${WORK}/newer.state "\\002" 8)
execute_process(COMMAND ${corrupt} ${WORK}/second.state ${WORK}/damaged.state "\\377\\377" 9000)
execute_process(COMMAND head -c 1000 ${WORK}/second.state OUTPUT_FILE ${WORK}/cut.state)
foreach(case "none.state|cannot open: No such file or directory" "not-an-elf.txt|not a panel state file"
             "cut.state|cut short: 1000 bytes of " "damaged.state|damaged: the state does not match its checksum"
             "newer.state|written in state format 2, newer than this program's (1)")
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 file)
    list(GET parts 1 why)
    refused("state file ${file}" "panel-sim: --load-state ${WORK}/${file}: ${why}"
            --image ${IMAGE} --seconds 1000000 --load-state ${WORK}/${file})
endforeach()
refused("state of another image" "panel-sim: --load-state ${WORK}/second.state: the state belongs to another image"
        --image ${OTHER_IMAGE} --seconds 1000000 --load-state ${WORK}/second.state)
expect("state into a missing folder, before the run" 2 "panel-sim: --save-state ${WORK}/none/s.state: no folder"
       --image ${IMAGE} --seconds 1000000 --save-state ${WORK}/none/s.state)
# Files that are not regular files, or too large: refused at once, without
# waiting on a FIFO that has no writer.
execute_process(COMMAND mkfifo ${WORK}/fifo)
execute_process(COMMAND truncate -s 2G ${WORK}/huge.touch)
expect("--image ${WORK}/fifo" 2 "${WORK}/fifo: not a regular file" --image ${WORK}/fifo --seconds 1)
foreach(case "touch;--touch;${WORK}/fifo;not a regular file"
             "touch;--touch;/dev/zero;not a regular file"
             "touch;--touch;${WORK}/huge.touch;more than the 16 MiB"
             "flash;--flash;${WORK}/fifo;not a regular file"
             "flash;--flash;/dev/zero;not a regular file")
    list(GET case 0 what)
    list(GET case 1 option)
    list(GET case 2 file)
    list(GET case 3 text)
    expect("${option} ${file}" 2 "${text}" --image ${IMAGE} --seconds 1 ${option} ${file})
endforeach()

# A run refused for any option leaves the user flash file as it was: a new
# one is not made, an empty one is not filled.
file(WRITE ${WORK}/empty-flash.bin "")
foreach(case "bad touch script;touch;--touch;${WORK}/bad.touch"
             "watch of a variable the image lacks;watch;--serve;0;--watch;nosuch"
             "touch script that is a FIFO;fifo;--touch;${WORK}/fifo"
             "gdb on an address of no interface here;gdb;--gdb;203.0.113.1:3333")
    list(GET case 0 what)
    list(GET case 1 name)
    list(SUBLIST case 2 -1 options)
    foreach(flash new empty)
        if(flash STREQUAL "new")
            set(path ${WORK}/new-flash-${name}.bin)
        else()
            set(path ${WORK}/empty-flash.bin)
        endif()
        expect("${what}, ${flash} flash file" 2 "" --image ${IMAGE} --seconds 1 --flash ${path} ${options})
        if(flash STREQUAL "new" AND EXISTS ${path})
            message("FAILED: ${what}: made the flash file ${path}")
            math(EXPR failures "${failures} + 1")
        endif()
        if(flash STREQUAL "empty")
            file(SIZE ${path} size)
            if(NOT size EQUAL 0)
                message("FAILED: ${what}: filled the empty flash file")
                math(EXPR failures "${failures} + 1")
            endif()
        endif()
    endforeach()
endforeach()

# A replay takes its inputs from its record alone.
expect("a record of one second" 0 "panel-sim: recorded to ${WORK}/one.rec: " --image ${IMAGE} --seconds 1 --record ${WORK}/one.rec)
expect("--record and --replay at once" 2 "excludes" --image ${IMAGE} --record ${WORK}/two.rec --replay ${WORK}/one.rec)
expect("--replay with a serial device" 2 "--replay takes its serial answers from the record: no --com1"
       --image ${IMAGE} --replay ${WORK}/one.rec --com1 sim:modbus)
expect("--replay with a touch script" 2 "no --touch" --image ${IMAGE} --replay ${WORK}/one.rec --touch ${WORK}/drag.touch)
expect("--replay of what is no record" 2 "panel-sim: --replay ${WORK}/not-an-elf.txt: not a panel record"
       --image ${IMAGE} --replay ${WORK}/not-an-elf.txt)
expect("--record into a missing folder, before the run" 2 "panel-sim: --record ${WORK}/none/r.rec: no folder"
       --image ${IMAGE} --seconds 1 --record ${WORK}/none/r.rec)

file(REMOVE_RECURSE ${WORK})
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} panel-sim check(s) failed")
endif()

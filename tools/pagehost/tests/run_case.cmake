# Runs the page host on a page's scripts and checks what it did:
#   cmake -DHOST=... -DCASES=<dir> -DSCRIPT="<name>..." [-DURL=...] [-DANSWERS=<name>]
#         -DSTATUS=<exit status> [-DEXPECT_OUT=<file>] [-DEXPECT_ERR=<regex>]
#         [-DDIALOGS=screen|scripted|default (none given: scripted)] [-DNO_DISPLAY=1]
#         -DHOME=<KEYSTEAD_HOME> -P run_case.cmake
# stdout must equal EXPECT_OUT exactly (when given), stderr must match
# EXPECT_ERR (when given; else be empty), and no file under HOME may change.

function(snapshot dir result)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${dir}/*")
    list(SORT entries)
    set(text "")
    foreach(entry ${entries})
        if(IS_DIRECTORY "${entry}")
            string(APPEND text "${entry}/\n")
        else()
            file(SHA256 "${entry}" sum)
            string(APPEND text "${entry} ${sum}\n")
        endif()
    endforeach()
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

# The cases run unattended unless they choose the dialogs.
if(DIALOGS STREQUAL "default")
    set(args)
elseif(DEFINED DIALOGS)
    set(args --dialogs "${DIALOGS}")
else()
    set(args --dialogs scripted)
endif()
if(DEFINED URL)
    list(APPEND args --url "${URL}")
endif()
if(DEFINED ANSWERS)
    list(APPEND args --answers "${ANSWERS}")
endif()

snapshot("${HOME}" before)
set(launch)
if(DEFINED NO_DISPLAY)
    set(launch "${CMAKE_COMMAND}" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY)
endif()
# SCRIPT may name several scripts, separated by blanks.
separate_arguments(scripts UNIX_COMMAND "${SCRIPT}")
execute_process(COMMAND ${launch} "${HOST}" ${args} ${scripts}
                WORKING_DIRECTORY "${CASES}"
                RESULT_VARIABLE status
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
snapshot("${HOME}" after)

set(failed "")
if(NOT status STREQUAL STATUS)
    string(APPEND failed "exit status ${status}, expected ${STATUS}\n")
endif()
if(DEFINED EXPECT_OUT)
    file(READ "${CASES}/${EXPECT_OUT}" expected)
    if(NOT out STREQUAL expected)
        string(APPEND failed "stdout differs from ${EXPECT_OUT}\n")
    endif()
endif()
if(DEFINED EXPECT_ERR)
    if(NOT err MATCHES "${EXPECT_ERR}")
        string(APPEND failed "stderr does not match: ${EXPECT_ERR}\n")
    endif()
elseif(NOT err STREQUAL "")
    string(APPEND failed "unexpected stderr\n")
endif()
if(NOT before STREQUAL after)
    string(APPEND failed "files under ${HOME} changed\n")
endif()

if(failed)
    message(FATAL_ERROR "${SCRIPT}:\n${failed}--- stdout ---\n${out}--- stderr ---\n${err}")
endif()

# keystead_deliverable(<target> SOURCES ... VERSION_SCRIPT file)
# A deliverable shared library: hidden visibility, and a version script
# that names what leaves the library (its entry points) and makes the rest
# local. Every shared library that the suite delivers has one: check what it
# exports with nm -D --defined-only.
function(keystead_deliverable target)
    cmake_parse_arguments(ARG "" "VERSION_SCRIPT" "SOURCES" ${ARGN})
    if(NOT ARG_VERSION_SCRIPT)
        message(FATAL_ERROR "keystead_deliverable(${target}): a deliverable needs a VERSION_SCRIPT "
                            "that names its exports (see wardlight/wardlight.map)")
    endif()
    add_library(${target} SHARED ${ARG_SOURCES})
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${ARG_VERSION_SCRIPT}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_VERSION_SCRIPT})
endfunction()

# keystead_test(<target> SOURCES ... LIBS ...)
# A GoogleTest binary whose tests each run in a process of their own, since
# many of them finalise Cryptoki or change process-wide platform state.
function(keystead_test target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock keystead-testmain)
    # Tests on the X server (the GTK backend's, *_screen_test) share its
    # pointer and keyboard focus: ctest runs them one at a time.
    set(display_lock)
    if(target MATCHES "^platform_gtk_|_screen_test$")
        set(display_lock RESOURCE_LOCK keystead-display)
    endif()
    gtest_discover_tests(${target}
        DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES
        PROPERTIES TIMEOUT 300 ENVIRONMENT "KEYSTEAD_BUILD_DIR=${CMAKE_BINARY_DIR}"
                   ${display_lock})
endfunction()

# keystead_test_folder(<prefix> LIBS ...)
# Every <name>_test.cpp of the calling folder becomes the test binary
# <prefix>_<name>_test linked with LIBS, so a new test file needs no edit here.
function(keystead_test_folder prefix)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(test ${tests})
        get_filename_component(name ${test} NAME_WE)
        keystead_test(${prefix}_${name} SOURCES ${test} LIBS ${ARG_LIBS})
    endforeach()
endfunction()

# keystead_control(<target> SOURCES ... [LIBS ...])
# A control library (in-process COM server): a deliverable linked with the
# platform whose only exports are DllGetClassObject, DllCanUnloadNow,
# DllRegisterServer and DllUnregisterServer (one source of it uses
# KEYSTEAD_COM_SERVER from platform/control.h).
set(KEYSTEAD_CONTROL_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/keystead-control.map)
function(keystead_control target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    keystead_deliverable(${target} SOURCES ${ARG_SOURCES}
                         VERSION_SCRIPT ${KEYSTEAD_CONTROL_VERSION_SCRIPT})
    target_link_libraries(${target} PRIVATE keystead-platform ${ARG_LIBS})
endfunction()

# keystead_targets_exist(<variable> <target>...)
# Sets <variable> to ON when every target is part of the build (a test that
# runs them all is added only then), else OFF.
function(keystead_targets_exist variable)
    set(all ON)
    foreach(target ${ARGN})
        if(NOT TARGET ${target})
            set(all OFF)
        endif()
    endforeach()
    set(${variable} ${all} PARENT_SCOPE)
endfunction()

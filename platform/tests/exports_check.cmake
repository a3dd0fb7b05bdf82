# A library exports every C function of its sources by its plain name, C++
# only inside namespace keystead, and, given a committed list (LIST, for the
# platform platform/exports.txt), exactly what the list names (demangled,
# sorted; lines starting with # are comments). With -DUPDATE=ON the list is
# written from the library instead.
# Run with -DLIBRARY=<the library> -DFUNCTIONS=<file of the C function names>
# [-DLIST=<the list> [-DUPDATE=ON]].
cmake_policy(SET CMP0057 NEW)
file(READ ${FUNCTIONS} functions)
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
set(mangled "")
foreach(line ${lines})
    string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" name "${line}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(name MATCHES "^_Z")
        list(APPEND mangled ${name})
    else()
        list(APPEND exported ${name})
    endif()
endforeach()

set(bad "")
foreach(name ${exported})
    if(NOT name IN_LIST functions)
        list(APPEND bad "${name}")
    endif()
endforeach()
foreach(name ${functions})
    if(NOT name IN_LIST exported)
        list(APPEND bad "missing: ${name}")
    endif()
endforeach()
set(demangledNames "")
if(mangled)
    list(JOIN mangled "\n" mangledText)
    get_filename_component(dir ${FUNCTIONS} DIRECTORY)
    file(WRITE ${dir}/keystead-platform-mangled.txt "${mangledText}\n")
    execute_process(COMMAND c++filt INPUT_FILE ${dir}/keystead-platform-mangled.txt
                    OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "c++filt failed")
    endif()
    string(REGEX MATCHALL "[^\n]+" demangledNames "${demangled}")
    foreach(name ${demangledNames})
        # keystead::..., or "vtable for keystead::..." and its kin; a template
        # of the standard library over keystead's types is not the API.
        if(NOT name MATCHES "^(keystead::|[A-Za-z ]+ for keystead::)")
            list(APPEND bad "${name}")
        endif()
    endforeach()
endif()

get_filename_component(libraryName ${LIBRARY} NAME)
list(LENGTH exported cCount)
list(LENGTH mangled cxxCount)
if(bad)
    list(JOIN bad "\n  " badText)
    message(FATAL_ERROR "${libraryName} exports what it should not, or misses:\n  ${badText}")
endif()
if(NOT LIST)
    message(STATUS "exports: ${cCount} C names, ${cxxCount} C++ names in namespace keystead")
    return()
endif()

set(actual ${exported} ${demangledNames})
list(SORT actual)
list(REMOVE_DUPLICATES actual)
if(UPDATE)
    list(JOIN actual "\n" actualText)
    file(WRITE ${LIST}
         "# The dynamic symbols of ${libraryName} (nm -D --defined-only, demangled).\n"
         "# Written by: cmake --build <build dir> --target platform-exports-update\n"
         "${actualText}\n")
    list(LENGTH actual count)
    message(STATUS "wrote ${LIST}: ${count} symbols")
    return()
endif()

file(STRINGS ${LIST} listed REGEX "^[^#]")
set(added "")
foreach(name ${actual})
    if(NOT name IN_LIST listed)
        list(APPEND added "+ ${name}")
    endif()
endforeach()
set(dropped "")
foreach(name ${listed})
    if(NOT name IN_LIST actual)
        list(APPEND dropped "- ${name}")
    endif()
endforeach()
if(added OR dropped)
    list(JOIN added "\n  " addedText)
    list(JOIN dropped "\n  " droppedText)
    message(FATAL_ERROR
        "${libraryName} no longer exports what ${LIST} lists.\n"
        "Exported now but not listed:\n  ${addedText}\n"
        "Listed but no longer exported:\n  ${droppedText}\n"
        "If the change is meant (a function marked KEYSTEAD_PLATFORM_API for a component or "
        "test, or one no longer used), regenerate the list and commit it:\n"
        "  cmake --build <build dir> --target platform-exports-update\n"
        "Keep what leaves the library to what other libraries and tests call.")
endif()
message(STATUS "exports: ${cCount} C names, ${cxxCount} C++ names in namespace keystead, as listed")

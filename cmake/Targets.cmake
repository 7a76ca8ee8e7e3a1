# Helpers shared by every folder's CMakeLists.txt.

# The sanitizers chosen in VK_SANITIZE apply to everything compiled and linked
# in this tree, our code and its tests alike: set once, here.
if(VK_SANITIZE)
    add_compile_options(-fsanitize=${VK_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${VK_SANITIZE})
endif()

# Programs are linked with full RELRO (-z relro -z now), as Debian's
# hardening flags ask: the relocation table is read-only once loaded.
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Our own targets build with warnings as errors.
function(vk_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A module library under src/<name>/: vk_add_module(archive SOURCES ... DEPS ...)
# Its public headers are included as "<name>/Header.h".
function(vk_add_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(vk_${name} STATIC ${ARG_SOURCES})
    target_include_directories(vk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vk_${name} PUBLIC ${ARG_DEPS})
    vk_target_defaults(vk_${name})
endfunction()

# A GoogleTest executable registered with CTest:
# vk_add_test(archive_test SOURCES ... DEPS ... [LABELS display] [RUN_ALONE Suite.Name ...])
# Tests labelled "display" need an X server (scripts/test runs them under Xvfb).
# Cases named in RUN_ALONE rest on wall-clock time or on the scheduler (frame
# pacing, saves racing for a lock): CTest runs them with no other test
# loading the machine. Their properties are set from a file CTest reads after
# the discovered tests, since the names exist only once discovery has run.
function(vk_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RUN_ALONE" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    vk_target_defaults(${name})
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
        PROPERTIES LABELS "${ARG_LABELS}"
        DISCOVERY_TIMEOUT 60)
    if(ARG_RUN_ALONE)
        set(text "")
        foreach(test ${ARG_RUN_ALONE})
            string(APPEND text "set_tests_properties([==[${test}]==] PROPERTIES RUN_SERIAL TRUE)\n")
        endforeach()
        set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_run_alone.cmake)
        file(WRITE ${file} "${text}")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    endif()
endfunction()


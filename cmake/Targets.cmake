# Helpers shared by every folder's CMakeLists.txt.

# Our own targets build with warnings as errors, and with the sanitizers
# chosen in VK_SANITIZE.
function(vk_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    if(VK_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${VK_SANITIZE} -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=${VK_SANITIZE})
    endif()
endfunction()

# A module library under src/<name>/: vk_add_module(archive SOURCES ... DEPS ...)
# Its public headers are included as "<name>/Header.h".
function(vk_add_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(vk_${name} STATIC ${ARG_SOURCES})
    target_include_directories(vk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vk_${name} PUBLIC ${ARG_DEPS})
    vk_target_defaults(vk_${name})
    if(VK_SANITIZE)
        target_compile_options(vk_${name} PUBLIC -fsanitize=${VK_SANITIZE})
        target_link_options(vk_${name} PUBLIC -fsanitize=${VK_SANITIZE})
    endif()
endfunction()

# A GoogleTest executable registered with CTest:
# vk_add_test(archive_test SOURCES ... DEPS ... [LABELS display])
# Tests labelled "display" need an X server (scripts/test runs them under Xvfb).
function(vk_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    vk_target_defaults(${name})
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
        PROPERTIES LABELS "${ARG_LABELS}"
        DISCOVERY_TIMEOUT 60)
endfunction()

# Adds every direct subfolder of <dir> that has a CMakeLists.txt, so each
# tool, test folder and benchmark owns its own build file.
function(vk_add_subdirectories dir)
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*)
    list(SORT children)
    foreach(child ${children})
        if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
            add_subdirectory(${dir}/${child})
        endif()
    endforeach()
endfunction()

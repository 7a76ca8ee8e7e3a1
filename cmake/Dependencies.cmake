# All outside libraries come from Debian packages, found through pkg-config.
# Each becomes an imported target PkgConfig::<NAME>. Missing ones stop the
# configure with the names of the Debian packages that provide them
# (scripts/packages.txt lists them all; scripts/setup installs them).
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
    message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config")
endif()
find_package(Threads REQUIRED)

set(VK_MISSING_PACKAGES "")

# vk_require_package(<NAME> <pkg-config module> <Debian package>)
macro(vk_require_package name module package)
    pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
    if(NOT ${name}_FOUND)
        message(SEND_ERROR "${module} not found: it comes with the Debian package ${package}")
        list(APPEND VK_MISSING_PACKAGES ${package})
    endif()
endmacro()

# vk_require_cmake_package(<find_package name> <Debian package>)
macro(vk_require_cmake_package name package)
    find_package(${name} QUIET)
    if(NOT ${name}_FOUND)
        message(SEND_ERROR "${name} not found: it comes with the Debian package ${package}")
        list(APPEND VK_MISSING_PACKAGES ${package})
    endif()
endmacro()

vk_require_package(SDL      sdl       libsdl1.2-dev)
vk_require_package(GL       gl        libgl1-mesa-dev)
vk_require_package(GLU      glu       libglu1-mesa-dev)
vk_require_package(ODE      ode       libode-dev)
vk_require_package(EXPAT    expat     libexpat1-dev)
vk_require_package(CURL     libcurl   libcurl4-openssl-dev)
vk_require_package(ZLIB     zlib      zlib1g-dev)
vk_require_package(MPG123   libmpg123 libmpg123-dev)
vk_require_package(SQLITE   sqlite3   libsqlite3-dev)
vk_require_package(LIBPQ    libpq     libpq-dev) # the score service's PostgreSQL store
vk_require_package(PNG      libpng    libpng-dev)
vk_require_package(JPEG     libjpeg   libjpeg-dev)
vk_require_package(MICROHTTPD libmicrohttpd libmicrohttpd-dev) # the score service
vk_require_package(SYSTEMD  libsystemd libsystemd-dev) # the score service's readiness and watchdog

# LAME encodes the game's sounds and the sound tests' fixtures.
find_library(MP3LAME_LIBRARY mp3lame)
find_path(MP3LAME_INCLUDE_DIR lame/lame.h)
if(MP3LAME_LIBRARY AND MP3LAME_INCLUDE_DIR)
    add_library(VK::mp3lame UNKNOWN IMPORTED)
    set_target_properties(VK::mp3lame PROPERTIES
        IMPORTED_LOCATION ${MP3LAME_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${MP3LAME_INCLUDE_DIR})
else()
    message(SEND_ERROR "LAME not found: it comes with the Debian package libmp3lame-dev")
    list(APPEND VK_MISSING_PACKAGES libmp3lame-dev)
endif()

# Content generators only.
if(VK_BUILD_CONTENT)
    vk_require_package(CAIRO    cairo     libcairo2-dev)
    vk_require_package(FREETYPE freetype2 libfreetype-dev)
endif()

# The HTTP client of the service's tests and benchmarks.
if(VK_BUILD_TESTS OR VK_BUILD_BENCH)
    vk_require_package(HTTPLIB cpp-httplib libcpp-httplib-dev)
endif()

if(VK_BUILD_TESTS)
    vk_require_cmake_package(GTest libgtest-dev)
    vk_require_package(X11 x11 libx11-dev) # the end-to-end run's screen grabs
    find_program(VK_XVFB_RUN xvfb-run)     # tests that bring their own virtual screen
    if(NOT VK_XVFB_RUN)
        message(SEND_ERROR "xvfb-run not found: it comes with the Debian package xvfb")
        list(APPEND VK_MISSING_PACKAGES xvfb)
    endif()
endif()
if(VK_BUILD_BENCH)
    vk_require_cmake_package(benchmark libbenchmark-dev)
endif()
if(VK_BUILD_TESTS)
    find_package(Python3 COMPONENTS Interpreter)
    if(NOT Python3_FOUND)
        message(SEND_ERROR "Python 3 not found: it comes with the Debian package python3")
        list(APPEND VK_MISSING_PACKAGES python3)
    endif()
endif()

if(VK_MISSING_PACKAGES)
    list(JOIN VK_MISSING_PACKAGES " " missing)
    message(FATAL_ERROR "Missing build dependencies. Install the Debian packages: ${missing}\n"
        "(apt-get install ${missing}, or run scripts/setup)")
endif()

# cpp-httplib, the HTTP client of the service's tests and benchmarks.
if(VK_BUILD_TESTS OR VK_BUILD_BENCH)
    add_library(VK::httplib ALIAS PkgConfig::HTTPLIB)
endif()

# All outside libraries come from Debian packages, found through pkg-config.
# Each becomes an imported target PkgConfig::<NAME>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SDL      REQUIRED IMPORTED_TARGET sdl)
pkg_check_modules(SDLIMAGE REQUIRED IMPORTED_TARGET SDL_image)
pkg_check_modules(GL       REQUIRED IMPORTED_TARGET gl)
pkg_check_modules(GLU      REQUIRED IMPORTED_TARGET glu)
pkg_check_modules(ODE      REQUIRED IMPORTED_TARGET ode)
pkg_check_modules(EXPAT    REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(CURL     REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ZLIB     REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(MPG123   REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(SQLITE   REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ    REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(PNG      REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

# LAME encodes the game's sounds and the sound tests' fixtures.
find_library(MP3LAME_LIBRARY mp3lame REQUIRED)
find_path(MP3LAME_INCLUDE_DIR lame/lame.h REQUIRED)
add_library(VK::mp3lame UNKNOWN IMPORTED)
set_target_properties(VK::mp3lame PROPERTIES
    IMPORTED_LOCATION ${MP3LAME_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${MP3LAME_INCLUDE_DIR})

# Content generators only.
if(VK_BUILD_CONTENT)
    pkg_check_modules(CAIRO    REQUIRED IMPORTED_TARGET cairo)
    pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
    pkg_check_modules(JPEG     REQUIRED IMPORTED_TARGET libjpeg)
endif()

# cpp-httplib: Debian ships it as a compiled library with its own flags.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(VK::httplib ALIAS PkgConfig::HTTPLIB)

# The Debian packages: `cpack -G DEB` in the build folder (or
# ./scripts/package) makes one package per install component:
#
#   vortenhalsko         the game: program, desktop entry, icons, AppStream, manual 6
#   vortenhalsko-data    the data archive the game, the service and the tools read
#   vortenhalsko-server  the score service in /usr/sbin, its systemd unit, manual 8
#   vortenhalsko-tools   the simulator and the archive and model tools, manuals 1
#
# Library dependencies are computed per package from what its programs link
# (dpkg-shlibdeps), so the game pulls in no database or HTTP-server library.

set(CPACK_PACKAGE_NAME vortenhalsko)
set(CPACK_PACKAGE_VENDOR "The Vortenhalsko developers")
set(CPACK_PACKAGE_CONTACT "${VK_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${VK_HOMEPAGE}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL game data server tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps runs per package; the packages depend on each other by
# exact version, since they are built together.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
set(vk_same_version "(= ${PROJECT_VERSION})")

# Each description is the summary line and the extended text; CPack indents
# it as the control file wants.
set(vk_about
"A jointed figure stands on top of a twelve-step staircase. Pick a body
part, aim a push, time the pulsing power bar and push. The figure tumbles
down the flight; every hard impact adds damage weighted by the part that
was hit, and the total is the score. Falls replay exactly, the best twenty
scores are kept in a local list, and scores can be sent to an online score
service.")

# The game.
set(CPACK_DEBIAN_GAME_PACKAGE_NAME vortenhalsko)
set(CPACK_DEBIAN_GAME_FILE_NAME DEB-DEFAULT)
# libcurl is loaded when the online list is first used, so dpkg-shlibdeps
# cannot see it: named here (any of the flavours with the same ABI).
set(CPACK_DEBIAN_GAME_PACKAGE_DEPENDS
    "vortenhalsko-data ${vk_same_version}, libcurl4 (>= 7.85.0) | libcurl3-gnutls (>= 7.85.0)")
# GL drivers are chosen at run time through libglvnd; the software one makes
# the game run on any display, including a virtual one.
set(CPACK_DEBIAN_GAME_PACKAGE_RECOMMENDS "libgl1-mesa-dri")
set(CPACK_DEBIAN_GAME_DESCRIPTION "ragdoll physics game: push a figure down the stairs
${vk_about}")

# The data archive: the same bytes on every architecture.
set(CPACK_DEBIAN_DATA_PACKAGE_NAME vortenhalsko-data)
set(CPACK_DEBIAN_DATA_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DATA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DATA_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DATA_DESCRIPTION "ragdoll physics game: data archive
${vk_about}

This package holds the data archive: the figure's model, images, fonts
and sounds, read by the game, the score service and the tools.")

# The score service.
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vortenhalsko-server)
set(CPACK_DEBIAN_SERVER_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The service checks every submitted fall against the figure in the archive.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "vortenhalsko-data ${vk_same_version}, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "ragdoll physics game: online score service
${vk_about}

This package holds vortenhalsko-scored, the online score service, which
keeps the world list in SQLite or PostgreSQL and checks every submitted
score by running the fall again, with its systemd unit. The service is
enabled and started on installation and listens on 127.0.0.1:8257.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/server/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/server/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/server/postrm)

# The tools.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vortenhalsko-tools)
set(CPACK_DEBIAN_TOOLS_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "vortenhalsko-data ${vk_same_version}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "ragdoll physics game: simulator, archive and model tools
${vk_about}

This package holds vortenhalsko-sim, which runs falls without a window,
vortenhalsko-archive, which lists, extracts and creates data archives, and
vortenhalsko-model, which checks and rewrites model files.")

include(CPack)

# The Debian package: `cpack -G DEB` in the build folder (or
# ./scripts/package) makes vortenhalsko_VERSION_ARCH.deb from the install
# rules, with its dependencies computed from the shared libraries the
# programs link.

set(CPACK_PACKAGE_NAME vortenhalsko)
set(CPACK_PACKAGE_VENDOR "The Vortenhalsko developers")
set(CPACK_PACKAGE_CONTACT "${VK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ragdoll physics game: push a figure down the stairs")
set(CPACK_PACKAGE_HOMEPAGE_URL "${VK_HOMEPAGE}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GL drivers are chosen at run time through libglvnd; the software one makes
# the game run on any display, including a virtual one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgl1-mesa-dri")
# The extended description; CPack puts the summary line above it and
# indents it as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A jointed figure stands on top of a twelve-step staircase. Pick a body
part, aim a push, time the pulsing power bar and push. The figure tumbles
down the flight; every hard impact adds damage weighted by the part that
was hit, and the total is the score. Falls replay exactly, the best twenty
scores are kept in a local list, and scores can be sent to an online score
service.

The package also holds the score service, vortenhalsko-scored, with a
systemd unit that is installed but not enabled, and the tools
vortenhalsko-sim, cfltool and modeltool.")

# Maintainer scripts: stop and disable the score service on removal, and
# tell a running systemd about the unit.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

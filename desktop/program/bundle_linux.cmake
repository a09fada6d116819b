# The Linux bundle: `cmake --install` puts ostrel-desktop and the agent it starts side by side
# in bin/ (the supervisor looks for the agent beside its own executable), with the desktop
# entry and the icon under the application's identifier; CPack makes one .deb of it.

include(GNUInstallDirs)

# The version and the description are the program's own constants.
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/program.hpp" version_line REGEX "kVersion = \"")
string(REGEX REPLACE ".*kVersion = \"([^\"]*)\".*" "\\1" OSTREL_DESKTOP_VERSION "${version_line}")
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/program.hpp" description_line ENCODING UTF-8 REGEX "kDescription = \"")
string(REGEX REPLACE ".*kDescription = \"([^\"]*)\".*" "\\1" OSTREL_DESKTOP_DESCRIPTION "${description_line}")

install(TARGETS ostrel-desktop ostrel-agent RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES linux/com.ostrel.desktop.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES icons/icon.png DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps"
        RENAME com.ostrel.desktop.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-desktop)
set(CPACK_PACKAGE_VERSION "${OSTREL_DESKTOP_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${OSTREL_DESKTOP_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR ostrel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ostrel)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the two binaries link (GTK, WebKitGTK, the indicator, Brotli, libcurl, OpenSSL,
# fmt) become the package's dependencies, read off the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
include(CPack)

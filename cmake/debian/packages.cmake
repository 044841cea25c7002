# The Debian packages, one per install component:
#   fendrix-dev  the library (static and shared), its headers, CMake's package
#                files and fendrix.pc;
#   fendrix      the daemon and command fendrix, its systemd unit,
#                /etc/fendrix/fendrix.toml, the shipped service definitions,
#                the manual pages fendrix(8) and fendrix.toml(5) and the bash
#                completion;
#   ssh-watch    transitional: ssh_watch as 0.3.0 had it (the tool, its
#                systemd unit, /etc/default/ssh_watch, ssh_watch(8) and the
#                bash completion), which depends on fendrix.
# Each carries the copyright file and a Debian changelog of its own, which
# lintian asks of every package.

set(CPACK_PACKAGE_NAME fendrix)
set(CPACK_PACKAGE_VENDOR velkor)
set(CPACK_PACKAGE_CONTACT "velkor fendrix maintainers <fendrix@velkor.invalid>")
# Empty, so that each package's description below gives its own summary line
# instead of the project's.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL fendrix-dev)

# The one package of 0.2.0 and before, whose files these now hold; its name
# is the daemon's package from 0.4.0 on.
set(old_package "fendrix (<< 0.3.0~)")

set(CPACK_DEBIAN_FENDRIX-DEV_PACKAGE_NAME fendrix-dev)
set(CPACK_DEBIAN_FENDRIX-DEV_PACKAGE_SECTION libdevel)
# The static library's consumers link libnftables and libmnl by name (fendrix.pc,
# CMake's package files).
set(CPACK_DEBIAN_FENDRIX-DEV_PACKAGE_DEPENDS "libnftables-dev, libmnl-dev")
set(CPACK_DEBIAN_FENDRIX-DEV_PACKAGE_RECOMMENDS "ufw, sudo")
set(CPACK_DEBIAN_FENDRIX-DEV_PACKAGE_CONFLICTS ${old_package})
set(CPACK_DEBIAN_FENDRIX-DEV_PACKAGE_REPLACES ${old_package})
# ldconfig runs once per dpkg run for the shared library, as policy asks.
file(WRITE ${PROJECT_BINARY_DIR}/debian/fendrix-dev/control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_FENDRIX-DEV_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/fendrix-dev/control/triggers)
set(CPACK_COMPONENT_FENDRIX-DEV_DESCRIPTION
    "C++17 library that bans IP addresses through the firewall for a set time
velkor::fendrix bans IP addresses on a Linux host through ufw, keeps each ban
in a plain text file so that bans survive a restart, and lifts each ban when
its time is up. This package holds the static and the shared library, the
headers, CMake's package files and the pkg-config file.")

# Files made at build time: the package's copyright file from LICENSE and a
# changelog entry for this version, each package's own.
find_program(GZIP gzip REQUIRED)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
function(debian_docs component)
  set(dir ${PROJECT_BINARY_DIR}/debian/${component})
  set(package ${component})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${dir}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.gz
                     COMMAND ${GZIP} -9nc ${dir}/changelog > ${dir}/changelog.gz
                     DEPENDS ${dir}/changelog VERBATIM)
  add_custom_target(debian_docs_${component} ALL DEPENDS ${dir}/changelog.gz)
  # Only for the packages: a plain "cmake --install" leaves them out.
  install(FILES ${dir}/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endfunction()
debian_docs(fendrix-dev)

if(TARGET fendrix_cli)
  list(APPEND CPACK_COMPONENTS_ALL fendrix)
  set(CPACK_DEBIAN_FENDRIX_PACKAGE_NAME fendrix)
  set(CPACK_DEBIAN_FENDRIX_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_FENDRIX_PACKAGE_DEPENDS ufw)
  set(CPACK_DEBIAN_FENDRIX_PACKAGE_RECOMMENDS conntrack)
  set(CPACK_DEBIAN_FENDRIX_PACKAGE_SUGGESTS nftables)
  set(CPACK_COMPONENT_FENDRIX_DESCRIPTION
      "bans the addresses that fail to log in to this host's services
fendrix reads the logs of sshd and of the services it has definitions for
(nginx's basic authentication, dovecot, postfix's SMTP AUTH, vsftpd, and
definitions of the operator's own) and bans, through ufw or nftables, the
addresses that fail to log in too often; each ban is lifted after its time.
The unit fendrix.service is installed disabled: set the white list and the
services in /etc/fendrix/fendrix.toml, check with fendrix check, then enable
it.")
  set(bindir ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
  set(scripts ${PROJECT_BINARY_DIR}/debian/fendrix/control)
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/fendrix.${script} ${scripts}/${script} @ONLY)
  endforeach()
  file(WRITE ${scripts}/conffiles "/etc/fendrix/fendrix.toml\n")
  set(CPACK_DEBIAN_FENDRIX_PACKAGE_CONTROL_EXTRA
      ${scripts}/postinst ${scripts}/prerm ${scripts}/postrm ${scripts}/conffiles)
  debian_docs(fendrix)
endif()

if(TARGET ssh_watch)
  list(APPEND CPACK_COMPONENTS_ALL ssh-watch)
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_NAME ssh-watch)
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_SECTION net)
  # Transitional: ssh_watch.service keeps running as it did, and fendrix is
  # what to move to.
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_DEPENDS "ufw, fendrix (= ${PROJECT_VERSION})")
  # conntrack ends the open connections of a banned address.
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_RECOMMENDS conntrack)
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_SUGGESTS nftables)
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_CONFLICTS ${old_package})
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_REPLACES ${old_package})
  set(CPACK_COMPONENT_SSH-WATCH_DESCRIPTION
      "bans the addresses that fail to log in to an SSH server (transitional)
ssh_watch reads OpenSSH's log from the systemd journal or a file and bans,
through ufw or nftables, the addresses that fail to log in too often; each
ban is lifted after its time. It is kept, with every option and its unit
ssh_watch.service, for existing installs; fendrix, which this package
depends on, watches sshd and every other service in one daemon. The two
units conflict: one firewall takes one ban manager.")
  # The maintainer scripts name the package's own paths.
  set(bindir ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
  set(scripts ${PROJECT_BINARY_DIR}/debian/ssh-watch/control)
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${script} ${scripts}/${script} @ONLY)
  endforeach()
  # /etc/default/ssh_watch: the operator's own once changed, kept on upgrade.
  file(WRITE ${scripts}/conffiles "/etc/default/ssh_watch\n")
  set(CPACK_DEBIAN_SSH-WATCH_PACKAGE_CONTROL_EXTRA
      ${scripts}/postinst ${scripts}/prerm ${scripts}/postrm ${scripts}/conffiles)
  debian_docs(ssh-watch)
endif()

include(CPack)

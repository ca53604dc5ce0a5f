# Installed layout of the services and setup helpers. Every folder is a cache
# variable, so the packaging can move it; the defaults are Debian's places.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(KR7_INSTALL_PKGLIBDIR "lib/kr7dvci" CACHE STRING "Programs not on PATH, relative to the prefix")
set(KR7_INSTALL_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kr7dvci" CACHE STRING "Configuration folder")
set(KR7_INSTALL_UNITDIR "/lib/systemd/system" CACHE STRING "systemd system units")
set(KR7_INSTALL_LOGROTATEDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d" CACHE STRING "logrotate snippets")
set(KR7_INSTALL_RSYSLOGDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/rsyslog.d" CACHE STRING "rsyslog snippets")
set(KR7_FULL_PKGLIBDIR "${CMAKE_INSTALL_PREFIX}/${KR7_INSTALL_PKGLIBDIR}")

# Installed layout of the services and setup helpers. Each folder may be set
# from outside (-D...); the defaults are Debian's places.
include(GNUInstallDirs)

macro(kr7_install_default name value)
  if(NOT DEFINED ${name})
    set(${name} "${value}")
  endif()
endmacro()

kr7_install_default(KR7_INSTALL_PKGLIBDIR "lib/kr7dvci")
kr7_install_default(KR7_INSTALL_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kr7dvci")
kr7_install_default(KR7_INSTALL_UNITDIR "/lib/systemd/system")
kr7_install_default(KR7_INSTALL_LOGROTATEDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d")
kr7_install_default(KR7_INSTALL_RSYSLOGDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/rsyslog.d")
set(KR7_FULL_PKGLIBDIR "${CMAKE_INSTALL_PREFIX}/${KR7_INSTALL_PKGLIBDIR}")

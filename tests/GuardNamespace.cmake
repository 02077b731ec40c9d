# Read by ctest before it runs any test: records the network namespace ctest
# runs in, so that the Windows Sockets stand-in stops a test that would reach
# beyond loopback from it (see src/platform/NetworkGuard.h). A value already
# set, by scripts/test say, is kept.
if(NOT DEFINED ENV{TAVREL_GUARD_NETNS} AND EXISTS /proc/self/ns/net)
  file(READ_SYMLINK /proc/self/ns/net tavrel_netns)
  set(ENV{TAVREL_GUARD_NETNS} "${tavrel_netns}")
endif()

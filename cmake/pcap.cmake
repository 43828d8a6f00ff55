# libpcap, with which bootvarctl reads captures (decode). Looked for in the
# target's own libraries: a cross build finds none unless the target's
# libpcap is installed, and then builds a bootvarctl that cannot decode
# (bootvard --capture and MTS_CAPTURE write captures without libpcap).
# Sets BOOTVAR_HAVE_PCAP and the target bootvar_pcap.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

find_path(BOOTVAR_PCAP_INCLUDE_DIR pcap/pcap.h)
find_library(BOOTVAR_PCAP_LIBRARY pcap)
set(BOOTVAR_HAVE_PCAP OFF)
if(BOOTVAR_PCAP_INCLUDE_DIR AND BOOTVAR_PCAP_LIBRARY)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_INCLUDES ${BOOTVAR_PCAP_INCLUDE_DIR})
  set(CMAKE_REQUIRED_LIBRARIES ${BOOTVAR_PCAP_LIBRARY})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
    #include <pcap/pcap.h>
    #include <cstdio>
    int main() {
      pcap_t *p = pcap_open_dead(DLT_USER0, 65535);
      pcap_dumper_t *d = pcap_dump_fopen(p, stdout);
      char err[PCAP_ERRBUF_SIZE];
      pcap_t *r = pcap_fopen_offline(stdin, err);
      return p && d && r && pcap_dump_flush(d) == 0;
    }]] BOOTVAR_PCAP_LINKS)
  cmake_pop_check_state()
  if(BOOTVAR_PCAP_LINKS)
    set(BOOTVAR_HAVE_PCAP ON)
  endif()
endif()

if(BOOTVAR_HAVE_PCAP)
  add_library(bootvar_pcap INTERFACE)
  target_include_directories(bootvar_pcap SYSTEM INTERFACE ${BOOTVAR_PCAP_INCLUDE_DIR})
  target_link_libraries(bootvar_pcap INTERFACE ${BOOTVAR_PCAP_LIBRARY})
  target_compile_definitions(bootvar_pcap INTERFACE BOOTVAR_HAVE_PCAP=1)
  message(STATUS "Capture: bootvarctl decode uses ${BOOTVAR_PCAP_LIBRARY}")
else()
  message(STATUS "Capture: no libpcap for this target (Debian: libpcap-dev), so bootvarctl "
                 "decode refuses to run and its tests are skipped; bootvard --capture and "
                 "MTS_CAPTURE need no libpcap and work")
endif()

# The platform libraries libbootvar links, one setting each: the transport
# (libmts), the boot-variable info library (libbvinfo), the logging sink
# (orlo_syslog) and the request/response call (cmi_req_resp). A setting
# names this project's stand-in of its kind (the default), the path of a
# library file, or link flags (-lNAME, -L<dir>, -Wl,...; a list may hold
# several). An empty setting links
# nothing for that library: the calling program brings the library that
# defines its names.
#
# Sets, for the library (src/), the install (cmake/packaging.cmake) and the
# tests:
#   BOOTVAR_PLATFORM_LINK         every item of the four settings, in order
#   BOOTVAR_PLATFORM_LEFT         the kinds left to the program (transport,
#                                 info, sink, reqresp), from the empty ones
#   BOOTVAR_ON_STAND_INS          ON where every setting names its stand-in:
#                                 a build for this host and its tools
#   BOOTVAR_ASKS_RECEIVED_SIZE    ON where the library asks the transport
#                                 for a received message's size
set(BOOTVAR_PLATFORM_TRANSPORT mts CACHE STRING
  "The transport libbootvar links: a stand-in target, a library file, link flags, or empty")
set(BOOTVAR_PLATFORM_INFO bvinfo CACHE STRING
  "The boot-variable info library libbootvar links: a stand-in target, a library file, link flags, or empty")
set(BOOTVAR_PLATFORM_SINK orlo CACHE STRING
  "The logging sink libbootvar links: a stand-in target, a library file, link flags, or empty")
set(BOOTVAR_PLATFORM_REQRESP cmi CACHE STRING
  "The request/response call libbootvar links: a stand-in target, a library file, link flags, or empty")

# The stand-in of each kind.
set(bootvar_stand_in_TRANSPORT mts)
set(bootvar_stand_in_INFO bvinfo)
set(bootvar_stand_in_SINK orlo)
set(bootvar_stand_in_REQRESP cmi)

set(BOOTVAR_PLATFORM_LINK)
set(BOOTVAR_PLATFORM_LEFT)
set(BOOTVAR_ON_STAND_INS ON)
foreach(kind TRANSPORT INFO SINK REQRESP)
  set(setting "${BOOTVAR_PLATFORM_${kind}}")
  if(NOT setting STREQUAL bootvar_stand_in_${kind})
    set(BOOTVAR_ON_STAND_INS OFF)
  endif()
  if(setting STREQUAL "")
    string(TOLOWER ${kind} k)
    list(APPEND BOOTVAR_PLATFORM_LEFT ${k})
    continue()
  endif()
  foreach(item IN LISTS setting)
    if(NOT (TARGET "${item}" OR item MATCHES "^-" OR (IS_ABSOLUTE "${item}" AND EXISTS "${item}")))
      message(FATAL_ERROR "BOOTVAR_PLATFORM_${kind}: \"${item}\" is neither a stand-in target, "
        "an existing library file (by its absolute path) nor a link flag")
    endif()
  endforeach()
  list(APPEND BOOTVAR_PLATFORM_LINK ${setting})
endforeach()

# The received size is an addition of the stand-in transport
# (mts_payload_size_get): the platform's transport has no such call. AUTO
# asks it where the transport is the stand-in, and a library built for any
# other transport has no reference to it at all.
set(BOOTVAR_RECEIVED_SIZE_CALL AUTO CACHE STRING
  "Whether libbootvar asks the transport for a received message's size: AUTO (where the transport is the stand-in), ON or OFF")
set_property(CACHE BOOTVAR_RECEIVED_SIZE_CALL PROPERTY STRINGS AUTO ON OFF)
if(BOOTVAR_RECEIVED_SIZE_CALL STREQUAL "AUTO")
  if(BOOTVAR_PLATFORM_TRANSPORT STREQUAL bootvar_stand_in_TRANSPORT)
    set(BOOTVAR_ASKS_RECEIVED_SIZE ON)
  else()
    set(BOOTVAR_ASKS_RECEIVED_SIZE OFF)
  endif()
elseif(BOOTVAR_RECEIVED_SIZE_CALL)
  set(BOOTVAR_ASKS_RECEIVED_SIZE ON)
else()
  set(BOOTVAR_ASKS_RECEIVED_SIZE OFF)
endif()

if(NOT BOOTVAR_ON_STAND_INS)
  message(STATUS "Platform: ${BOOTVAR_PLATFORM_TRANSPORT} | ${BOOTVAR_PLATFORM_INFO} | "
    "${BOOTVAR_PLATFORM_SINK} | ${BOOTVAR_PLATFORM_REQRESP} (transport, info, sink, "
    "request/response); the install holds the library alone")
endif()

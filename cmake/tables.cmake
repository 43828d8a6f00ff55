# The tables of result codes, TLV types and the fields of the types' records
# (common/codes/statuses.txt, common/codes/tlv_types.txt,
# common/codes/record_fields.txt) are the one source of the C++ tables of
# bootvard, bootvarctl and the decoder, of the Python package's and of the
# dissector's. Each of those files is written at build time from a template
# by cmake/generate_tables.cmake, which needs nothing but CMake.
set(BOOTVAR_STATUSES ${PROJECT_SOURCE_DIR}/common/codes/statuses.txt)
set(BOOTVAR_TLV_TYPES ${PROJECT_SOURCE_DIR}/common/codes/tlv_types.txt)
set(BOOTVAR_RECORD_FIELDS ${PROJECT_SOURCE_DIR}/common/codes/record_fields.txt)
set(BOOTVAR_TABLES_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/generate_tables.cmake)

# bootvar_write_tables(TARGET [ALL] [STATUSES FILE] [TLV_TYPES FILE]
#                      [RECORD_FIELDS FILE] [CHECK_HEADERS]
#                      FILES TEMPLATE OUTPUT [TEMPLATE OUTPUT...])
# A custom target TARGET that writes each OUTPUT from its TEMPLATE, from the
# project's tables or from the STATUSES, TLV_TYPES and RECORD_FIELDS given. CHECK_HEADERS:
# each is checked against the public headers <bootvar.h> and <bvinfo.h>
# first, which may then be named in the template (@CPP_API_CHECKS@).
function(bootvar_write_tables target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL;CHECK_HEADERS" "STATUSES;TLV_TYPES;RECORD_FIELDS" "FILES")
  if(NOT arg_STATUSES)
    set(arg_STATUSES ${BOOTVAR_STATUSES})
  endif()
  if(NOT arg_TLV_TYPES)
    set(arg_TLV_TYPES ${BOOTVAR_TLV_TYPES})
  endif()
  if(NOT arg_RECORD_FIELDS)
    set(arg_RECORD_FIELDS ${BOOTVAR_RECORD_FIELDS})
  endif()
  set(headers "")
  set(header_args "")
  if(arg_CHECK_HEADERS)
    set(headers ${PROJECT_SOURCE_DIR}/include/bootvar.h ${BOOTVAR_PLATFORM_INCLUDE}/bvinfo.h)
    set(header_args -DBOOTVAR_H=${PROJECT_SOURCE_DIR}/include/bootvar.h
                    -DBVINFO_H=${BOOTVAR_PLATFORM_INCLUDE}/bvinfo.h)
  endif()
  set(outputs "")
  set(files ${arg_FILES})
  while(files)
    list(POP_FRONT files template output)
    file(RELATIVE_PATH shown ${PROJECT_BINARY_DIR} ${output})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DSTATUSES=${arg_STATUSES} -DTLV_TYPES=${arg_TLV_TYPES}
              -DRECORD_FIELDS=${arg_RECORD_FIELDS}
              -DTEMPLATE=${template} -DOUTPUT=${output} ${header_args} -P ${BOOTVAR_TABLES_SCRIPT}
      DEPENDS ${BOOTVAR_TABLES_SCRIPT} ${arg_STATUSES} ${arg_TLV_TYPES} ${arg_RECORD_FIELDS}
              ${template} ${headers}
      COMMENT "Writing ${shown} from the tables"
      VERBATIM)
    list(APPEND outputs ${output})
  endwhile()
  if(arg_ALL)
    add_custom_target(${target} ALL DEPENDS ${outputs})
  else()
    add_custom_target(${target} DEPENDS ${outputs})
  endif()
endfunction()

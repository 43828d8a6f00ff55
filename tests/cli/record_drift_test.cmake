# The guard of the records' table: a row that disagrees with <bootvar.h>,
# or with the rows beside it, stops the build. Each case copies the
# project's table with one row changed, writes the decoder's header from
# it, and compiles a file that includes that header; the case passes only
# when the writing or the compiling fails with its reason. The project's
# own table must go through both, so that a failure is the change's.
#
#   cmake -DSOURCE_DIR=... -DWORK=... -DCXX=... -DPLATFORM_INCLUDE=... -P record_drift_test.cmake
cmake_minimum_required(VERSION 3.20)

set(table ${SOURCE_DIR}/common/codes/record_fields.txt)
file(READ ${table} original)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/uses.cc "#include \"record_table.h\"\nint main() { return bvcodes::kRecordFields[0].at; }\n")

# try(NAME TEXT WANT): writes and compiles from TEXT as the table; WANT is
# "ok", or the text that the failure must show.
function(try name text want)
  set(dir ${WORK}/${name})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/record_fields.txt "${text}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSTATUSES=${SOURCE_DIR}/common/codes/statuses.txt
            -DTLV_TYPES=${SOURCE_DIR}/common/codes/tlv_types.txt
            -DRECORD_FIELDS=${dir}/record_fields.txt
            -DTEMPLATE=${SOURCE_DIR}/common/codes/record_table.h.in
            -DOUTPUT=${dir}/record_table.h -P ${SOURCE_DIR}/cmake/generate_tables.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(stage "writing")
  if(rc EQUAL 0)
    set(stage "compiling")
    execute_process(
      COMMAND ${CXX} -std=c++20 -fsyntax-only -I${dir} -I${SOURCE_DIR}/include
              -I${PLATFORM_INCLUDE} ${WORK}/uses.cc
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  if(want STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: ${stage} failed:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${name}: the table was taken; want a failure that says \"${want}\"")
  elseif(NOT out MATCHES "${want}")
    message(FATAL_ERROR "${name}: ${stage} failed without \"${want}\":\n${out}")
  endif()
  message(STATUS "${name}: ${stage}: as it should")
endfunction()

# change(NAME FROM TO WANT): the case of the table with the row FROM
# (a regular expression that matches one row) replaced by TO.
function(change name from to want)
  string(REGEX MATCHALL "${from}" found "${original}")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${name}: \"${from}\" matches ${n} rows of ${table}, not one")
  endif()
  string(REGEX REPLACE "${from}" "${to}" text "${original}")
  try(${name} "${text}" "${want}")
endfunction()

set(sel1 "\n1 +\\| selector \\| 328 +\\| 4 +\\| be32 +\\| request")
set(magic "\n6 +\\| magic +\\| 0 +\\| 4 +\\| host32 \\| request")

try(project_table "${original}" ok)
# Against <bootvar.h>: the compiler's static checks.
change(offset_drifted "${sel1}" "\n1 | selector | 324 | 4 | be32 | request"
       "<bootvar.h>: bootvar_uri_rec.selector, uint32_t at 324")
change(number_as_text "${magic}" "\n6 | magic | 0 | 4 | text | request"
       "<bootvar.h>: bootvar_query_rec.magic, char\\[4\\] at 0")
change(no_such_member "${sel1}" "\n1 | slot | 328 | 4 | be32 | request"
       "member named[^a-z]*slot")
# Among the rows: the writer.
change(overlapping "${sel1}" "\n1 | selector | 318 | 4 | be32 | request" "inside the field before it")
change(past_the_end "${sel1}" "\n1 | selector | 334 | 4 | be32 | request" "past the 336 bytes of type 1")
change(number_of_8_bytes "${sel1}" "\n1 | selector | 328 | 8 | be32 | request" "a be32 of 8 bytes, not 4")
change(unknown_type "${magic}" "\n9 | magic | 0 | 4 | host32 | request" "type 9 is no row of")

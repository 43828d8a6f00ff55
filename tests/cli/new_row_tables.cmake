# cmake -DSTATUSES=FILE -DTLV_TYPES=FILE -DDIR=DIR -P new_row_tables.cmake
# Copies the two tables into DIR with one row more each, invented here: a
# status of bootvard and a TLV type, which the test then finds in every
# reader written from the copies.
file(READ "${STATUSES}" statuses)
file(WRITE "${DIR}/statuses.txt" "${statuses}
# TLV: a status that no bootvard gives, invented by the test.
0x40460042 | BOOTVARD_INVENTED_STATUS | service | - | invented status
")
file(READ "${TLV_TYPES}" types)
file(WRITE "${DIR}/tlv_types.txt" "${types}
7 | BOOTVAR_TLV_INVENTED | invented-type | bootvar_invented_rec | 20
")

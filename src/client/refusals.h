// The argument tests of the TLV operations: for each operation, the tests
// it makes and their order. The order is part of the interface: a call with
// two bad arguments gets the result of the earlier test. bootvar(3) lists
// the same orders, one numbered list per operation.
//
// An order is a list of rows REFUSAL(when, args, refused, result):
//   when     any: the test is made in every mode; sync: in mode 0 only, as
//            a test of outputs, which the send-only modes neither test nor
//            write;
//   args     the arguments it reads, as <bootvar.h> names them;
//   refused  an expression of the operation's own arguments, true when the
//            call is refused;
//   result   what the call then returns.
// BV_REFUSE() expands an order in the body of its operation, each row as an
// `if` of the operation's own arguments, as it would be written there by
// hand: the order costs the call nothing beyond its tests. The same rows
// make the constexpr tables further down, through which the tests of the
// library read the orders.
//
// Each operation tests its arguments through its order and nothing else,
// before anything is allocated or sent. The outputs that an operation does
// not test (bootvar_get_uri()'s swid_buf, bootvar_chk_img()'s value,
// bootvar_check_img_uri()'s value and text_buf) are in no order: only a
// reply that would be stored through a null one is refused. The two
// auxiliary requests, bootvar_clear_all_vars() and
// bootvar_is_autocopy_in_progress(), test no argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include <bootvar.h>
#include "src/wire/text.h"

namespace bv {

// An image name fits the 64-byte name rule although its area has 256 bytes.
inline constexpr size_t kImageArea = BOOTVAR_NAME_AREA;
inline constexpr size_t kVarArea = BOOTVAR_TEXT_AREA;
// The only selector the service knows for the check of an image URI.
inline constexpr uint32_t kImgUriSelector = 3;

// True when the text at `s` does not fit an area of `area` bytes with its
// NUL; `chars` receives its length, read no further than that, for the
// request.
inline bool too_long(const char *s, size_t area, size_t &chars) {
    chars = text_length(s, area);
    return chars >= area;
}

}  // namespace bv

// ---- the orders -----------------------------------------------------------

#define BV_GET_URI_ORDER(REFUSAL)                                                            \
    REFUSAL(sync, "uri_buf uri_len", !uri_buf || uri_len == 0, BOOTVAR_ERR_INVALID_ARG)       \
    REFUSAL(any, "name", !name, BOOTVAR_ERR_INVALID_ARG)                                      \
    REFUSAL(any, "name", too_long(name, BOOTVAR_NAME_AREA, name_chars), BOOTVAR_ERR_TOO_LONG)

#define BV_IS_SET_ORDER(REFUSAL)                                                             \
    REFUSAL(sync, "is_set", !is_set, BOOTVAR_ERR_INVALID_ARG)                                 \
    REFUSAL(any, "name", !name, BOOTVAR_ERR_INVALID_ARG)                                      \
    REFUSAL(any, "name", too_long(name, BOOTVAR_NAME_AREA, name_chars), BOOTVAR_ERR_TOO_LONG)

// The two checks share their code, which names their text `subject`, for
// the area it is sent in (image, or var), and its limit `area` (kImageArea,
// or kVarArea).
#define BV_CHK_IMG_ORDER(REFUSAL)                                                            \
    REFUSAL(sync, "name_buf name_len", !name_buf || name_len == 0, BOOTVAR_ERR_INVALID_ARG)   \
    REFUSAL(any, "image", !subject, BOOTVAR_ERR_INVALID_ARG)                                  \
    REFUSAL(any, "image", too_long(subject, area, subject_chars), BOOTVAR_ERR_TOO_LONG)

#define BV_CHECK_VAR_ORDER(REFUSAL)                                                          \
    REFUSAL(sync, "name_buf name_len value", !name_buf || name_len == 0 || !value,           \
            BOOTVAR_ERR_INVALID_ARG)                                                         \
    REFUSAL(any, "var", !subject, BOOTVAR_ERR_INVALID_ARG)                                    \
    REFUSAL(any, "var", too_long(subject, area, subject_chars), BOOTVAR_ERR_TOO_LONG)

// A null name and a null URI are one test: both are refused alike.
#define BV_CHECK_IMG_URI_ORDER(REFUSAL)                                                      \
    REFUSAL(any, "mode", mode == BOOTVAR_MODE_ASYNC, BOOTVAR_ERR_INVALID_ARG)                 \
    REFUSAL(any, "name uri", !name || !uri, BOOTVAR_ERR_INVALID_ARG)                          \
    REFUSAL(any, "name", too_long(name, BOOTVAR_NAME_AREA, name_chars), BOOTVAR_ERR_TOO_LONG) \
    REFUSAL(any, "uri", too_long(uri, BOOTVAR_TEXT_AREA, uri_chars), BOOTVAR_ERR_TOO_LONG)    \
    REFUSAL(any, "selector", selector != bv::kImgUriSelector, BOOTVAR_ERR_INVALID_ARG)

#define BV_QUERY_INIT_ORDER(REFUSAL) REFUSAL(any, "rec", !rec, BOOTVAR_ERR_INVALID_ARG)

#define BV_QUERY_ORDER(REFUSAL)                                                              \
    REFUSAL(any, "mode", mode == BOOTVAR_MODE_ASYNC, BOOTVAR_ERR_INVALID_ARG)                 \
    REFUSAL(any, "rec", !rec, BOOTVAR_ERR_INVALID_ARG)                                        \
    REFUSAL(any, "rec", rec->magic != BOOTVAR_QUERY_MAGIC, BOOTVAR_ERR_INVALID_ARG)

// ---- running an order -----------------------------------------------------

// The tests of ORDER, in its order, each returning its result from the
// operation when it refuses; a test of outputs only in mode 0.
#define BV_REFUSE(ORDER) ORDER(BV_REFUSAL_TEST)
#define BV_REFUSAL_TEST(when, args, refused, result) BV_REFUSAL_TEST_##when(refused, result)
#define BV_REFUSAL_TEST_any(refused, result) \
    if (refused) return result;
#define BV_REFUSAL_TEST_sync(refused, result) \
    if (mode == BOOTVAR_MODE_SYNC && (refused)) return result;

// ---- the orders as data ---------------------------------------------------

namespace bv {

// When a test is made.
enum class in_mode : uint8_t {
    any,   // in every mode
    sync,  // in mode 0 only
};

struct refusal {
    in_mode when;
    const char *args;  // the arguments it reads, as <bootvar.h> names them
    bootvar_result result;
};

#define BV_REFUSAL_ROW(when, args, refused, result) refusal{in_mode::when, args, result},

inline constexpr refusal kGetUriOrder[] = {BV_GET_URI_ORDER(BV_REFUSAL_ROW)};
inline constexpr refusal kIsSetOrder[] = {BV_IS_SET_ORDER(BV_REFUSAL_ROW)};
inline constexpr refusal kChkImgOrder[] = {BV_CHK_IMG_ORDER(BV_REFUSAL_ROW)};
inline constexpr refusal kCheckVarOrder[] = {BV_CHECK_VAR_ORDER(BV_REFUSAL_ROW)};
inline constexpr refusal kCheckImgUriOrder[] = {BV_CHECK_IMG_URI_ORDER(BV_REFUSAL_ROW)};
inline constexpr refusal kQueryInitOrder[] = {BV_QUERY_INIT_ORDER(BV_REFUSAL_ROW)};
inline constexpr refusal kQueryOrder[] = {BV_QUERY_ORDER(BV_REFUSAL_ROW)};

#undef BV_REFUSAL_ROW

}  // namespace bv

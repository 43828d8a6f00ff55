/*
 * The four callbacks of libbootvar, for a program that cannot define
 * functions under their fixed names itself: an interpreter that reaches the
 * library through ctypes, say. This library exports bootvarcb_get_uri,
 * bootvarcb_is_set, bootvarcb_chk_img and bootvarcb_check_var and forwards
 * each call, with its arguments untouched, to a function that the program
 * hands over with bootvar_callbacks_set(). Loaded with global visibility
 * before bootvarlib_init() runs, it is where the library's lookup finds the
 * four names.
 */
#include <stddef.h>

#include <bootvar.h>

/* Where the calls go from now on; a null function leaves its callback
 * answering 0 without a call. Set before the first reply is dispatched, on
 * the thread that dispatches: nothing here is locked. */
void bootvar_callbacks_set(bootvarcb_get_uri_fn get_uri, bootvarcb_is_set_fn is_set,
                           bootvarcb_chk_img_fn chk_img, bootvarcb_check_var_fn check_var);

static bootvarcb_get_uri_fn to_get_uri;
static bootvarcb_is_set_fn to_is_set;
static bootvarcb_chk_img_fn to_chk_img;
static bootvarcb_check_var_fn to_check_var;

void bootvar_callbacks_set(bootvarcb_get_uri_fn get_uri, bootvarcb_is_set_fn is_set,
                           bootvarcb_chk_img_fn chk_img, bootvarcb_check_var_fn check_var) {
    to_get_uri = get_uri;
    to_is_set = is_set;
    to_chk_img = chk_img;
    to_check_var = check_var;
}

int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri) {
    return to_get_uri ? to_get_uri(name, selector, uri) : 0;
}

int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    return to_is_set ? to_is_set(name, selector, is_set) : 0;
}

int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value) {
    return to_chk_img ? to_chk_img(image, name, value) : 0;
}

int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value) {
    return to_check_var ? to_check_var(var, name, value) : 0;
}

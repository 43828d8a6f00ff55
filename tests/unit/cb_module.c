/* A module that defines all four callbacks, loaded after a first
 * initialisation to show that a later one picks them up. */
#include <bootvar.h>

int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri) {
    (void)name; (void)selector; (void)uri;
    return 1;
}
int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    (void)name; (void)selector; (void)is_set;
    return 2;
}
int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value) {
    (void)image; (void)name; (void)value;
    return 3;
}
int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value) {
    (void)var; (void)name; (void)value;
    return 4;
}

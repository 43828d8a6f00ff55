// Callback registry. The caller takes part in asynchronous replies by
// defining functions under fixed names; each bootvarlib_init looks them up
// in the process's global symbol scope and stores what it finds.
#include "src/frame/registry.h"

#include <dlfcn.h>

#include "src/async/handlers.h"
#include "src/frame/export.h"
#include "src/frame/identity.h"
#include "src/frame/log.h"

namespace bv {
namespace {

constexpr uint32_t kSlots = BOOTVAR_TLV_MAX + 1;

lib_msg_cb_entry g_table[kSlots] = {
    {nullptr, nullptr, nullptr},
    {rsp_get_uri, "bootvarcb_get_uri", nullptr},
    {rsp_is_set, "bootvarcb_is_set", nullptr},
    {rsp_chk_img, "bootvarcb_chk_img", nullptr},
    {rsp_check_var, "bootvarcb_check_var", nullptr},
    {nullptr, nullptr, nullptr},  // image URI check: replies are only awaited
    {nullptr, nullptr, nullptr},  // query: replies are only awaited
};

constexpr const char kFound[] = "found";
constexpr const char kNotFound[] = "not found";
constexpr const char kNoName[] = "no name";

}  // namespace
}  // namespace bv

BOOTVAR_EXPORT_DATA lib_msg_cb_group lib_msg_cb = {"bootvar_lib_query", bv::g_table, bv::kSlots};

namespace bv {

namespace {
// The list of groups has one entry. It is reached through the exported
// symbol, so that a calling program's copy of the group is the one used.
constexpr uint32_t kGroups = 1;
lib_msg_cb_group *group_at(uint32_t) { return &lib_msg_cb; }
}  // namespace

void cb_init() {
    for (uint32_t i = 0; i < kGroups; ++i) {
        lib_msg_cb_group *g = group_at(i);
        if (!g->table) continue;
        BV_LOG(syslog_msg_LIB_INIT_CALLBACK, static_cast<int>(i), service_name(), g->name,
               static_cast<int>(g->count));
        cb_resolve(g->table, g->count);
    }
}

void cb_resolve(lib_msg_cb_entry *table, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        lib_msg_cb_entry &e = table[i];
        if (!e.sym_name) {
            BV_LOG(syslog_msg_LIB_SYMBOL_LOAD, service_name(), static_cast<const char *>(nullptr),
                   kNoName);
            continue;
        }
        void *sym = dlsym(RTLD_DEFAULT, e.sym_name);
        (void)dlerror();  // leave no pending loader error behind; its text is not used
        if (sym) {
            e.callback = sym;
            BV_LOG(syslog_msg_LIB_SYMBOL_LOAD, service_name(), e.sym_name, kFound);
        } else {
            BV_LOG(syslog_msg_LIB_SYMBOL_LOAD, service_name(), e.sym_name, kNotFound);
        }
    }
}

}  // namespace bv

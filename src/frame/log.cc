// The catalogue's records and the facility text.
#include "src/frame/log.h"

#include <cctype>
#include <cstring>

#include "src/frame/export.h"

namespace {
constexpr uint32_t kSevError = 3;
constexpr uint32_t kSevInfo = 6;
constexpr uint8_t kShippedLevel = 3;
constexpr uint32_t kFacId = 952;
// Room for the upper-cased facility name and its NUL; a longer name is cut.
constexpr size_t kFacTextSize = 100;
}  // namespace

BOOTVAR_EXPORT_DATA syslog_fac_rec syslog_fac_LOG_LIBBOOTVAR = {"LIBBOOTVAR", kFacId, kShippedLevel,
                                                          kShippedLevel};

BOOTVAR_EXPORT const syslog_msg_rec syslog_msg_LIB_MSG_TLV_ERR = {
    "LIB_MSG_TLV_ERR", &syslog_fac_LOG_LIBBOOTVAR,
    "<<%%%s-%d-LIB_MSG_TLV_ERR>> TLV error in %s. @tlv/type/len/ret_code 0x%x/%d/0x%x/0x%x - %s",
    kSevError};
BOOTVAR_EXPORT const syslog_msg_rec syslog_msg_LIB_RX_MSG_ERR = {
    "LIB_RX_MSG_ERR", &syslog_fac_LOG_LIBBOOTVAR,
    "<<%%%s-%d-LIB_RX_MSG_ERR>> Receive messge in %s. Opcode %d = %s", kSevError};
BOOTVAR_EXPORT const syslog_msg_rec syslog_msg_LIB_SYMBOL_LOAD = {
    "LIB_SYMBOL_LOAD", &syslog_fac_LOG_LIBBOOTVAR,
    "<<%%%s-%d-LIB_SYMBOL_LOAD>> Loading callback symbol load in %s. %s, %s", kSevInfo};
BOOTVAR_EXPORT const syslog_msg_rec syslog_msg_LIB_INIT_CALLBACK = {
    "LIB_INIT_CALLBACK", &syslog_fac_LOG_LIBBOOTVAR,
    "<<%%%s-%d-LIB_INIT_CALLBACK>> Init callback for msg index %d in %s. %s, total callbacks = %d",
    kSevInfo};
// Exported for programs that share the catalogue; no path of the library
// emits it (a failed send is returned to the caller, not logged).
BOOTVAR_EXPORT const syslog_msg_rec syslog_msg_LIB_SEND_MSG_ERR = {
    "LIB_SEND_MSG_ERR", &syslog_fac_LOG_LIBBOOTVAR,
    "<<%%%s-%d-LIB_SEND_MSG_ERR>> Send message in %s. Opcode %d =, %s, return code = %d",
    kSevError};
BOOTVAR_EXPORT const syslog_msg_rec syslog_msg_LIB_MTS_MSG_ERR = {
    "LIB_MTS_MSG_ERR", &syslog_fac_LOG_LIBBOOTVAR,
    "<<%%%s-%d-LIB_MTS_MSG_ERR>> MTS error in %s. %s direction, return code = %d", kSevError};

namespace bv {

const char *fac_upper(const char *name) {
    // One buffer per thread: threads that log at the same time never see
    // each other's half-written text.
    static thread_local char text[kFacTextSize];
    const size_t n = strnlen(name, kFacTextSize - 1);
    for (size_t i = n; i-- > 0;)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    text[n] = '\0';
    return text;
}

}  // namespace bv

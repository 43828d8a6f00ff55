// Compiled as C++ with the project's warnings as errors: the public header
// is usable from C++, and a caller passes the address of a byte pointer to
// bootvar_get_tlv_payload as it would in C.
#include <bootvar.h>

#include <cstdio>
#include <cstring>

int main() {
    // A received TLV of type 2 with 72 payload bytes, in network order.
    const uint8_t tlv_bytes[8 + 72] = {0x00, 0x02, 0x00, 0x48};
    bootvar_tlv_hdr tlv[1 + 72 / sizeof(bootvar_tlv_hdr)];
    std::memcpy(tlv, tlv_bytes, sizeof tlv_bytes);
    uint8_t *payload = nullptr;
    const bootvar_result rc = bootvar_get_tlv_payload(tlv, BOOTVAR_TLV_IS_SET, &payload, 72);
    if (rc != BOOTVAR_OK || payload != reinterpret_cast<uint8_t *>(tlv) + 8) {
        std::fprintf(stderr, "header_cxx: result 0x%x, payload %p for TLV %p\n",
                     static_cast<unsigned>(rc), static_cast<void *>(payload),
                     static_cast<void *>(tlv));
        return 1;
    }
    return 0;
}

// The fake transport's received-size call: the extension that lets the
// library guard against replies shorter than they announce.
#include "tests/support/fake_mts.h"

bool fake::size_call_present() { return true; }

extern "C" uint32_t mts_payload_size_get(const mts_msg *msg) {
    auto &t = fake::Transport::get();
    auto *m = t.find(msg);
    t.events.push_back({fake::Event::PayloadSizeGet, 0, m ? m->id : 0});
    if (!m || m->no_payload || !m->live) return 0;
    return m->size;
}

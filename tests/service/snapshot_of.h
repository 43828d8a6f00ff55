// A store written out in a test, as the service holds it.
#pragma once

#include <gtest/gtest.h>

#include "common/store/store.h"

inline bvstore::Snapshot snapshot_of(const bvstore::Store &store) {
    auto r = bvstore::Snapshot::of(store);
    if (auto *f = std::get_if<bvstore::Fault>(&r)) {
        ADD_FAILURE() << "not a store: " << f->describe();
        return {};
    }
    return std::get<bvstore::Snapshot>(std::move(r));
}

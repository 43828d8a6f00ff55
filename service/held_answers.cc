#include "service/held_answers.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace bvd {

void HeldAnswers::delay(const Requester &to, HeldAnswer held, int64_t due_ms) {
    held.due_ms = due_ms;
    hold(to, std::move(held));
}

void HeldAnswers::behind(const Requester &to, HeldAnswer held, int64_t now_ms) {
    held.due_ms = now_ms;
    hold(to, std::move(held)).retry_ms = now_ms;
}

void HeldAnswers::unsent(const Requester &to, HeldAnswer held, int64_t now_ms) {
    held.due_ms = now_ms;
    held.expires_ms = now_ms + kKeepMs;
    Record &r = hold(to, std::move(held));
    r.backoff_ms = kRetryMs;
    r.retry_ms = now_ms + kRetryMs;
    found_full(r);
}

HeldAnswers::Record &HeldAnswers::hold(const Requester &to, HeldAnswer held) {
    while (count_ > 0 && (count_ >= kHeldMax || bytes_ + held.bytes > kHeldBytesMax)) {
        auto first = first_to_give_up();
        give_up(first->first, first->second, first->second.answers.begin(), "too many held back");
        // The requester of this answer keeps its record, and what it knows
        // of its queue.
        if (first->second.answers.empty() && first->first != to) held_.erase(first);
    }
    held.order = ++held_order_;
    count_ += 1;
    bytes_ += held.bytes;
    Share &share = users_[user_of(to)];
    share.answers += 1;
    share.bytes += held.bytes;
    Record &r = held_[to];
    r.bytes += held.bytes;
    r.answers.push_back(std::move(held));
    return r;
}

void HeldAnswers::found_full(Record &r) {
    if (r.full_since == 0) r.full_since = ++full_order_;
}

// A user that holds more than its share of the cap (an equal part of it
// among the users holding answers, by number or by bytes) gives up first,
// so that one that holds no more than its share loses none to the others;
// when none does, the one that holds the most. Of their requesters, the
// one whose queue was found full first and has not been read since goes
// first, so that a requester that reads keeps its answers over those that
// do not; then the one with the oldest answer. A user's share is one
// whatever the number of its connections.
HeldAnswers::Records::iterator HeldAnswers::first_to_give_up() {
    const size_t users = users_.size();
    auto above_share = [&](const Share &s) {
        return s.answers * users > kHeldMax || s.bytes * users > kHeldBytesMax;
    };
    auto before = [&](const Records::value_type &r, const Records::value_type &f) {
        const Share &rs = users_.at(user_of(r.first)), &fs = users_.at(user_of(f.first));
        const bool ra = above_share(rs), fa = above_share(fs);
        if (ra != fa) return ra;
        if (!ra && rs.answers != fs.answers) return rs.answers > fs.answers;
        const Record &rr = r.second, &fr = f.second;
        if (rr.full_since != fr.full_since)
            return fr.full_since == 0 || (rr.full_since != 0 && rr.full_since < fr.full_since);
        return rr.answers.front().order < fr.answers.front().order;
    };
    auto first = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->second.answers.empty()) continue;
        if (first == held_.end() || before(*it, *first)) first = it;
    }
    return first;
}

std::deque<HeldAnswer>::iterator HeldAnswers::release(const Requester &to, Record &r,
                                                      std::deque<HeldAnswer>::iterator it) {
    outlet_.release(*it);
    count_ -= 1;
    bytes_ -= it->bytes;
    r.bytes -= it->bytes;
    auto share = users_.find(user_of(to));
    share->second.answers -= 1;
    share->second.bytes -= it->bytes;
    if (share->second.answers == 0) users_.erase(share);
    return r.answers.erase(it);
}

std::deque<HeldAnswer>::iterator HeldAnswers::give_up(const Requester &to, Record &r,
                                                      std::deque<HeldAnswer>::iterator it, const char *why) {
    outlet_.giving_up(*it, why);
    return release(to, r, it);
}

void HeldAnswers::send_due(int64_t now_ms) {
    for (auto to = held_.begin(); to != held_.end();) {
        Record &r = to->second;
        for (auto it = r.answers.begin(); it != r.answers.end() && r.retry_ms <= now_ms;) {
            if (it->due_ms > now_ms) {
                ++it;
                continue;
            }
            if (outlet_.send(*it)) {
                // Room again: its later answers go in this round too.
                r.retry_ms = 0;
                r.backoff_ms = 0;
                r.full_since = 0;
                it = release(to->first, r, it);
                continue;
            }
            if (it->expires_ms == 0) it->expires_ms = now_ms + kKeepMs;
            if (now_ms >= it->expires_ms) {
                it = give_up(to->first, r, it, "its requester has not read its queue for 120 s");
                continue;
            }
            r.backoff_ms = std::clamp<int64_t>(r.backoff_ms * 2, kRetryMs, kRetryMaxMs);
            r.retry_ms = now_ms + r.backoff_ms;
            found_full(r);
        }
        to = r.answers.empty() ? held_.erase(to) : std::next(to);
    }
}

int64_t HeldAnswers::earliest_due() const {
    int64_t due = -1;
    for (const auto &[to, r] : held_) {
        for (const auto &a : r.answers) {
            int64_t at = std::max(a.due_ms, r.retry_ms);
            due = due < 0 ? at : std::min(due, at);
        }
    }
    return due;
}

void HeldAnswers::clear() {
    for (auto &[to, r] : held_)
        for (auto &a : r.answers) outlet_.release(a);
    held_.clear();
    users_.clear();
    count_ = 0;
    bytes_ = 0;
}

}  // namespace bvd

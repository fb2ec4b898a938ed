// Strings to dense codes in order of first insertion: an open-addressing table
// of (hash, code) slots over the caller's list of distinct strings. Used where
// a block or a column range is dictionary-encoded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "blocks/hash.h"

namespace dravik {

class DistinctMap {
public:
    // `expected` distinct strings fit without growing.
    explicit DistinctMap(size_t expected = 512) : slots_(slot_count(expected), Slot{0, EMPTY}) {}
    // The string's code, inserting it (and appending it to distinct) when new.
    uint32_t intern(std::string_view s, std::vector<std::string_view>& distinct, bool& fresh) {
        if (2 * (distinct.size() + 1) > slots_.size()) grow();
        const uint64_t h = str_hash(s);
        const size_t mask = slots_.size() - 1;
        for (size_t at = h & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.code == EMPTY) {
                slot = Slot{h, uint32_t(distinct.size())};
                distinct.push_back(s);
                fresh = true;
                return slot.code;
            }
            if (slot.hash == h && distinct[slot.code] == s) {
                fresh = false;
                return slot.code;
            }
        }
    }

private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    struct Slot {
        uint64_t hash;
        uint32_t code;
    };
    static size_t slot_count(size_t expected) {
        size_t n = 16;
        while (n < 2 * expected + 2) n *= 2;
        return n;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{0, EMPTY});
        const size_t mask = slots_.size() - 1;
        for (const Slot& o : old) {
            if (o.code == EMPTY) continue;
            size_t at = o.hash & mask;
            while (slots_[at].code != EMPTY) at = (at + 1) & mask;
            slots_[at] = o;
        }
    }
    std::vector<Slot> slots_;
};

}  // namespace dravik

/*
 * Builds the union of two identifier lists: an open-addressing IdentifierTable numbers each
 * distinct identifier in order of first appearance, and unite records each one's last position in
 * each list plus the counts the distance needs. Probe loops stop only at a match or an empty slot,
 * so the table must be sized for every insertion.
 */
#include "metrics/list_union.h"

#include <bit>
#include <cstddef>

namespace vandrel {

namespace {

// Identifiers are often multiples of one number, or runs of consecutive
// values; hashed to themselves they would pile into a few stretches of the
// table. The finaliser of splitmix64 spreads any such pattern. No result
// depends on where an identifier lands.
std::size_t mix(std::int32_t identifier) {
    std::uint64_t z = static_cast<std::uint32_t>(identifier) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace

// A power of two at least twice the capacity plus two, so mask_ picks a slot and empty slots
// always remain to end every probe.
IdentifierTable::IdentifierTable(std::size_t most) : slots_(std::bit_ceil(2 * most + 2)), mask_(slots_.size() - 1) {}

std::int32_t IdentifierTable::insert(std::int32_t identifier, std::int32_t next, bool* added) {
    for (std::size_t at = mix(identifier) & mask_;; at = (at + 1) & mask_) {
        Slot& slot = slots_[at];
        // An index of kAbsent marks an empty slot: the identifier is new and takes the caller's
        // next number.
        if (slot.index == kAbsent) {
            slot = {identifier, next};
            *added = true;
            return next;
        }
        if (slot.identifier == identifier) {
            *added = false;
            return slot.index;
        }
    }
}

std::int32_t IdentifierTable::find(std::int32_t identifier) const {
    for (std::size_t at = mix(identifier) & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        // An empty slot ends the search, returning kAbsent for an identifier never inserted.
        if (slot.index == kAbsent || slot.identifier == identifier) return slot.index;
    }
}

ListUnion unite(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    ListUnion u;
    IdentifierTable table(a.size() + b.size());
    u.index_a.resize(a.size());
    u.index_b.resize(b.size());
    u.placements.reserve(a.size() + b.size());
    bool added = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::int32_t at = table.insert(a[i], static_cast<std::int32_t>(u.placements.size()), &added);
        if (added) u.placements.emplace_back();
        // Overwritten on a repeat, so in_a ends at the last occurrence: a = [7, 3, 7] leaves 7
        // with in_a 2.
        u.placements[static_cast<std::size_t>(at)].in_a = static_cast<std::int32_t>(i);
        u.index_a[i] = at;
    }
    u.in_a = u.placements.size();
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::int32_t at = table.insert(b[i], static_cast<std::int32_t>(u.placements.size()), &added);
        if (added) u.placements.emplace_back();
        Placement& place = u.placements[static_cast<std::size_t>(at)];
        // in_b is still kAbsent only at an identifier's first occurrence in b, so shared and in_b
        // count each identifier once.
        u.shared += place.in_a != kAbsent && place.in_b == kAbsent;
        u.in_b += place.in_b == kAbsent;
        place.in_b = static_cast<std::int32_t>(i);
        u.index_b[i] = at;
    }
    return u;
}

}  // namespace vandrel

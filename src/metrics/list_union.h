// The distinct identifiers of two lists, each with its place in either list,
// found through a hash table of identifiers: what the FKS distance and the set
// comparisons read their lists through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vandrel {

// The place of an identifier that a list does not hold.
inline constexpr std::int32_t kAbsent = -1;

// Identifier -> a dense index, the next free one for each new identifier, by
// linear probing in a table kept at most half full.
class IdentifierTable {
public:
    // Room for `most` identifiers.
    explicit IdentifierTable(std::size_t most);

    // The identifier's index; a new identifier gets `next`, and *added is set.
    std::int32_t insert(std::int32_t identifier, std::int32_t next, bool* added);
    // The identifier's index, or kAbsent.
    std::int32_t find(std::int32_t identifier) const;

private:
    struct Slot {
        std::int32_t identifier = 0;
        std::int32_t index = kAbsent;
    };
    std::vector<Slot> slots_;
    std::size_t mask_;
};

// Where one identifier sits in each list: the position of its last occurrence,
// or kAbsent.
struct Placement {
    std::int32_t in_a = kAbsent;
    std::int32_t in_b = kAbsent;
};

struct ListUnion {
    // One entry per distinct identifier, in order of first appearance: those of
    // a in the order of a, then those that only b holds, in the order of b.
    std::vector<Placement> placements;
    // The union index of every element of a, and of b: the lists with each
    // identifier renamed to its place in the union.
    std::vector<std::int32_t> index_a;
    std::vector<std::int32_t> index_b;
    // How many identifiers a holds, b holds, and both hold.
    std::size_t in_a = 0;
    std::size_t in_b = 0;
    std::size_t shared = 0;
};

// One pass over each list through an IdentifierTable sized for both.
ListUnion unite(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

}  // namespace vandrel

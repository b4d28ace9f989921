// A set of choices that Python names by integer: the reduction policies, the
// scoring algorithms, the selection strategies. Each is an enum with one table
// of names and values beside it, from which both its range check and the
// module's name dict are taken, so a choice is added in exactly one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace vandrel {

template <class Enum>
struct Choice {
    const char* name;
    Enum value;
};

// The integer a Python caller passes for the value.
template <class Enum>
constexpr std::int32_t code_of(Enum value) {
    return static_cast<std::int32_t>(value);
}

// The table lists the values 0, 1, ..., size-1 in this order, so that a value
// names a choice exactly when it lies below the table's size.
template <class Table>
constexpr bool numbered_in_order(const Table& table) {
    std::int32_t expected = 0;
    for (const auto& choice : table) {
        if (code_of(choice.value) != expected++) return false;
    }
    return true;
}

// The message ends in "0..<size-1>)", so the range it states is the table's.
constexpr bool states_range_of(std::string_view message, std::size_t size) {
    if (size == 0 || size > 10) return false;
    const char tail[] = {'0', '.', '.', static_cast<char>('0' + (size - 1)), ')'};
    return message.ends_with(std::string_view(tail, sizeof tail));
}

// The value names a choice of the table (numbered_in_order). Compares as
// unsigned, so negative values fail too.
template <class Table>
constexpr bool names_choice(const Table& table, std::int32_t value) {
    return static_cast<std::uint32_t>(value) < table.size();
}

// The choice that value names; std::invalid_argument(message) for any other value.
template <class Enum, std::size_t N>
Enum check_choice(const std::array<Choice<Enum>, N>& table, std::int32_t value, const char* message) {
    if (!names_choice(table, value)) throw std::invalid_argument(message);
    return static_cast<Enum>(value);
}

}  // namespace vandrel

// Go's printability tables (see isprint_tables.cpp). Pairs of inclusive ranges
// of printable runes, and single runes inside those ranges that are not.
#pragma once

#include <cstdint>
#include <span>

namespace kopa::gotext::detail {

extern const std::span<const uint16_t> kIsPrint16;
extern const std::span<const uint16_t> kIsNotPrint16;
extern const std::span<const uint32_t> kIsPrint32;
// Entries are offsets from 0x10000.
extern const std::span<const uint16_t> kIsNotPrint32;

}  // namespace kopa::gotext::detail

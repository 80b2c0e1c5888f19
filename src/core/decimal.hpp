// Rounding to n decimals the way the engine rounds everywhere: the exact binary
// value of the double goes to the nearest multiple of 10^-n, halves to even,
// and the result is the double nearest that decimal (6.25 -> 6.2, 0.015 -> 0.01).
#pragma once

namespace tavrik::core {

double round_half_even(double value, int decimals);

}  // namespace tavrik::core

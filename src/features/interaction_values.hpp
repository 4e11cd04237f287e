// The values of the automatic interaction columns, computed the same way
// for training, evaluation and prediction rows.
#pragma once

namespace korvane {

// NaN when either value is NaN, else a * b (infinite factors pass through).
double interaction_product(double a, double b);

// NaN when either value is NaN; else the low 8 bits of
// (key(b) * 97) XOR (key(a) * 67) with wrap-around multiplication, as f64,
// where key truncates toward zero and saturates at the i64 range ends. The
// factor 67 belongs to the first (smaller-index) column of the pair.
double interaction_hash(double a, double b);

}  // namespace korvane

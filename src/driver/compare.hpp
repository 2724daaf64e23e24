// The byte-by-byte comparison of the two sources in one of five table styles.
#pragma once

namespace niblo {

// Compares the two sources the plan opened; returns 3 when their lengths differ, else 0.
int compare_sources();

}  // namespace niblo

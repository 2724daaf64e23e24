// The instruction sets among which the finder and the checksum choose their inner loops.
// The program always runs automatic: the widest kernel the processor has. Tests pin each
// kernel in turn (pin_finder_kernel, pin_chsum_kernel), so that the portable loops, which
// x86 processors never pick on their own, are checked as closely as the vector ones.
#pragma once

namespace niblo {

enum class kernel { automatic, portable, sse2, avx2 };

}  // namespace niblo

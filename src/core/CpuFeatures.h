// Instruction-set extensions of the processor the process runs on, for the
// kernels that pick a vector form at run time.
//
// Each answer is read from the processor (cpuid, and the operating system's
// register-state mask for AVX) the first time it is asked and kept; nothing is
// read while the library loads. cpuid is slow under a hypervisor (microseconds
// a query), so only the leaves an answer needs are read.
//
// Thread safety: any number of threads may ask at once.
#pragma once

namespace Quelix {

// True where the processor has SSSE3 (pshufb). False on processors other than x86.
bool CpuHasSsse3();
// True where the processor has AVX2 and the operating system saves the AVX
// registers. False on processors other than x86.
bool CpuHasAvx2();
// True where the processor has BMI1, BMI2 and LZCNT (the bit-manipulation
// instructions the code-block coders' second form is compiled for). False on
// processors other than x86.
bool CpuHasBmi2AndLzcnt();

}  // namespace Quelix

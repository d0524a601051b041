/*
 * Answers processor feature questions. On x86 with GCC or Clang it reads cpuid, and for AVX2 also
 * XCR0. Elsewhere every query is false. Each public query caches its answer in a function-local
 * static, so the probe runs once, on the first call, and C++ guarantees that this initialization
 * is thread-safe.
 */
#include "core/CpuFeatures.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define QX_CPU_FEATURES_X86 1
#endif

namespace Quelix {

#if defined(QX_CPU_FEATURES_X86)
namespace {

bool readSsse3()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_SSSE3) != 0;
}

bool readAvx2()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 7 is read only when the processor reports it as a valid basic leaf.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // xgetbv is usable only when OSXSAVE is set; without it the instruction faults.
    if (!(c & bit_OSXSAVE)) return false;
    // XCR0: the operating system saves the XMM (bit 1) and YMM (bit 2) state.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

bool readBmi2AndLzcnt()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    if (!(b & bit_BMI) || !(b & bit_BMI2)) return false;
    // LZCNT: bit 5 of ECX in the extended leaf 0x80000001.
    if (!__get_cpuid(0x80000001u, &a, &b, &c, &d)) return false;
    return (c & (1u << 5)) != 0;
}

}  // namespace

bool CpuHasSsse3()
{
    // This is initialized once on first use; concurrent callers wait for that one call.
    static const bool has = readSsse3();
    return has;
}

bool CpuHasAvx2()
{
    static const bool has = readAvx2();
    return has;
}

bool CpuHasBmi2AndLzcnt()
{
    static const bool has = readBmi2AndLzcnt();
    return has;
}
#else
bool CpuHasSsse3() { return false; }
bool CpuHasAvx2() { return false; }
bool CpuHasBmi2AndLzcnt() { return false; }
#endif

}  // namespace Quelix

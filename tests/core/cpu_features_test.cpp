#include "core/CpuFeatures.h"

#include <gtest/gtest.h>

using namespace Quelix;

// The answers match the compiler's own processor probe (libgcc's), which reads the
// same cpuid leaves and register-state mask in its own way.
TEST(CpuFeatures, AgreeWithCompilerProbe)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    EXPECT_EQ(__builtin_cpu_supports("ssse3") != 0, CpuHasSsse3());
    EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, CpuHasAvx2());
    bool bmi2AndLzcnt = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#if !defined(__clang__)  // clang's probe does not name LZCNT
    bmi2AndLzcnt = bmi2AndLzcnt && __builtin_cpu_supports("lzcnt");
    EXPECT_EQ(bmi2AndLzcnt, CpuHasBmi2AndLzcnt());
#else
    if (CpuHasBmi2AndLzcnt()) { EXPECT_TRUE(bmi2AndLzcnt); }
#endif
#else
    EXPECT_FALSE(CpuHasSsse3());
    EXPECT_FALSE(CpuHasAvx2());
    EXPECT_FALSE(CpuHasBmi2AndLzcnt());
#endif
    // Asked again, the kept answers.
    EXPECT_EQ(CpuHasSsse3(), CpuHasSsse3());
    EXPECT_EQ(CpuHasAvx2(), CpuHasAvx2());
    EXPECT_EQ(CpuHasBmi2AndLzcnt(), CpuHasBmi2AndLzcnt());
}

// A handle context for the coding-core tests, set up and torn down like the
// library handle does it.
#pragma once

#include <functional>

#include "j2k/core/J2kEnv.h"

using namespace qxj2k;

struct TestEnv {
    j2k_env env;
    j2k_allocator alloc{};
    TestEnv()
    {
        env.allocator = &alloc;
        Qx_StartupCompressionSystem(&env);
    }
    ~TestEnv()
    {
        j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    }
    j2k_env* operator&() { return &env; }
    // Runs f as a library entry and returns its status.
    int run(const std::function<void()>& f) { return j2k_call_entry(&env, f); }
};

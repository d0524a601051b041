// Module-handle tokens: every configuration parser receives the token of its
// configuration as an opaque pointer-sized value; the built-in resource parsers
// compare it with these, and each configuration family registers its built-in
// models under its own token (features/BuiltinModels.h).
#pragma once

extern void* const P_USING_FF_CONFIG;  // 1: face attributes (no caller)
extern void* const P_USING_FP_CONFIG;  // 2: face finder, configuration 0 ("legacy")
extern void* const P_USING_FA_CONFIG;  // 3: face-quality evaluators
extern void* const P_USING_FR_CONFIG;  // 4: no caller
extern void* const P_USING_VE_CONFIG;  // 5: virtual extension (no caller)
extern void* const P_USING_FD_CONFIG;  // 6: face finder, configuration 1 ("High Accuracy")
extern void* const P_USING_IA_CONFIG;  // 7: no caller
extern void* const P_USING_FS_CONFIG;  // 8: face finder, configuration 2 ("mobile")

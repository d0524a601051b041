/* A host built against an installed Lumivex. */
#include <qxic.h>
#include <VuzaDozuru_SDK.h>

#include <stdio.h>

int main(void)
{
    qxic_t* ctx = qxic_create();
    VuzaDozuru_SDK_Lib* finder = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    int ok = ctx && finder;
    if (ctx) qxic_destroy(ctx);
    if (finder) VuzaDozuru_SDK_Release(finder);
    printf(ok ? "ok\n" : "failed\n");
    return ok ? 0 : 1;
}

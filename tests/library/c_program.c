/* A plain C host: includes every public header, links libLumivex.so and calls
 * into the library through them. */
#include "all_headers.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    qxic_t* ctx = qxic_create();
    VuzaDozuru_SDK_Lib* finder;
    uint32_t count = 0;
    if (!ctx) return 1;
    if (qxic_get_width(ctx) != 0 || qxic_destroy(ctx) != 0) return 2;
    if (strcmp(qxic_get_error_name(0), "QXIC_NO_ERRORS") != 0) return 3;
    finder = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    if (!finder) return 4;
    if (VuzaDozuru_SDK_GetObjectsCount(finder, &count) != 0 || count != 0) return 5;
    if (VuzaDozuru_SDK_Release(finder) != 0) return 6;
    printf("ok\n");
    return 0;
}

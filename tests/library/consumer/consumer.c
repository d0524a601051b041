/* A host built against an installed Lumivex. Besides two engines and the version
 * the package was found with (when the build says it), it checks that
 * the installed library finds its own data (the "High Accuracy" landmark model in
 * <prefix>/share/lumivex, with no main bundle named) and its frame-reading module
 * (<libdir>/lumivex), and that nothing of OpenCV's video and image-file libraries
 * is loaded before a camera source is set. */
#include <lumivex.h>
#include <qxic.h>
#include <VuzaDozuru_SDK.h>

#include <stdio.h>
#include <string.h>

/* The first line of /proc/self/maps naming `name`, copied to `line`; 0 when none. */
static int mapped(const char* name, char* line, size_t size)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    int found = 0;
    if (!maps) return 0;
    while (!found && fgets(line, (int)size, maps)) found = strstr(line, name) != NULL;
    fclose(maps);
    return found;
}

int main(int argc, char** argv)
{
    const char* prefix = argc > 1 ? argv[1] : "";
    char line[4096];
    qxic_t* ctx = qxic_create();
    VuzaDozuru_SDK_Lib* finder = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    int ok = ctx && finder;
    if (ctx) qxic_destroy(ctx);
    if (finder) VuzaDozuru_SDK_Release(finder);

#ifdef LUMIVEX_PACKAGE_VERSION
    /* The package found is the library's own version: "... version 2.14.1 r..." */
    {
        const char* version = lumivex_get_version();
        const char* at = strstr(version, "version " LUMIVEX_PACKAGE_VERSION " ");
        if (!at) {
            printf("the package says %s, the library \"%s\"\n", LUMIVEX_PACKAGE_VERSION, version);
            ok = 0;
        }
    }
#endif
    if (mapped("libopencv_videoio", line, sizeof line) || mapped("liblumivex-frames", line, sizeof line)) {
        printf("loaded at start: %s", line);
        ok = 0;
    }
    lumivex_error_t error = {NULL, 0};
    if (!lumivex_set_static_property_string(LUMIVEX_STATIC_PROPERTY_FACE_MODEL, "High Accuracy", &error)) {
        printf("\"High Accuracy\" refused: %lld\n", (long long)error.code);
        ok = 0;
    }
    if (!lumivex_platform_set_camera(2, "synthetic:/usr/lib/python3/dist-packages/skimage/data/astronaut.png")) {
        printf("synthetic camera refused\n");
        ok = 0;
    } else if (!mapped("liblumivex-frames", line, sizeof line) || !strstr(line, prefix)) {
        printf("frame-reading module not loaded from %s\n", prefix);
        ok = 0;
    }
    printf(ok ? "ok\n" : "failed\n");
    return ok ? 0 : 1;
}

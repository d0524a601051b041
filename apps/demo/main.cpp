// Demo host: runs the furthest capability the library has on built-in sample input.
#include <cstdio>

int main()
{
    std::printf("Lumivex %s\n", LUMIVEX_VERSION);
    return 0;
}

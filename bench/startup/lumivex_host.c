/* A C program that links libLumivex.so and returns from main at once: what every
 * host pays to load the library (its NEEDED list, relocations and static
 * initialisers). */
int main(void) { return 0; }

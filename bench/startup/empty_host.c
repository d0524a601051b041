/* The peer of the start-up benchmark: a C program that links nothing of ours. */
int main(void) { return 0; }

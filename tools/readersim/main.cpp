#include <cstdio>
int main() { std::puts("readersim: nothing to run yet"); return 0; }

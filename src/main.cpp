#include <cstdio>

int main() {
    std::puts("Tessary: the host core is built; the window comes later.");
    return 0;
}

#include <cstdio>

int main(int argc, char** argv) {
    std::puts("Korvanel");
    return 0;
}

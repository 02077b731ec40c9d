#include <cstdio>

#include "Host.h"

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2) {
        std::fputs("usage: tavrel-host [options] describe [--json|--markdown]\n", stderr);
        return 2;
    }
    return 0;
}

// A process that exists until its standard input ends: a target that is running.
#include <cstdio>

int main()
{
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}

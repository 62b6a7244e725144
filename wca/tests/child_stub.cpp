// Stand-in program for the child-process tests: started under a name ending in "_exit3" it
// ends at once with status 3; under any other name it waits (at most a minute) for a signal.
#include <cstring>
#include <unistd.h>

int main(int, char **argv)
{
    const char *name = argv[0] ? argv[0] : "";
    size_t n = std::strlen(name);
    if (n >= 6 && std::strcmp(name + n - 6, "_exit3") == 0)
        return 3;
    for (int i = 0; i < 600; i++)
        usleep(100000);
    return 0;
}

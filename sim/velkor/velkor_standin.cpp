// Stand-in of the SOAP daemon for supervision tests: a native program (so that its command
// line shows its own path) that records each start and then waits for a signal.
//
// Each start appends "<pid>\n" to $DEVICE_ROOT/velkor.starts (DEVICE_ROOT defaults to "/");
// SIGTERM or SIGINT ends it with status 0, SIGKILL as usual.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

} // namespace

int main()
{
    const char *root = getenv("DEVICE_ROOT");
    std::string path = std::string(root && *root ? root : "/") + "/velkor.starts";
    if (FILE *f = fopen(path.c_str(), "a")) {
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    while (!stop)
        pause();
    return 0;
}

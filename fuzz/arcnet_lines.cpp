// Call-control link: bytes as they arrive on the socket, split across reads at places the
// fuzzer chooses, through the link's line framing, classification and reply rules.
#include "arcnet.h"
#include "fuzz_util.h"

#include <mqueue.h>

// What the link sends goes to the router queue; here every record is taken at once (the real
// queue's retries and back-off sleeps would only slow the run).
extern "C" int mq_send(mqd_t, const char *, size_t, unsigned) { return 0; }

namespace {
int fuzz_set_oid(const char *, const char *) { return 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static arcnet_t s;
    arcnet_init(&s, -1);
    s.set_oid = fuzz_set_oid;
    FuzzedDataProvider in(data, size);
    s.pending = in.ConsumeBool() ? 5 : 0;  // a command in flight, or none
    while (in.remaining_bytes() > 0) {
        size_t n = in.ConsumeIntegralInRange<size_t>(1, ARCNET_CHUNK);
        std::string chunk = in.ConsumeBytesAsString(n);
        arcnet_handle_chunk(&s, chunk.data(), chunk.size());
    }
    arcnet_status_wait_idle(1000);
    return 0;
}

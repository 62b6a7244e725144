// Controller link: bytes from the serial line, split across reads, with a command pending or
// not, through the link's frame classification.
#include "pic.h"
#include "wca_commands.h"
#include "fuzz_util.h"

#include <cstring>

namespace {
int fuzz_send(void *, unsigned, uint32_t, uint32_t, uint32_t, const void *, uint32_t) { return 0; }
int fuzz_write(void *, const void *, size_t) { return 0; }
int fuzz_none(void *) { return 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static pic_link_t link;
    pic_io_t io{};
    io.send = fuzz_send;
    io.write = fuzz_write;
    io.reset = fuzz_none;
    io.password_reset = fuzz_none;
    io.line = -1;
    pic_init(&link, io);
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        // The command in flight: its requester and bytes.
        link.pending.src = in.ConsumeIntegralInRange<uint32_t>(1, 16);
        link.pending.id = MSG_PIC_COMMAND;
        std::string cmd = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 8));
        std::memcpy(link.pending.data, cmd.data(), cmd.size());
        link.pending.len = static_cast<uint32_t>(cmd.size());
    }
    link.status.mode = static_cast<decltype(link.status.mode)>(in.ConsumeIntegralInRange<int>(0, 3));
    while (in.remaining_bytes() > 0 && link.error == 0) {
        std::string chunk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 64));
        pic_handle_input(&link, chunk.data(), chunk.size());
    }
    return 0;
}

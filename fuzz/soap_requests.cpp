// SOAP bridge: a request text as read from its queue, then the records that could answer it.
#include "soap_connector.h"
#include "fuzz_util.h"

#include <cstring>

namespace {
// Feeds a SOAP bridge one request and then a series of records, with stubs that do nothing and
// return 0 in place of its input and output. After each record the clock moves forward and the
// deadline is checked; when the bridge is then not open, another request is taken from the input.
uint64_t fuzz_clock;
int fuzz_send(void *, unsigned, uint32_t, uint32_t, const void *, uint32_t) { return 0; }
int fuzz_timer(void *, int, uint32_t, int) { return 0; }
int fuzz_open(void *, const char *) { return 0; }
int fuzz_write(void *, const void *, size_t) { return 0; }
void fuzz_close(void *) {}
void fuzz_check(void *) {}
uint64_t fuzz_now(void *) { return fuzz_clock; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const soap_io_t io = {fuzz_send, fuzz_timer, fuzz_open, fuzz_write,
                                 fuzz_close, fuzz_check, fuzz_now, nullptr};
    static soap_bridge_t b;
    soap_bridge_init(&b);
    // The bridge and clock outlive a call, so both are set again here to make an input replay the
    // same way.
    fuzz_clock = 1000;
    FuzzedDataProvider in(data, size);
    std::string request = in.ConsumeRandomLengthString(SOAP_REQUEST_SIZE + 64);
    soap_handle_request(&b, &io, request.data(), request.size());
    while (in.remaining_bytes() > 0) {
        static message_t record;
        // Clears the previous record's bytes, which a shorter body would leave behind its end.
        std::memset(&record, 0, sizeof record);
        record.src = in.ConsumeIntegralInRange<uint32_t>(0, 16);
        record.id = in.ConsumeIntegral<uint16_t>();
        // This cap is what bounds the copy into record.data.
        std::string body = in.ConsumeRandomLengthString(MESSAGE_DATA_SIZE);
        std::memcpy(record.data, body.data(), body.size());
        record.len = static_cast<uint32_t>(body.size());
        soap_handle_record(&b, &io, &record);
        fuzz_clock += in.ConsumeIntegralInRange<uint64_t>(0, 70000);
        soap_check_deadline(&b, &io);
        if (!b.open) {
            request = in.ConsumeRandomLengthString(SOAP_REQUEST_SIZE + 64);
            soap_handle_request(&b, &io, request.data(), request.size());
        }
    }
    return 0;
}

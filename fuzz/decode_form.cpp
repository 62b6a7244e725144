// Upload decoder: a whole request body (its first line the boundary) through the multipart
// parser; the file part goes to /dev/null.
#include "decode_form.h"
#include "decode.h"
#include "fuzz_util.h"

#include <fcntl.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string_view body(reinterpret_cast<const char *>(data), size);
    std::string boundary;
    size_t start = 0;
    if (decode_form_boundary(body, boundary, start) != 0)
        return 0;
    decode_opts_t opts;
    opts.quiet = true;
    std::string name;
    decode_form_parse(body, boundary, start, sink, opts, name);
    return 0;
}

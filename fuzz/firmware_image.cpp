// Controller firmware image: a whole image file (XML header and blocks) opened as the link opens
// it, its version fields read, and the hex pairs of the input decoded.
#include "firmware.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_as_file(data, size);
    pic_firmware_t image{};
    if (firmware_open(path.c_str(), &image) == 0 && image.xpath) {
        uint32_t number = 0;
        xpath_get_vers_int(image.xpath, "/XML/Header/Version", &number);
        xmlXPathObjectPtr blocks = xmlXPathEvalExpression(BAD_CAST "/XML/Firmware/Block/Data", image.xpath);
        if (blocks && blocks->nodesetval) {
            for (int i = 0; i < blocks->nodesetval->nodeNr && i < 64; i++) {
                xmlChar *text = xmlNodeGetContent(blocks->nodesetval->nodeTab[i]);
                static uint8_t out[FIRMWARE_BLOCK_SIZE];
                size_t count = 0;
                if (text)
                    firmware_hex_decode(reinterpret_cast<const char *>(text), out, sizeof out, &count);
                xmlFree(text);
            }
        }
        xmlXPathFreeObject(blocks);
    }
    firmware_close(&image);
    std::string text(reinterpret_cast<const char *>(data), size);
    firmware_version_number(text.c_str(), 99);
    static uint8_t out[FIRMWARE_BLOCK_SIZE];
    size_t count = 0;
    firmware_hex_decode(text.c_str(), out, sizeof out, &count);
    return 0;
}

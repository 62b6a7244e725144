// Controller firmware image (an XML document despite its ".bin" name) and its download over
// the controller link's serial line. The image is parsed without network access, without
// loading a DTD and without substituting entities; the header gives the product, version, chip
// and version ranges the controller must fit, and each /XML/Firmware/Block carries one block of
// 2052 bytes in hexadecimal pairs with the checksum the controller must report for it.
#include "firmware.h"

#include "device_path.h"
#include "logging.h"
#include "pic.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

namespace {

constexpr uint8_t CR = 0x0D;
constexpr const char *FILE_NAME = "src/firmware";
constexpr const char *DEFAULT_IMAGE = "/WendroCA/etc/pic_fw.bin";

// A macro rather than a function, so that __func__ and __LINE__ name the place that logs. The
// functions here pass the value of wca_log on as their error, which is why it stands in return
// statements and assignments.
#define FW_LOG(level, code, ...) wca_log(level, code, __func__, FILE_NAME, __LINE__, __VA_ARGS__)

const char *firmware_retries(int left) { return left == 1 ? "retry" : "retries"; }

// Searches by length with memcmp because the bytes come straight from the serial line: they may
// contain zeros and need no terminator, both of which would defeat strstr.
bool firmware_holds(const uint8_t *buffer, size_t count, const char *text)
{
    size_t length = std::strlen(text);
    // The bound is written as a sum because count - length would wrap around for an unsigned size
    // when fewer bytes than the text are held; here the loop simply does not run.
    for (size_t i = 0; i + length <= count; i++)
        if (std::memcmp(buffer + i, text, length) == 0)
            return true;
    return false;
}

bool firmware_holds_cr(const uint8_t *buffer, size_t count)
{
    return std::memchr(buffer, CR, count) != nullptr;
}

// Deleter for unique_ptr: libxml2 objects need their own free function, and with it the early
// returns below release the result without further code.
struct xpath_object_free {
    void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};
using xpath_object_ptr = std::unique_ptr<xmlXPathObject, xpath_object_free>;

struct xpath_context_free {
    void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
using xpath_context_ptr = std::unique_ptr<xmlXPathContext, xpath_context_free>;

// Writes a command and reads its answer into an empty buffer until a CR is held.
int firmware_command(int line, const uint8_t *command, size_t length, uint8_t *answer,
                     size_t *count)
{
    *count = 0;
    // The count was set to zero first, so bytes of an earlier answer in the same buffer are
    // overwritten rather than taken for the start of this one.
    int error = firmware_pic_write(line, command, length);
    if (error == 0)
        error = firmware_pic_read(line, FIRMWARE_BLOCK_SIZE, answer, count);
    // The read fills at most FIRMWARE_BLOCK_SIZE bytes, so the terminator may land at that index:
    // answer must have room for one byte more than the block size, as the array in firmware_check
    // has.
    if (error == 0)
        answer[*count] = 0;
    return error;
}

// Reads answers into buffer until one of the texts is held; *which is its index.
int firmware_read_until(int line, uint8_t *buffer, size_t *count, const char *first,
                        const char *second, int *which)
{
    int error = 0;
    *which = -1;
    // Unlike firmware_command this keeps what the buffer already holds and appends to it, so the
    // caller sets *count. Answers ahead of the wanted text stay in the buffer, and a text split
    // over two reads is still found. The loop ends without a match only through an error from
    // firmware_pic_read: silence on the line, a failing read or a full buffer.
    while (error == 0 && *which < 0) {
        error = firmware_pic_read(line, FIRMWARE_BLOCK_SIZE, buffer, count);
        // The first text wins when both are held.
        if (error == 0 && firmware_holds(buffer, *count, first))
            *which = 0;
        else if (error == 0 && second != nullptr && firmware_holds(buffer, *count, second))
            *which = 1;
    }
    return error;
}

// Both bounds are inclusive: a version equal to min or max fits. The numbers are those of
// firmware_version_number, so comparing them compares the major part first, then the others.
int firmware_check_range(const char *what, uint32_t version, uint32_t min, uint32_t max)
{
    if (version < min)
        return FW_LOG(LOG_ERR, 14, "%s version %d is too old, min %d", what,
                      static_cast<int>(version), static_cast<int>(min));
    if (version > max)
        return FW_LOG(LOG_ERR, 14, "%s version %d is too new, max %d", what,
                      static_cast<int>(version), static_cast<int>(max));
    return 0;
}

// Decodes the Data of every block into a bounded buffer before anything is sent, so that an
// image with an oversized block never leaves the controller in its bootloader.
int firmware_check_blocks(xmlXPathObjectPtr blocks, xmlDocPtr doc)
{
    int error = 0;
    int total = blocks->nodesetval != nullptr ? blocks->nodesetval->nodeNr : 0;
    for (int i = 0; error == 0 && i < total; i++) {
        xpath_context_ptr block(xmlXPathNewContext(doc));
        if (!block)
            return FW_LOG(LOG_ERR, 14, "failed to create xPath context");
        // With the context's node set to this block, the relative path "Data" finds the child of
        // this block and not that of another one.
        block->node = blocks->nodesetval->nodeTab[i];
        char *data = nullptr;
        error = xpath_get_string(block.get(), "Data", &data);
        if (error != 0) {
            error = FW_LOG(LOG_ERR, 14, "failed to get data %d", i);
        } else {
            uint8_t bytes[FIRMWARE_BLOCK_SIZE];
            size_t count = 0;
            // The decoded bytes are thrown away; only the count matters. It goes on past the
            // capacity, so 2053 pairs give 2053 while 2052 bytes are stored, and the check below
            // sees the excess without an overflow.
            firmware_hex_decode(data, bytes, sizeof bytes, &count);
            if (count > FIRMWARE_BLOCK_SIZE)
                error = FW_LOG(LOG_ERR, 14, "firmware block %d too long", i);
        }
        free(data);
    }
    return error;
}

} // namespace

// Packs up to three dotted parts into one comparable number, eight bits each: "1.2.3" gives
// 0x010203, or 66051. A part ends at its first non-digit, and missing parts count as 0. A null or
// empty text gives 0. The parts are not limited here, so one above 255 carries into the part
// before it.
uint32_t firmware_version_number(const char *text, uint32_t star_value)
{
    uint32_t number = 0;
    const char *part = text != nullptr ? text : "";
    for (int i = 0; i < 3; i++) {
        uint32_t value = 0;
        // With star_value 99, "2.*.*" becomes 2 * 65536 + 99 * 256 + 99 = 156515. The star fills
        // only its own part: "2.*" ends after the second and leaves the third at 0, giving 156416.
        if (*part == '*') {
            value = star_value;
        } else {
            for (const char *p = part; *p >= '0' && *p <= '9'; p++)
                value = value * 10 + static_cast<uint32_t>(*p - '0');
        }
        number += value << (8 * (2 - i));
        const char *dot = std::strchr(part, '.');
        if (dot == nullptr)
            break;
        part = dot + 1;
    }
    return number;
}

// Turns text into bytes and skips what cannot start a pair, such as blanks and line breaks: "0A
// 1F" gives 0x0A and 0x1F with a count of 2. Bytes beyond the capacity are counted but not stored,
// so the caller compares *count with its capacity to notice them. Null text gives a count of 0.
void firmware_hex_decode(const char *text, uint8_t *out, size_t capacity, size_t *count)
{
    size_t n = 0;
    size_t length = text != nullptr ? std::strlen(text) : 0;
    for (size_t i = 0; i < length;) {
        char c = text[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
            // The zeros end the string for strtoul. When no second hexadecimal digit follows, the
            // pair holds one digit, so a last "7" gives 0x07.
            char pair[3] = {c, 0, 0};
            if (i + 1 < length && std::isxdigit(static_cast<unsigned char>(text[i + 1])))
                pair[1] = text[i + 1];
            if (n < capacity)
                out[n] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
            n++;
            i += 2;
        } else {
            i++;
        }
    }
    *count = n;
}

// Clears bits 4 to 7, so chips that differ only there compare as equal: 0x12345678 and 0x12345698
// both become 0x12345608. Both sides of a comparison must go through it.
uint32_t firmware_chip_mask(uint32_t chip) { return chip & ~0xF0u; }

// Gives the text of the first node the path finds, as a copy the caller frees. The copy is needed
// because the result object is released on return and the document may be closed before the text
// is used. Once the arguments are accepted, *text is null on every failure, so freeing it is
// harmless.
int xpath_get_string(xmlXPathContextPtr xpath, const char *path, char **text)
{
    if (xpath == nullptr || path == nullptr || text == nullptr)
        return FW_LOG(LOG_ERR, 22, "xpath, path or text is NULL");
    *text = nullptr;
    xpath_object_ptr result(xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(path), xpath));
    if (!result)
        return FW_LOG(LOG_ERR, 14, "failed to parse xpath %s", path);
    xmlNodeSetPtr nodes = result->type == XPATH_NODESET ? result->nodesetval : nullptr;
    xmlNodePtr first = nodes != nullptr && nodes->nodeNr > 0 ? nodes->nodeTab[0] : nullptr;
    xmlNodePtr child = first != nullptr ? first->children : nullptr;
    // An empty element has no child and counts as not found. Only the first child is read, so text
    // with a comment inside ends there: "1.2", a comment and ".3" give "1.2".
    if (child == nullptr || (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)
        || child->content == nullptr)
        return FW_LOG(LOG_ERR, 14, "no %s nodes found in file", path);
    *text = strdup(reinterpret_cast<const char *>(child->content));
    return *text != nullptr ? 0 : FW_LOG(LOG_ERR, ENOMEM, "out of memory");
}

int xpath_get_vers_int(xmlXPathContextPtr xpath, const char *path, uint32_t *number)
{
    char *text = nullptr;
    int error = number != nullptr ? xpath_get_string(xpath, path, &text)
                                  : FW_LOG(LOG_ERR, 22, "number is NULL");
    if (error == 0) {
        // The element's name chooses what "*" means: 0 for a path containing "min", in either
        // case, and 99 otherwise. So a star opens the range downwards in a minimum and upwards in
        // a maximum. A new path for a lower bound must contain "min" too.
        bool is_min = strcasestr(path, "min") != nullptr;
        *number = firmware_version_number(text, is_min ? 0 : 99);
    }
    free(text);
    return error;
}

// Fills the image step by step, and the first error skips the remaining steps. On failure the
// parts already obtained stay in the image, so the caller must pass a zeroed structure and call
// firmware_close whatever the result. A null path selects the default image.
int firmware_open(const char *path, pic_firmware_t *image)
{
    if (image == nullptr)
        return FW_LOG(LOG_ERR, 22, "firmware structure is NULL");
    int error = 0;
    std::string file = path != nullptr ? std::string(path) : device_path(DEFAULT_IMAGE);
    if (file.size() > FIRMWARE_PATH_MAX)
        error = FW_LOG(LOG_ERR, 22, "firmware path is longer than %d characters",
                       FIRMWARE_PATH_MAX);
    if (error == 0) {
        image->path = strdup(file.c_str());
        if (image->path == nullptr)
            error = FW_LOG(LOG_ERR, ENOMEM, "out of memory");
    }
    if (error == 0) {
        // No network, no DTD loading, no entity substitution: the image is data, nothing more.
        image->doc = xmlReadFile(image->path, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (image->doc == nullptr)
            error = FW_LOG(LOG_ERR, 14, "failed to parse %s", image->path);
    }
    if (error == 0) {
        image->xpath = xmlXPathNewContext(image->doc);
        if (image->xpath == nullptr)
            error = FW_LOG(LOG_ERR, 14, "failed to create xPath context");
    }
    if (error == 0)
        error = xpath_get_string(image->xpath, "/XML/Header/Product", &image->product);
    if (error == 0)
        error = xpath_get_string(image->xpath, "/XML/Header/Version", &image->version);
    if (error == 0)
        error = xpath_get_string(image->xpath, "/XML/Header/ChipID", &image->chip_id);
    if (error == 0)
        error = xpath_get_vers_int(image->xpath, "/XML/Header/MinApplicationVersion",
                                   &image->min_app);
    if (error == 0)
        error = xpath_get_vers_int(image->xpath, "/XML/Header/MaxApplicationVersion",
                                   &image->max_app);
    if (error == 0)
        error = xpath_get_vers_int(image->xpath, "/XML/Header/MinBootloaderVersion",
                                   &image->min_bl);
    if (error == 0)
        error = xpath_get_vers_int(image->xpath, "/XML/Header/MaxBootloaderVersion",
                                   &image->max_bl);
    return error;
}

int firmware_close(pic_firmware_t *image)
{
    if (image == nullptr)
        return 0;
    free(image->path);
    free(image->product);
    free(image->version);
    free(image->chip_id);
    // The context refers to the document, so it goes first.
    if (image->xpath != nullptr)
        xmlXPathFreeContext(image->xpath);
    if (image->doc != nullptr)
        xmlFreeDoc(image->doc);
    // Zeroing drops the freed pointers, so closing the same image twice does nothing the second
    // time. It also clears force.
    std::memset(image, 0, sizeof *image);
    return 0;
}

// Appends to the buffer at *count until a CR is held anywhere in it, the size is reached or an
// error occurs. The caller therefore initialises *count. If a CR is already held, a call still
// does one successful read and then returns, which lets callers loop for more bytes.
int firmware_pic_read(int line, size_t size, uint8_t *buffer, size_t *count)
{
    int error = 0;
    do {
        if (*count >= size)
            return FW_LOG(LOG_ERR, ENOBUFS, "answer buffer from PIC is full, %zu bytes", *count);
        error = 0;
        for (int attempt = 0; attempt < FIRMWARE_ATTEMPTS; attempt++) {
            int left = FIRMWARE_ATTEMPTS - 1 - attempt;
            fd_set readable;
            // Set and timeout are built anew for each attempt because select changes the set, and
            // on Linux the timeout as well.
            FD_ZERO(&readable);
            FD_SET(line, &readable);
            timeval wait = {1, 0};
            int ready = select(line + 1, &readable, nullptr, nullptr, &wait);
            if (ready == 1 && FD_ISSET(line, &readable)) {
                // Forgets the timeouts of earlier attempts, so a late answer counts as success.
                // Each attempt waits up to one second; a silent line fails after FIRMWARE_ATTEMPTS
                // of them.
                error = 0;
                break;
            }
            if (ready == 0)
                error = FW_LOG(LOG_ERR, 62, "select timeout for data from PIC, %d %s left", left,
                               firmware_retries(left));
            else if (ready < 0)
                error = FW_LOG(LOG_ERR, errno, "select failed for data from PIC, %d %s left",
                               left, firmware_retries(left));
            else
                error = FW_LOG(LOG_ERR, 14,
                               "unknown response from select for data from PIC, %d %s left", left,
                               firmware_retries(left));
        }
        for (int attempt = 0; error == 0 && attempt < FIRMWARE_ATTEMPTS; attempt++) {
            int left = FIRMWARE_ATTEMPTS - 1 - attempt;
            ssize_t got = read(line, buffer + *count, size - *count);
            if (got > 0) {
                *count += static_cast<size_t>(got);
                break;
            }
            // The code is kept before logging, which may change errno. A read of 0 bytes sets no
            // errno and is reported as EIO. Only the last failed attempt becomes the function's
            // error.
            int code = got < 0 && errno != 0 ? errno : EIO;
            FW_LOG(LOG_ERR, code, "read failed from PIC, %d %s left", left, firmware_retries(left));
            if (left == 0)
                error = code;
        }
    } while (error == 0 && !firmware_holds_cr(buffer, *count) && *count < size);
    return error;
}

int firmware_pic_write(int line, const uint8_t *bytes, size_t length)
{
    size_t done = 0;
    int failures = 0;
    // write may take only part of the bytes: if 1000 of 2052 go out, the next turn sends the
    // remaining 1052 from offset 1000.
    while (done < length) {
        ssize_t wrote = write(line, bytes + done, length - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
            // Progress restores the full number of attempts, so only FIRMWARE_ATTEMPTS failures in
            // a row end the transfer.
            failures = 0;
            continue;
        }
        int code = wrote < 0 && errno != 0 ? errno : EIO;
        int left = FIRMWARE_ATTEMPTS - 1 - failures;
        FW_LOG(LOG_ERR, code, "failed to write to PIC, %d %s left", left, firmware_retries(left));
        if (++failures >= FIRMWARE_ATTEMPTS)
            return code;
    }
    return 0;
}

int firmware_check(int line, pic_firmware_t *image)
{
    if (image == nullptr)
        return FW_LOG(LOG_ERR, 22, "firmware structure is NULL");
    // A forced download sends no query at all: model, chip and version ranges stay unchecked.
    if (image->force)
        return 0;
    uint8_t answer[FIRMWARE_BLOCK_SIZE + 1];
    size_t count = 0;

    const uint8_t model[] = {0x9A, CR};
    int error = firmware_command(line, model, sizeof model, answer, &count);
    // An accepted answer starts with "K" and its payload follows at index 1. The count is tested
    // first because the bytes behind it are not part of this answer.
    if (error == 0 && (count < 1 || answer[0] != 'K'))
        error = FW_LOG(LOG_ERR, 14, "ReadModel failed %.*s", static_cast<int>(count < 2 ? count : 2),
                       reinterpret_cast<const char *>(answer));
    if (error == 0) {
        size_t product = std::strlen(image->product);
        // The model as logged ends before its CR.
        const uint8_t *cr = static_cast<const uint8_t *>(std::memchr(answer + 1, CR, count - 1));
        size_t model = cr != nullptr ? static_cast<size_t>(cr - (answer + 1)) : count - 1;
        // Only the length of the product is compared, so a longer model name that begins with it
        // also matches. The length test comes first and keeps memcmp within the bytes received.
        if (count - 1 < product || std::memcmp(answer + 1, image->product, product) != 0)
            error = FW_LOG(LOG_ERR, 19, "firmware device %.*s does not match %s",
                           static_cast<int>(model), reinterpret_cast<const char *>(answer + 1),
                           image->product);
    }

    const uint8_t chip[] = {'T', CR};
    if (error == 0)
        error = firmware_command(line, chip, sizeof chip, answer, &count);
    // Five bytes are "K" and the four raw bytes of the chip ID, highest first. The file holds the
    // same value as hexadecimal text, hence the strtoul below.
    if (error == 0 && (count < 5 || answer[0] != 'K'))
        error = FW_LOG(LOG_ERR, 14, "ReadDeviceID failed %.*s",
                       static_cast<int>(count < 2 ? count : 2),
                       reinterpret_cast<const char *>(answer));
    if (error == 0) {
        uint32_t pic_chip = (uint32_t{answer[1]} << 24) | (uint32_t{answer[2]} << 16) |
                            (uint32_t{answer[3]} << 8) | uint32_t{answer[4]};
        uint32_t file_chip = static_cast<uint32_t>(std::strtoul(image->chip_id, nullptr, 16));
        if (firmware_chip_mask(pic_chip) != firmware_chip_mask(file_chip))
            error = FW_LOG(LOG_ERR, 19, "firmware chip ID %d does not match %d",
                           static_cast<int>(firmware_chip_mask(file_chip)),
                           static_cast<int>(firmware_chip_mask(pic_chip)));
    }

    const uint8_t version[] = {'S', CR};
    if (error == 0)
        error = firmware_command(line, version, sizeof version, answer, &count);
    if (error == 0 && (count < 1 || answer[0] != 'K'))
        error = FW_LOG(LOG_ERR, 14, "ReadVersion failed %.*s",
                       static_cast<int>(count < 2 ? count : 2),
                       reinterpret_cast<const char *>(answer));
    if (error == 0 && (count < 2 || answer[1] != 'A'))
        error = FW_LOG(LOG_ERR, 14, "ReadVersion no AP version %.*s",
                       static_cast<int>(count < 2 ? count : 2),
                       reinterpret_cast<const char *>(answer));
    if (error == 0) {
        // "KAPx.y.z,BLx.y.z": the application's parts end at "." or "B", the bootloader's
        // begin after the "BL".
        const char *text = reinterpret_cast<const char *>(answer);
        // For "KAP1.2.3,BL4.5.6" the text after "KAP" is split at the "B": the bootloader gets
        // "4.5.6", the application "1.2.3,", whose comma ends the last number.
        std::string app = count > 3 ? std::string(text + 3, count - 3) : std::string();
        size_t b = app.find('B');
        std::string bl = b != std::string::npos && b + 2 <= app.size() ? app.substr(b + 2) : "";
        // Without this cut a short application version would run on into the bootloader's:
        // "1.2,BL4.5.6" would find its next dot after the 4 and read 5 as the third part. Cut to
        // "1.2," it gives 1.2.0.
        if (b != std::string::npos)
            app.resize(b);
        error = firmware_check_range("AP", firmware_version_number(app.c_str(), 0), image->min_app,
                                     image->max_app);
        if (error == 0)
            error = firmware_check_range("BL", firmware_version_number(bl.c_str(), 0),
                                         image->min_bl, image->max_bl);
    }
    return error;
}

// Sends one block and compares the checksum the controller answers with the one in the file. The
// context's node must be the Block element, as firmware_write sets it, because both paths are
// relative to it.
int firmware_write_block(int line, xmlXPathContextPtr block)
{
    if (block == nullptr || block->node == nullptr)
        return FW_LOG(LOG_ERR, 22, "block is NULL");
    int index = 0; // the block's place among its siblings, for the log lines
    for (xmlNodePtr n = block->node->prev; n != nullptr; n = n->prev)
        if (n->type == XML_ELEMENT_NODE)
            index++;
    // Zeroed because the whole buffer is sent whatever the length of Data: a shorter block is
    // padded with zeros to the full block size.
    uint8_t buffer[FIRMWARE_BLOCK_SIZE] = {};
    char *text = nullptr;
    int error = 0;
    if (xpath_get_string(block, "Data", &text) != 0)
        error = FW_LOG(LOG_ERR, 14, "failed to get data %d", index);
    if (error == 0) {
        size_t decoded = 0;
        firmware_hex_decode(text, buffer, sizeof buffer, &decoded);
        error = firmware_pic_write(line, buffer, sizeof buffer);
    }
    free(text);
    // The final free runs even when the checksum is not fetched; without this reset it would free
    // the Data text a second time.
    text = nullptr;
    size_t count = 0;
    // A checksum byte may itself be 0x0D, at which firmware_pic_read would stop early. So reading
    // goes on until ten bytes are held: one before the checksum, the eight checksum bytes and one
    // after. The answer overwrites the block just sent, which is no longer needed.
    while (error == 0 && count < 10)
        error = firmware_pic_read(line, sizeof buffer, buffer, &count);
    uint8_t checksum[FIRMWARE_CHECKSUM_SIZE] = {};
    if (error == 0 && xpath_get_string(block, "Checksum", &text) != 0)
        error = FW_LOG(LOG_ERR, 14, "failed to get checksum %d", index);
    if (error == 0) {
        size_t decoded = 0;
        firmware_hex_decode(text, checksum, sizeof checksum, &decoded);
        // The checksum starts at index 1, behind the first byte of the answer.
        if (std::memcmp(checksum, buffer + 1, sizeof checksum) != 0)
            error = FW_LOG(LOG_ERR, 14,
                           "Checksum match failed, file: %02hhx %02hhx %02hhx %02hhx %02hhx "
                           "%02hhx %02hhx %02hhx, pic: %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx "
                           "%02hhx %02hhx",
                           checksum[0], checksum[1], checksum[2], checksum[3], checksum[4],
                           checksum[5], checksum[6], checksum[7], buffer[1], buffer[2], buffer[3],
                           buffer[4], buffer[5], buffer[6], buffer[7], buffer[8]);
    }
    free(text);
    return error;
}

// Checks all blocks, switches the controller to its bootloader, sends the blocks in document order
// and starts the new application. The order matters: a failure before the switch leaves the
// running application alone, a later one stops with the bootloader active.
int firmware_write(int line, pic_firmware_t *image, int *in_bootloader)
{
    if (in_bootloader != nullptr)
        *in_bootloader = 0;
    if (image == nullptr || image->doc == nullptr || image->xpath == nullptr)
        return FW_LOG(LOG_ERR, 22, "firmware structure is NULL");
    xpath_object_ptr blocks(xmlXPathEvalExpression(
        reinterpret_cast<const xmlChar *>("/XML/Firmware/Block"), image->xpath));
    int error = 0;
    if (!blocks || blocks->type != XPATH_NODESET)
        error = FW_LOG(LOG_ERR, 14, "failed to parse xpath fw blocks");
    if (error == 0)
        error = firmware_check_blocks(blocks.get(), image->doc);

    uint8_t buffer[FIRMWARE_BLOCK_SIZE];
    size_t count = 0;
    int which = -1;
    // With force the command is left out and the controller is taken to be in its bootloader
    // already, for instance after a download that broke off.
    if (error == 0 && !image->force) {
        const uint8_t bootloader[] = {0x9B, CR};
        error = firmware_pic_write(line, bootloader, sizeof bootloader);
        if (error == 0)
            error = firmware_read_until(line, buffer, &count, "BL\r", nullptr, &which);
    }
    // Set before the first block goes out and not cleared afterwards, even on success. The caller
    // needs the return value as well to tell a finished download from one that stopped in the
    // bootloader.
    if (error == 0 && in_bootloader != nullptr)
        *in_bootloader = 1;

    int total = error == 0 && blocks->nodesetval != nullptr ? blocks->nodesetval->nodeNr : 0;
    for (int i = 0; error == 0 && i < total; i++) {
        xpath_context_ptr block(xmlXPathNewContext(image->doc));
        if (!block) {
            error = FW_LOG(LOG_ERR, 14, "failed to create xPath context");
            break;
        }
        block->node = blocks->nodesetval->nodeTab[i];
        error = firmware_write_block(line, block.get());
    }

    if (error == 0) {
        const uint8_t start[] = {'W', CR};
        // Empties the buffer so that the bootloader's earlier answer takes no room and is not
        // searched again.
        count = 0;
        error = firmware_pic_write(line, start, sizeof start);
        if (error == 0)
            error = firmware_read_until(line, buffer, &count, "AP\r", "EM\r", &which);
        // "AP" reports the application started; "EM" is the controller's refusal and turns an
        // otherwise complete transfer into an error.
        if (error == 0 && which == 1)
            error = FW_LOG(LOG_ERR, 14, "crc mismatch");
    }
    return error;
}

// The controller link's entry points: one image context per call, always released.
#define PIC_FW_LOG(level, code, ...) wca_log(level, code, __func__, "src/pic", __LINE__, __VA_ARGS__)

int pic_specific_fwdl(int line, const char *path, int force, int *in_bootloader)
{
    if (in_bootloader != nullptr)
        *in_bootloader = 0;
    // Zeroed so that firmware_close below can run after a firmware_open that failed halfway:
    // pointers not yet filled are null.
    pic_firmware_t image{};
    int error = firmware_open(path, &image);
    if (error != 0)
        PIC_FW_LOG(LOG_ERR, error, "Firmware open failed");
    image.force = force != 0 ? 1 : 0;
    if (error == 0) {
        error = firmware_check(line, &image);
        if (error != 0)
            PIC_FW_LOG(LOG_ERR, error, "Firmware check failed");
    }
    if (error == 0) {
        error = firmware_write(line, &image, in_bootloader);
        if (error != 0)
            PIC_FW_LOG(LOG_ERR, error, "Firmware write failed");
    }
    firmware_close(&image);
    return error;
}

int pic_fwdl(int line, int force, int *in_bootloader)
{
    return pic_specific_fwdl(line, nullptr, force, in_bootloader);
}

// Writes version only on success, so the caller must look at the result first. The array needs
// PIC_VERSION_SIZE + 1 bytes; a longer version in the image is cut.
int pic_get_cached_firmware_version(char version[PIC_VERSION_SIZE + 1])
{
    // A system without a default image (none installed yet) has nothing to compare: one
    // notice, not a parse failure.
    std::string file = device_path(DEFAULT_IMAGE);
    // Only a missing file is answered here. Any other failure of access goes on to firmware_open,
    // which logs its own error.
    if (access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
        FW_LOG(LOG_WARNING, 0, "no controller firmware image at %s: firmware checks find nothing to download",
               DEFAULT_IMAGE);
        return ENOENT;
    }
    pic_firmware_t image{};
    int error = firmware_open(nullptr, &image);
    if (error == 0) {
        std::strncpy(version, image.version, PIC_VERSION_SIZE);
        // strncpy leaves no terminator when the version has PIC_VERSION_SIZE characters or more.
        version[PIC_VERSION_SIZE] = 0;
    }
    firmware_close(&image);
    return error;
}

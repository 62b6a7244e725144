// Controller firmware image and its download: the image is an XML document (the default one is
// /WendroCA/etc/pic_fw.bin under the device root) read with libxml2 XPath; the download runs on
// the controller link's open line, inside the link's thread, through the controller's bootloader.
// Every function returns 0 or an error code: 14 a failed step, 19 an image that does not fit the
// controller, 22 a bad argument, 62 a time-out, or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libxml/tree.h>
#include <libxml/xpath.h>

enum {
    FIRMWARE_PATH_MAX = 1024,   // longest image path
    FIRMWARE_BLOCK_SIZE = 2052, // bytes of one block, and of every answer buffer
    FIRMWARE_CHECKSUM_SIZE = 8, // checksum bytes of one block
    FIRMWARE_ATTEMPTS = 10,     // waits, reads or writes in a row before a step fails
};

// One opened image; zeroed before use, owned by the caller, released by firmware_close.
struct pic_firmware_t {
    char *path;
    char *product;
    char *version;
    char *chip_id;
    uint32_t min_app, max_app;
    uint32_t min_bl, max_bl;
    xmlDocPtr doc;
    xmlXPathContextPtr xpath;
    uint8_t force;              // skip the checks and the switch into the bootloader
};

// Opens the image at path (null: the default image under the device root) and reads its header.
int firmware_open(const char *path, pic_firmware_t *image);
// Frees what firmware_open filled in and zeroes the context; a null context is allowed.
int firmware_close(pic_firmware_t *image);
// Model, chip and version checks against the controller; 0 at once with force set.
int firmware_check(int line, pic_firmware_t *image);
// The download: into the bootloader (unless force), every block, then back to the application.
// *in_bootloader (may be null) is set once the controller has answered "BL" CR, or at once with
// force, so that a caller knows whether the controller was left in its bootloader.
int firmware_write(int line, pic_firmware_t *image, int *in_bootloader = nullptr);
// Sends one block (an XPath context whose node is the block element) and compares checksums.
int firmware_write_block(int line, xmlXPathContextPtr block);

// A copy (malloc'ed, freed by the caller) of the text of the first element that path selects.
int xpath_get_string(xmlXPathContextPtr xpath, const char *path, char **text);
// The version number of that element's text; "*" parts read as 0 in a Min and 99 in a Max field.
int xpath_get_vers_int(xmlXPathContextPtr xpath, const char *path, uint32_t *number);

// x.y.z as x*65536 + y*256 + z (parts added after shifting, the first three only); a part that
// begins with "*" reads as star_value. Parts are read as decimal numbers up to their first
// non-digit; text ends at NUL.
uint32_t firmware_version_number(const char *text, uint32_t star_value);
// Decodes hexadecimal pairs of text (pairs begin at 0-9 or A-F, anything else is skipped) into
// out; at most capacity bytes. *count is the number of bytes the whole text decodes to, which may
// exceed capacity (the bytes beyond are not stored).
void firmware_hex_decode(const char *text, uint8_t *out, size_t capacity, size_t *count);
// The chip identifiers compared with bits 4 to 7 ignored.
uint32_t firmware_chip_mask(uint32_t chip);

// Reads an answer appended to buffer (count bytes already held) until a CR is held or the buffer
// is full; each wait is at most 1 second, 10 attempts.
int firmware_pic_read(int line, size_t size, uint8_t *buffer, size_t *count);
// Writes all bytes, at most 10 failed attempts in a row for each remaining part.
int firmware_pic_write(int line, const uint8_t *bytes, size_t length);

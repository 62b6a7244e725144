// Unit tests of the SMTP client's texts and lists: status codes, Base64, reply codes, folding,
// line splitting, UTF-8 helpers, the checks of addresses and headers, and the Date header.
// The wire itself is tested against real and scripted servers (smtp_peer_test.py,
// smtp_wire_test.py).
#include "smtp.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A session that was never connected: every check runs, nothing is sent.
struct OfflineSession : ::testing::Test {
    // The fixture owns one fresh session per test. A test body must not close it, because TearDown
    // does so, and whatever status the body leaves behind is the one TearDown compares.
    smtp_session_t *s = new smtp_session_t();
    void TearDown() override
    {
        // The status is read into a local first, so the session is not touched once smtp_close has
        // had it. The close must hand back the code the session held: a test that ends in status 9
        // expects 9 here, not 0.
        uint32_t status = smtp_status_code_get(s);
        EXPECT_EQ(smtp_close(s), status);
    }
};

// Codes 0 to 11 have their own text. 12 is the first past the end, and 40 and UINT32_MAX show that
// any distance beyond it gives the fallback text instead of a read outside a table.
TEST(SmtpStatus, TextsAndLimits)
{
    struct Case {
        uint32_t code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {1, "Memory allocation failed"},
        {2, "Failed to connect to the mail server"},
        {3, "Failed to handshake or negotiate a TLS connection with the server"},
        {4, "Failed to authenticate with the given credentials"},
        {5, "Failed to send bytes to the server"},
        {6, "Failed to receive bytes from the server"},
        {7, "Failed to properly close a connection"},
        {8, "SMTP server sent back an unexpected status code"},
        {9, "Invalid parameter"},
        {10, "Failed to read or open a local file"},
        {11, "Failed to get the local date and time"},
        {12, "Unknown error"},
        {40, "Unknown error"},
        {UINT32_MAX, "Unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(smtp_status_code_errstr(c.code), c.text);
    }
}

TEST_F(OfflineSession, StatusSetClampsAndClearReturnsTheCode)
{
    // Codes above 11 are stored as 9, invalid parameter, so 12 and 40 both come back as 9, while 4
    // is in range and stays.
    EXPECT_EQ(smtp_status_code_set(s, 12), 9u);
    EXPECT_EQ(smtp_status_code_set(s, 40), 9u);
    EXPECT_EQ(smtp_status_code_set(s, 4), 4u);
    // Clearing returns the old code and leaves 0, so the close in TearDown is then expected to
    // return 0.
    EXPECT_EQ(smtp_status_code_clear(s), 4u);
    EXPECT_EQ(smtp_status_code_get(s), 0u);
}

// These helpers return true on overflow, the reverse of a success flag, and put the result in r.
TEST(SmtpSizeArithmetic, ReportsOverflow)
{
    size_t r = 0;
    EXPECT_FALSE(smtp_si_add_size_t(1, 2, &r));
    EXPECT_EQ(r, 3u);
    EXPECT_TRUE(smtp_si_add_size_t(SIZE_MAX, 1, &r));
    EXPECT_TRUE(smtp_si_sub_size_t(1, 2, &r));
    // SIZE_MAX is odd, so half of it rounded down and doubled is SIZE_MAX - 1, which still fits.
    // One more in the factor, as in the next check, would need SIZE_MAX + 1. The pair pins the
    // limit from both sides.
    EXPECT_FALSE(smtp_si_mul_size_t(SIZE_MAX / 2, 2, &r));
    EXPECT_TRUE(smtp_si_mul_size_t(SIZE_MAX / 2 + 1, 2, &r));
}

TEST(SmtpBase64, EncodesAndDecodesRfc4648Vectors)
{
    struct Case {
        const char *plain, *encoded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                 {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain);
        std::string enc, dec;
        // SMTP_TEXT_LEN takes the place of a byte count for NUL-terminated text. Data that may
        // hold zero bytes needs its real size, as in the binary case below.
        ASSERT_TRUE(smtp_base64_encode(c.plain, SMTP_TEXT_LEN, &enc));
        EXPECT_EQ(enc, c.encoded);
        ASSERT_TRUE(smtp_base64_decode(c.encoded, &dec));
        EXPECT_EQ(dec, c.plain);
    }
    // The first byte is zero, so code that measured the data as a C string would see nothing. The
    // first three bytes give "AP8Q"; the single 0x80 left over gives "gA" and two padding
    // characters.
    const unsigned char bytes[] = {0, 0xff, 0x10, 0x80};
    std::string enc, dec;
    ASSERT_TRUE(smtp_base64_encode(bytes, sizeof bytes, &enc));
    EXPECT_EQ(enc, "AP8QgA==");
    ASSERT_TRUE(smtp_base64_decode(enc.c_str(), &dec));
    // The expected string is built from pointer and length, since building it from the pointer
    // alone would stop at the leading zero byte.
    EXPECT_EQ(dec, std::string(reinterpret_cast<const char *>(bytes), sizeof bytes));
}

TEST(SmtpBase64, RefusesBrokenText)
{
    // The rows cover a length that is no multiple of four, a character outside the alphabet, too
    // much padding, padding inside a group, data after padding, a line end and a space. Decoding
    // is strict: white space is refused, not skipped.
    const char *cases[] = {"Zg=", "Zm9v!A==", "Z===", "====", "Zm=v", "Zg==Zg==", "Zm9v\r\n",
                           "Zm 9"};
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        // The output starts with a known text to show that a refused decode leaves the caller's
        // string untouched, with no partial result.
        std::string out = "kept";
        EXPECT_FALSE(smtp_base64_decode(c, &out));
        EXPECT_EQ(out, "kept");
    }
}

TEST(SmtpBase64, Bin2HexIsLowerCase)
{
    // 0x0a must keep its leading zero digit, and 0x00 must appear as "00" rather than end the
    // output.
    const unsigned char md[] = {0xb9, 0x13, 0x0a, 0x00};
    EXPECT_EQ(smtp_bin2hex(md, sizeof md), "b9130a00");
}

TEST(SmtpReply, CodeOfALine)
{
    // A code counts when three digits are followed by a space, a hyphen or the end of the line.
    // 421 and 535 are well formed but still expect -1, so a caller cannot tell an error reply from
    // a malformed line by this value.
    struct Case {
        const char *line;
        int code;
    } cases[] = {
        {"250 OK", 250},  {"250-more", 250}, {"250", 250},   {"250 ", 250},
        {"354 go", 354},  {"220 ready", 220}, {"421 bye", -1}, {"535 no", -1},
        {"25", -1},       {"", -1},          {"abc def", -1}, {"2x0 ok", -1},
        {"+50 ok", -1},   {" 250 ok", -1},   {"250x", -1},    {"250xyz", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(smtp_parse_cmd_line(c.line), c.code);
    }
}

TEST(SmtpText, StrReplaceInOnePass)
{
    // Some replacements contain their own pattern: scanning the output again would keep finding
    // "a" in "aa" and not end. With one pass over the input, "aaa" gives exactly six letters. In
    // "\n.\n." the matches touch, and both must be replaced.
    struct Case {
        const char *text, *pattern, *replacement, *result;
    } cases[] = {
        {"a\n.b\n.", "\n.", "\n..", "a\n..b\n.."},
        {"\n.\n.", "\n.", "\n..", "\n..\n.."},
        {"aaa", "a", "aa", "aaaaaa"},
        {"none", "x", "y", "none"},
        {"", "x", "y", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(smtp_str_replace(c.text, c.pattern, c.replacement), c.result);
    }
}

TEST(SmtpUtf8, CharlenAndLengths)
{
    EXPECT_EQ(smtp_utf8_charlen('a'), 1u);
    EXPECT_EQ(smtp_utf8_charlen(0xC3), 2u);
    EXPECT_EQ(smtp_utf8_charlen(0xE2), 3u);
    EXPECT_EQ(smtp_utf8_charlen(0xF0), 4u);
    // 0x80 is a continuation byte and 0xF8 starts no valid sequence; 0 marks both as unusable
    // first bytes.
    EXPECT_EQ(smtp_utf8_charlen(0x80), 0u);
    EXPECT_EQ(smtp_utf8_charlen(0xF8), 0u);
    EXPECT_TRUE(smtp_str_has_nonascii_utf8("t\xc3\xbcr"));
    EXPECT_FALSE(smtp_str_has_nonascii_utf8("door"));

    // The limit counts bytes but characters stay whole. With limit 2, the "a" takes one byte, the
    // three-byte character starts at offset 1, below the limit, and is taken in full, so the
    // length is 4.
    struct Case {
        const char *text;
        size_t limit;
        bool ok;
        size_t length;
    } cases[] = {
        {"abcdef", 4, true, 4},
        {"ab", 4, true, 2},
        {"a\xe2\x82\xac", 2, true, 4},  // the last character may run past the limit
        {"a\xe2\x82", 4, false, 0},     // cut short by the end of the text
        {"a\x80z", 4, false, 0},        // invalid first byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        size_t n = 0;
        EXPECT_EQ(smtp_strnlen_utf8(c.text, c.limit, &n), c.ok);
        // On failure the length has no promised value, so it is compared for accepted texts alone.
        if (c.ok) {
            EXPECT_EQ(n, c.length);
        }
    }
}

TEST(SmtpText, ChunkSplit)
{
    // Each piece gets a line end, the last one too: 79 characters give a line of 78, a line of 1
    // and two line ends, and an empty text still gives one. A chunk size of 0 could make no
    // progress and is refused, as is invalid UTF-8.
    struct Case {
        std::string text;
        size_t chunk;
        bool ok;
        std::string result;
    } cases[] = {
        {std::string(78, 'a'), 78, true, std::string(78, 'a') + "\r\n"},
        {std::string(156, 'a'), 78, true,
         std::string(78, 'a') + "\r\n" + std::string(78, 'a') + "\r\n"},
        {std::string(79, 'a'), 78, true, std::string(78, 'a') + "\r\na\r\n"},
        {"", 78, true, "\r\n"},
        {"abc", 0, false, ""},
        {"ab\xff", 78, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        std::string out;
        EXPECT_EQ(smtp_chunk_split(c.text, c.chunk, "\r\n", &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.result);
        }
    }
}

// Cuts text at each CR LF and keeps whatever follows the last one, even when it is empty:
// "a\r\nb\r\n" gives "a", "b" and "". The attachment test below counts on that final empty entry.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t from = 0, at;
    while ((at = text.find("\r\n", from)) != std::string::npos) {
        lines.push_back(text.substr(from, at - from));
        // Steps over both bytes of the line end, so the next search starts at the following line.
        from = at + 2;
    }
    lines.push_back(text.substr(from));
    return lines;
}

TEST(SmtpFold, HeaderLines)
{
    std::string words;
    for (int i = 0; words.size() < 200; i++)
        words += (i ? " word" : "word") + std::to_string(i);
    // The loop overshoots to 206 characters, and the cut to 200 falls just after "word29", leaving
    // a space at the end. Folding has to preserve that space too, because the unfolded text is
    // compared whole.
    words.resize(200);
    std::string subject = "Subject: " + words;
    std::string long_word(100, 'x');

    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> lines;  // empty: check the limits and the unfolding only
    } cases[] = {
        {"short line stays", "Subject: Hi there", {"Subject: Hi there"}},
        {"one long word stays", "Subject:" + long_word, {"Subject:" + long_word}},
        {"long word is cut at the first run", "Subject: " + long_word + " tail",
         {"Subject:", long_word, "tail"}},
        {"leading spaces are no place to cut", "   " + long_word,
         {"   " + long_word}},
        {"200 characters of words", subject, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string folded = smtp_fold_whitespace(c.text, 78);
        std::vector<std::string> lines = split_lines(folded);
        if (!c.lines.empty()) {
            // This must stop the test on a mismatch, because the loop below indexes both lists
            // with the same counter.
            ASSERT_EQ(lines.size(), c.lines.size()) << folded;
            // Continuation lines begin with one space that the table leaves out; it is added here
            // for every line but the first.
            for (size_t i = 0; i < lines.size(); i++)
                EXPECT_EQ(lines[i], (i ? " " : "") + c.lines[i]);
            continue;
        }
        // The subject has 209 characters, and two lines of at most 76 hold just 152, so at least
        // three lines are needed.
        ASSERT_GT(lines.size(), 2u) << folded;
        std::string unfolded = lines[0];
        for (size_t i = 0; i < lines.size(); i++) {
            // 76 characters plus CR LF make up the 78 passed to the fold.
            EXPECT_LE(lines[i].size(), 76u) << lines[i];
            if (i > 0) {
                ASSERT_EQ(lines[i][0], ' ');
                EXPECT_NE(lines[i][1], ' ');
                // Unfolding removes the line end but keeps the single space that starts the
                // continuation. Joining the lines this way must give back the input exactly, so no
                // character is lost or doubled at a cut.
                unfolded += " " + lines[i].substr(1);
            }
        }
        EXPECT_EQ(unfolded, c.text);
    }
}

TEST(SmtpDate, LocalOffsets)
{
    // The same instant is shown in several zones: half-hour offsets, a negative offset whose
    // minutes must also be right, summer time in St. John's (-0230 in July against -0330 in
    // January), and a zone where the date is already the next day.
    struct Case {
        const char *tz;
        time_t t;
        const char *date;
    } cases[] = {
        {"UTC", 1705320000, "Mon, 15 Jan 2024 12:00:00 +0000"},
        {"Asia/Kolkata", 1705320000, "Mon, 15 Jan 2024 17:30:00 +0530"},
        {"America/St_Johns", 1705320000, "Mon, 15 Jan 2024 08:30:00 -0330"},
        {"America/St_Johns", 1721044800, "Mon, 15 Jul 2024 09:30:00 -0230"},
        {"Pacific/Kiritimati", 1705320000, "Tue, 16 Jan 2024 02:00:00 +1400"},
    };
    const char *old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer getenv returned. After the
    // loop, the pointer serves just to tell whether TZ was set at all.
    std::string saved = old ? old : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        // Makes the C library take up the changed TZ before the date is formatted.
        tzset();
        std::string date;
        ASSERT_TRUE(smtp_date_rfc_2822(c.t, &date));
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(date.size(), 31u);
    }
    // An unset TZ is not the same as an empty one, so it is removed again instead of being set to
    // "". Later tests in this process then see the zone they started with.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    std::string date;
    // -1 is what time() returns on failure, so it must be refused rather than printed as a date in
    // 1969.
    EXPECT_FALSE(smtp_date_rfc_2822(static_cast<time_t>(-1), &date));
}

TEST(SmtpBoundary, Shape)
{
    // "mime" and ten capital letters make 14. The size is tested first, so the later parts do not
    // run on a shorter string.
    auto shape = [](const std::string &b) {
        return b.size() == 14 && b.compare(0, 4, "mime") == 0 &&
               std::all_of(b.begin() + 4, b.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    for (unsigned seed : {0u, 1u, 1705320000u}) {
        SCOPED_TRACE(seed);
        std::string b = smtp_gen_mime_boundary(seed);
        EXPECT_TRUE(shape(b)) << b;
        // The boundary depends on the seed alone: the same seed must repeat it, and the seeds 1
        // and 2 below must differ.
        EXPECT_EQ(b, smtp_gen_mime_boundary(seed));
    }
    EXPECT_NE(smtp_gen_mime_boundary(1), smtp_gen_mime_boundary(2));
}

TEST(SmtpChecks, TextsThatBreakTheirRule)
{
    enum Kind { HEADER, ADDRESS, ATTACHMENT };
    // Rows with a line end matter most: "Hi\r\nBcc: x@y" would otherwise add a header of its own,
    // and the address row an SMTP command. Tabs and UTF-8 stay allowed in header values, and a
    // comma in a display name, while a double quote there is refused.
    struct Case {
        const char *name;
        Kind kind;
        const char *a, *b;  // key and value, email and name, or attachment name
        uint32_t status;
    } cases[] = {
        {"plain header", HEADER, "Subject", "Hello", 0},
        {"header without value", HEADER, "X-Empty", nullptr, 0},
        {"empty key", HEADER, "", "v", 9},
        {"key with a space", HEADER, "Sub ject", "v", 9},
        {"key with a colon", HEADER, "Sub:ject", "v", 9},
        {"key with a byte above 126", HEADER, "Sub\xc3\xa9", "v", 9},
        {"value with CR LF", HEADER, "Subject", "Hi\r\nBcc: x@y", 9},
        {"value with LF", HEADER, "Subject", "Hi\nthere", 9},
        {"value with DEL", HEADER, "Subject", "Hi\x7f", 9},
        {"value with a tab and UTF-8", HEADER, "Subject", "T\xc3\xbcr\tauf", 0},
        {"address", ADDRESS, "a@example.test", "Door", 0},
        {"address without name", ADDRESS, "a@example.test", nullptr, 0},
        {"non-ASCII address", ADDRESS, "t\xc3\xbcr@example.test", nullptr, 0},
        {"address with a space", ADDRESS, "a b@example.test", nullptr, 9},
        {"address with <", ADDRESS, "a<b@example.test", nullptr, 9},
        {"address with >", ADDRESS, "a>b@example.test", nullptr, 9},
        {"address with CR LF", ADDRESS, "a@example.test\r\nRCPT TO:<x@y>", nullptr, 9},
        {"name with a double quote", ADDRESS, "a@example.test", "Door \"Front\"", 9},
        {"name with a comma", ADDRESS, "a@example.test", "Door, Front", 0},
        {"name with LF", ADDRESS, "a@example.test", "Door\n", 9},
        {"attachment", ATTACHMENT, "snapshot.jpg", nullptr, 0},
        {"attachment with a single quote", ATTACHMENT, "it's.jpg", nullptr, 9},
        {"attachment with a double quote", ATTACHMENT, "a\".jpg", nullptr, 9},
        {"attachment with CR", ATTACHMENT, "a\r.jpg", nullptr, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own session, because a failure sticks and would make the following
        // rows return 9 as well.
        smtp_session_t *s = new smtp_session_t();
        uint32_t rc = 0;
        // Points at the size of the one list this row's call can add to. The sizes are copied into
        // locals, so the check is the same for all three kinds.
        size_t *count = nullptr;
        size_t headers = 0, addresses = 0, attachments = 0;
        switch (c.kind) {
        case HEADER:
            rc = smtp_header_add(s, c.a, c.b);
            headers = s->headers.size();
            count = &headers;
            break;
        case ADDRESS:
            rc = smtp_address_add(s, SMTP_ADDRESS_TO, c.a, c.b);
            addresses = s->addresses.size();
            count = &addresses;
            break;
        case ATTACHMENT:
            rc = smtp_attachment_add_mem(s, c.a, "data", SMTP_TEXT_LEN);
            attachments = s->attachments.size();
            count = &attachments;
            break;
        }
        EXPECT_EQ(rc, c.status);
        // A refused entry must not be left in its list, so the count is 1 on success and 0
        // otherwise.
        EXPECT_EQ(*count, c.status == 0 ? 1u : 0u);
        EXPECT_EQ(smtp_close(s), c.status);
    }
}

TEST_F(OfflineSession, HeadersStaySortedByKey)
{
    // The keys are added out of order on purpose, so the sorted result cannot come from insertion
    // order.
    for (const char *key : {"To", "Subject", "From", "Date"})
        ASSERT_EQ(smtp_header_add(s, key, "v"), 0u);
    std::vector<std::string> keys;
    for (const smtp_header &h : s->headers)
        keys.push_back(h.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Date", "From", "Subject", "To"}));
    EXPECT_TRUE(smtp_header_exists(s, "Subject"));
    // The lookup needs the whole key in the same case: neither the prefix "Subj" nor "subject"
    // matches.
    EXPECT_FALSE(smtp_header_exists(s, "Subj"));
    EXPECT_FALSE(smtp_header_exists(s, "subject"));
}

TEST_F(OfflineSession, FailureIsSticky)
{
    EXPECT_EQ(smtp_header_add(s, "Bad Key", "v"), 9u);
    // This header and the address after it are valid by themselves. They get the earlier 9 back
    // and add nothing, so a caller can make a series of calls and check the status once at the
    // end.
    EXPECT_EQ(smtp_header_add(s, "Subject", "fine"), 9u);
    EXPECT_EQ(smtp_address_add(s, SMTP_ADDRESS_FROM, "a@example.test", nullptr), 9u);
    EXPECT_TRUE(s->headers.empty());
    EXPECT_TRUE(s->addresses.empty());
}

TEST_F(OfflineSession, MailWithoutSenderSendsNothing)
{
    // A recipient is present, so the refusal that follows can be put down to the absent sender.
    ASSERT_EQ(smtp_address_add(s, SMTP_ADDRESS_TO, "a@example.test", nullptr), 0u);
    // Nothing is connected: a send would give 5.
    EXPECT_EQ(smtp_mail(s, "text"), 9u);
}

TEST(SmtpAuth, RefusedBeforeAnyExchange)
{
    // The last row's password is the text of the row above without its stray "!", so the method
    // number is what gets it refused.
    struct Case {
        const char *name;
        uint32_t method;
        const char *password_b64;
    } cases[] = {
        {"none with an empty password", SMTP_AUTH_NONE, ""},
        {"PLAIN with an empty password", SMTP_AUTH_PLAIN, ""},
        {"password that is no Base64", SMTP_AUTH_PLAIN, "c2VjcmV0!"},
        {"unknown method", 7, "c2VjcmV0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        smtp_session_t *s = new smtp_session_t();
        // Not connected: any exchange would fail with 4 or 5 instead of 9.
        EXPECT_EQ(smtp_auth(s, c.method, "user", c.password_b64), 9u);
        EXPECT_EQ(smtp_close(s), 9u);
    }
}

TEST_F(OfflineSession, AttachmentsInLinesOf78)
{
    // 200 bytes make 67 groups of up to three bytes, and each group becomes four characters, hence
    // 268 in Base64.
    std::string data(200, 'z');
    ASSERT_EQ(smtp_attachment_add_mem(s, "a.bin", data.data(), data.size()), 0u);
    ASSERT_EQ(s->attachments.size(), 1u);
    std::string b64;
    ASSERT_TRUE(smtp_base64_encode(data.data(), data.size(), &b64));
    std::vector<std::string> lines = split_lines(s->attachments[0].b64_data);
    ASSERT_EQ(lines.size(), 5u);  // 268 characters: 78, 78, 78, 34, then the last CR LF
    EXPECT_EQ(lines[0].size(), 78u);
    EXPECT_EQ(lines[3].size(), 34u);
    EXPECT_EQ(lines[4], "");
    // Joining the lines must give the plain encoding again, which shows that the splitting added
    // line ends and changed nothing else.
    EXPECT_EQ(lines[0] + lines[1] + lines[2] + lines[3], b64);
}

TEST_F(OfflineSession, AttachmentFromMissingFile)
{
    EXPECT_EQ(smtp_attachment_add_path(s, "a.bin", "/nonexistent/smtp-test"), 10u);
    // Without this the first 10 would stick and the next call would return it unexamined. Clearing
    // makes the null stream produce its own 10, which TearDown then expects from the close.
    smtp_status_code_clear(s);
    EXPECT_EQ(smtp_attachment_add_fp(s, "a.bin", nullptr), 10u);
}

}  // namespace

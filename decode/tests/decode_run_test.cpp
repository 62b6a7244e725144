// The decode program run as the web server runs it: CGI environment, body on standard input,
// options; checked by exit code, messages and the files left under the sandbox root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decode.h"
#include "decode_test_util.h"

namespace {

using names = std::vector<std::string>;

// Every test has its own sandbox root, so nothing carries over between them; just the folder for
// the generated WAV files is shared by the suite.
struct DecodeRun : ::testing::Test {
  test_root_t root;
  std::string audio = root.path("/opt/audio");
  std::string var = root.path("/var");

  static std::string fixtures;
  static void SetUpTestSuite()
  {
    char tmpl[] = "/tmp/decode-fixtures.XXXXXX";
    fixtures = mkdtemp(tmpl);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(fixtures); }

  // decode with args, REQUEST_METHOD=POST and CONTENT_LENGTH set to the body's length
  // unless env names other values.
  test_proc_t post(const std::string &body, const std::vector<std::string> &args = {"-c", "-t"},
                   std::vector<std::string> env = {}, const std::vector<std::string> &unset = {})
  {
    std::vector<std::string> argv{DECODE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // DEVICE_ROOT moves the program's fixed paths below the sandbox. The length is taken from the
    // body, so a row that shortens its body still announces the right length.
    std::vector<std::string> set{"DEVICE_ROOT=" + root.dir, "REQUEST_METHOD=POST",
                                 "CONTENT_LENGTH=" + std::to_string(body.size())};
    set.insert(set.end(), env.begin(), env.end());
    // Later entries win: drop the defaults that env overrides.
    std::vector<std::string> merged;
    // Each entry first removes an earlier one with the same key. With env {"CONTENT_LENGTH=0"} the
    // default length is dropped and 0 takes its place, so a variable appears once in the result.
    for (const std::string &s : set) {
      std::string key = s.substr(0, s.find('='));
      std::erase_if(merged, [&](const std::string &m) { return m.substr(0, m.find('=')) == key; });
      // A key listed in unset is left out even if it has a default. The list also goes to
      // test_run, because a variable could be inherited from the test's own environment.
      bool dropped = std::find(unset.begin(), unset.end(), key) != unset.end();
      if (!dropped)
        merged.push_back(s);
    }
    return test_run(argv, merged, unset, body);
  }
  std::string wav(double seconds = 1) { return test_read_file(test_make_wav(fixtures, "mono", seconds)); }
};
std::string DecodeRun::fixtures;

// The help text is compared as a whole, so any change to the program's wording, tabs or final
// blank line has to be made here too.
const char *const USAGE =
    "decode (ver 0.99) - utility for decoding POST data from front-end for Q-70 device\n"
    "Usage: decode [-h] [-q] [-v] [-t] [-c]\n"
    " -h\tprints this help\n"
    " -r\tprint return codes\n"
    " -q\tdon't print any messages, be quiet\n"
    " -v\tverbose output, prints extra information\n"
    " -t\tcreate corresponding .wsf file\n"
    " -c\tcreate u-Law, a-Law and G722 from source sound file\n"
    "\n";

TEST_F(DecodeRun, UsageAndReturnCodes)
{
  // A request for help, an unknown option and help combined with -q print the same text on
  // standard error and exit with 22.
  for (const char *opt : {"-h", "-x", "-qh"}) {
    SCOPED_TRACE(opt);
    test_proc_t p = post("", {opt});
    EXPECT_EQ(p.status, 22);
    EXPECT_EQ(p.err, USAGE);
    EXPECT_EQ(p.out, "");
  }
  test_proc_t p = post("", {"-r"});
  EXPECT_EQ(p.status, 22);
  // rfind with position 0 returns 0 only if the text starts with this string, so nothing may be
  // printed before the title.
  EXPECT_EQ(p.err.rfind("decode (ver 0.99) - utility for decoding POST data from front-end for Q-70 "
                        "device\n\nExit code description\n=====================\n"
                        " 0 - OK: no errors, successful execution\n",
                        0),
            0u);
  // Codes are padded to two columns, as the blank before the 9 and its absence before the 10 show.
  EXPECT_NE(p.err.find("\n 9 - NO_MEMORY: cannot allocate enough memory\n10 - CANNOT_CREATE_FILE"),
            std::string::npos);
  EXPECT_NE(p.err.find("\n22 - USAGE_EXIT: program just prints usage and exits\n\n"), std::string::npos);
  // One title line, three for the blank line, heading and underline, 23 for the codes 0 to 22, and
  // one closing blank line: 28 in all.
  EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1 + 3 + 23 + 1);
}

TEST_F(DecodeRun, MissingFfmpegIsReportedEvenWhenQuiet)
{
  std::filesystem::remove(root.path("/WendroCA/bin/ffmpeg"));
  // The method is missing as well, which would give exit 1 on its own. Getting 17 shows that the
  // program looks for ffmpeg before it looks at the request.
  test_proc_t p = post(test_upload("a.wav", "x"), {"-q", "-c"}, {}, {"REQUEST_METHOD"});
  EXPECT_EQ(p.status, 17);
  EXPECT_EQ(p.err, "Error: ffmpeg executable not found in " + root.path("/WendroCA/bin") + "\n");
}

// Requests refused before or while the body is read, or for their parts or name: each has its
// exit code and its message, and no file stays behind under /var or /opt/audio.
TEST_F(DecodeRun, RefusedRequestsLeaveNothingBehind)
{
  // env replaces defaults of post and unset takes them away. message is what must follow "Error:
  // "; it may be just the beginning of the real message.
  struct row {
    const char *label;
    std::string body;
    std::vector<std::string> env;
    std::vector<std::string> unset;
    int code;
    std::string message;
  };
  const std::string upload = test_upload("chime.wav", "RIFF....WAVE");
  const std::string limit = std::to_string(DECODE_BODY_MAX);
  const std::string over_limit = std::to_string(DECODE_BODY_MAX + 1);
  // The length rows mark the borders. 9223372036854775807 still fits a signed 64-bit number and is
  // refused for its size with 9, while the twenty-digit length does not fit and counts as wrong
  // with 3. A length equal to the limit passes the size check, and then the short body gives 4. In
  // the cut rows length and body agree, so the parser reports them with 6 and not the read with 4.
  const row rows[] = {
    {"no method", upload, {}, {"REQUEST_METHOD"}, 1, "Bad request method"},
    {"GET", upload, {"REQUEST_METHOD=GET"}, {}, 2, "Currently only POST method allowed"},
    {"no length", upload, {}, {"CONTENT_LENGTH"}, 3, "Wrong content length"},
    {"zero length", upload, {"CONTENT_LENGTH=0"}, {}, 3, "Wrong content length"},
    {"negative length", upload, {"CONTENT_LENGTH=-4"}, {}, 3, "Wrong content length"},
    {"length past 64 bits", upload, {"CONTENT_LENGTH=99999999999999999999"}, {}, 3,
     "Wrong content length"},
    {"length not a number", upload, {"CONTENT_LENGTH=abc"}, {}, 3, "Wrong content length"},
    {"body shorter than the length", upload, {"CONTENT_LENGTH=" + std::to_string(upload.size() + 1)},
     {}, 4, "Bad read from stdin"},
    // Refused before anything is allocated or read.
    {"length one over the limit", upload, {"CONTENT_LENGTH=" + over_limit}, {}, 9,
     "Not enough space/cannot allocate memory, the upload is larger than " + limit + " bytes"},
    {"largest length", upload, {"CONTENT_LENGTH=9223372036854775807"}, {}, 9,
     "Not enough space/cannot allocate memory"},
    {"length at the limit is read", upload, {"CONTENT_LENGTH=" + limit}, {}, 4, "Bad read from stdin"},
    {"body without dash", "x" + upload, {}, {}, 5, "Wrong boundary"},
    {"boundary line too long", test_form(std::string(256, '-'), {{{"X: y"}, "z"}}), {}, {}, 5,
     "Wrong boundary"},
    {"pair without =",
     test_form("--b", {{{"Content-Disposition: form-data; name=\"filename\"; x"}, "a.wav"}}), {}, {},
     8, "No key=value pair found"},
    {"header cut short", "--b\r\nContent-Disposition: form-data", {}, {}, 6,
     "Bad header, no EOL found in stream"},
    {"file cut short", upload.substr(0, upload.size() - 30), {}, {}, 6,
     "Bad body, the last part has no closing boundary"},
    {"no name part", test_form("--b", {{{"Content-Disposition: form-data; filename=\"blob\""}, "x"}}),
     {}, {}, 14, "Bad file name, empty filename specified"},
    {"name with slash", test_upload("../../etc/passwd", "x"), {}, {}, 14, "Bad file name"},
    {"name ..", test_upload("..", "x"), {}, {}, 14, "Bad file name"},
    {"empty base", test_upload(".wav", "x"), {}, {}, 14, "Bad file name"},
    {"name with quote", test_upload("a\"b.wav", "x"), {}, {}, 14, "Bad file name"},
    {"name with CR LF", test_upload("a\r\nb.wav", "x"), {}, {}, 14, "Bad file name"},
    {"not a sound", test_upload("noise.wav", "this is no sound"), {}, {}, 19,
     "Cannot create u-Law file"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.label);
    test_proc_t p = post(c.body, {"-c", "-t"}, c.env, c.unset);
    EXPECT_EQ(p.status, c.code);
    EXPECT_NE(p.err.find(std::string("Error: ") + c.message), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(test_list_dir(var), names{});
    EXPECT_EQ(test_list_dir(audio), names{});
    // The same request with -q must end with the same code, so a caller can rely on the code while
    // the message is suppressed.
    p = post(c.body, {"-q", "-c", "-t"}, c.env, c.unset);
    EXPECT_EQ(p.status, c.code);
    EXPECT_EQ(p.err.find("Error:"), std::string::npos) << p.err;
  }
}

TEST_F(DecodeRun, ConvertAndDescribe)
{
  test_proc_t p = post(test_upload("chime.wav", wav()));
  EXPECT_EQ(p.status, 0) << p.err;
  // Without -v a successful run prints nothing, so any text on standard error points to a problem.
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(test_list_dir(audio), (names{"chime.al", "chime.g722", "chime.ul", "chime.wsf"}));
  EXPECT_EQ(test_read_file(audio + "/chime.wsf"), "chime");
  EXPECT_EQ(test_list_dir(var), names{});
}

// Without -c the sound is received and parsed but not stored: it goes away with the work folder,
// and just the descriptor is left.
TEST_F(DecodeRun, DescriptorWithoutConversionKeepsNoSound)
{
  test_proc_t p = post(test_upload("chime.wav", wav()), {"-t"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(test_list_dir(audio), names{"chime.wsf"});
  EXPECT_EQ(test_list_dir(var), names{});
}

TEST_F(DecodeRun, ConversionWithoutDescriptor)
{
  test_proc_t p = post(test_upload("bell", wav()), {"-c"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(test_list_dir(audio), (names{"bell.al", "bell.g722", "bell.ul"}));
}

// Without a dot the whole name is the base, so the extensions are appended to it and nothing is
// cut off.
TEST_F(DecodeRun, NameWithoutExtensionKeepsItWhole)
{
  test_proc_t p = post(test_upload("bell", wav()));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(test_list_dir(audio), (names{"bell.al", "bell.g722", "bell.ul", "bell.wsf"}));
  EXPECT_EQ(test_read_file(audio + "/bell.wsf"), "bell");
}

TEST_F(DecodeRun, MuLawUploadIsCopiedByteForByte)
{
  std::string ulaw;
  // 37 is odd, so its multiples modulo 256 pass through every byte value, among them NUL, CR and
  // LF. A copy that changed or stopped at one of them would differ.
  for (int i = 0; i < 8000; i++)
    ulaw += static_cast<char>((i * 37) & 0xff);
  test_proc_t p = post(test_upload("tone.ul", ulaw));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(test_read_file(audio + "/tone.ul"), ulaw);
  EXPECT_EQ(test_list_dir(audio), (names{"tone.al", "tone.g722", "tone.ul", "tone.wsf"}));
  // The other formats are still made by ffmpeg, so the a-Law file has to be readable even though
  // the source had no header.
  EXPECT_EQ(test_probe_raw(audio + "/tone.al", "alaw", 8000).status, 0);
}

TEST_F(DecodeRun, FailedLaterFormatKeepsTheSoundItReplaces)
{
  ASSERT_EQ(post(test_upload("x.wav", wav(1))).status, 0);
  std::vector<std::string> before;
  for (const char *ext : {".ul", ".al", ".g722", ".wsf"})
    before.push_back(test_read_file(audio + "/x" + ext));
  // An ffmpeg that cannot write G.722: the two G.711 files of the new upload are made first.
  std::string ffmpeg = root.path("/WendroCA/bin/ffmpeg");
  std::filesystem::remove(ffmpeg);
  // The blanks around $* let the pattern match "-f g722" as whole words wherever it stands. Other
  // calls are handed to the system's ffmpeg with their arguments unchanged.
  test_write_file(ffmpeg, "#!/bin/sh\ncase \" $* \" in *\" -f g722 \"*) exit 1 ;; esac\n"
                          "exec /usr/bin/ffmpeg \"$@\"\n");
  // A newly written file is not executable, and without this right the first conversion would
  // already fail, with another exit code.
  std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
  test_proc_t p = post(test_upload("x.wav", wav(0.5)));
  // 21 belongs to the G722 step, so the u-Law and a-Law conversions of the new sound had succeeded
  // by then.
  EXPECT_EQ(p.status, 21) << p.err;
  EXPECT_NE(p.err.find("Error: Cannot create G722 file"), std::string::npos);
  std::vector<std::string> after;
  for (const char *ext : {".ul", ".al", ".g722", ".wsf"})
    after.push_back(test_read_file(audio + "/x" + ext));
  // The second upload lasts half as long as the first, so a file replaced too early would differ
  // from the old one.
  EXPECT_TRUE(after == before);
  EXPECT_EQ(test_list_dir(audio), (names{"x.al", "x.g722", "x.ul", "x.wsf"}));
  EXPECT_EQ(test_list_dir(var), names{});
}

// The conversion succeeds and the descriptor comes last, so its failure has to take back the three
// sound files. The directory that blocked it is left alone.
TEST_F(DecodeRun, DescriptorFailureRemovesTheSound)
{
  std::filesystem::create_directory(audio + "/x.wsf");  // rename onto a directory fails
  test_proc_t p = post(test_upload("x.wav", wav()));
  EXPECT_EQ(p.status, 15) << p.err;
  EXPECT_NE(p.err.find("Error: Cannot create .wsf file"), std::string::npos);
  EXPECT_EQ(test_list_dir(audio), names{"x.wsf"});
}

TEST_F(DecodeRun, VerboseRunTellsItsSteps)
{
  test_proc_t p = post(test_upload("chime.wav", wav(0.2)), {"-v", "-c", "-t"});
  EXPECT_EQ(p.status, 0) << p.err;
  // Each text is searched for on its own, so their order is not tested. The locations include the
  // sandbox root, which shows that the messages give the real paths.
  for (const std::string &line : std::vector<std::string>{
           "CONTENT_LENGTH = ", "We found boundary = ------decodeTestBoundary\n",
        "**** Starting stream's processing ****\n", "Found Content-Disposition: form-data\n",
        "Found key = name with value = \"filename\" pair\n", "Found filename section\n",
        "Found file data blob section\n", "Found filename = \"chime.wav\"\n",
        "Location for u-Law file: " + audio + "/chime.ul\n",
        "Location for G722 file: " + audio + "/chime.g722\n", "Conversion to a-Law: ",
        "Creating .wsf file, wsf_destination = " + audio + "/chime.wsf\n"})
    EXPECT_NE(p.err.find(line), std::string::npos) << line;
  EXPECT_EQ(p.out, "");
}

TEST_F(DecodeRun, SameNameTwiceLaterWins)
{
  ASSERT_EQ(post(test_upload("a.ul", "first")).status, 0);
  // The extension alone decides that a .ul upload is copied, so WAV bytes under that name arrive
  // unchanged, header included.
  ASSERT_EQ(post(test_upload("a.ul", wav(0.2))).status, 0);
  // The WAV is generated again for the comparison, which therefore needs test_make_wav to give the
  // same bytes for the same arguments. Any trace of the shorter first upload would make them
  // differ.
  EXPECT_EQ(test_read_file(audio + "/a.ul"), wav(0.2));
}

}  // namespace

// Placement pieces of decode: name checks, target paths, the byte copy, the ffmpeg argument vector
// and child, the descriptor; and the path layer they build on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "decode_file.h"
#include "decode_path.h"
#include "decode_test_util.h"

namespace {

// Each row gives a name and the code expected for it. A reason must be set exactly when the name
// is refused, since it goes into the message.
TEST(DecodeFileName, PlainNamesOnly)
{
  struct row {
    const char *label;
    // A std::string rather than a char pointer, because the NUL row needs its explicit length of
    // 7; a C string would end after the "a".
    std::string name;
    int code;
  };
  // Two limits are tried separately. The name-length rows have the base "a", so only
  // DECODE_FILE_NAME_MAX can refuse them: "a." plus the maximum less 2 is just allowed, and one
  // more character is too many.
  const row rows[] = {
    {"with extension", "chime.wav", 0},
    {"without extension", "chime", 0},
    {"several dots", "door.bell.mp3", 0},
    {"ends in a dot", "chime.", 0},
    {"non-ASCII letters", "t\xc3\xbcr.wav", 0},
    {"blanks", "big bell.wav", 0},
    // The base plus ".g722" and the whole name are each one path component.
    {"longest base", std::string(DECODE_FILE_BASE_MAX, 'a') + ".wav", 0},
    {"base too long", std::string(DECODE_FILE_BASE_MAX + 1, 'a') + ".wav", DECODE_BAD_FILENAME},
    {"longest base, no extension", std::string(DECODE_FILE_BASE_MAX, 'a'), 0},
    {"base too long, no extension", std::string(DECODE_FILE_BASE_MAX + 1, 'a'), DECODE_BAD_FILENAME},
    {"longest name", "a." + std::string(DECODE_FILE_NAME_MAX - 2, 'w'), 0},
    {"name too long", "a." + std::string(DECODE_FILE_NAME_MAX - 1, 'w'), DECODE_BAD_FILENAME},
    {"empty", "", DECODE_BAD_FILENAME},
    {"dot", ".", DECODE_BAD_FILENAME},
    {"dot dot", "..", DECODE_BAD_FILENAME},
    {"slash", "a/b.wav", DECODE_BAD_FILENAME},
    {"leaves the directory", "../etc.wav", DECODE_BAD_FILENAME},
    {"absolute", "/etc/passwd", DECODE_BAD_FILENAME},
    {"empty base", ".wav", DECODE_BAD_FILENAME},
    {"quote", "a\"b.wav", DECODE_BAD_FILENAME},
    {"CR LF", "a\r\nb.wav", DECODE_BAD_FILENAME},
    {"tab", "a\tb.wav", DECODE_BAD_FILENAME},
    {"NUL", std::string("a\0b.wav", 7), DECODE_BAD_FILENAME},
    {"DEL", "a\x7f.wav", DECODE_BAD_FILENAME},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.label);
    const char *reason = nullptr;
    EXPECT_EQ(decode_file_check_name(c.name, &reason), c.code);
    EXPECT_EQ(reason != nullptr, c.code != 0);
  }
}

// The base ends at the last dot, so chime.ul.wav has the base chime.ul and the target
// /a/chime.ul.ul. Extensions compare with case: chime.UL does not count as .ul, although its
// target is the same as that of chime.ul.
TEST(DecodeFileName, TargetsAndExtensions)
{
  struct row {
    const char *name;
    const char *ext;
    const char *target;
    const char *base;
    bool has_ext;
  };
  const row rows[] = {
    {"chime.wav", ".ul", "/a/chime.ul", "chime", false},
    {"chime", ".g722", "/a/chime.g722", "chime", false},
    {"door.bell.mp3", ".al", "/a/door.bell.al", "door.bell", false},
    {"chime.", ".ul", "/a/chime.ul", "chime", false},
    {"chime.ul", ".ul", "/a/chime.ul", "chime", true},
    {"chime.g722", ".g722", "/a/chime.g722", "chime", true},
    {"chime.ul.wav", ".ul", "/a/chime.ul.ul", "chime.ul", false},
    {"chime.UL", ".ul", "/a/chime.ul", "chime", false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(std::string(c.name) + " " + c.ext);
    EXPECT_EQ(decode_file_target("/a", c.name, c.ext), c.target);
    EXPECT_EQ(decode_file_base(c.name), c.base);
    EXPECT_EQ(decode_file_has_ext(c.name, c.ext), c.has_ext);
  }
}

TEST(DecodeFileFfmpeg, ArgumentVector)
{
  using v = std::vector<std::string>;
  // The vector is compared in order, since ffmpeg applies options to the file that follows them:
  // what stands after -i belongs to the output. -map 0:a:0 takes the first audio stream and -ac 1
  // mixes it to one channel. The final flag set to true drops "-loglevel quiet".
  EXPECT_EQ(decode_file_ffmpeg_args("/f", "/s/a.wav", decode_formats[0], "/t/a.ul", false),
            (v{"/f", "-loglevel", "quiet", "-y", "-i", "/s/a.wav", "-f", "mulaw", "-map", "0:a:0",
               "-ac", "1", "-ar", "8000", "/t/a.ul"}));
  EXPECT_EQ(decode_file_ffmpeg_args("/f", "/s/a.wav", decode_formats[1], "/t/a.al", true),
            (v{"/f", "-y", "-i", "/s/a.wav", "-f", "alaw", "-map", "0:a:0", "-ac", "1", "-ar", "8000",
               "/t/a.al"}));
  EXPECT_EQ(decode_file_ffmpeg_args("/f", "/s/a.wav", decode_formats[2], "/t/a.g722", false),
            (v{"/f", "-loglevel", "quiet", "-y", "-i", "/s/a.wav", "-f", "g722", "-map", "0:a:0",
               "-ac", "1", "-ar", "16000", "/t/a.g722"}));
}

// Zero means that the program ran and exited with 0. An exit code other than 0, a program that
// cannot be started and a death by signal must each give something else.
TEST(DecodeFileFfmpeg, ChildStatusAndStandardInput)
{
  EXPECT_EQ(decode_file_run({"/bin/true"}), 0);
  EXPECT_NE(decode_file_run({"/bin/false"}), 0);
  EXPECT_NE(decode_file_run({"/nonexistent/program"}), 0);
  EXPECT_NE(decode_file_run({"/bin/sh", "-c", "kill -9 $$"}), 0);
  // ffmpeg ends a conversion on a "q" from its standard input, so the child gets /dev/null.
  EXPECT_EQ(decode_file_run({"/bin/sh", "-c", "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"}), 0);
}

// root is declared before dir because members are initialised in that order and dir is built from
// root. Each test gets a fresh sandbox.
struct DecodeFileDir : ::testing::Test {
  test_root_t root;
  std::string dir = root.path("/opt/audio");
};

TEST_F(DecodeFileDir, CopyFile)
{
  // The explicit length keeps the NUL and what follows it; CR LF and 0xff would show a copy that
  // treats the data as text.
  std::string data("RIFF\0\r\n\xff", 8);
  test_write_file(dir + "/src", data);
  EXPECT_EQ(copy_file((dir + "/src").c_str(), (dir + "/dst").c_str(), true), 0);
  EXPECT_EQ(test_read_file(dir + "/dst"), data);

  EXPECT_EQ(copy_file((dir + "/missing").c_str(), (dir + "/dst2").c_str(), true),
            DECODE_CANNOT_READ_FILE);
  EXPECT_FALSE(std::filesystem::exists(dir + "/dst2"));  // no copy without a source
  EXPECT_EQ(copy_file((dir + "/src").c_str(), (dir + "/no/dir").c_str(), true),
            DECODE_CANNOT_WRITE_FILE);
  // An empty or null path counts as a bad name, not as a file that cannot be read or written.
  EXPECT_EQ(copy_file("", (dir + "/dst").c_str(), true), DECODE_BAD_FILENAME);
  EXPECT_EQ(copy_file((dir + "/src").c_str(), nullptr, true), DECODE_BAD_FILENAME);
}

TEST_F(DecodeFileDir, DescriptorHoldsTheBaseAlone)
{
  EXPECT_EQ(decode_file_descriptor(dir + "/chime.wsf", "chime", true), 0);
  EXPECT_EQ(test_read_file(dir + "/chime.wsf"), "chime");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/chime.wsf").c_str(), &st), 0);
  // The mask drops the file type bits. 0644 lets other users read the descriptor, and the listing
  // below shows that no temporary file stays beside it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test_list_dir(dir), std::vector<std::string>{"chime.wsf"});

  EXPECT_EQ(decode_file_descriptor(dir + "/no/chime.wsf", "chime", true), DECODE_CANNOT_CREATE_WSF);
}

// An unset or empty DEVICE_ROOT and "/" leave a path as it is. Otherwise the root goes in front
// without its trailing slashes, so "/tmp/r//" and "/opt/audio" give "/tmp/r/opt/audio".
TEST(DecodePath, BelowDeviceRoot)
{
  struct row {
    const char *root;  // nullptr: unset
    const char *path;
    const char *expect;
  };
  const row rows[] = {
    {nullptr, "/var", "/var"},
    {"", "/opt/audio", "/opt/audio"},
    {"/", "/WendroCA/bin/ffmpeg", "/WendroCA/bin/ffmpeg"},
    {"/tmp/r", "/var/audiofileXXXXXX", "/tmp/r/var/audiofileXXXXXX"},
    {"/tmp/r//", "/opt/audio", "/tmp/r/opt/audio"},
  };
  // setenv may invalidate the pointer from getenv, so the text is copied at once. After the loop
  // saved tells only whether the variable was set, and keep supplies the value to restore.
  const char *saved = std::getenv("DEVICE_ROOT");
  std::string keep = saved ? saved : "";
  for (const row &c : rows) {
    SCOPED_TRACE(c.root ? c.root : "(unset)");
    if (c.root)
      setenv("DEVICE_ROOT", c.root, 1);
    else
      unsetenv("DEVICE_ROOT");
    EXPECT_EQ(decode_path(c.path), c.expect);
  }
  if (saved)
    setenv("DEVICE_ROOT", keep.c_str(), 1);
  else
    unsetenv("DEVICE_ROOT");
}

}  // namespace

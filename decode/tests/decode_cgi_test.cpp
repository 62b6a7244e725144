// decode as the device serves it: lighttpd with mod_cgi (set up by serve-cgi) runs the upload
// wrapper, curl posts the form as the web front end does, ffprobe checks the converted files.
// Runs inside the namespace harness, so the web server listens on a loopback of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "decode.h"
#include "decode_file.h"
#include "decode_test_util.h"

namespace {

using names = std::vector<std::string>;

// Binding to port 0 on the loopback address makes the kernel choose an unused port, which
// getsockname then reads back. The socket is closed before the return so that the server can bind
// the same number itself. The result is 0 when bind or getsockname fails.
int free_port()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// One connect attempt tells whether something listens; nothing is sent. SetUpTestSuite polls this
// while the server starts, and SetUp asks once more before each test.
bool accepts(int port)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The sound files of one base, read whole.
struct sound_t {
  std::string ul, al, g722, wsf;
  bool operator==(const sound_t &) const = default;
};

// The tests share one web server, one sandbox root and one fixtures folder, all static. What keeps
// them apart is SetUp, which empties /opt/audio and /var, so a test must not rely on sounds an
// earlier one stored.
struct DecodeCgi : ::testing::Test {
  static test_root_t *root;
  static std::string fixtures;
  static pid_t server;
  static int port;

  static void SetUpTestSuite()
  {
    root = new test_root_t;
    char tmpl[] = "/tmp/decode-fixtures.XXXXXX";
    fixtures = mkdtemp(tmpl);
    port = free_port();
    std::string log = root->dir + "/serve-cgi.log";
    server = fork();
    if (server == 0) {
      // Standard output and standard error both go to the log, whose text SetUp prints when the
      // server does not accept connections.
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string p = std::to_string(port);
      // The server program replaces the forked child, so the pid kept in server is the one
      // TearDownTestSuite signals. The list ends in a cast null pointer because variadic arguments
      // are not converted to a pointer type.
      execl(DECODE_SERVE_CGI, DECODE_SERVE_CGI, "--root", root->dir.c_str(), "--port", p.c_str(),
            "--decode", DECODE_BIN, static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit leaves out the exit handlers and the buffered output
      // that the child inherited from the test program.
      _exit(127);
    }
    // Tries every 20 ms for up to 20 seconds. Running out of time is no failure here; the
    // assertion in SetUp reports it together with the log.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  static void TearDownTestSuite()
  {
    // A failed fork leaves -1 here, and kill with -1 would signal every process it may reach. The
    // wait lets the server end before its root is deleted.
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    delete root;
    std::filesystem::remove_all(fixtures);
  }

  // These initialisers run for each test object, which gtest builds after SetUpTestSuite, so root
  // already points to the sandbox.
  std::string audio = root->path("/opt/audio");
  std::string var = root->path("/var");
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/upload.cgi"; }

  void SetUp() override
  {
    // A fatal failure in SetUp keeps gtest from running the test body against a dead server.
    ASSERT_TRUE(accepts(port)) << test_read_file(root->dir + "/serve-cgi.log");
    for (const std::string &dir : {audio, var})
      for (const std::string &n : test_list_dir(dir))
        std::filesystem::remove_all(dir + "/" + n);
  }

  // Posts the front end's form; the reply is the wrapper's "exit=<code>" line.
  test_proc_t upload(const std::string &name, const std::string &file, std::vector<std::string> extra = {})
  {
    // With --form-string curl sends the name literally, while -F would give a leading @ or < and a
    // ;type= a meaning of their own. The file part is named blob because that is the name decode
    // expects; the last row of RefusedUploadsLeaveNothingBehind shows the reply to another one.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "60", "--form-string",
                                  "filename=" + name, "-F", "file=@" + file + ";filename=blob"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url());
    return test_run(argv);
  }

  // Posts a body made by hand as the form's multipart data; the reply is the HTTP status, then
  // what the server answered.
  test_proc_t post_body(const std::string &body)
  {
    std::string file = fixtures + "/body";
    test_write_file(file, body);
    // The -w text follows the response body, so a reply reads "exit=19", then "200" on the next
    // line. The header names the boundary with four dashes and the body's lines carry six, since
    // multipart puts two more in front of each delimiter.
    return test_run({"/usr/bin/curl", "-sS", "--max-time", "60", "-w", "%{http_code}\n", "-H",
                     "Content-Type: multipart/form-data; boundary=----decodeTestBoundary",
                     "--data-binary", "@" + file, url()});
  }

  // The strings fill sound_t in its member order ul, al, g722, wsf, so that order must match; its
  // == then compares the four files byte for byte.
  sound_t read_sound(const std::string &base)
  {
    std::string b = audio + "/" + base;
    return {test_read_file(b + ".ul"), test_read_file(b + ".al"), test_read_file(b + ".g722"),
            test_read_file(b + ".wsf")};
  }

  // Each converted file decodes as its codec, lasts as long as the input and is not silent.
  void expect_sound(const std::string &base, double seconds)
  {
    struct format {
      const char *ext, *muxer, *codec;
      int rate;
    };
    for (const format &f : {format{".ul", "mulaw", "pcm_mulaw", 8000},
                            format{".al", "alaw", "pcm_alaw", 8000},
                            format{".g722", "g722", "adpcm_g722", 16000}}) {
      SCOPED_TRACE(base + f.ext);
      // The converted files have no header, so ffprobe has to be told the format and the rate; a
      // wrong rate would also give a wrong duration.
      test_probe_t p = test_probe_raw(audio + "/" + base + f.ext, f.muxer, f.rate);
      EXPECT_EQ(p.status, 0);
      EXPECT_EQ(p.codec, f.codec);
      EXPECT_NEAR(p.duration, seconds, 0.05);
      // The codec and the duration would be right for a silent file too; the mean volume tells the
      // difference.
      EXPECT_GT(p.mean_volume, -40.0);
    }
  }
};
// Static storage starts at zero, so server is above 0 only once a fork has succeeded, which is
// what TearDownTestSuite tests.
test_root_t *DecodeCgi::root;
std::string DecodeCgi::fixtures;
pid_t DecodeCgi::server;
int DecodeCgi::port;

TEST_F(DecodeCgi, WavUploadGivesThreeFormatsAndDescriptor)
{
  test_proc_t p = upload("chime.wav", test_make_wav(fixtures, "mono", 2));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "exit=0\n");
  EXPECT_EQ(test_list_dir(audio), (names{"chime.al", "chime.g722", "chime.ul", "chime.wsf"}));
  EXPECT_EQ(test_read_file(audio + "/chime.wsf"), "chime");
  EXPECT_EQ(test_list_dir(var), names{});
  expect_sound("chime", 2);
}

// Both recordings must pass the loudness check of expect_sound, so a conversion that took a single
// channel would be caught by a sound present on the other channel alone.
TEST_F(DecodeCgi, StereoUploadKeepsEitherSide)
{
  for (const char *side : {"left", "right"}) {
    SCOPED_TRACE(side);
    test_proc_t p = upload(std::string(side) + ".wav", test_make_wav(fixtures, side, 1.5));
    EXPECT_EQ(p.out, "exit=0\n") << p.err;
    expect_sound(side, 1.5);
  }
}

TEST_F(DecodeCgi, RefusedUploadsLeaveNothingBehind)
{
  std::string wav = test_make_wav(fixtures, "mono", 0.5);
  struct row {
    const char *label;
    std::vector<std::string> argv;
    const char *reply;
  };
  // The rows hold whole curl commands because some send what upload cannot: a GET, an empty POST,
  // or a file part without the blob name. The refused names share exit 14, while the file under
  // its own name gets as far as the conversion and ends with 19.
  const row rows[] = {
    {"GET", {"/usr/bin/curl", "-sS", url()}, "exit=2\n"},
    {"POST without a body", {"/usr/bin/curl", "-sS", "-d", "", url()}, "exit=3\n"},
    {"name leaves the directory",
     {"/usr/bin/curl", "-sS", "--form-string", "filename=../../etc/chime.wav", "-F",
      "file=@" + wav + ";filename=blob", url()},
     "exit=14\n"},
    {"name with a quote",
     {"/usr/bin/curl", "-sS", "--form-string", "filename=a\"b.wav", "-F",
      "file=@" + wav + ";filename=blob", url()},
     "exit=14\n"},
    {"name with CR LF",
     {"/usr/bin/curl", "-sS", "--form-string", "filename=a\r\nb.wav", "-F",
      "file=@" + wav + ";filename=blob", url()},
     "exit=14\n"},
    {"empty base",
     {"/usr/bin/curl", "-sS", "--form-string", "filename=.wav", "-F", "file=@" + wav + ";filename=blob",
      url()},
     "exit=14\n"},
    {"file sent under its own name",
     {"/usr/bin/curl", "-sS", "--form-string", "filename=chime.wav", "-F", "file=@" + wav, url()},
     "exit=19\n"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.label);
    test_proc_t p = test_run(c.argv);
    EXPECT_EQ(p.out, c.reply) << p.err;
    // Checked within the loop, so a leftover is reported under the row that caused it.
    EXPECT_EQ(test_list_dir(var), names{});
    EXPECT_EQ(test_list_dir(audio), names{});
  }
  // Two levels up from /opt/audio, or from a folder directly below /var, ../../etc is /etc under
  // the sandbox root, so this is where such a name would have led.
  EXPECT_FALSE(std::filesystem::exists(root->path("/etc")));
}

// Two uploads of the same name race for ten rounds. Either may win, but the four files must come
// from the same one: the .ul of one beside the .al of the other equals neither reference.
TEST_F(DecodeCgi, SameNameAtOnceLeavesOneWholeSound)
{
  // Two different sounds; what each upload alone leaves is the reference.
  const std::string wavs[2] = {test_make_wav(fixtures, "mono", 3), test_make_wav(fixtures, "left", 2)};
  sound_t alone[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(upload("door.wav", wavs[i]).out, "exit=0\n");
    alone[i] = read_sound("door");
  }
  // With equal references a mixture could not be told from a whole sound. The .wsf files cannot
  // serve for this, as both hold the same base.
  ASSERT_NE(alone[0].ul, alone[1].ul);
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_proc_t replies[2];
    // Each thread writes its own element of replies, and both are read after the join, so no lock
    // is needed.
    std::thread second([&] { replies[1] = upload("door.wav", wavs[1]); });
    replies[0] = upload("door.wav", wavs[0]);
    second.join();
    EXPECT_EQ(replies[0].out, "exit=0\n") << replies[0].err;
    EXPECT_EQ(replies[1].out, "exit=0\n") << replies[1].err;
    sound_t now = read_sound("door");
    EXPECT_TRUE(now == alone[0] || now == alone[1])
        << "sizes " << now.ul.size() << " " << now.al.size() << " " << now.g722.size();
    EXPECT_EQ(test_list_dir(audio), (names{"door.al", "door.g722", "door.ul", "door.wsf"}));
    EXPECT_EQ(test_list_dir(var), names{});
  }
}

TEST_F(DecodeCgi, FailedUploadKeepsTheSoundItReplaces)
{
  ASSERT_EQ(upload("door.wav", test_make_wav(fixtures, "mono", 1)).out, "exit=0\n");
  sound_t before = read_sound("door");
  // A WAV whose header claims no channels: ffmpeg refuses it at the first format.
  std::string wav = test_read_file(test_make_wav(fixtures, "mono", 0.5));
  // Bytes 22 and 23 are the 16-bit channel count in a plain WAV header; the size check comes first
  // because the next line writes to them.
  ASSERT_GT(wav.size(), 24u);
  wav[22] = wav[23] = 0;
  std::string bad = fixtures + "/no-channels.wav";
  test_write_file(bad, wav);
  test_proc_t p = upload("door.wav", bad);
  EXPECT_EQ(p.out, "exit=19\n") << p.err;
  EXPECT_TRUE(read_sound("door") == before);
  EXPECT_EQ(test_list_dir(audio), (names{"door.al", "door.g722", "door.ul", "door.wsf"}));
  EXPECT_EQ(test_list_dir(var), names{});
}

TEST_F(DecodeCgi, BodyOverTheLimitIsRefusedUnread)
{
  // An upload without data measures the boundary lines and headers alone. Filling up with
  // DECODE_BODY_MAX minus that size makes the whole body, not just its file, exactly as long as
  // the limit.
  const std::string empty = test_upload("big.wav", "");
  std::string body = test_upload("big.wav", std::string(DECODE_BODY_MAX - empty.size(), 'x'));
  ASSERT_EQ(body.size(), DECODE_BODY_MAX);
  // At the limit decode gets it (and finds no sound in it); one byte more never reaches decode.
  test_proc_t p = post_body(body);
  EXPECT_EQ(p.out, "exit=19\n200\n") << p.err;
  body = test_upload("big.wav", std::string(DECODE_BODY_MAX + 1 - empty.size(), 'x'));
  p = post_body(body);
  // The server's own error text comes before the status, so the last line is cut out. Searching
  // from size - 2 skips the final newline: in "x\n413\n" it finds index 1, and the rest is
  // "413\n". Without an earlier newline, npos + 1 is 0 and the whole output is compared.
  EXPECT_EQ(p.out.substr(p.out.rfind('\n', p.out.size() - 2) + 1), "413\n") << p.err;
  EXPECT_EQ(test_list_dir(audio), names{});
  EXPECT_EQ(test_list_dir(var), names{});
  EXPECT_EQ(test_list_dir(root->path("/srv/upload/tmp")), names{});
}

// A base of 250 characters plus ".g722" makes 255, the usual limit for one path component on
// Linux; 251 would make 256.
TEST_F(DecodeCgi, LongestBaseIsStoredLongerRefused)
{
  std::string wav = test_make_wav(fixtures, "mono", 0.3);
  std::string longest(DECODE_FILE_BASE_MAX, 'b');
  ASSERT_EQ(longest.size(), 250u);
  test_proc_t p = upload(longest + ".wav", wav);
  EXPECT_EQ(p.out, "exit=0\n") << p.err;
  EXPECT_EQ(test_list_dir(audio),
            (names{longest + ".al", longest + ".g722", longest + ".ul", longest + ".wsf"}));
  EXPECT_EQ(test_read_file(audio + "/" + longest + ".wsf"), longest);
  // Emptied by hand, so that the listing after the second upload shows what the refused name left
  // and not the first sound.
  for (const std::string &n : test_list_dir(audio))
    std::filesystem::remove(audio + "/" + n);
  p = upload(longest + "b.wav", wav);
  EXPECT_EQ(p.out, "exit=14\n") << p.err;
  EXPECT_EQ(test_list_dir(audio), names{});
  EXPECT_EQ(test_list_dir(var), names{});
}

// Each upload is unpacked in a folder of its own below /var, so a file there with the same name is
// neither overwritten nor removed with the folder.
TEST_F(DecodeCgi, UploadLeavesAFileOfItsNameInVarAlone)
{
  test_write_file(var + "/chime.wav", "not the upload");
  test_proc_t p = upload("chime.wav", test_make_wav(fixtures, "mono", 0.3));
  EXPECT_EQ(p.out, "exit=0\n") << p.err;
  EXPECT_EQ(test_list_dir(var), names{"chime.wav"});
  EXPECT_EQ(test_read_file(var + "/chime.wav"), "not the upload");
  EXPECT_EQ(test_list_dir(audio), (names{"chime.al", "chime.g722", "chime.ul", "chime.wsf"}));
}

// Processes of this namespace by their command name: pid and parent pid.
std::vector<std::pair<pid_t, pid_t>> procs_named(const std::string &comm)
{
  std::vector<std::pair<pid_t, pid_t>> found;
  for (const std::string &n : test_list_dir("/proc")) {
    // Process entries in /proc are named by digits alone; the others, such as "self", are passed
    // over.
    if (n.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string stat = test_read_file("/proc/" + n + "/stat");
    // The line reads "812 (ffmpeg) S 790 ...". The command name may itself contain blanks or
    // parentheses, so it runs from the first opening to the last closing one, and the state and
    // parent pid are read after that.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos ||
        stat.substr(open + 1, close - open - 1) != comm)
      continue;
    int ppid = 0;
    char state = 0;
    // A zombie keeps its /proc entry until its parent reaps it. Counting it would make an ffmpeg
    // that has already ended look alive.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
      found.emplace_back(std::stoi(n), ppid);
  }
  return found;
}

TEST_F(DecodeCgi, RunKilledMidwayIsClearedByTheNext)
{
  // A minute of sound keeps the conversion running long enough for the loop below to find it.
  std::string wav = test_make_wav(fixtures, "left", 60);
  test_proc_t killed;
  std::thread first([&] { killed = upload("long.wav", wav); });
  // Kill decode while it converts (its ffmpeg child is running).
  pid_t decode = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An ffmpeg whose parent is called decode proves that the upload is stored and the conversion
  // under way; looking for decode alone could catch it while it still reads the body.
  while (decode == 0 && std::chrono::steady_clock::now() < deadline) {
    for (auto [pid, ppid] : procs_named("ffmpeg")) {
      for (auto [dpid, dppid] : procs_named("decode"))
        if (dpid == ppid)
          decode = dpid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(decode, 0);
  kill(decode, SIGKILL);
  first.join();
  // 137 is 128 + 9, the shell's way of reporting a child ended by SIGKILL.
  EXPECT_EQ(killed.out, "exit=137\n");
  // Its ffmpeg goes with it, and its folder stays behind until the next run.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!procs_named("ffmpeg").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(procs_named("ffmpeg").empty());
  names left = test_list_dir(var);
  ASSERT_EQ(left.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the folder name's prefix; the
  // rest of the name differs from run to run.
  EXPECT_EQ(left[0].rfind("audiofile", 0), 0u);
  EXPECT_EQ(test_list_dir(var + "/" + left[0]), names{"long.wav"});

  test_proc_t p = upload("chime.wav", test_make_wav(fixtures, "mono", 0.3));
  EXPECT_EQ(p.out, "exit=0\n") << p.err;
  // The new run has removed the old folder as well as its own, and the listing of /opt/audio shows
  // no piece of long.wav there either.
  EXPECT_EQ(test_list_dir(var), names{});
  EXPECT_EQ(test_list_dir(audio), (names{"chime.al", "chime.g722", "chime.ul", "chime.wsf"}));
}

// Browsers send a Blob without a name as filename="blob". This line of the page is therefore what
// upload imitates, and changing it would break the match with decode.
TEST_F(DecodeCgi, UploadFormIsServed)
{
  test_proc_t p = test_run({"/usr/bin/curl", "-sS", "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_NE(p.out.find("form.append('file', new Blob([file]))"), std::string::npos) << p.out;
}

}  // namespace

// decode as the device serves it: lighttpd with mod_cgi (set up by serve-cgi) runs the upload
// wrapper, curl posts the form as the web front end does, ffprobe checks the converted files.
// Runs inside the namespace harness, so the web server listens on a loopback of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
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

#include "decode_test_util.h"

namespace {

using names = std::vector<std::string>;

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
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string p = std::to_string(port);
      execl(DECODE_SERVE_CGI, DECODE_SERVE_CGI, "--root", root->dir.c_str(), "--port", p.c_str(),
            "--decode", DECODE_BIN, static_cast<char *>(nullptr));
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  static void TearDownTestSuite()
  {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    delete root;
    std::filesystem::remove_all(fixtures);
  }

  std::string audio = root->path("/opt/audio");
  std::string var = root->path("/var");
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/upload.cgi"; }

  void SetUp() override
  {
    ASSERT_TRUE(accepts(port)) << test_read_file(root->dir + "/serve-cgi.log");
    for (const std::string &n : test_list_dir(audio))
      std::filesystem::remove_all(audio + "/" + n);
  }

  // Posts the front end's form; the reply is the wrapper's "exit=<code>" line.
  test_proc_t upload(const std::string &name, const std::string &file, std::vector<std::string> extra = {})
  {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "60", "--form-string",
                                  "filename=" + name, "-F", "file=@" + file + ";filename=blob"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url());
    return test_run(argv);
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
      test_probe_t p = test_probe_raw(audio + "/" + base + f.ext, f.muxer, f.rate);
      EXPECT_EQ(p.status, 0);
      EXPECT_EQ(p.codec, f.codec);
      EXPECT_NEAR(p.duration, seconds, 0.05);
      EXPECT_GT(p.mean_volume, -40.0);
    }
  }
};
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
    EXPECT_EQ(test_list_dir(var), names{});
    EXPECT_EQ(test_list_dir(audio), names{});
  }
  EXPECT_FALSE(std::filesystem::exists(root->path("/etc")));
}

TEST_F(DecodeCgi, UploadFormIsServed)
{
  test_proc_t p = test_run({"/usr/bin/curl", "-sS", "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_NE(p.out.find("form.append('file', new Blob([file]))"), std::string::npos) << p.out;
}

}  // namespace

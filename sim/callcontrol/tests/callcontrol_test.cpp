// Tests of the call-control service stand-in: the program runs on a free loopback port and is
// driven through its TCP line protocol and its control socket, as the door station's tests use it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The monotonic clock keeps deadlines right when the system time is changed during a run.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A byte stream with a read buffer: the TCP client of the service, or a control connection.
struct stream {
  // The stream owns the descriptor, and -1 means none. An open stream must not be copied, as both
  // copies would close the same descriptor.
  int fd = -1;
  std::string buf;
  // Set when read reports the end of the connection and also when it fails.
  bool eof = false;

  ~stream() {
    if (fd >= 0) close(fd);
  }

  // Does one read of up to 4096 bytes, which the split tests rely on to see a first write by
  // itself. False means a timeout, an error or a closed connection; eof separates the last two
  // from a timeout.
  bool fill(int64_t deadline) {
    pollfd p{fd, POLLIN, 0};
    // Clamped at 0 because poll waits without limit on a negative timeout. A deadline already past
    // still takes data that is ready.
    int wait = int(std::max<int64_t>(0, deadline - now_ms()));
    if (poll(&p, 1, wait) <= 0) return false;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) {
      eof = true;
      return false;
    }
    buf.append(tmp, size_t(n));
    return true;
  }

  // Everything up to and including `needle`, or "" when it does not come in time.
  std::string until(const std::string &needle, int ms = 2000) {
    // One deadline covers all the reads, so a slow trickle of bytes cannot extend the wait. On a
    // timeout the bytes read so far stay in buf for the next call.
    int64_t deadline = now_ms() + ms;
    size_t at;
    while ((at = buf.find(needle)) == std::string::npos)
      if (!fill(deadline)) return "";
    std::string out = buf.substr(0, at + needle.size());
    buf.erase(0, at + needle.size());
    return out;
  }

  // The next "\r\n" line without its end, or "<none>".
  std::string line(int ms = 2000) {
    std::string l = until("\r\n", ms);
    return l.empty() ? "<none>" : l.substr(0, l.size() - 2);
  }

  // True when nothing arrives for `ms`.
  bool quiet(int ms) {
    // Bytes left over from an earlier read count as noise, so a test must take every expected line
    // before asking for quiet. A closed connection passes as quiet, since fill returns false for
    // it too.
    if (!buf.empty()) return false;
    return !fill(now_ms() + ms);
  }

  // Reads past data that still arrives before the close and leaves it in buf.
  bool closed(int ms = 2000) {
    int64_t deadline = now_ms() + ms;
    while (!eof && now_ms() < deadline) fill(deadline);
    return eof;
  }

  void send(const std::string &bytes) {
    // With MSG_NOSIGNAL, writing to a connection the service has closed fails this check instead
    // of killing the test program with SIGPIPE. The assertion leaves this helper alone; the
    // calling test goes on.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
};

int connect_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    // close may change errno, and RefusedConnections checks the reason after this function
    // returns.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Fails with -1 while the socket does not exist yet, which start() uses to poll for the program's
// readiness.
int connect_unix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Each test runs against its own process, directory and port, so settings made through the control
// socket do not carry over to the next one.
class CallControl : public ::testing::Test {
 protected:
  std::string dir;
  std::string control_path;
  pid_t pid = -1;
  int port = 0;
  stream control;

  void start(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/callcontrol-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    control_path = dir + "/ctl";
    // Port 0 lets the system choose a free port, which is asked for below. The greeting is off so
    // that a login leaves no registration report in the stream; the test of that report turns it
    // on itself.
    std::vector<std::string> args = {CALLCONTROL_BIN, "--port", "0", "--control", control_path,
                                     "--greet", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char *> argv;
      // The pointers lead into the strings of args, which the child keeps unchanged until execv
      // replaces the process.
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
      // parent, which would otherwise run or be written twice.
      _exit(127);
    }
    // The child needs a moment before it listens, so the connect is retried about every 10 ms for
    // up to 5 seconds.
    int64_t deadline = now_ms() + 5000;
    while ((control.fd = connect_unix(control_path)) < 0 && now_ms() < deadline) usleep(10000);
    ASSERT_GE(control.fd, 0) << "control socket never appeared";
    std::string p = ctl("port");
    ASSERT_EQ(p.rfind("OK ", 0), 0u);
    // The answer has the form "OK <port>", so the number starts at the fourth character.
    port = atoi(p.c_str() + 3);
  }

  void SetUp() override { start(); }

  // PasswordComesFromItsSetting also calls this in mid-test and then starts a second process, so
  // pid and the control stream are reset for reuse.
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      // A crash, a death by the signal itself or a non-zero exit status fails the test, so every
      // test also checks an orderly shutdown on SIGTERM.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stand-in did not end cleanly";
      pid = -1;
    }
    if (control.fd >= 0) close(control.fd);
    // Keeps the stream's destructor from closing the same descriptor number a second time.
    control.fd = -1;
    control.buf.clear();
    if (!dir.empty()) {
      unlink(control_path.c_str());
      // rmdir removes an empty directory and nothing else, so the socket has to be unlinked first.
      rmdir(dir.c_str());
    }
  }

  // The final answer line of a control command (data lines before it are dropped).
  std::string ctl(const std::string &command, int ms = 5000) {
    control.send(command + "\n");
    while (true) {
      // The time limit applies to each line and not to the whole answer. A command that waits in
      // the program needs a limit longer than its own.
      std::string l = control.until("\n", ms);
      if (l.empty()) return "<no answer>";
      l.pop_back();
      if (l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0) return l;
    }
  }

  // Keeps the data lines and ends with the final answer, so a log of five commands gives six
  // elements.
  std::vector<std::string> ctl_lines(const std::string &command) {
    control.send(command + "\n");
    std::vector<std::string> lines;
    while (true) {
      std::string l = control.until("\n");
      if (l.empty()) break;
      l.pop_back();
      lines.push_back(l);
      if (l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0) break;
    }
    return lines;
  }

  void connect_client(stream &s) {
    s.fd = connect_tcp(port);
    ASSERT_GE(s.fd, 0) << strerror(errno);
  }

  // Connects and logs in as the call-control link does.
  void login(stream &s) {
    // Leaves the client logged in with the prompt off and the confirmation consumed, so the next
    // line read belongs to the test's own first command.
    connect_client(s);
    s.send("login WDR_CTL zorbu\n");
    ASSERT_NE(s.until("WDR_CTL>"), "");
    s.send("set prompt off\n");
    ASSERT_EQ(s.line(), "prompt: off");
  }

  std::string ask(stream &s, const std::string &command) {
    // The command goes out exactly as given, with or without a line end; the tests use both, since
    // the service answers either. Returns the next line whatever it is, so pending notifications
    // must be read first.
    s.send(command);
    return s.line();
  }
};

TEST_F(CallControl, LoginShowsPromptAndPromptOffStopsIt) {
  stream s;
  connect_client(s);
  s.send("login WDR_CTL zorbu\n");
  EXPECT_EQ(s.until("WDR_CTL>"), "WDR_CTL>");
  s.send("WI0\n");  // prompt still on: the reply is followed by the prompt
  EXPECT_EQ(s.line(), "WI0[127.0.0.1]");
  EXPECT_EQ(s.until("WDR_CTL>"), "WDR_CTL>");
  s.send("set prompt off\n");
  EXPECT_EQ(s.line(), "prompt: off");
  s.send("WI0\n");
  EXPECT_EQ(s.line(), "WI0[127.0.0.1]");
  // A prompt has no line end and line() would not show it; the silence proves that none followed
  // the reply.
  EXPECT_TRUE(s.quiet(150));
  EXPECT_NE(ctl("status").find("logged_in=1 logins=1"), std::string::npos);
}

TEST_F(CallControl, FailedLoginIsAnsweredAndClosed) {
  struct {
    const char *name;
    const char *mode;
    const char *line;
  } cases[] = {
      {"wrong password", "normal", "login WDR_CTL zorbo\n"},
      {"wrong user", "normal", "login ADMIN zorbu\n"},
      {"missing password", "normal", "login WDR_CTL\n"},
      {"service refuses", "reject", "login WDR_CTL zorbu\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The mode stays in force until it is changed, so each case sets its own.
    ASSERT_EQ(ctl(std::string("login ") + c.mode), "OK");
    stream s;
    connect_client(s);
    s.send(c.line);
    // The error has to arrive before the close, which is why it is read first.
    EXPECT_EQ(s.line(), "ER[login failed]");
    EXPECT_TRUE(s.closed());
  }
  EXPECT_NE(ctl("status").find("logins=0"), std::string::npos);
}

TEST_F(CallControl, CommandsBeforeLoginAreRefused) {
  stream s;
  connect_client(s);
  EXPECT_EQ(ask(s, "WI0\n"), "ER[login required]");
}

TEST_F(CallControl, SilentLoginNeverAnswers) {
  ASSERT_EQ(ctl("login silent"), "OK");
  stream s;
  connect_client(s);
  s.send("login WDR_CTL zorbu\n");
  EXPECT_TRUE(s.quiet(300));
  // Changes the mode in the running program; the second client then logs in normally and finds
  // just its "set prompt off" unanswered.
  ASSERT_EQ(ctl("login no-prompt-off"), "OK");
  stream t;
  connect_client(t);
  t.send("login WDR_CTL zorbu\n");
  EXPECT_NE(t.until("WDR_CTL>"), "");
  t.send("set prompt off\n");
  EXPECT_TRUE(t.quiet(300));
}

TEST_F(CallControl, PasswordComesFromItsSetting) {
  // The process from SetUp uses the default password, so it is replaced by one started with the
  // file.
  TearDown();
  std::string pw_file = "/tmp/callcontrol-test-pw." + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(pw_file) << "abcde\n";
  start({"--password-file", pw_file});
  unlink(pw_file.c_str());
  stream bad;
  connect_client(bad);
  bad.send("login WDR_CTL zorbu\n");
  EXPECT_EQ(bad.line(), "ER[login failed]");
  stream good;
  connect_client(good);
  good.send("login WDR_CTL abcde\n");
  EXPECT_EQ(good.until("WDR_CTL>"), "WDR_CTL>");
  // The password never reaches the command log in clear.
  auto log = ctl_lines("log");
  // Without a minimum size, an empty log would pass the loop below without checking anything.
  ASSERT_GE(log.size(), 2u);
  for (const auto &l : log) EXPECT_EQ(l.find("abcde"), std::string::npos) << l;
}

TEST_F(CallControl, ReadsAndWritesOfTheKeyStore) {
  stream s;
  login(s);
  struct {
    const char *command;
    const char *reply;
  } cases[] = {
      {"WI0\n", "WI0[127.0.0.1]"},
      {"WH0", "WH0[0]"},
      {"WM0", "WM0[020000000001]"},
      {"MN", "MN[Q-70]"},
      {"UL", "UL[13C4]"},
      {"VH", "VH[F]"},
      {"WI=192.0.2.7", "WI[192.0.2.7]"},  // the interface-less key is interface 0
      {"WI0", "WI0[192.0.2.7]"},
      {"WD0=192.0.2.1,192.0.2.2", "WD0[192.0.2.1,192.0.2.2]"},
      {"WD=", "WD[]"},  // an empty server list, as a settings client writes one
      {"WD0=192.0.2.1,", "ER[invalid value]"},
      {"MN=Front door", "MN[Front door]"},
      {"MN", "MN[Front door]"},
      {"UP=s3cret", "UP[s3cret]"},
      {"MZ=1\n", "MZ[1]"},
      {"MZ=2\r", "MZ[2]"},
      {"ME=1\n", "ME[1]"},
      {"AD=57", "AD[57]"},
      {"PK 3", "PK[3]"},
      {"PK 1:1A", "PK[1:1A]"},
      {"PK *", "PK[*]"},
      {"PK=0", "PK[0]"},
      {"VA=2", "ER[invalid value]"},
      {"WI0=300.1.1.1", "ER[invalid value]"},
      {"WM0=0200", "ER[invalid value]"},
      {"PK x", "ER[invalid value]"},
      {"WI9", "ER[unknown key]"},
      {"ZZ=1", "ER[unknown command]"},
      {"hello", "ER[unknown command]"},
      {"WI0 1", "ER[invalid command]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    std::string reply = ask(s, c.command);
    EXPECT_EQ(reply, c.reply);
    EXPECT_NE(reply[0], 'N');  // a reply never looks like a notification
  }
  // The value of UP is masked in the command log alone; the store returns it as written.
  EXPECT_EQ(ctl("key UP"), "OK s3cret");
  EXPECT_EQ(ctl("key WI"), "OK 192.0.2.7");
  EXPECT_TRUE(s.quiet(100));
}

TEST_F(CallControl, LinesStayWithinTheirLimit) {
  stream s;
  login(s);
  // 235 characters make "MN[" + value + "]\r\n" 241 bytes long.
  std::string value(240 - 5, 'x');  // one byte over
  EXPECT_EQ(ask(s, "MN=" + value), "ER[value too long]");
  std::string fits(240 - 6, 'y');  // "MN[" + value + "]\r\n" is 240 bytes
  EXPECT_EQ(ask(s, "MN=" + fits), "MN[" + fits + "]");
  // Commands that echo their argument keep the same limit; a refused call starts nothing.
  EXPECT_EQ(ask(s, "CS " + std::string(240 - 5, '1')), "ER[value too long]");
  EXPECT_EQ(ask(s, "FD " + value), "ER[value too long]");
  // No call is up, so the overlong CS was refused before it changed the call state.
  EXPECT_EQ(ask(s, "CE\n"), "ER[no call]");
  EXPECT_EQ(ask(s, "FD " + fits), "FD[" + fits + "]");
}

TEST_F(CallControl, KeepAliveIsRecordedButNeverAnswered) {
  stream s;
  login(s);
  s.send("\n");
  EXPECT_TRUE(s.quiet(200));
  EXPECT_EQ(ask(s, "WI0\n"), "WI0[127.0.0.1]");
  // The "\\n" reaches the program as a backslash and an "n", the escaped form the log uses. The
  // answer counts one match, the empty line sent above.
  ASSERT_EQ(ctl("wait 1000 1 c1 \\n"), "OK 1");
}

TEST_F(CallControl, CommandLogHoldsExactBytesInOrder) {
  stream s;
  login(s);
  ASSERT_EQ(ask(s, "CS 1001"), "CS[1001]");
  ASSERT_EQ(ask(s, "CE\n"), "CE[OK]");
  // Read here because the next ask() would otherwise take this notification for its reply.
  ASSERT_EQ(s.line(), "NC[NOT_CONNECTED]");
  ASSERT_EQ(ask(s, "UP=topsecret\n"), "UP[topsecret]");
  auto log = ctl_lines("log");
  // Five commands and the closing "OK 5". The two writes that carry a password appear masked, with
  // their line ends kept.
  ASSERT_EQ(log.size(), 6u);
  const char *expect[] = {"login WDR_CTL ***\\n", "set prompt off\\n", "CS 1001", "CE\\n",
                          "UP=***\\n"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The text before the first blank is cut off and not compared; the rest is the client's name
    // and the escaped bytes.
    size_t blank = log[i].find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(log[i].substr(blank + 1), std::string("c1 ") + expect[i]);
  }
  EXPECT_EQ(log[5], "OK 5");
}

TEST_F(CallControl, RegistrationQueryIsFollowedByItsReport) {
  stream s;
  login(s);
  EXPECT_EQ(ask(s, "SR\n"), "SR[200]");
  EXPECT_EQ(s.line(), "NR[REGISTERED]");
  // With "quiet" the code changes and no client is told, hence "OK 0". The later "register 0"
  // reports to the one client and answers "OK 1".
  ASSERT_EQ(ctl("register 408 quiet"), "OK 0");
  EXPECT_EQ(ask(s, "SR\n"), "SR[408]");
  EXPECT_EQ(s.line(), "NR[NOT_REGISTERED CODE:408]");
  ASSERT_EQ(ctl("register 0"), "OK 1");
  EXPECT_EQ(s.line(), "NR[NOT_REGISTERED]");
}

TEST_F(CallControl, RegistrationReportAfterLogin) {
  struct {
    const char *greet;
    bool same_read;
  } cases[] = {{"same", true}, {"50", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.greet);
    ASSERT_EQ(ctl(std::string("greet ") + c.greet), "OK");
    stream s;
    connect_client(s);
    s.send("login WDR_CTL zorbu\n");
    ASSERT_NE(s.until("WDR_CTL>"), "");
    s.send("set prompt off\n");
    if (c.same_read) {
      // A single read must bring both lines, which shows that the service wrote them together.
      // Calling line() twice would pass for separate writes as well.
      ASSERT_TRUE(s.fill(now_ms() + 2000));
      EXPECT_EQ(s.buf, "prompt: off\r\nNR[REGISTERED]\r\n");
      s.buf.clear();
    } else {
      EXPECT_EQ(s.line(), "prompt: off");
      EXPECT_EQ(s.line(), "NR[REGISTERED]");
    }
  }
}

TEST_F(CallControl, IncomingCallAnsweredAndEnded) {
  stream s;
  login(s);
  EXPECT_EQ(ask(s, "CA\n"), "ER[no incoming call]");
  ASSERT_EQ(ctl("call 1001"), "OK 1");
  EXPECT_EQ(s.line(), "NC[INCOMING] 1001");
  EXPECT_NE(ctl("status").find("call=incoming number=1001"), std::string::npos);
  EXPECT_EQ(ask(s, "CA\n"), "CA[OK]");
  EXPECT_EQ(ask(s, "CA\n"), "CA[OK]");  // the accept repeats until the connection is reported
  EXPECT_EQ(s.line(), "NV fmtp=96;profile-level-id=42801f;URI=127.0.0.1:5000:5002");
  EXPECT_EQ(s.line(), "NC[CONNECTED]");
  // CA was sent twice, so a second connect report would turn up here.
  EXPECT_TRUE(s.quiet(100));  // one connect report only
  ASSERT_EQ(ctl("tone 5"), "OK 1");
  EXPECT_EQ(s.line(), "NT[5]");
  EXPECT_EQ(ask(s, "FD 4711"), "FD[4711]");
  EXPECT_EQ(ask(s, "CE\n"), "CE[OK]");
  EXPECT_EQ(s.line(), "NC[NOT_CONNECTED]");
  // The call went idle with the first CE, so a repeat finds nothing to end.
  EXPECT_EQ(ask(s, "CE\n"), "ER[no call]");
}

TEST_F(CallControl, IncomingCallRejectedOrHungUpByTheFarEnd) {
  stream s;
  login(s);
  ASSERT_EQ(ctl("call 2002"), "OK 1");
  EXPECT_EQ(s.line(), "NC[INCOMING] 2002");
  EXPECT_EQ(ask(s, "CR\n"), "CR[OK]");
  EXPECT_EQ(s.line(), "NC[NOT_CONNECTED]");
  // After the reject the state is idle, so there is nothing left to refuse.
  EXPECT_EQ(ask(s, "CR\n"), "ER[no incoming call]");
  ASSERT_EQ(ctl("call 2003"), "OK 1");
  EXPECT_EQ(s.line(), "NC[INCOMING] 2003");
  ASSERT_EQ(ctl("hangup"), "OK 1");
  EXPECT_EQ(s.line(), "NC[NOT_CONNECTED]");
  EXPECT_NE(ctl("status").find("call=idle"), std::string::npos);
}

TEST_F(CallControl, OutgoingCallOutcomes) {
  ASSERT_EQ(ctl("timing ring 20"), "OK");
  ASSERT_EQ(ctl("timing answer 20"), "OK");
  // Without video no "NV" line precedes the connect report, which keeps the expected lists to call
  // reports.
  ASSERT_EQ(ctl("video off"), "OK");
  struct {
    const char *far_end;
    std::vector<std::string> lines;
  } cases[] = {
      {"answer", {"NC[RINGING]", "NC[CONNECTED]"}},
      {"busy", {"NC[BUSY]"}},
      {"fail 486 Busy Here", {"NC[FAILED] 486 Busy Here"}},
      {"in-use", {"NC[FAILED_IN_USE]"}},
      {"silent", {"NC[RINGING]"}},
  };
  stream s;
  login(s);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.far_end);
    ASSERT_EQ(ctl(std::string("far-end ") + c.far_end), "OK");
    EXPECT_EQ(ask(s, "CS 1001"), "CS[1001]");
    for (const auto &l : c.lines) EXPECT_EQ(s.line(), l);
    EXPECT_TRUE(s.quiet(100));
    std::string end = ask(s, "CE\n");
    // A first line of "NC[RINGING]" means the call was answered or is still ringing, so CE has
    // something to end. Either way the next case starts from idle.
    if (c.lines.size() > 1 || c.lines[0] == "NC[RINGING]") {
      EXPECT_EQ(end, "CE[OK]");
      EXPECT_EQ(s.line(), "NC[NOT_CONNECTED]");
    } else {
      EXPECT_EQ(end, "ER[no call]");  // the failure already ended the call
    }
  }
}

TEST_F(CallControl, OutcomePerNumberAndDigitStrings) {
  ASSERT_EQ(ctl("timing ring 20"), "OK");
  ASSERT_EQ(ctl("far-end silent"), "OK");
  ASSERT_EQ(ctl("outcome 1001 busy"), "OK");
  ASSERT_EQ(ctl("outcome 1002 fail 404 Gone"), "OK");
  // rfind with position 0 matches at the start of the string alone, so this asks whether the
  // answer begins with "ERR".
  EXPECT_NE(ctl("outcome 1003 maybe").rfind("ERR", 0), std::string::npos);
  stream s;
  login(s);
  EXPECT_EQ(ask(s, "CS 1001"), "CS[1001]");
  EXPECT_EQ(s.line(), "NC[BUSY]");
  // No CE is needed in between: the busy report has already put the call back to idle, and the
  // failure below does the same.
  EXPECT_EQ(ask(s, "CS 1002"), "CS[1002]");
  EXPECT_EQ(s.line(), "NC[FAILED] 404 Gone");
  EXPECT_EQ(ask(s, "CS 1004"), "CS[1004]");  // other numbers keep far-end
  EXPECT_EQ(s.line(), "NC[RINGING]");
  EXPECT_TRUE(s.quiet(100));
  // One "NT" line per digit, the digit as the fourth character.
  EXPECT_EQ(ctl("tones 5#7 50"), "OK 3");
  // The lines must come in the order of the digits given.
  for (const char *l : {"NT[5]", "NT[#]", "NT[7]"}) EXPECT_EQ(s.line(), l);
  EXPECT_NE(ctl("tones").rfind("ERR", 0), std::string::npos);
  EXPECT_NE(ctl("tones 12 x").rfind("ERR", 0), std::string::npos);
}

TEST_F(CallControl, EndingACallCancelsItsPendingReports) {
  ASSERT_EQ(ctl("timing ring 10"), "OK");
  // The connect report would be due 10 + 300 = 310 ms after CS. The 500 ms of silence at the end
  // cover that moment, so a report that was not cancelled would be caught.
  ASSERT_EQ(ctl("timing answer 300"), "OK");
  stream s;
  login(s);
  EXPECT_EQ(ask(s, "CS 1001"), "CS[1001]");
  EXPECT_EQ(ask(s, "CS 1002"), "ER[call in progress]");
  EXPECT_EQ(s.line(), "NC[RINGING]");
  EXPECT_EQ(ask(s, "CE\n"), "CE[OK]");
  EXPECT_EQ(s.line(), "NC[NOT_CONNECTED]");
  EXPECT_TRUE(s.quiet(500));
}

TEST_F(CallControl, PlaybackStartsEndsAndStops) {
  ASSERT_EQ(ctl("timing play 100"), "OK");
  stream s;
  login(s);
  EXPECT_EQ(ask(s, "FP \"chime.wsf\" TO_BOTH"), "FP[OK]");
  EXPECT_EQ(s.line(), "NF[SOF]");
  EXPECT_EQ(s.line(), "NF[EOF]");
  // Longer than the 2 seconds line() waits, so the "NF[EOF]" read after FS has to come from the
  // stop and not from the file's natural end.
  ASSERT_EQ(ctl("timing play 5000"), "OK");
  EXPECT_EQ(ask(s, "FP \"chime.wsf\" TO_BOTH"), "FP[OK]");
  EXPECT_EQ(s.line(), "NF[SOF]");
  EXPECT_EQ(ask(s, "FS"), "FS[OK]");
  EXPECT_EQ(s.line(), "NF[EOF]");
  // The second stop is confirmed but reports no second end.
  EXPECT_EQ(ask(s, "FS"), "FS[OK]");
  EXPECT_TRUE(s.quiet(100));
  struct {
    // In order: a name without quotes, an empty name, a name with a slash, and no argument at all.
    const char *command;
  } bad[] = {{"FP chime.wsf TO_BOTH"}, {"FP \"\" TO_BOTH"}, {"FP \"../x\" TO_BOTH"}, {"FP"}};
  for (const auto &b : bad) {
    SCOPED_TRACE(b.command);
    EXPECT_EQ(ask(s, b.command), "ER[invalid file command]");
  }
}

TEST_F(CallControl, PagingCommands) {
  stream s;
  login(s);
  EXPECT_EQ(ask(s, "SQ"), "SQ[OK]");
  EXPECT_EQ(ask(s, "VH"), "VH[F]");
  EXPECT_EQ(ask(s, "PK 3"), "PK[3]");
  EXPECT_EQ(ask(s, "SC"), "SC[OK]");
  // Set through the control socket, so the client sees the change when it reads the key again.
  ASSERT_EQ(ctl("set VH G"), "OK");
  EXPECT_EQ(ask(s, "VH"), "VH[G]");
}

TEST_F(CallControl, InjectedNotifications) {
  stream a, b;
  login(a);
  login(b);
  // The number in the answer is the count of clients reached.
  ASSERT_EQ(ctl("inject NQ[START(3)]"), "OK 2");
  EXPECT_EQ(a.line(), "NQ[START(3)]");
  EXPECT_EQ(b.line(), "NQ[START(3)]");
  // Raw bytes go out exactly as given: a form feed between the lines and a bare "\n" at the end,
  // with no line end added.
  ASSERT_EQ(ctl("inject-raw NQ[ENABLED(3) ACTIVE(3)]\\r\\n\\x0cNR[REGISTERED]\\n"), "OK 2");
  EXPECT_EQ(a.until("REGISTERED]\n"), "NQ[ENABLED(3) ACTIVE(3)]\r\n\fNR[REGISTERED]\n");
  ASSERT_EQ(ctl("inject-split 6 100 NC[INCOMING] 1001"), "OK 2");
  // One read, so that buf holds the first 6 bytes before the rest follows 100 ms later. line()
  // then joins both parts.
  ASSERT_TRUE(a.fill(now_ms() + 2000));
  EXPECT_EQ(a.buf, "NC[INC");  // the first write only
  EXPECT_EQ(a.line(), "NC[INCOMING] 1001");
  // An injected line moves the service's own call state just as a line of its own would.
  EXPECT_NE(ctl("status").find("call=incoming number=1001"), std::string::npos);
  EXPECT_EQ(ctl("inject-raw \\q"), "ERR bad escaped bytes");
}

TEST_F(CallControl, ReplyModesForTheNextCommand) {
  stream s;
  login(s);
  struct {
    const char *mode;
    const char *reply;
  } cases[] = {
      {"next error unknown key", "ER[unknown key]"},
      {"next error", "ER[command failed]"},
      {"next fifo", "ER[FIFO_NOT_READY]"},
      {"next empty", "WI0[]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(ctl(c.mode), "OK");
    EXPECT_EQ(ask(s, "WI0"), c.reply);
    // The same command again shows that the mode was used up by the first one.
    EXPECT_EQ(ask(s, "WI0"), "WI0[127.0.0.1]");  // one command only
  }
  // An error reply leaves the command undone.
  ASSERT_EQ(ctl("next error"), "OK");
  EXPECT_EQ(ask(s, "MN=Side door"), "ER[command failed]");
  // The name still has its initial value, so the refused write was not carried out.
  EXPECT_EQ(ctl("key MN"), "OK Q-70");
}

TEST_F(CallControl, DroppedDelayedAndSplitReplies) {
  stream s;
  login(s);
  ASSERT_EQ(ctl("next none"), "OK");
  s.send("WI0");
  EXPECT_TRUE(s.quiet(200));
  EXPECT_EQ(ask(s, "WH0"), "WH0[0]");

  ASSERT_EQ(ctl("next delay 300"), "OK");
  int64_t sent = now_ms();
  EXPECT_EQ(ask(s, "SR\n"), "SR[200]");
  // 10 ms are allowed for rounding, since both times are cut to whole milliseconds.
  EXPECT_GE(now_ms() - sent, 290);
  EXPECT_EQ(s.line(), "NR[REGISTERED]");  // the report still follows the reply

  ASSERT_EQ(ctl("next split 4"), "OK");
  s.send("WI0");
  ASSERT_TRUE(s.fill(now_ms() + 2000));
  // The first 4 bytes arrive alone; the line read next is joined from them and the rest.
  EXPECT_EQ(s.buf, "WI0[");
  EXPECT_EQ(s.line(), "WI0[127.0.0.1]");

  // Unlike "next", "mode" stays in force for this command until it is set back to "ok", so both
  // reads below go unanswered while WH0 is still served.
  ASSERT_EQ(ctl("mode WI0 none"), "OK");
  s.send("WI0");
  s.send("\n");
  EXPECT_TRUE(s.quiet(150));
  s.send("WI0");
  EXPECT_TRUE(s.quiet(150));
  EXPECT_EQ(ask(s, "WH0"), "WH0[0]");
  ASSERT_EQ(ctl("mode WI0 ok"), "OK");
  EXPECT_EQ(ask(s, "WI0"), "WI0[127.0.0.1]");
}

TEST_F(CallControl, ConnectionClosedWithACommandInFlight) {
  stream s;
  login(s);
  ASSERT_EQ(ctl("next close"), "OK");
  s.send("WI0");
  EXPECT_TRUE(s.closed());
  // The command was logged although the connection closed without a reply, because the service
  // records a line before it acts on it.
  EXPECT_EQ(ctl("wait 1000 1 c1 WI0"), "OK 1");
}

TEST_F(CallControl, DropAndReconnect) {
  stream s;
  login(s);
  ASSERT_EQ(ctl("drop"), "OK 1");
  EXPECT_TRUE(s.closed());
  // The dropped client no longer counts, so the line reaches nobody.
  EXPECT_EQ(ctl("inject NR[REGISTERED]"), "OK 0");
  stream again;
  login(again);
  // Counts logins since the program started, so the dropped connection's login is the first of the
  // two.
  EXPECT_EQ(ctl("wait-login 1000 2"), "OK 2");
  EXPECT_EQ(ask(again, "WI0"), "WI0[127.0.0.1]");
}

TEST_F(CallControl, RefusedConnections) {
  ASSERT_EQ(ctl("refuse on"), "OK");
  // errno is read right after this, before another call can change it.
  EXPECT_LT(connect_tcp(port), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_EQ(ctl("refuse off"), "OK");
  // The login uses the port number found at the start, so the service must be listening on the
  // same one again.
  stream s;
  login(s);
}

TEST_F(CallControl, WaitEndsOnItsConditionOrDeadline) {
  EXPECT_EQ(ctl("wait 100 1 CA"), "ERR timeout after 0");
  stream s;
  login(s);
  // Sent directly because ctl() would block until the answer comes, and the CA commands that
  // satisfy the wait are sent further down. The escaped "\\n" belongs to the pattern, and the real
  // one ends the control command.
  control.send("wait 3000 2 CA\\n\n");
  s.send("CA\n");
  ASSERT_EQ(s.line(), "ER[no incoming call]");
  // One CA has been logged and two are asked for, so no answer may be there yet.
  EXPECT_EQ(control.until("\n", 200), "");  // still waiting for the second one
  s.send("CA\n");
  EXPECT_EQ(control.until("\n"), "OK 2\n");
  ASSERT_EQ(ctl("log-clear"), "OK");
  EXPECT_EQ(ctl("log"), "OK 0");
}

TEST_F(CallControl, CommandLineClientPrintsTheAnswer) {
  std::string cmd = std::string(CALLCONTROL_BIN) + " --ctl " + control_path + " status";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Zero-filled and read one byte short of its size, so it stays a terminated string for the
  // failure message.
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  // pclose returns the exit status, so an "OK" answer must also end the client with 0. The unknown
  // command below must end it with another status.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n).rfind("OK clients=0", 0), 0u) << buf;
  cmd = std::string(CALLCONTROL_BIN) + " --ctl " + control_path + " bogus >/dev/null";
  EXPECT_NE(system(cmd.c_str()), 0);
}

}  // namespace

// Test helpers: run a program, or a stand-in's control client (PROGRAM --ctl PATH COMMAND
// ARGS...), without a shell and return what it printed.
#pragma once

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs a program with its argument vector (argv[0] is the path) and returns what it printed.
inline std::string sim_program_output(std::vector<std::string> all)
{
    int out[2];
    if (pipe(out) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

inline std::string sim_ctl(const char *program, const std::string &control,
                           const std::vector<std::string> &args)
{
    std::vector<std::string> all = {program, "--ctl", control};
    all.insert(all.end(), args.begin(), args.end());
    return sim_program_output(all);
}

// True when the control command's final line is "OK ...".
inline bool sim_ctl_ok(const std::string &answer)
{
    return answer.rfind("OK", 0) == 0 || answer.find("\nOK") != std::string::npos;
}

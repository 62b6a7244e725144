// Reads or writes one wca setting through velkor's queue client, for the end-to-end tests:
//   wca_setting group.key          prints the value
//   wca_setting group.key=value    writes it
// Exit 0, or the queue client's code.
#include "configuration.h"
#include "queue.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    std::string arg = argv[1];
    size_t dot = arg.find('.'), eq = arg.find('=');
    if (dot == std::string::npos || (eq != std::string::npos && eq < dot))
        return 2;
    std::string group = arg.substr(0, dot);
    std::string key = arg.substr(dot + 1, eq == std::string::npos ? std::string::npos : eq - dot - 1);
    if (eq != std::string::npos)
        return configuration_set_value(group.c_str(), key.c_str(), arg.substr(eq + 1).c_str());
    char value[QUEUE_VALUE_SIZE] = "";
    int error = configuration_get_value_s(group.c_str(), key.c_str(), value);
    if (!error)
        printf("%s\n", value);
    return error;
}

// Configuration store: a whole key file as an installer may have edited it, loaded the way the
// configuration thread loads its files, then every key of that file converted for sending.
#include "config.h"
#include "fuzz_util.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const conf_param_t &param = conf_params[data[0] % CONF_FILE_COUNT];
    std::string path = fuzz_as_file(data + 1, size - 1);
    std::string filename = param.filename;
    conf_t conf{};
    conf.name = param.name;
    conf.filename = filename.data();
    conf.path = path.data();
    conf.first = param.first;
    conf.last = param.last;
    // An unreadable file cannot be moved aside from /proc: it is kept, nothing is written.
    conf_file_load(&conf);
    for (int n = conf.first; n <= conf.last && n < CONF_DATA_ROWS; n++) {
        const conf_entry_t &row = conf_data[n];
        gchar *value = g_key_file_get_value(conf.keyfile, row.group, row.key, nullptr);
        if (!value)
            continue;
        static char out[CONF_VALUE_MAX * 2];
        config_convert_value(row.type, value, out, sizeof out);
        config_log_value(n, value);
        g_free(value);
    }
    if (conf.keyfile)
        g_key_file_free(conf.keyfile);
    return 0;
}

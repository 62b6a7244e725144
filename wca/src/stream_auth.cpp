// RTSP client authentication handed to the media engine (see stream_auth.h).
#include "stream_auth.h"

#include "config.h"
#include "device_path.h"
#include "logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char FILE_NAME[] = "src/stream_auth";
constexpr int USER_LIST_KEY = 78;   // ws_security.authentication_sets

struct stream_auth_state_t {
    bool known = false;         // the settings gave the switch
    bool on = false;            // the switch
    int engine_pid = 0;         // the engine the state below belongs to
    bool engine_on = false;     // that engine was told "on" ...
    std::string engine_users;   // ... with this user file
    bool file_written = false;  // this process wrote the user file
};

stream_auth_state_t state;

// The user list from the key file that holds it (the configuration thread saves it there
// atomically on every change).
int stream_auth_read_sets(std::string *sets)
{
    const conf_entry_t &row = conf_data[USER_LIST_KEY];
    std::string path = device_path(conf_params[0].filename);
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    int result = 0;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error)) {
        result = error && error->domain == G_FILE_ERROR ? ENOENT : EINVAL;
    } else {
        gchar *value = g_key_file_get_value(file, row.group, row.key, nullptr);
        if (value)
            *sets = value;
        else
            result = ENODATA;
        g_free(value);
    }
    g_clear_error(&error);
    g_key_file_free(file);
    return result;
}

// Writes the user file (mode 0600) through a temporary file in the same directory.
int stream_auth_write_file(const std::string &text)
{
    return config_write_file_atomic(device_path(STREAM_AUTH_USERS_FILE).c_str(), text.data(), text.size());
}

// Sends "rtsp_auth <word>"; 0 only when the engine answered that it took it.
int stream_auth_tell(const stream_engine_t *engine, const char *word)
{
    char reply[STREAM_SERVER_MSG_SIZE + 1] = "";
    bool sent = false;
    int error = engine->cmd(engine->ctx, STREAM_CMD_RTSP_AUTH, word, reply, &sent);
    if (error == 0 && (!sent || std::strcmp(reply, "!rtsp_auth=0") != 0))
        error = EIO;
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__,
                "the engine did not take rtsp_auth %s: %s", word, reply[0] ? reply : "no answer");
    return error;
}

} // namespace

std::string stream_auth_users_text(const std::string &authentication_sets)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start <= authentication_sets.size();) {
        size_t end = authentication_sets.find(';', start);
        if (end == std::string::npos)
            end = authentication_sets.size();
        std::string entry = authentication_sets.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        for (size_t pos = 0; pos < entry.size();) {
            size_t space = entry.find(' ', pos);
            if (space == std::string::npos)
                space = entry.size();
            if (space > pos)
                fields.push_back(entry.substr(pos, space - pos));
            pos = space + 1;
        }
        if (fields.size() != 3)
            continue;
        char *level_end = nullptr;
        long level = std::strtol(fields[2].c_str(), &level_end, 10);
        bool viewer = *level_end == '\0' && level >= 0 && level <= 2;
        // Every entry keeps its place among the last ones; only viewers get a line.
        lines.push_back(viewer ? fields[0] + " " + fields[1] + "\n" : "");
    }
    std::string text;
    size_t first = lines.size() > STREAM_AUTH_MAX_USERS ? lines.size() - STREAM_AUTH_MAX_USERS : 0;
    for (size_t i = first; i < lines.size(); i++)
        text += lines[i];
    return text;
}

int stream_auth_update(const stream_engine_t *engine, bool on, int engine_pid)
{
    state.known = true;
    state.on = on;
    if (engine_pid != state.engine_pid) {
        state.engine_pid = engine_pid;
        state.engine_on = false;
        state.engine_users.clear();
    }
    if (!on) {
        if (state.file_written && unlink(device_path(STREAM_AUTH_USERS_FILE).c_str()) == 0)
            state.file_written = false;
        if (!state.engine_on)
            return 0;
        int error = stream_auth_tell(engine, "off");
        if (error == 0)
            state.engine_on = false;
        return error;
    }
    std::string sets;
    int error = stream_auth_read_sets(&sets);
    if (error != 0)
        // Without the list nobody is let in, rather than everybody.
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__,
                "Failed to read the ONVIF users for RTSP authentication");
    std::string users = error == 0 ? stream_auth_users_text(sets) : "";
    if (state.engine_on && users == state.engine_users)
        return 0;
    if ((error = stream_auth_write_file(users)) != 0) {
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to write the RTSP user file");
        return error;
    }
    state.file_written = true;
    if ((error = stream_auth_tell(engine, "on")) != 0)
        return error;
    state.engine_on = true;
    state.engine_users = users;
    return 0;
}

int stream_auth_check(const stream_engine_t *engine, int engine_pid)
{
    if (!state.known)
        return 0;
    return stream_auth_update(engine, state.on, engine_pid);
}

void stream_auth_forget()
{
    state = stream_auth_state_t();
}

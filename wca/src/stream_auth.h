// RTSP client authentication handed to the media engine. When rtsp.rtsp_auth_enabled is true
// the engine asks every RTSP client for digest credentials of an ONVIF user: the users of
// ws_security.authentication_sets with the level User or higher go into a private file (mode
// 0600) under the device root, and "rtsp_auth on" makes the engine read it; "rtsp_auth off"
// switches the login off. Passwords never travel on a command line or into a log.
#pragma once

#include "stream_server.h"

#include <string>

constexpr char STREAM_AUTH_USERS_FILE[] = "/WendroCA/opt/rtsp_users";
constexpr int STREAM_AUTH_MAX_USERS = 7;

// The user file's text for a user list ("name password level;..."): the last
// STREAM_AUTH_MAX_USERS entries, of the levels Administrator, Operator and User (0 to 2), one
// "name password" line each. Malformed entries are left out.
std::string stream_auth_users_text(const std::string &authentication_sets);

// The switch as the settings give it, for the engine of process id engine_pid: the user list is
// read from its key file, written to the user file and the engine told when what it holds
// differs (a new engine starts with the login off). Returns 0 or the error of the step that
// failed; a failure is tried again at the next stream_auth_check.
int stream_auth_update(const stream_engine_t *engine, bool on, int engine_pid);
// Again with the last switch, once the settings gave one: a changed user list reaches a running
// engine.
int stream_auth_check(const stream_engine_t *engine, int engine_pid);
// Forgets what was handed (a new stream thread).
void stream_auth_forget();

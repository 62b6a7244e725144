// ONVIF scopes of the device: four fixed scopes built from the device's identity (name,
// location, hardware, streaming profile) and the configurable scopes kept in wca's setting
// onvif.dynamic_scopes (URIs separated by single blanks). Scope texts are single-blank
// separated lists; buffers hold at least 256 characters. Results: 0; 1 for a malformed
// argument; 4 when the scopes do not fit; 22 for a bad buffer; or the queue client's code.
#pragma once

#include <cstddef>

constexpr char ONVIF_SCOPE_BASE[] = "onvif://www.onvif.org";
// The stored configurable scopes: the longest text whose set request still fits the request
// queue's 256 bytes with the longest reply-queue name.
constexpr size_t ONVIF_SCOPE_DYNAMIC_LIMIT = 212;

int onvif_scope_get_fixed(char *buffer, size_t size);
int onvif_scope_get_dynamic(char *buffer, size_t size);
int onvif_scope_get_all(char *buffer, size_t size);
// Replaces the configurable scopes; a scope holding a blank or a control character gives 1, a
// joined text over the limit 4, and nothing is stored then.
int onvif_scope_set(char *const *list, int count);
int onvif_scope_add(const char *scope);
int onvif_scope_remove(const char *scope);
// 0 when the probe scope equals a device scope, or is a prefix of one followed there by "/";
// 2 when none matches; 1 for null.
int onvif_scope_match(const char *probe);
// The same test against a given blank-separated list of scopes.
int onvif_scope_match_in(const char *scopes, const char *probe);

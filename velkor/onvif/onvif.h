// Start-up of velkor's ONVIF media model and the ONVIF version it announces.
#pragma once

#include "soap_generated.h"

constexpr int ONVIF_VERSION_MAJOR = 2;
constexpr int ONVIF_VERSION_MINOR = 21;

// Writes the default records of the profile store; called once by main, which gives up on a
// non-zero result.
int onvif_init();

// One version record (2.21) in the request's context; *count = 1 when count is given.
// 22 without a context or versions, 12 when the allocation fails.
int get_tt_onvif_version(struct soap *soap, int *count, struct tt__OnvifVersion **versions);

// Configuration objects filled from wca's settings of the group "<kind>!<token>" (kinds
// "v_src_cnf", "v_enc", "a_src_cnf", "a_enc") over one private queue pair; the first failure,
// 99 for absent arguments. Nothing calls them at present; the audio builders fill only the
// common part (the objects of the audio kinds are not part of the interface file).
int get_tt_v_src_cnf(struct soap *soap, const char *token, struct tt__VideoSourceConfiguration *configuration);
int get_tt_v_enc(struct soap *soap, const char *token, struct tt__VideoEncoderConfiguration *configuration);
int get_tt_a_src_cnf(struct soap *soap, const char *token, char **name, int *use_count);
int get_tt_a_enc(struct soap *soap, const char *token, char **name, int *use_count);

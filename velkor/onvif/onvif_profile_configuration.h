// Conversions between the records of the profile store and the ONVIF objects of the media
// service, and the fixed ranges of the video encoder options. Objects are allocated in the
// request's SOAP context (zeroed) and texts copied into it. Results: 0; 22 absent arguments;
// 12 allocation failure; 52 when a use count cannot be computed; the load-and-convert calls
// also answer the faults named below.
#pragma once

#include "onvif/onvif_profile_manager.h"
#include "soap_generated.h"

struct onvif_resolution {
    int width, height;
};
// The resolutions the video encoders offer (and accept): 320x240, 640x480, 1024x576, 1920x1080.
extern const onvif_resolution ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY[4];

// The Encoding of an object as a number: a request may carry any number there, which is no
// value of the enumeration.
int onvif_video_encoding_of(const struct tt__VideoEncoderConfiguration *configuration);

// Record to object.
int onvif_profile_conf_load_v_src_to_soap(struct soap *soap, const onvif_v_src_record *record,
                                          struct tt__VideoSourceConfiguration *configuration);
int onvif_profile_conf_load_v_enc_to_soap(struct soap *soap, const onvif_v_enc_record *record,
                                          struct tt__VideoEncoderConfiguration *configuration);
int onvif_profile_conf_load_metadata_to_soap(struct soap *soap, const onvif_metadata_record *record,
                                             struct tt__MetadataConfiguration *configuration);

// Load by token and convert. The video encoder's empty token means "V_ENC_H264_H"; a failed
// load of an encoder or metadata record gives 119.
int onvif_video_source_configuration_load_to_soap(struct soap *soap, const char *token,
                                                  struct tt__VideoSourceConfiguration *configuration);
int onvif_video_encoder_configuration_load_to_soap(struct soap *soap, const char *token,
                                                   struct tt__VideoEncoderConfiguration *configuration);
int onvif_metadata_configuration_load_to_soap(struct soap *soap, const char *token,
                                              struct tt__MetadataConfiguration *configuration);
// The profile with its video source, video encoder and metadata configurations; every failure
// is answered with a receiver fault.
int onvif_profile_load_to_soap(struct soap *soap, const char *token, struct tt__Profile *profile);

// Object merged into a record: 0, or 22 when the object is refused (an IPv6-only multicast
// address, an unknown encoding, a Quality outside 0..50 or NaN, a control character in Name,
// token, SessionTimeout or the address, a token that cannot name a file); the record may then
// be partly merged and must not be stored.
int onvif_profile_conf_load_v_enc_from_soap(onvif_v_enc_record *record, const struct tt__VideoEncoderConfiguration *configuration);
int onvif_profile_conf_load_metadata_from_soap(onvif_metadata_record *record, const struct tt__MetadataConfiguration *configuration);
int onvif_profile_conf_load_v_src_from_soap(onvif_v_src_record *record, const struct tt__VideoSourceConfiguration *configuration);

// Load the record of the object's token (all zero when it cannot be loaded), merge, save:
// 0; 22 absent arguments or a refused merge (nothing stored); 12 a failed save.
int onvif_video_encoder_configuration_save_from_soap(struct soap *soap, const struct tt__VideoEncoderConfiguration *configuration);
int onvif_metadata_configuration_save_from_soap(struct soap *soap, const struct tt__MetadataConfiguration *configuration);
int onvif_video_source_configuration_save_from_soap(struct soap *soap, const struct tt__VideoSourceConfiguration *configuration);

// Encoder options.
int onvif_video_encoders_get_resolutions_to_soap(struct soap *soap, int *count, struct tt__VideoResolution **list);
int onvif_video_encoders_get_gov_length_range_to_soap(struct soap *soap, struct tt__IntRange **range);
int onvif_video_encoders_get_encoding_interval_range_to_soap(struct soap *soap, struct tt__IntRange **range);
int onvif_video_encoders_get_fps_range_to_soap(struct soap *soap, struct tt__IntRange **range);

// Not used by the services at present.
int onvif_profile_save_from_soap(struct soap *soap, const struct tt__Profile *profile);
int onvif_audio_source_configuration_save_from_soap(struct soap *soap, const void *configuration);
int onvif_audio_source_configuration_load_to_soap(struct soap *soap, const char *token, void *configuration);
int onvif_audio_encoder_configuration_save_from_soap(struct soap *soap, const void *configuration);
int onvif_audio_encoder_configuration_load_to_soap(struct soap *soap, const char *token, void *configuration);
int onvif_profile_conf_load_a_src_to_soap(struct soap *soap, const onvif_a_src_record *record, void *configuration);
int onvif_profile_conf_load_a_enc_to_soap(struct soap *soap, const onvif_a_enc_record *record, void *configuration);
int onvif_profile_conf_load_a_src_from_soap(onvif_a_src_record *record, const void *configuration);
int onvif_profile_conf_load_a_enc_from_soap(onvif_a_enc_record *record, const void *configuration);
int onvif_video_configuration_get_video_sources(struct soap *soap, int *count, struct tt__VideoSourceConfiguration **list);
int onvif_video_configuration_get_default_video_encoders(struct soap *soap, int *count, struct tt__VideoEncoderConfiguration **list);
int onvif_video_configuration_set_video_encoder(const struct tt__VideoEncoderConfiguration *configuration);

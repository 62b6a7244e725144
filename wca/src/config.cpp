// Configuration store of wca: the key table, the eight GLib key files, the defaults from the
// hardware description, the start modes and the factory reset, and the configuration thread
// that serves queue 11: reads by key number (MSG_CONFIG_GET_KEYS -> MSG_CONFIG_VALUE), reads
// and writes by name, and backup and restore through an XML file (libxml2's text writer and
// reader). Values are read and written as the raw stored text everywhere.
//
// Key files are written only through config_write_file_atomic (temporary file, flush, mode
// 0600, rename): several of them hold passwords in clear, which the protocols need.
#include "config.h"

#include "device_path.h"
#include "logging.h"
#include "mibclient.h"
#include "okv_interface.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

// Callers use the result of this expression as the error code they passed in, so logging and
// failing are one statement: return config_log(LOG_ERR, EINVAL, "...") writes the line and ends
// the function with EINVAL. It has to stay a macro, because __func__ and __LINE__ must be expanded
// at the place of the call; inside a function they would name that function.
#define config_log(level, code, ...) \
    wca_log((level), (code), __func__, "src/config", __LINE__, __VA_ARGS__)

namespace {

// All of these are paths as the device knows them and are passed through device_path before use.
// The upgrade, first boot, restored and PIC markers are tested for existence alone; what they
// contain is not read.
constexpr char PATH_UPGRADE_MODE[] = "/var/run/UPGRADE_MODE";
constexpr char PATH_FIRST_BOOT[] = "/WendroCA/opt/.FIRST_BOOT";
// While this marker exists, a start in reset mode keeps the settings and fills gaps instead of
// resetting. It is removed in two places: at the end of such a start, and by the one-shot timer
// that a start with the upgrade marker requests.
constexpr char PATH_RESTORED[] = "/WendroCA/opt/.wendro_restored";
constexpr char PATH_UPDATE_PIC[] = "/WendroCA/etc/update_pic";
constexpr char PATH_PROFILES[] = "/WendroCA/opt/onvif/.profiles";
// A directory with one small file per hardware value. For texts such as the model name the first
// line of the file counts; for feature flags the presence of a readable file counts.
constexpr char PATH_HARDWARE_CONF[] = "/WendroCA/opt/.hardware_conf";
constexpr char PATH_ETH0_ADDRESS[] = "/sys/class/net/eth0/address";
constexpr char PATH_PRINTBENV[] = "/sbin/printbenv";

// These 24 characters plus the twelve digits of the MAC address give the 36 characters of a
// textual UUID. The prefix is the same on every device, so the MAC digits alone tell two devices
// apart.
constexpr char UUID_PREFIX[] = "57656e64-726f-1051-3730-";
constexpr char NULL_MAC[] = "00:00:00:00:00:00";
constexpr char SECRET_MASK[] = "****";
// get_firmware joins the two numbers to "1.1". conf_file_defaults stores that text at each start
// even when the key is already there, so raising a number here is enough to bring it into the key
// file.
constexpr int FIRMWARE_MAJOR = 1;
constexpr int FIRMWARE_MINOR = 1;
// Index into hardware_conf_key_files, where entry 4 is the emergency phone flag. Reordering that
// array means changing this number and the row order 208..212 as well.
constexpr int FEATURE_EMERGENCY_PHONE = 4;

// Timer value of the one-shot timer that clears the restored marker after an upgrade start.
constexpr int TIMER_CLEAR_RESTORED = 1;
// Sent to the timer queue as "10000 1": the delay first, then the value by which
// config_handle_record recognises the MSG_TIMER record.
constexpr int TIMER_CLEAR_RESTORED_MS = 10000;

// The boot environment tool prints its answer at once; a tool that hangs is not waited for.
constexpr int PRINTBENV_TIMEOUT_MS = 5000;
// The longest code compared in config_upgrade_mode has eight characters, so a smaller limit would
// make it unreachable. A code of eight fills the limit before its line end is read, while a code
// of seven leaves room for one line-end character.
constexpr size_t PRINTBENV_ANSWER_MAX = 8;

// The registrar and user object ids are the same as in rows 140 and 136 of the key table. They are
// repeated here because the factory reset writes them without going through the table, so a
// changed id has to be changed in both places.
constexpr char SIP_REGISTRAR_OID[] = "254.19.4.1.2";
constexpr char SIP_REGISTRAR_DEFAULT[] = "127.0.0.1";
constexpr char SIP_USER_OID[] = "254.19.3.1.2";
constexpr char SIP_USER_DEFAULT[] = "wendro";

constexpr uint32_t S = CONF_TYPE_STRING;
constexpr uint32_t B = CONF_TYPE_BOOL;

} // namespace

// Columns are the table name, the key file, and the first and last key number it holds. Order
// matters twice: lookups take the first range that contains a number, so 197, which lies in two
// ranges, resolves to smtp; and arrays of CONF_FILE_COUNT flags or texts elsewhere use the same
// index as this table. Key 0 belongs to no file.
const conf_param_t conf_params[CONF_FILE_COUNT] = {
    {"wca", "/WendroCA/opt/wca.conf", 1, 82},
    {"rtsp", "/WendroCA/opt/onvif/rtsp.conf", 83, 85},
    {"v_enc", "/WendroCA/opt/onvif/v_enc.conf", 86, 103},
    {"a_enc", "/WendroCA/opt/onvif/a_enc.conf", 104, 107},
    {"camera", "/WendroCA/opt/onvif/camera.conf", 108, 108},
    {"virtual_mib", "/tmp/virtual_mib.conf", 109, 174},
    {"smtp", "/WendroCA/opt/smtp.conf", 175, 197},
    {"options", "/WendroCA/opt/options.conf", 197, 212},
};

// Key table, indexed by key number. Columns: group, key, default, type, MIB object id,
// call-control key, left out of backups, secret. Rows 109..174 hold no default that is used:
// their values live on the call-control service (call-control key) or in the MIB agent.
// The relay codes (45, 47, 49), the primary SMTP server (175) and the DNS search domain (200)
// are empty until the installer sets them: an empty relay code never opens the door.
const conf_entry_t conf_data[CONF_DATA_ROWS] = {
    /*   0 */ {"", "", "", S, "", "", 0, 0},
    /*   1 */ {"phone", "access_code", "508293", S, "", "", 0, 1},
    /*   2 */ {"phone", "call_time", "180", S, "", "", 0, 0},
    /*   3 */ {"phone", "inbound_call_time", "180", S, "", "", 0, 0},
    /*   4 */ {"advanced_phone", "info_dial_numbers", "", S, "", "", 0, 0},
    /*   5 */ {"phone", "speed_dial_numbers", "", S, "", "", 0, 0},
    /*   6 */ {"advanced_phone", "test_call_number", "", S, "", "", 0, 0},
    /*   7 */ {"phone", "loud_ring", "false", B, "", "", 0, 0},
    /*   8 */ {"phone", "auto_answer", "true", B, "", "", 0, 0},
    /*   9 */ {"phone", "secure_mode", "false", B, "", "", 0, 0},
    /*  10 */ {"phone", "loud_ring_volume", "16", S, "", "", 0, 0},
    /*  11 */ {"phone", "ring_timeout", "30", S, "", "", 0, 0},
    /*  12 */ {"phone", "spk_volume", "16", S, "", "", 0, 0},
    /*  13 */ {"phone", "mic_volume", "5", S, "", "", 0, 0},
    /*  14 */ {"phone", "info_button_mode", "rex", S, "", "", 0, 0},
    /*  15 */ {"phone", "use_call_progress", "false", B, "", "", 0, 0},
    /*  16 */ {"phone", "alarm_mute", "false", B, "", "", 0, 0},
    /*  17 */ {"phone", "alarm_time", "30", S, "", "", 0, 0},
    /*  18 */ {"phone", "led_mode", "entry_phone", S, "", "", 0, 0},
    /*  19 */ {"advanced_phone", "spk_mode", "on", S, "", "", 0, 0},
    /*  20 */ {"advanced_phone", "call_led_control_automatic_enabled", "true", B, "", "", 0, 0},
    /*  21 */ {"advanced_phone", "id_number", "", S, "", "", 0, 0},
    /*  22 */ {"phone", "lap_count", "7", S, "", "", 0, 0},
    /*  23 */ {"announcement", "announcement_enabled", "false", B, "", "", 0, 0},
    /*  24 */ {"announcement", "number_of_announcements", "0", S, "", "", 0, 0},
    /*  25 */ {"announcement", "announcement_filename", "chime.wsf", S, "", "", 0, 0},
    /*  26 */ {"multicast", "enabled", "true", B, "", "", 0, 0},
    /*  27 */ {"multicast", "polycom_groups", "1", S, "", "", 0, 0},
    /*  28 */ {"multicast", "volume0", "1", S, "", "", 0, 0},
    /*  29 */ {"multicast", "volume1", "0", S, "", "", 0, 0},
    /*  30 */ {"multicast", "volume2", "0", S, "", "", 0, 0},
    /*  31 */ {"multicast", "volume3", "0", S, "", "", 0, 0},
    /*  32 */ {"multicast", "volume4", "0", S, "", "", 0, 0},
    /*  33 */ {"multicast", "volume5", "0", S, "", "", 0, 0},
    /*  34 */ {"multicast", "volume6", "0", S, "", "", 0, 0},
    /*  35 */ {"multicast", "volume7", "0", S, "", "", 0, 0},
    /*  36 */ {"multicast", "volume8", "0", S, "", "", 0, 0},
    /*  37 */ {"multicast", "volume9", "0", S, "", "", 0, 0},
    /*  38 */ {"multicast", "priority", "0", S, "", "", 0, 0},
    /*  39 */ {"multicast", "timeout", "1", S, "", "", 0, 0},
    /*  40 */ {"multicast", "timeout_value", "180", S, "", "", 0, 0},
    /*  41 */ {"phone", "activation_time", "10", S, "", "", 0, 0},
    /*  42 */ {"phone", "redial_on_busy", "true", B, "", "", 0, 0},
    /*  43 */ {"relay_one", "relay_mode", "1", S, "", "", 0, 0},
    /*  44 */ {"relay_one", "door_strike_buzz", "Enabled", B, "", "", 0, 0},
    /*  45 */ {"relay_one", "door_strike_code", "", S, "", "", 0, 1},
    /*  46 */ {"relay_one", "door_strike_time", "5", S, "", "", 0, 0},
    /*  47 */ {"relay_one", "off_code", "", S, "", "", 0, 1},
    /*  48 */ {"relay_one", "relay_buzz_volume", "5", S, "", "", 0, 0},
    /*  49 */ {"relay_one", "on_code", "", S, "", "", 0, 1},
    /*  50 */ {"network_relay", "enabled", "false", B, "", "", 0, 0},
    /*  51 */ {"network_relay", "status_check_interval", "10", S, "", "", 0, 0},
    /*  52 */ {"network_relay", "mac_address", "", S, "", "", 0, 0},
    /*  53 */ {"network_relay", "ip_address", "", S, "", "", 0, 0},
    /*  54 */ {"network_relay", "username", "admin", S, "", "", 0, 0},
    /*  55 */ {"network_relay", "password", "tarpon", S, "", "", 0, 1},
    /*  56 */ {"network_relay", "mirror_index", "1", S, "", "", 0, 0},
    /*  57 */ {"thermal", "check_interval", "60", S, "", "", 1, 0},
    /*  58 */ {"thermal", "hystersis_temp", "5", S, "", "", 1, 0},
    /*  59 */ {"thermal", "threshold_limits", "80,85,90,95,105", S, "", "", 1, 0},
    /*  60 */ {"diagnostic", "test_speaker_level", "40", S, "", "", 0, 0},
    /*  61 */ {"diagnostic", "test_mic_level", "40", S, "", "", 0, 0},
    /*  62 */ {"diagnostic", "app_ver", "n/a", S, "", "", 1, 0},
    /*  63 */ {"diagnostic", "bl_ver", "n/a", S, "", "", 1, 0},
    /*  64 */ {"diagnostic", "pass_fail", "fail", S, "", "", 1, 0},
    /*  65 */ {"diagnostic", "baseline_adc", "100", S, "", "", 1, 0},
    /*  66 */ {"diagnostic", "mic_spk_active", "110", S, "", "", 1, 0},
    /*  67 */ {"diagnostic", "muted_mic_active", "120", S, "", "", 1, 0},
    /*  68 */ {"advanced_phone", "test_call_time", "02:00", S, "", "", 0, 0},
    /*  69 */ {"advanced_phone", "daily_test_call", "false", B, "", "", 0, 0},
    /*  70 */ {"advanced_phone", "alternating_switch_action", "true", B, "", "", 0, 0},
    /*  71 */ {"advanced_phone", "vox_sensitivity", "5", S, "", "", 0, 0},
    /*  72 */ {"advanced_phone", "vox_delay", "1", S, "", "", 0, 0},
    /*  73 */ {"ws_discovery", "mode", "adhoc", S, "", "", 0, 0},
    /*  74 */ {"ws_discovery", "discoverable", "true", B, "", "", 0, 0},
    /*  75 */ {"ws_discovery", "discoverable_remote", "true", B, "", "", 0, 0},
    /*  76 */ {"ws_discovery", "discovery_proxy", "soap.udp://0.0.0.0", S, "", "", 1, 0},
    /*  77 */ {"ws_discovery", "uuid", "", S, "", "", 1, 0},
    /*  78 */ {"ws_security", "authentication_sets", "admin plume! 0;operator gravelly! 1", S, "", "", 0, 1},
    /*  79 */ {"onvif", "dynamic_scopes", "", S, "", "", 1, 0},
    /*  80 */ {"onvif", "types", "tdn:NetworkVideoTransmitter tds:Device", S, "", "", 1, 0},
    /*  81 */ {"onvif", "profile", "default", S, "", "", 1, 0},
    /*  82 */ {"onvif", "simple_profile_mode", "true", B, "", "", 1, 0},
    /*  83 */ {"rtsp", "rtsp_server_port", "554", S, "", "", 0, 0},
    /*  84 */ {"rtsp", "rtsp_server_enabled", "true", B, "", "", 0, 0},
    /*  85 */ {"rtsp", "rtsp_auth_enabled", "false", B, "", "", 0, 0},
    /*  86 */ {"stream_one", "rtsp_video_encoding", "h264", S, "", "", 0, 0},
    /*  87 */ {"stream_one", "resolution_width", "1920", S, "", "", 0, 0},
    /*  88 */ {"stream_one", "resolution_height", "1080", S, "", "", 0, 0},
    /*  89 */ {"stream_one", "rtsp_fps", "30", S, "", "", 0, 0},
    /*  90 */ {"stream_one", "rtsp_bitrate", "6192", S, "", "", 0, 0},
    /*  91 */ {"stream_one", "rtsp_quality", "40", S, "", "", 0, 0},
    /*  92 */ {"stream_one", "encoder_interval", "15", S, "", "", 1, 0},
    /*  93 */ {"stream_one", "multicast_video_port", "5004", S, "", "", 1, 0},
    /*  94 */ {"stream_one", "multicast_address", "234.87.68.82", S, "", "", 1, 0},
    /*  95 */ {"stream_one", "multicast_ttl", "255", S, "", "", 1, 0},
    /*  96 */ {"stream_one", "multicast_autostart", "false", B, "", "", 1, 0},
    /*  97 */ {"stream_one", "encoder__profiles", "3", S, "", "", 1, 0},
    /*  98 */ {"stream_one", "guaranteed_framerate", "15", S, "", "", 1, 0},
    /*  99 */ {"stream_one", "session_timeout", "3600", S, "", "", 1, 0},
    /* 100 */ {"stream_two", "video_max_bitrate", "2500", S, "", "", 0, 0},
    /* 101 */ {"stream_two", "call_max_fps", "15", S, "", "", 0, 0},
    /* 102 */ {"stream_two", "video_max_width", "1920", S, "", "", 0, 0},
    /* 103 */ {"stream_two", "video_max_height", "1080", S, "", "", 0, 0},
    /* 104 */ {"default", "audio_encoding", "g711a", S, "", "", 0, 0},
    /* 105 */ {"default", "audio_bitrate", "64", S, "", "", 0, 0},
    /* 106 */ {"default", "audio_sample_rate", "8", S, "", "", 0, 0},
    /* 107 */ {"default", "multicast_audio_port", "5006", S, "", "", 0, 0},
    /* 108 */ {"camera", "night_mode", "true", B, "", "", 0, 0},
    /* 109 */ {"system_network", "lan_ip_address_type", "", S, "", "WH0", 0, 0},
    /* 110 */ {"system_network", "lan_ip_address", "", S, "", "WI0", 0, 0},
    /* 111 */ {"system_network", "lan_ip_netmask", "", S, "", "WK0", 0, 0},
    /* 112 */ {"system_network", "lan_gateway", "", S, "", "WG0", 0, 0},
    /* 113 */ {"system_network", "vlan_isp_config", "", S, "", "WH1", 0, 0},
    /* 114 */ {"system_network", "vlan_ip_address", "", S, "", "WI1", 0, 0},
    /* 115 */ {"system_network", "vlan_ip_netmask", "", S, "", "WK1", 0, 0},
    /* 116 */ {"system_network", "vlan_gateway", "", S, "", "WG1", 0, 0},
    /* 117 */ {"system_network", "vlan_tagging_enable", "", S, "", "VA", 0, 0},
    /* 118 */ {"system_network", "vlan_tagging_id", "", S, "", "VB", 0, 0},
    /* 119 */ {"system_network", "vlan_pcp_for_all", "", S, "", "VC", 0, 0},
    /* 120 */ {"system_network", "vlan_pcp_for_sip", "", S, "", "VF", 0, 0},
    /* 121 */ {"system_network", "vlan_pcp_for_rtp", "", S, "", "VG", 0, 0},
    /* 122 */ {"system_network", "support_failover_to_ipv4ll", "", B, "254.2.6.99.2", "", 0, 0},
    /* 123 */ {"system_network", "support_arp_probe", "", B, "254.2.6.99.3", "", 0, 0},
    /* 124 */ {"system_network", "alternate_dns_1", "", S, "", "WD0", 0, 0},
    /* 125 */ {"system_network", "hostname", "", S, "1.5", "", 0, 0},
    /* 126 */ {"system_network", "domain_suffix", "", S, "254.2.9.2", "", 0, 0},
    /* 127 */ {"system_network", "search_domains", "", S, "254.2.9.3", "", 0, 0},
    /* 128 */ {"system_network", "local_domain_hostname", "", S, "254.9.2.1.1", "", 0, 0},
    /* 129 */ {"system_network", "ntp_time_server", "", S, "254.8.4", "", 0, 0},
    /* 130 */ {"system_network", "ntp_time_zone", "", S, "254.8.3", "", 0, 0},
    /* 131 */ {"system_network", "webserver_protocol", "", S, "254.1.32", "", 0, 0},
    /* 132 */ {"system_network", "webserver_port", "", S, "254.1.31", "", 0, 0},
    /* 133 */ {"system_network", "remote_system_log_server", "", S, "254.3.3.2", "", 0, 0},
    /* 134 */ {"system_network", "remote_logging", "", B, "254.3.3.1", "", 0, 0},
    /* 135 */ {"system_network", "beacon_interval", "", S, "254.44.5.2", "", 0, 0},
    /* 136 */ {"system_network", "account_user_id", "", S, "254.19.3.1.2", "", 0, 0},
    /* 137 */ {"system_network", "account_authentication_id", "", S, "254.19.3.1.3", "", 0, 0},
    /* 138 */ {"system_network", "account_authenticated_password", "", S, "254.19.3.1.4", "", 0, 1},
    /* 139 */ {"system_network", "caller_id", "", S, "254.19.3.1.6", "", 0, 0},
    /* 140 */ {"system_network", "registrar", "", S, "254.19.4.1.2", "", 0, 0},
    /* 141 */ {"system_network", "registrar_port", "", S, "254.19.4.1.3", "", 0, 0},
    /* 142 */ {"system_network", "primary_proxy", "", S, "254.19.4.1.4", "", 0, 0},
    /* 143 */ {"system_network", "primary_proxy_port", "", S, "254.19.4.1.5", "", 0, 0},
    /* 144 */ {"system_network", "secondary_proxy", "", S, "254.19.5.1.4", "", 0, 0},
    /* 145 */ {"system_network", "secondary_proxy_port", "", S, "254.19.5.1.5", "", 0, 0},
    /* 146 */ {"system_network", "local_port", "", S, "254.19.6.1.2", "", 0, 0},
    /* 147 */ {"system_network", "sip_registration_expiry", "", S, "254.19.3.1.7", "", 0, 0},
    /* 148 */ {"system_network", "sip_registration_routing", "", S, "254.19.2.2", "", 0, 0},
    /* 149 */ {"system_network", "ice", "", B, "254.19.8.1.1.2", "", 0, 0},
    /* 150 */ {"system_network", "stun", "", B, "254.19.8.2.1.2", "", 0, 0},
    /* 151 */ {"system_network", "turn", "", B, "254.19.8.3.1.2", "", 0, 0},
    /* 152 */ {"system_network", "stun_server", "", S, "254.19.8.2.1.3", "", 0, 0},
    /* 153 */ {"system_network", "stun_server_port", "", S, "254.19.8.2.1.4", "", 0, 0},
    /* 154 */ {"system_network", "turn_server", "", S, "254.19.8.3.1.3", "", 0, 0},
    /* 155 */ {"system_network", "turn_server_port", "", S, "254.19.8.3.1.4", "", 0, 0},
    /* 156 */ {"system_network", "turn_user", "", S, "254.19.8.3.1.5", "", 0, 0},
    /* 157 */ {"system_network", "turn_password", "", S, "254.19.8.3.1.6", "", 0, 1},
    /* 158 */ {"system_network", "voip_codec_first_choice", "", S, "254.11.3.1.1.6", "", 0, 0},
    /* 159 */ {"system_network", "voip_codec_second_choice", "", S, "254.11.3.1.2.6", "", 0, 0},
    /* 160 */ {"system_network", "voip_codec_third_choice", "", S, "254.11.3.1.3.6", "", 0, 0},
    /* 161 */ {"system_network", "jitter_compensation", "", S, "254.11.3.3", "", 0, 0},
    /* 162 */ {"system_network", "send_dtmf_via", "", S, "254.11.2.2.1", "", 0, 0},
    /* 163 */ {"system_network", "rtp_qos", "", S, "254.11.2.1.1", "", 0, 0},
    /* 164 */ {"system_network", "sip_security_mode", "", S, "254.47.3.3.1", "", 0, 0},
    /* 165 */ {"system_network", "peer_certificate_verification", "", B, "254.47.3.3.3", "", 0, 0},
    /* 166 */ {"system_network", "peer_certificate_depth", "", S, "254.47.3.3.4", "", 0, 0},
    /* 167 */ {"system_network", "secure_rtp", "", B, "254.47.3.2.1", "", 0, 0},
    /* 168 */ {"system_network", "min_method_and_auth_supported", "", S, "254.47.3.2.2", "", 0, 0},
    /* 169 */ {"system_network", "ping_test_ip_address", "", S, "254.6.1.1", "", 0, 0},
    /* 170 */ {"system_network", "admin_contact", "", S, "1.4", "", 0, 0},
    /* 171 */ {"system_network", "device_location", "", S, "1.6", "", 0, 0},
    /* 172 */ {"system_network", "device_gps_coordinates_n", "", S, "254.50.1", "", 0, 0},
    /* 173 */ {"system_network", "device_gps_coordinates_w", "", S, "254.50.2", "", 0, 0},
    /* 174 */ {"system_network", "device_name", "", S, "254.16.1", "", 0, 0},
    /* 175 */ {"smtp", "primary_server", "", S, "", "", 0, 0},
    /* 176 */ {"smtp", "secondary_server", "", S, "", "", 0, 0},
    /* 177 */ {"smtp", "primary_port", "587", S, "", "", 0, 0},
    /* 178 */ {"smtp", "secondary_port", "587", S, "", "", 0, 0},
    /* 179 */ {"smtp", "primary_connection_security", "starttls", S, "", "", 0, 0},
    /* 180 */ {"smtp", "secondary_connection_security", "starttls", S, "", "", 0, 0},
    /* 181 */ {"smtp", "primary_authentication_method", "plain", S, "", "", 0, 0},
    /* 182 */ {"smtp", "secondary_authentication_method", "plain", S, "", "", 0, 0},
    /* 183 */ {"smtp", "primary_username", "", S, "", "", 0, 1},
    /* 184 */ {"smtp", "secondary_username", "", S, "", "", 0, 1},
    /* 185 */ {"smtp", "primary_password", "", S, "", "", 0, 1},
    /* 186 */ {"smtp", "secondary_password", "", S, "", "", 0, 1},
    /* 187 */ {"smtp", "primary_from_address", "", S, "", "", 0, 0},
    /* 188 */ {"smtp", "secondary_from_address", "", S, "", "", 0, 0},
    /* 189 */ {"smtp", "primary_to_address", "", S, "", "", 0, 0},
    /* 190 */ {"smtp", "secondary_to_address", "", S, "", "", 0, 0},
    /* 191 */ {"smtp", "primary_to_name", "", S, "", "", 0, 0},
    /* 192 */ {"smtp", "secondary_to_name", "", S, "", "", 0, 0},
    /* 193 */ {"smtp", "primary_from_name", "", S, "", "", 0, 0},
    /* 194 */ {"smtp", "secondary_from_name", "", S, "", "", 0, 0},
    /* 195 */ {"notification_manager", "notification_enabled_flags", "0", S, "", "", 0, 0},
    /* 196 */ {"notification_manager", "enabled", "false", B, "", "", 0, 0},
    /* 197 */ {"network", "interfaces", "1", S, "", "", 1, 0},
    /* 198 */ {"network", "ntp_from_dhcp", "true", S, "", "", 0, 0},
    /* 199 */ {"network", "ntp_type", "dns", S, "", "", 0, 0},
    /* 200 */ {"network", "dns_search_domain", "", S, "", "", 0, 0},
    /* 201 */ {"network", "dns_from_dhcp", "true", S, "", "", 0, 0},
    /* 202 */ {"network", "dns_type", "ipv4", S, "", "", 1, 0},
    /* 203 */ {"device", "firmware", "N/A", S, "", "", 1, 0},
    /* 204 */ {"device", "hardware", "D", S, "", "", 1, 0},
    /* 205 */ {"device", "manufacturer", "Wendro-Electronics", S, "", "", 1, 0},
    /* 206 */ {"device", "model", "Q-70", S, "", "", 1, 0},
    /* 207 */ {"device", "led_brightness", "90", S, "", "", 1, 0},
    /* 208 */ {"device", "hardware_has_no_camera", "true", B, "", "", 1, 0},
    /* 209 */ {"device", "hardware_has_keypad", "false", B, "", "", 1, 0},
    /* 210 */ {"device", "hardware_has_card_reader", "false", B, "", "", 1, 0},
    /* 211 */ {"device", "hardware_has_touch_screen", "false", B, "", "", 1, 0},
    /* 212 */ {"device", "hardware_is_emergency_phone", "false", B, "", "", 1, 0},
};

// Flag file names indexed by feature number, in the order of key rows 208..212, so row 208 + i
// asks for entry i. Row 208 thus becomes "true" when VIDEO_DISABLED exists, and row 212 follows
// EMERGENCY_PHONE_ENABLED.
const char *const hardware_conf_key_files[CONF_FEATURE_COUNT] = {
    "VIDEO_DISABLED", "KEYPAD_ENABLED", "CARD_READER_ENABLED", "TOUCH_SCREEN_ENABLED",
    "EMERGENCY_PHONE_ENABLED",
};

namespace {

bool device_file_exists(const char *device_file)
{
    // Every failure of access counts as "not there", including a missing folder and a symbolic
    // link that leads nowhere, so callers treat an unreachable marker like an absent one.
    return access(device_path(device_file).c_str(), F_OK) == 0;
}

bool is_mib_row(int n)
{
    // The range takes in both kinds of remote rows, those with a call-control key and those with a
    // MIB object id. Callers use it to keep such rows out of defaults, resets and writes by name.
    return n >= CONF_MIB_FIRST && n <= CONF_MIB_LAST;
}

bool has_control_character(const char *text)
{
    // The bytes must be compared as unsigned: where char is signed, the bytes of a UTF-8 sequence
    // such as 0xc3 would be negative and count as below 0x20. Tab and line feed count as control
    // characters, an empty text holds none.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++)
        if (*c < 0x20 || *c == 0x7f)
            return true;
    return false;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Value destructor of the table of open files, called by GLib when an entry is replaced or
// removed. The name is not freed because it points into conf_params; filename, path and the key
// file belong to the entry. g_free accepts null, the key file needs its own test.
void conf_free(gpointer data)
{
    conf_t *conf = static_cast<conf_t *>(data);
    if (!conf)
        return;
    if (conf->keyfile)
        g_key_file_free(conf->keyfile);
    g_free(conf->filename);
    g_free(conf->path);
    g_free(conf);
}

// Stage at which an atomic write failed, so that a caller can tell "could not create" from
// "could not write".
enum class write_stage { none, create, write };

// Replaces the file in one step: readers see the old content or the complete new one. The data
// goes to a temporary file beside the target, is forced to storage and is then renamed over it. On
// failure the target keeps its old content and the temporary file is removed. The stage starts as
// create, turns to write when writing, flushing or closing fails, and is none on success.
int write_file_atomic(const char *path, const char *data, size_t len, write_stage *stage)
{
    *stage = write_stage::create;
    // The temporary file shares the folder of the target because rename works only within one file
    // system. mkostemp replaces the six X in this string, so the same string later names the file
    // for rename and unlink.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    // mkostemp creates 0600 already; set it explicitly so no umask or default can widen it.
    if (fchmod(fd, 0600) != 0)
        error = errno;
    // write may take only part of the data, so the loop carries on from the bytes already done. A
    // signal before any byte was written is no failure and the call is repeated. With len 0 the
    // loop is passed over and an empty file results.
    size_t done = 0;
    while (error == 0 && done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            *stage = write_stage::write;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The flush has to come before the rename. Otherwise a power loss could leave the new name on
    // storage with content that had not arrived there yet, and the old settings would be gone.
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
        *stage = write_stage::write;
    }
    // The descriptor is closed on every path, but a failing close is reported only when nothing
    // failed earlier, so the first cause is what the caller gets.
    if (close(fd) != 0 && error == 0) {
        error = errno;
        *stage = write_stage::write;
    }
    // Reached with error 0 only when the temporary file is complete. A failed rename keeps the
    // stage at create, so conf_file_create reports it with its own error number and not as a
    // failed header write.
    if (error == 0 && rename(temp.c_str(), path) != 0)
        error = errno;
    if (error != 0)
        unlink(temp.c_str());
    else
        *stage = write_stage::none;
    return error;
}

// Loads path into a new key file, comments kept. On failure *message (to g_error_free) says why.
GKeyFile *keyfile_load(const char *path, GError **message)
{
    // Comments are kept so that the next save writes the header lines back into the file. The
    // caller owns the returned key file; on failure the half-filled one is freed here and null is
    // returned.
    GKeyFile *keyfile = g_key_file_new();
    if (!g_key_file_load_from_file(keyfile, path, G_KEY_FILE_KEEP_COMMENTS, message)) {
        g_key_file_free(keyfile);
        return nullptr;
    }
    return keyfile;
}

// Moves an unreadable file to "<path>.bad", or to "<path>.bad.1" and on when an earlier one is
// still there: a file moved aside before may hold the only copy of the settings. 0 and the new
// name, or errno.
int move_aside(const char *path, std::string *aside)
{
    // The names tried are .bad, then .bad.1 up to .bad.99. When all hundred are taken the result
    // is EEXIST and the unreadable file stays where it is.
    constexpr int MOVE_ASIDE_NAMES = 100;
    for (int i = 0; i < MOVE_ASIDE_NAMES; i++) {
        *aside = std::string(path) + ".bad" + (i == 0 ? "" : "." + std::to_string(i));
        // RENAME_NOREPLACE makes the test for a free name and the move one operation. A separate
        // existence check could let a file that appears in between be overwritten. EEXIST leads to
        // the next name; any other error ends the search, since another name would not help.
        if (renameat2(AT_FDCWD, path, AT_FDCWD, aside->c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Takes over the key file passed in and frees the one held before. A caller must not free or go on
// using its own pointer afterwards, nor pointers to the old key file.
void keyfile_replace(conf_t *conf, GKeyFile *keyfile)
{
    if (conf->keyfile)
        g_key_file_free(conf->keyfile);
    conf->keyfile = keyfile;
}

// Stores the default of key n in the key file (logged with a secret masked).
void store_default(conf_t *conf, int n)
{
    const conf_entry_t &row = conf_data[n];
    // The text may lie in the shared buffer of the hardware values, which the next such read
    // overwrites. It is used up in this function: the log line is written first, then GLib makes
    // its own copy.
    const char *value = config_get_default_key_value(n);
    config_log(LOG_WARNING, 0, "using default value for %s.%s=%s", row.group, row.key,
               config_log_value(n, value));
    // A row with a MIB object id gets no entry in the key file, as its value is held by the agent;
    // a stored copy would only be a second, stale value.
    if (row.mibkey[0] == '\0')
        g_key_file_set_value(conf->keyfile, row.group, row.key, value);
}

// Runs one file operation on every open file, in conf_params order. Each file is judged by
// its own result; the result is the last failure, or 0.
int for_each_file(GHashTable *files, int (*operation)(conf_t *), const bool *skip = nullptr)
{
    // A failure does not end the loop, so one damaged file cannot keep the others from being
    // loaded with defaults or saved.
    int result = 0;
    for (int i = 0; i < CONF_FILE_COUNT; i++) {
        conf_t *conf = config_open_file(files, conf_params[i].name);
        // The skip array is indexed like conf_params. config_start passes it on the final save, so
        // that a file whose creation or loading failed is left out there.
        if (!conf || (skip && skip[i]))
            continue;
        int error = operation(conf);
        if (error != 0)
            result = error;
    }
    return result;
}

// Waits for the child until the deadline, then kills it; the status is not needed. A child
// reaped by the daemon's SIGCHLD handler meanwhile ends the wait too.
void child_wait_bounded(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // WNOHANG returns 0 while the child still runs. The wait ends when this child is reaped
        // here, or when waitpid fails for a reason other than a signal, which is the case when the
        // child was already reaped elsewhere.
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        if (std::chrono::steady_clock::now() >= deadline) {
            // After SIGKILL the wait may block, since the child cannot ignore that signal. It is
            // still needed, because a child that is not waited for would remain as a zombie.
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reads at most max characters of the child's output, stopping after a line end, until the
// deadline.
std::string read_answer(int fd, size_t max, std::chrono::steady_clock::time_point deadline)
{
    std::string answer;
    while (answer.size() < max) {
        // The remaining time is worked out anew in each round, so many small pieces of output
        // cannot stretch the total beyond the deadline. Less than one millisecond left counts as
        // none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means that the deadline passed, a negative value that poll failed. In both cases
        // what has been read so far is returned, which may be an empty string.
        if (ready <= 0)
            break;
        char c;
        // One byte at a time, so the loop can stop directly behind the line end without waiting
        // for more output or for the tool to close its side. Zero bytes mean that the tool has
        // closed its output.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.push_back(c);
        if (c == '\n')
            break;
    }
    return answer;
}

} // namespace

// ---- Lookups ----

int get_conf_index_by_group_and_key(const char *group, const char *key)
{
    // Linear search by exact, case-sensitive names. Row 0 has an empty group and key, so two empty
    // strings give 0 and not -1; callers that need a real setting compare with CONF_KEY_FIRST.
    if (!group || !key)
        return -1;
    for (int n = 0; n < CONF_DATA_ROWS; n++)
        if (strcmp(conf_data[n].group, group) == 0 && strcmp(conf_data[n].key, key) == 0)
            return n;
    return -1;
}

// The first range that contains n decides, which matters for 197, listed for both smtp and
// options. Numbers outside all ranges, such as 0, 213 or the -1 of a failed name search, give
// null.
static const conf_param_t *conf_param_by_index(int n)
{
    for (const conf_param_t &row : conf_params)
        if (n >= row.first && n <= row.last)
            return &row;
    return nullptr;
}

// The result points into conf_params and must not be freed. Null for an unknown number can be
// handed straight on, because config_open_file answers a null name with null.
const char *get_hash_key_by_index(int n)
{
    const conf_param_t *row = conf_param_by_index(n);
    return row ? row->name : nullptr;
}

// An unknown name passes through as -1 and comes out as null, so no separate test is needed
// between the two lookups.
const char *get_hash_key_by_group_and_key(const char *group, const char *key)
{
    return get_hash_key_by_index(get_conf_index_by_group_and_key(group, key));
}

// This is the file name as listed in conf_params, before device_path. To open the file, use the
// path held in its conf_t.
const char *get_filename_by_index(int n)
{
    const conf_param_t *row = conf_param_by_index(n);
    return row ? row->filename : nullptr;
}

const char *get_filename_by_group_and_key(const char *group, const char *key)
{
    return get_filename_by_index(get_conf_index_by_group_and_key(group, key));
}

// Appends key numbers to a list that is an ordinary C string with one byte per key, the form
// conf_process_get_by_type reads. The arguments must end with 0. The list must be initialised and
// have CONF_KEY_LIST_MAX + 1 bytes. Keys added before the list became full stay in it.
int add_config_keys(char *list, ...)
{
    if (!list)
        return config_log(LOG_ERR, EINVAL, "list is NULL");
    int error = 0;
    va_list keys;
    va_start(keys, list);
    for (int key = va_arg(keys, int); key != 0 && error == 0; key = va_arg(keys, int)) {
        // The length is taken again for each key because the string has just grown. With len below
        // CONF_KEY_LIST_MAX the new terminator lands at index CONF_KEY_LIST_MAX at most, the last
        // byte of the buffer.
        size_t len = strlen(list);
        if (len >= CONF_KEY_LIST_MAX) {
            error = config_log(LOG_ERR, E2BIG, "list is full");
        } else {
            list[len] = static_cast<char>(key);
            list[len + 1] = '\0';
        }
    }
    va_end(keys);
    return error;
}

// Gives the text that may appear in a log line: the mask for rows marked secret, an empty string
// for null, otherwise the value itself. A number outside the table is not masked, so the right key
// number has to be passed.
const char *config_log_value(int n, const char *value)
{
    if (n >= 0 && n < CONF_DATA_ROWS && conf_data[n].secret)
        return SECRET_MASK;
    return value ? value : "";
}

// ---- Defaults and hardware ----

const char *config_get_hardware_conf_value(const char *name)
{
    // One buffer serves all hardware values, so a result is valid until the next call, and the
    // call must stay within one thread at a time. config_factory_reset copies each value for this
    // reason.
    static char value[CONF_HARDWARE_VALUE_MAX + 1];
    if (!name) {
        config_log(LOG_ERR, EINVAL, "Invalid hardware conf file");
        return nullptr;
    }
    std::string path = device_path(PATH_HARDWARE_CONF) + "/" + name;
    FILE *file = fopen(path.c_str(), "re");
    if (!file) {
        config_log(LOG_ERR, EACCES, "Failed to open %s hardware conf file", name);
        return nullptr;
    }
    // fgets takes the first line and at most CONF_HARDWARE_VALUE_MAX characters of it; the rest of
    // the file is ignored. An empty file gives null, since there is no line to read.
    memset(value, 0, sizeof value);
    bool read = fgets(value, sizeof value, file) != nullptr;
    fclose(file);
    if (!read) {
        config_log(LOG_ERR, ENODATA, "Failed to read %s from hardware conf file", name);
        return nullptr;
    }
    // Cuts at the first carriage return or line feed, so files with either kind of line end give
    // the same value. A file holding just a line end gives an empty string, not null.
    value[strcspn(value, "\r\n")] = '\0';
    return value;
}

const char *config_get_model_name(void)
{
    return config_get_hardware_conf_value("MODEL_NAME");
}

const char *config_get_MAC_address(void)
{
    return config_get_hardware_conf_value("MAC_ADDRESS");
}

// The answer is text so that it can serve as the default of a boolean row. Both results are
// literals that outlive the call, unlike the texts of config_get_hardware_conf_value. The flag
// file is not opened; that it is readable is enough.
const char *config_get_feature_configuration(int n)
{
    if (n < 0 || n >= CONF_FEATURE_COUNT)
        return "false";
    std::string path = device_path(PATH_HARDWARE_CONF) + "/" + hardware_conf_key_files[n];
    return access(path.c_str(), R_OK) == 0 ? "true" : "false";
}

const char *get_uuid(void)
{
    // sizeof UUID_PREFIX is 25 with its terminator, so the buffer has 37 bytes: 24 for the prefix,
    // 12 digits and the terminator. It is static, and each call writes it again.
    static char uuid[sizeof UUID_PREFIX + 12];
    char mac[sizeof NULL_MAC];
    // Starts from the all-zero address, which stays in place when the file cannot be opened or
    // holds something else. The device then gets a well-formed identifier, though not one of its
    // own.
    memcpy(mac, NULL_MAC, sizeof mac);
    std::string path = device_path(PATH_ETH0_ADDRESS);
    FILE *file = fopen(path.c_str(), "re");
    if (!file) {
        config_log(LOG_ERR, errno, "failed to open %s, using NULL MAC address", path.c_str());
    } else {
        // Exactly 17 characters are wanted, six pairs with a separator between them. A shorter
        // file is refused by the length test, and the line end after the address is not read.
        char text[sizeof NULL_MAC] = {};
        size_t n = fread(text, 1, sizeof NULL_MAC - 1, file);
        int error = ferror(file) ? errno : 0;
        fclose(file);
        // The twelve digits go into a key file and onto the network: only hexadecimal
        // digits are taken, in their own case.
        bool valid = n == sizeof NULL_MAC - 1;
        // Pair i starts at position 3 * i: the first pair is at 0 and 1, the last, with i = 5, at
        // 15 and 16. The separators are not checked, because they are left out of the result.
        for (int i = 0; valid && i < 6; i++)
            valid = is_hex_digit(text[3 * i]) && is_hex_digit(text[3 * i + 1]);
        if (valid)
            memcpy(mac, text, sizeof NULL_MAC - 1);
        else
            config_log(LOG_ERR, error ? error : EIO,
                       "failed to read MAC from %s, using NULL MAC address", path.c_str());
    }
    snprintf(uuid, sizeof uuid, "%s%c%c%c%c%c%c%c%c%c%c%c%c", UUID_PREFIX, mac[0], mac[1],
             mac[3], mac[4], mac[6], mac[7], mac[9], mac[10], mac[12], mac[13], mac[15],
             mac[16]);
    return uuid;
}

const char *get_firmware(void)
{
    static char firmware[16];
    snprintf(firmware, sizeof firmware, "%d.%d", FIRMWARE_MAJOR, FIRMWARE_MINOR);
    return firmware;
}

// Null, when the file is missing or has no line, leads to the table's default. An empty string is
// a value like any other and is returned as it is.
static const char *hardware_or_default(const char *name, int n)
{
    const char *value = config_get_hardware_conf_value(name);
    return value ? value : conf_data[n].default_value;
}

// The feature is delivered as "true" or "false", so it has to be compared as text; testing the
// pointer would be true for both.
static bool is_emergency_phone(void)
{
    return strcmp(config_get_feature_configuration(FEATURE_EMERGENCY_PHONE), "true") == 0;
}

// The default of a row is the table's text unless the hardware has a say. The result may point to
// a literal, to the table or to a static buffer, so it is never freed and has to be copied before
// another default is asked for. Null is returned for a number outside the table.
const char *config_get_default_key_value(int n)
{
    if (n < 0 || n >= CONF_DATA_ROWS)
        return nullptr;
    switch (n) {
    case 12:
        return hardware_or_default("SPEAKER_VOLUME", n);
    case 13:
        return hardware_or_default("MIC_VOLUME", n);
    case 18:
        return is_emergency_phone() ? "emergency_phone" : conf_data[n].default_value;
    case 43:
        return is_emergency_phone() ? "2" : conf_data[n].default_value;
    case 77:
        return get_uuid();
    case CONF_KEY_FIRMWARE:
        return get_firmware();
    case 206:
        return hardware_or_default("MODEL_NAME", n);
    case 207:
        return hardware_or_default("LED_BRIGHTNESS", n);
    // The five feature rows map to feature numbers by subtraction: 210 - 208 = 2 asks for the card
    // reader flag. Their table defaults are therefore not used.
    case 208: case 209: case 210: case 211: case 212:
        return config_get_feature_configuration(n - 208);
    default:
        return conf_data[n].default_value;
    }
}

// ---- The table of open files ----

GHashTable *config_open_files_new(void)
{
    // The table owns its names and entries: g_free releases a name, conf_free an entry with
    // everything in it.
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, conf_free);
}

// Adds one file with an empty key file and does not touch the disk; conf_file_create and
// conf_file_load follow. Adding a name a second time frees the earlier entry, so pointers to it
// become invalid.
int hash_add(GHashTable *hash, const conf_param_t *params)
{
    if (!hash)
        return config_log(LOG_ERR, EINVAL, "hash is NULL");
    if (!params)
        return config_log(LOG_ERR, EINVAL, "params is NULL");
    config_log(LOG_WARNING, -1, "Adding %s: {%s , %d, %d} to hash", params->name,
               params->filename, params->first, params->last);
    // The try variant returns null when memory is short, where g_malloc0 would end the program.
    // Zeroed memory also means that keep_on_disk starts as false.
    conf_t *conf = static_cast<conf_t *>(g_try_malloc0(sizeof(conf_t)));
    if (!conf)
        return config_log(LOG_ERR, ENOMEM, "failed to create conf");
    conf->name = params->name;
    conf->filename = g_strdup(params->filename);
    conf->path = g_strdup(device_path(params->filename).c_str());
    conf->first = params->first;
    conf->last = params->last;
    // Until the file is loaded (or when it cannot be), its settings are served from memory.
    conf->keyfile = g_key_file_new();
    // Name and entry pass to the table here. The name is a copy because the table frees it, while
    // conf->name keeps pointing to the constant text in conf_params.
    g_hash_table_replace(hash, g_strdup(params->name), conf);
    return 0;
}

int config_open_files_add_all(GHashTable *hash)
{
    int result = 0;
    for (const conf_param_t &row : conf_params) {
        int error = hash_add(hash, &row);
        if (error != 0)
            result = error;
    }
    return result;
}

// The entry is borrowed from the table and must not be freed. Null for the table, for the name or
// for an unknown name gives null, which lets callers chain lookups and test once.
conf_t *config_open_file(GHashTable *files, const char *name)
{
    if (!files || !name)
        return nullptr;
    return static_cast<conf_t *>(g_hash_table_lookup(files, name));
}

conf_t *config_open_file_by_index(GHashTable *files, int n)
{
    return config_open_file(files, get_hash_key_by_index(n));
}

// ---- File operations ----

int config_write_file_atomic(const char *path, const char *data, size_t len)
{
    // Null data is accepted with length 0, which writes an empty file. Callers that do not need
    // the stage of a failure use this entry point.
    if (!path || (!data && len))
        return EINVAL;
    write_stage stage;
    return write_file_atomic(path, data, len, &stage);
}

// Makes sure a loadable file exists without touching one that does. If stat fails for another
// reason than "no such file", the result is still 0, and the load that follows reports the real
// trouble.
int conf_file_create(conf_t *conf)
{
    struct stat st;
    if (stat(conf->path, &st) == 0 || errno != ENOENT)
        return 0;
    config_log(LOG_WARNING, 0, "Creating configuration file: %s", conf->path);
    gchar *folder = g_path_get_dirname(conf->path);
    int error = 0;
    // Creates missing parent folders too. An existing folder is no error for GLib, so this works
    // the same on first and later runs.
    if (g_mkdir_with_parents(folder, 0755) != 0)
        error = config_log(LOG_ERR, errno, "failed to create %s", folder);
    g_free(folder);
    if (error != 0)
        return error;
    // The header names the file as listed in conf_params, not the path it is written to. Both
    // lines are comments in key file syntax, so the new file loads as one without settings.
    std::string header = std::string("# @@") + conf->filename +
                         "@@\n# Wendro Electronics configuration file\n";
    write_stage stage;
    error = write_file_atomic(conf->path, header.data(), header.size(), &stage);
    // A failed write of the content is reported as EFAULT, while a file that could not be created
    // keeps the system's own error number. Callers can tell the two apart by the result.
    if (error != 0 && stage == write_stage::write)
        return config_log(LOG_ERR, EFAULT, "Failed to write %s header", conf->path);
    if (error != 0)
        return config_log(LOG_ERR, error, "failed to create %s", conf->path);
    return 0;
}

// Replaces the settings in memory with those of the file. Whatever happens, conf->keyfile is
// usable afterwards: on failure it is empty and conf_file_defaults fills it. An unreadable file is
// moved aside and a new one with just the header is loaded; that counts as success, so the file
// can be saved again.
int conf_file_load(conf_t *conf)
{
    GError *message = nullptr;
    GKeyFile *keyfile = keyfile_load(conf->path, &message);
    if (keyfile) {
        keyfile_replace(conf, keyfile);
        return 0;
    }
    int error = config_log(LOG_ERR, EFAULT, "failed to open conf file %s, %s", conf->path,
                           message->message);
    // A missing file is set apart from an unreadable one: nothing on disk needs preserving, so
    // nothing is moved and the error goes straight back to the caller.
    bool missing = message->domain == G_FILE_ERROR && message->code == G_FILE_ERROR_NOENT;
    g_error_free(message);
    // Whatever GLib parsed before a bad line is not trusted: the settings start again from an
    // empty key file, which the defaults then fill.
    keyfile_replace(conf, g_key_file_new());
    if (missing)
        return error;
    // A file that is there but cannot be read is never overwritten: it is moved aside, and a
    // fresh file takes its place.
    std::string aside;
    // When the file cannot be moved, keep_on_disk blocks later saves and the deletion in a reset.
    // The settings then live in memory only, and the file stays for someone to look at.
    if (move_aside(conf->path, &aside) != 0) {
        conf->keep_on_disk = true;
        config_log(LOG_ERR, errno, "cannot move unreadable %s aside; it is kept and not written",
                   conf->path);
        return error;
    }
    config_log(LOG_ERR, EFAULT, "moved unreadable %s to %s; its settings start from defaults",
               conf->path, aside.c_str());
    // The move has left the old name free, so this creates the file with its header as on a first
    // start.
    error = conf_file_create(conf);
    if (error != 0)
        return error;
    keyfile = keyfile_load(conf->path, &message);
    if (!keyfile) {
        error = config_log(LOG_ERR, EFAULT, "failed to open conf file %s, %s", conf->path,
                           message->message);
        g_error_free(message);
        return error;
    }
    keyfile_replace(conf, keyfile);
    return 0;
}

// Writes the complete key file, not just a changed key, so changes made by hand on disk after
// loading are overwritten. Write failures are reported as EFAULT; the system's reason appears in
// the log line.
int conf_file_save(conf_t *conf)
{
    if (conf->keep_on_disk)
        return config_log(LOG_ERR, EFAULT, "failed to save configuration to %s, %s", conf->path,
                          "the file on disk could not be read and is kept as it is");
    gsize len = 0;
    // GLib allocates the text and gives its length separately. It has to be freed here on both
    // outcomes, before the result is looked at.
    gchar *data = g_key_file_to_data(conf->keyfile, &len, nullptr);
    int error = config_write_file_atomic(conf->path, data, len);
    g_free(data);
    if (error != 0)
        return config_log(LOG_ERR, EFAULT, "failed to save configuration to %s, %s", conf->path,
                          strerror(error));
    return 0;
}

// Fills gaps and leaves existing values alone, which also adds keys that are new in the table to
// an older file. Changes stay in memory until conf_file_save.
int conf_file_defaults(conf_t *conf)
{
    config_log(LOG_WARNING, 0, "Conf File Defaults");
    for (int n = conf->first; n <= conf->last && n < CONF_DATA_ROWS; n++) {
        const conf_entry_t &row = conf_data[n];
        // Remote rows have no default to store, and a row without a key name could not be written
        // under one.
        if (is_mib_row(n) || row.key[0] == '\0')
            continue;
        // The firmware version is the exception to filling gaps: it describes the running program,
        // so the value stored before an update would be wrong. A key with an empty value exists
        // and is not replaced.
        if (n == CONF_KEY_FIRMWARE || !g_key_file_has_key(conf->keyfile, row.group, row.key, nullptr))
            store_default(conf, n);
    }
    return 0;
}

// Sets each local row of the file back to its default in memory and deletes the file on disk; the
// save at the end of config_start writes it again. A failed deletion is reported, but the defaults
// are stored all the same.
int conf_file_reset(conf_t *conf)
{
    int error = 0;
    // A file that is already gone meets the aim and is no error. One marked keep_on_disk is not
    // deleted, as it may hold the only copy of the settings.
    if (!conf->keep_on_disk && unlink(conf->path) != 0 && errno != ENOENT)
        error = config_log(LOG_ERR, errno, "failed to delete %s", conf->path);
    for (int n = conf->first; n <= conf->last && n < CONF_DATA_ROWS; n++) {
        if (is_mib_row(n))
            continue;
        if (conf_data[n].key[0] == '\0')
            config_log(LOG_ERR, ENOENT, "conf enum %d has no conf_data", n);
        else
            store_default(conf, n);
    }
    return error;
}

// ---- Start modes ----

int config_upgrade_mode(void)
{
    // Path and arguments are prepared before fork, so the child needs only dup2, execv and _exit.
    // In a program with threads, a child must not allocate memory before exec, because another
    // thread may have held the allocator's lock at the fork.
    std::string program = device_path(PATH_PRINTBENV);
    char arg0[] = "printbenv", arg1[] = "-c", arg2[] = "MIB-UPGRADE";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    int pipe_fds[2];
    // Both ends close by themselves in the executed tool. The copy dup2 makes on standard output
    // does not inherit that flag and is the one the tool writes to.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        config_log(LOG_ERR, errno, "failed to run %s", program.c_str());
        return CONF_MODE_NORMAL;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        execv(program.c_str(), argv);
        // Reached only when the tool could not be executed. _exit leaves without running exit
        // handlers or flushing buffers copied from the parent; the empty output then leads to a
        // normal start.
        _exit(127);
    }
    // The parent has to give up its writing end, or it would never see the end of the output when
    // the tool closes its own.
    close(pipe_fds[1]);
    if (pid < 0) {
        config_log(LOG_ERR, errno, "failed to run %s", program.c_str());
        close(pipe_fds[0]);
        return CONF_MODE_NORMAL;
    }
    // One deadline covers both reading and waiting, so the two together take about five seconds at
    // most before the tool is killed.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(PRINTBENV_TIMEOUT_MS);
    std::string answer = read_answer(pipe_fds[0], PRINTBENV_ANSWER_MAX, deadline);
    // Closed before the wait, so that a tool with more to say gets a write error instead of
    // blocking on a full pipe until the deadline.
    close(pipe_fds[0]);
    child_wait_bounded(pid, deadline);
    // The tool ends its answer with a line end, which is not part of the code.
    if (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    // Line feed and carriage return are removed separately because of the limit of eight
    // characters. Seven digits with both line-end characters make nine: the line feed is not read
    // any more, and the carriage return is the last character.
    if (!answer.empty() && answer.back() == '\r')
        answer.pop_back();
    if (answer == "33228679" || answer == "3332858")
        return CONF_MODE_RESET;
    if (answer == "8747233")
        return CONF_MODE_UPGRADE;
    // Any other answer, an empty one or one cut off by the deadline included, means a normal
    // start, so trouble with the tool cannot cause a reset.
    return CONF_MODE_NORMAL;
}

// ---- Factory reset ----

bool is_dir(const char *path)
{
    // lstat looks at the entry itself, so a symbolic link to a folder is not a folder here.
    // remove_dir then unlinks the link and leaves alone what it points to.
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Empties the folder but leaves the folder itself, so callers follow up with rmdir. It goes down
// into subfolders first and stops at the first entry that cannot be removed; what was deleted
// before that stays deleted.
int remove_dir(const char *path)
{
    if (!path)
        return config_log(LOG_ERR, EINVAL, "Path argument is NULL");
    DIR *dir = opendir(path);
    if (!dir)
        return config_log(LOG_ERR, errno, "opendir(%s) error", path);
    int error = 0;
    while (error == 0) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry)
            break;
        // Both entries stand in every folder. Following ".." would lead the deletion out of the
        // tree, and following "." would never end.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string child = std::string(path) + "/" + entry->d_name;
        // A subfolder has to be empty before rmdir accepts it, hence the recursive call first.
        // Everything else, links included, is removed by unlink.
        if (is_dir(child.c_str())) {
            error = remove_dir(child.c_str());
            if (error != 0)
                config_log(LOG_ERR, error, "Can't remove directory (%s)", child.c_str());
            else if (rmdir(child.c_str()) != 0)
                error = config_log(LOG_ERR, errno, "rmdir(%s) failed", child.c_str());
        } else if (unlink(child.c_str()) != 0) {
            error = config_log(LOG_ERR, errno, "unlink(%s) failed", child.c_str());
        }
    }
    if (closedir(dir) != 0 && error == 0)
        error = config_log(LOG_ERR, errno, "closedir(%s) error", path);
    return error;
}

// Sends "<prefix><value>" and then "ME=1" to the call-control link (queue 1), unawaited: the
// link thread does not run yet, so the records wait in its queue (and in the link until it is
// connected). They are sent as the daemon's (queue 10), whose router ignores the answers, so
// no late answer can meet a later key exchange of this thread.
static int config_arcnet_set_and_save(mqd_t router, const char *prefix, const char *value,
                                      const char *failure)
{
    // Checked before anything is queued, so a refused value does not trigger the "ME=1" that would
    // follow it.
    if (!value || has_control_character(value))
        return config_log(LOG_ERR, EINVAL, "%s", failure);
    // Both records go out at priority 13. A POSIX message queue delivers equal priorities in
    // sending order, so "ME=1" comes after the value; with a higher priority it could overtake it.
    int error = message_send(router, 13, QUEUE_DAEMON, QUEUE_ARCNET, MSG_ARCNET, "%s%s", prefix,
                             value);
    if (error != 0)
        return config_log(LOG_ERR, error, "%s", failure);
    error = message_send(router, 13, QUEUE_DAEMON, QUEUE_ARCNET, MSG_ARCNET, "%s", "ME=1");
    if (error != 0)
        return config_log(LOG_ERR, error, "Failed to save environment");
    return 0;
}

// A model name of Q-70 is sent as "MN=Q-70". A missing or refused value gives EINVAL.
int config_arcnet_set_model_name(mqd_t router, const char *model)
{
    return config_arcnet_set_and_save(router, "MN=", model, "Failed to set model name");
}

int config_arcnet_set_MAC_address(mqd_t router, const char *mac)
{
    return config_arcnet_set_and_save(router, "WM0=", mac, "Failed to set MAC address");
}

// Registrar first, then user; if the registrar cannot be set, the user is not attempted and the
// agent's error is returned.
int config_arcnet_set_default_sip_server(void)
{
    int error = mibclient_set_oid(SIP_REGISTRAR_OID, SIP_REGISTRAR_DEFAULT);
    if (error != 0)
        return config_log(LOG_ERR, error, "Failed to set default SIP server");
    error = mibclient_set_oid(SIP_USER_OID, SIP_USER_DEFAULT);
    if (error != 0)
        return config_log(LOG_ERR, error, "Failed to set default SIP username");
    return 0;
}

int config_factory_reset(mqd_t router)
{
    // The media profile records go; the SOAP daemon writes them anew when it starts.
    std::string profiles = device_path(PATH_PROFILES);
    // remove_dir leaves the top folder, so rmdir has to follow. A failure of either, a missing
    // folder for instance, is only logged and the reset continues with the device identity.
    if (remove_dir(profiles.c_str()) != 0)
        config_log(LOG_ERR, 0, "Can't remove dir (%s)", profiles.c_str());
    else if (rmdir(profiles.c_str()) != 0)
        config_log(LOG_ERR, errno, "rmdir(%s) failed", profiles.c_str());

    // The hardware value buffer is shared, so each value is copied before the next is read.
    int error = 0;
    // The string built from the value exists until the end of the call, so the shared buffer may
    // be overwritten afterwards. A value missing in the hardware description is logged and its
    // step left out.
    const char *value = config_get_model_name();
    if (value)
        error = config_arcnet_set_model_name(router, std::string(value).c_str());
    else
        config_log(LOG_ERR, ENODATA, "Failed to get model name from hardware configuration file");
    value = config_get_MAC_address();
    if (value)
        error = config_arcnet_set_MAC_address(router, std::string(value).c_str());
    else
        config_log(LOG_ERR, ENODATA, "Failed to get MAC address from hardware configuration file");
    if (error != 0)
        return error;
    error = config_arcnet_set_default_sip_server();
    if (error != 0)
        config_log(LOG_ERR, error, "Failed to set default SIP server");
    return error;
}

// ---- Start sequence ----

int config_start(mqd_t router, GHashTable *files)
{
    // Order of the start: find the mode, create and load the files, reset them or fill gaps, use
    // up the markers, save, and only then report ready. The mode returned is the one that was
    // decided on, also when the restored marker prevented the reset.
    int mode = CONF_MODE_NORMAL;
    if (device_file_exists(PATH_UPGRADE_MODE)) {
        // The tool is asked only when the upgrade marker exists, so an ordinary start does not
        // wait for it.
        mode = config_upgrade_mode();
        // Waits in queue 12 until the timer thread, started after our ready message, reads it.
        message_send(router, 5, QUEUE_CONFIG, QUEUE_TIMER, MSG_TIMER, "%d %d",
                     TIMER_CLEAR_RESTORED_MS, TIMER_CLEAR_RESTORED);
    }
    // Tested after the upgrade mode, so a first boot overrides what the tool answered. The flag is
    // removed at once; otherwise each later start would be a reset too.
    if (device_file_exists(PATH_FIRST_BOOT)) {
        mode = CONF_MODE_RESET;
        std::string flag = device_path(PATH_FIRST_BOOT);
        if (unlink(flag.c_str()) != 0)
            config_log(LOG_ERR, errno, "Failed to remove first boot flag %s", flag.c_str());
    }

    config_open_files_add_all(files);
    // A file that could not be created or loaded is served from memory and not saved.
    bool failed[CONF_FILE_COUNT] = {};
    // Creating comes before loading, so a missing file is loaded as one with just its header and
    // gets its values from the defaults. The results are kept per file because one failure must
    // not affect the others.
    for (int i = 0; i < CONF_FILE_COUNT; i++) {
        conf_t *conf = config_open_file(files, conf_params[i].name);
        if (!conf) {
            failed[i] = true;
            continue;
        }
        int error = conf_file_create(conf);
        if (error == 0)
            error = conf_file_load(conf);
        failed[i] = error != 0;
    }

    // A reset happens only without the restored marker. The files go back to their defaults before
    // config_factory_reset removes the profiles and passes model name, MAC address and SIP
    // defaults to the services that hold them.
    if (mode == CONF_MODE_RESET && !device_file_exists(PATH_RESTORED)) {
        config_log(LOG_WARNING, 0, "Factory Reset Detected, clearing configuration");
        for_each_file(files, conf_file_reset);
        config_factory_reset(router);
    } else {
        for_each_file(files, conf_file_defaults);
    }
    // Tested again after the work is done. After a real reset the marker does not exist, so this
    // branch belongs to the reset start that kept its settings.
    if (mode == CONF_MODE_RESET && device_file_exists(PATH_RESTORED)) {
        // This start has kept the restored configuration; the marker has done its work, and a
        // later factory reset must reset again.
        std::string marker = device_path(PATH_RESTORED);
        if (unlink(marker.c_str()) != 0)
            config_log(LOG_ERR, errno, "failed to remove %s", marker.c_str());
    }

    // A reset start leaves this marker for the next one. The marker goes before the request is
    // sent, so the check is asked for once per update.
    if (mode != CONF_MODE_RESET && device_file_exists(PATH_UPDATE_PIC)) {
        std::string marker = device_path(PATH_UPDATE_PIC);
        if (unlink(marker.c_str()) != 0)
            config_log(LOG_ERR, errno, "failed to remove %s", marker.c_str());
        config_log(LOG_WARNING, 0, "Firmware has been Updated, checking PIC");
        message_send_buffer(router, 13, QUEUE_CONFIG, QUEUE_PIC, MSG_PIC_CHECK_FIRMWARE, nullptr,
                            0);
    }

    // The only save of the start sequence; until here defaults and reset values existed in memory
    // alone. Files marked as failed are left out.
    for_each_file(files, conf_file_save, failed);
    message_send(router, 13, QUEUE_CONFIG, QUEUE_DAEMON, MSG_THREAD_READY, "%s", "config");
    return mode;
}

// ---- Requests ----

size_t config_convert_value(uint32_t type, const char *stored, char *out, size_t size)
{
    // Returns the number of bytes put into out, with no terminator. Zero stands for false, for an
    // unknown text or type, for an empty string and for invalid arguments alike, so the receiver
    // has to know the type of the key.
    if (!stored || !out || size == 0)
        return 0;
    switch (type) {
    case CONF_TYPE_BOOL:
        // Besides the listed words, any text that begins with 1 is true, such as "1" or "10". The
        // comparison is case-sensitive, so "TRUE" is false. "Enabled" is in the list because row
        // 44 has it as its default.
        if (strcmp(stored, "true") == 0 || strcmp(stored, "True") == 0 ||
            strcmp(stored, "Enabled") == 0 || strcmp(stored, "enabled") == 0 ||
            stored[0] == '1') {
            out[0] = 1;
            return 1;
        }
        return 0;
    case CONF_TYPE_CONTACT:
        // The two contact types give byte 1 and byte 2, so that both differ from the empty result
        // of an unknown text.
        if (strcmp(stored, "normally_open") == 0) {
            out[0] = 1;
            return 1;
        }
        if (strcmp(stored, "normally_closed") == 0) {
            out[0] = 2;
            return 1;
        }
        return 0;
    case CONF_TYPE_STRING: {
        // A text longer than the buffer is cut to its size without notice; the length returned is
        // that of the copied part.
        size_t len = strnlen(stored, size);
        memcpy(out, stored, len);
        return len;
    }
    default:
        return 0;
    }
}

int conf_process_get_by_type(mqd_t router, uint32_t own_queue, GHashTable *files,
                             const message_t *record)
{
    if (!record)
        return EINVAL;
    // The source becomes the destination of the replies, so a number outside the known queues is
    // refused before anything is looked up.
    if (record->src < 1 || record->src > WCA_QUEUE_COUNT)
        return config_log(LOG_ERR, EINVAL, "key request from unknown queue %u dropped",
                          record->src);
    // The key bytes, up to the first 0 (at most the whole data field).
    unsigned char keys[MESSAGE_DATA_SIZE + 1] = {};
    // The array has one byte more than the data field and starts as zeros, so the loop below finds
    // its end even when the sender filled the whole field.
    memcpy(keys, record->data, record->len < MESSAGE_DATA_SIZE ? record->len : MESSAGE_DATA_SIZE);
    int error = 0;
    // Sends one reply per key, in the order asked. Key numbers are single bytes, so every row up
    // to 212 can be named.
    for (size_t i = 0; keys[i] != 0 && error == 0; i++) {
        int k = keys[i];
        // A number without a file, 213 for instance, is logged and passed over, and the keys
        // behind it are still answered. A missing value further down ends the whole request
        // instead.
        conf_t *conf = config_open_file_by_index(files, k);
        if (!conf) {
            config_log(LOG_ERR, ENOENT, "Conf file not found for %d, requested from %d", k,
                       static_cast<int>(record->src));
            continue;
        }
        const conf_entry_t &row = conf_data[k];
        // The stored text as it is: this program writes values raw, so no unescaping.
        gchar *value = g_key_file_get_value(conf->keyfile, row.group, row.key, nullptr);
        if (!value) {
            error = config_log(LOG_ERR, EFAULT, "failed to get value for %s:%s.%s", conf->name,
                               row.group, row.key);
            break;
        }
        char reply[MESSAGE_DATA_SIZE];
        // The first byte is the key number, the rest the converted value. A true boolean for key 8
        // gives the two bytes 8 and 1, a false one just the byte 8, so the requester reads the
        // length to tell them apart.
        reply[0] = static_cast<char>(k);
        size_t len = 1 + config_convert_value(row.type, value, reply + 1, sizeof reply - 1);
        g_free(value);
        message_send_buffer(router, 12, own_queue, record->src, MSG_CONFIG_VALUE, reply,
                            static_cast<uint32_t>(len));
    }
    return error;
}

// ---- Reads and writes by name ----

namespace {

// Records of queue 11 that arrived during a key exchange with the call-control service; the
// serve loop handles them before it reads the queue again.
okv_held_t config_held;

constexpr unsigned CONFIG_REPLY_PRIORITY = 12;
constexpr char NAME_FORMAT_HINT[] = "[<file>:]<group>.<key>";

// The request text of a record: its data up to len (and the first NUL); for reads and writes
// by name, everything from the last line feed on is cut off.
std::string config_request_text(const message_t *record, bool cut_last_line_feed)
{
    size_t len = record->len < MESSAGE_DATA_SIZE ? record->len : MESSAGE_DATA_SIZE;
    // strnlen stops at the end of the received data, which need not be terminated; strlen could
    // run on into bytes left from elsewhere.
    std::string text(record->data, strnlen(record->data, len));
    // Only the line end a console line carries is dropped; a line feed inside the text stays
    // and makes a set fail, so "a=7\nb=1" is refused whole instead of stored as "7".
    if (cut_last_line_feed && !text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool config_requester_valid(const message_t *record)
{
    // Called first by the handlers of named requests, since each of their answers goes to
    // record->src. An unknown source gets no answer, because there is no queue to send one to.
    if (record->src >= 1 && record->src <= WCA_QUEUE_COUNT)
        return true;
    config_log(LOG_ERR, EINVAL, "request id %u from unknown queue %u dropped", record->id,
               record->src);
    return false;
}

void config_reply(mqd_t router, uint32_t dst, uint32_t id, const std::string &text)
{
    // The text is passed as an argument and not as the format, so a percent sign in a setting or a
    // request is sent as it is.
    message_send(router, CONFIG_REPLY_PRIORITY, QUEUE_CONFIG, dst, id, "%s", text.c_str());
}

std::string config_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string config_text(const char *format, ...)
{
    // A longer result is cut by vsnprintf and still terminated. The texts include parts of the
    // request, which is at most one data field long, so twice that leaves room for the fixed
    // words.
    char text[MESSAGE_DATA_SIZE * 2];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Sets status to code when no earlier failure was recorded.
void config_status(int *status, int code)
{
    if (*status == 0)
        *status = code;
}

// Whether the text is valid UTF-8 without control characters, so it can travel as the text of
// an XML element and be restored.
bool config_value_fits_xml(const char *text)
{
    // UTF-8 is checked first, then control characters. An empty text passes both, so a setting can
    // be cleared and saved in a backup.
    return xmlCheckUTF8(reinterpret_cast<const xmlChar *>(text)) && !has_control_character(text);
}

int64_t config_now_ms()
{
    // The steady clock is used because the wall clock can be set while a backup runs, by a time
    // server for instance, which would end the budget early or extend it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the request's budget for remote work is spent; logged once, then both kinds fail.
bool config_budget_spent(backup_data *data)
{
    // A deadline of 0 means that there is no budget. The test comes before each exchange, so one
    // that has already begun may run past the deadline by its own time-out.
    if (data->deadline_ms == 0 || config_now_ms() < data->deadline_ms)
        return false;
    if (!data->okv_down || !data->mib_down)
        config_log(LOG_ERR, ETIMEDOUT,
                   "remote settings took longer than %d ms: the remaining ones fail at once",
                   CONF_REMOTE_BUDGET_MS);
    // Setting both flags stops both kinds of remote work, and with them the log line above. For a
    // restore, okv_down also holds back the final "ME=1".
    data->okv_down = data->mib_down = true;
    return true;
}

// One key exchange of a backup or restore (value null for a read). After the link said it is
// down, or an exchange timed out, the remaining ones fail at once with 107.
int config_backup_okv(backup_data *data, const char *key, const char *value, char *result,
                      size_t size)
{
    if (data->okv_down || config_budget_spent(data))
        return ENOTCONN;
    int error = okv_interface_transfer(data->router, data->own, QUEUE_CONFIG, key, value, result,
                                       size, &config_held);
    // Only "not connected" and "timed out" speak about the whole link. Any other error concerns
    // this one key, and the next key is tried as usual.
    if (error == ENOTCONN || error == ETIMEDOUT) {
        data->okv_down = true;
        config_log(LOG_ERR, error,
                   "call-control service not available: its remaining settings fail at once");
    }
    return error;
}

// One MIB read (value null) or write of a backup or restore, with the same rule for an agent
// that does not answer in time.
int config_backup_mib(backup_data *data, const char *oid, const char *value, char *result,
                      size_t size)
{
    if (data->mib_down || config_budget_spent(data))
        return ETIMEDOUT;
    // The presence of a value chooses between writing and reading; an empty string is a value and
    // is written. result is used for reads only, so a write may pass null for it.
    int error = value ? mibclient_set_oid(oid, value) : mibclient_get_oid(oid, result, size);
    if (error == ETIMEDOUT) {
        data->mib_down = true;
        config_log(LOG_ERR, error, "MIB agent not answering: its remaining settings fail at once");
    }
    return error;
}

} // namespace

bool config_take_held(message_t *record)
{
    // Gives out the records set aside during a key exchange. The store has no lock of its own, so
    // it must be used from the configuration thread alone.
    return okv_interface_take_held(&config_held, record);
}

int conf_get_by_string(mqd_t router, mqd_t own, GHashTable *files, const char *text,
                       char **value)
{
    if (!text || !value)
        return EINVAL;
    *value = nullptr;
    // A file name before ":" is accepted; the file follows from the key number.
    const char *colon = strchr(text, ':');
    // "phone.call_time" and "wca:phone.call_time" both lead to group phone and key call_time,
    // which is row 2. The part before the colon is not compared with the file the row belongs to.
    const char *name = colon ? colon + 1 : text;
    // The first dot ends the group, and everything behind it is the key, further dots included.
    const char *dot = strchr(name, '.');
    if (!dot)
        return config_log(LOG_ERR, EFAULT, "%s is not a valid %s", text, NAME_FORMAT_HINT);
    std::string group(name, static_cast<size_t>(dot - name));
    std::string key(dot + 1);
    int n = get_conf_index_by_group_and_key(group.c_str(), key.c_str());
    if (n < CONF_KEY_FIRST)
        return config_log(LOG_ERR, ENOENT, "Unable to find index for %s:%s", group.c_str(),
                          key.c_str());
    const conf_entry_t &row = conf_data[n];
    // The row decides where the value comes from: the call-control service first, then the MIB
    // agent, then the key file. The requester cannot tell the difference, apart from the waiting
    // time of a remote read.
    if (row.okv_key[0] != '\0') {
        char result[OKV_REPLY_SIZE];
        int error = okv_interface_transfer(router, own, QUEUE_CONFIG, row.okv_key, nullptr, result,
                                           sizeof result, &config_held);
        if (error != 0)
            return config_log(LOG_ERR, error,
                              "Failed to get key index %d with okv key %s from arcnet", n,
                              row.okv_key);
        *value = g_strdup(result);
        return 0;
    }
    if (row.mibkey[0] != '\0') {
        char result[CONF_BACKUP_VALUE_SIZE];
        int error = mibclient_get_oid(row.mibkey, result, sizeof result);
        if (error != 0)
            return config_log(LOG_ERR, error, "Failed to get key %d with mibkey %s from mibclient",
                              n, row.mibkey);
        *value = g_strdup(result);
        return 0;
    }
    conf_t *conf = config_open_file_by_index(files, n);
    if (!conf)
        return ENOENT;
    // The stored text as it is, like every read of this program.
    gchar *stored = g_key_file_get_value(conf->keyfile, row.group, row.key, nullptr);
    // ENOTDIR stands for "the row exists but the key file has no such key", distinct from the
    // ENOENT of an unknown name. On success the caller owns the text, whichever source it came
    // from, and releases it with g_free.
    if (!stored)
        return ENOTDIR;
    *value = stored;
    return 0;
}

int config_process_get(mqd_t router, mqd_t own, GHashTable *files, const message_t *record)
{
    if (!record || !config_requester_valid(record))
        return EINVAL;
    // The request text is repeated in the answer exactly as it was asked, a file name before the
    // colon included, so the requester can match "phone.call_time=180" to its question.
    std::string text = config_request_text(record, true);
    char *value = nullptr;
    int error = conf_get_by_string(router, own, files, text.c_str(), &value);
    if (error == 0)
        message_send(router, CONFIG_REPLY_PRIORITY, QUEUE_CONFIG, record->src, MSG_CONFIG_VALUE,
                     "%s=%s", text.c_str(), value);
    else
        // Answered at once rather than left to the requester's time-out; the text holds the
        // request but no "=", so no reader takes it for a value of that setting.
        config_reply(router, record->src, MSG_TEXT,
                     config_text("%s could not be read", text.c_str()));
    g_free(value);
    return error;
}

// Takes "<group>.<key>=<value>", without a file name in front. After a successful save it does not
// answer itself but queues a read with the requester as sender. config_process_get then answers
// that requester directly: "phone.call_time=120" is confirmed by "wca:phone.call_time=120".
int config_process_set(mqd_t router, mqd_t, GHashTable *files, const message_t *record)
{
    if (!record || !config_requester_valid(record))
        return EINVAL;
    const uint32_t requester = record->src;
    std::string text = config_request_text(record, true);
    // The group ends at the first dot and the key at the first equals sign after it. A value may
    // therefore contain dots and equals signs, and it may be empty.
    size_t dot = text.find('.');
    if (dot == std::string::npos) {
        config_reply(router, requester, MSG_CONFIG_VALUE,
                     config_text("%s is not a proper <group>.<key>=<value>", text.c_str()));
        return EINVAL;
    }
    std::string group = text.substr(0, dot);
    std::string rest = text.substr(dot + 1);
    size_t equals = rest.find('=');
    if (equals == std::string::npos) {
        config_reply(router, requester, MSG_CONFIG_VALUE,
                     config_text("%s.%s is not a proper <group>.<key>=<value>", group.c_str(),
                                 rest.c_str()));
        return ENODATA;
    }
    std::string key = rest.substr(0, equals);
    std::string value = rest.substr(equals + 1);
    // A line end or other control character would become new lines of the key file, and a
    // value that is not UTF-8 could never be written into a backup.
    if (!config_value_fits_xml(value.c_str())) {
        config_log(LOG_ERR, EINVAL,
                   "refusing set of %s.%s: the value is not UTF-8 text without control characters",
                   group.c_str(), key.c_str());
        config_reply(router, requester, MSG_TEXT,
                     config_text("%s.%s has an invalid value", group.c_str(), key.c_str()));
        return EINVAL;
    }
    int n = get_conf_index_by_group_and_key(group.c_str(), key.c_str());
    // A name missing from the table is looked for in wca, where the check for an existing key
    // below decides. The name also becomes the file part of the read-back.
    const char *name = n >= CONF_KEY_FIRST ? get_hash_key_by_index(n) : "wca";
    // Rows 109..174 live on the call-control service or in the MIB agent and are written there
    // only by a restore: the read-back shows the value they hold.
    if (!is_mib_row(n)) {
        conf_t *conf = config_open_file(files, name);
        if (!conf) {
            config_reply(router, requester, MSG_TEXT, config_text("%s conf file is unknown", name));
            return ENOENT;
        }
        // Writing is limited to keys that are already there. GLib would otherwise create a new
        // group or key for each misspelled name.
        if (!g_key_file_has_key(conf->keyfile, group.c_str(), key.c_str(), nullptr)) {
            config_reply(router, requester, MSG_TEXT,
                         config_text("%s.%s is not in %s", group.c_str(), key.c_str(),
                                     conf->filename));
            return ENOTDIR;
        }
        // The old value is copied before the change, because the pointer is needed if the save
        // fails. The save writes the complete file, so this one key is all that has to be taken
        // back.
        gchar *old = g_key_file_get_value(conf->keyfile, group.c_str(), key.c_str(), nullptr);
        g_key_file_set_value(conf->keyfile, group.c_str(), key.c_str(), value.c_str());
        int error = conf_file_save(conf);
        if (error != 0) {
            // Memory keeps what the file holds, so the next start does not differ.
            g_key_file_set_value(conf->keyfile, group.c_str(), key.c_str(), old ? old : "");
            g_free(old);
            config_log(LOG_ERR, error, "%s.%s could not be saved to %s; the old value is kept",
                       group.c_str(), key.c_str(), conf->filename);
            config_reply(router, requester, MSG_TEXT,
                         config_text("%s.%s could not be saved to %s", group.c_str(), key.c_str(),
                                     conf->filename));
            return error;
        }
        g_free(old);
    }
    // The read-back answers the requester; it waits behind every request already in queue 11.
    message_send(router, CONFIG_REPLY_PRIORITY, requester, QUEUE_CONFIG, MSG_CONFIG_GET,
                 "%s:%s.%s", name, group.c_str(), key.c_str());
    return 0;
}

// ---- Backup and restore ----

int config_allocate_backup_keyspace(backup_data *data)
{
    if (!data)
        return config_log(LOG_ERR, EINVAL, "Invalid backup data ptr");
    // Frees an earlier key space first, so a second call does not leak; the pointer must therefore
    // be null or valid on entry. calloc leaves all entries empty, not excluded and not loaded.
    config_free_backup_keyspace(data);
    data->backup_conf =
        static_cast<backup_entry_t *>(calloc(CONF_BACKUP_ENTRIES, sizeof(backup_entry_t)));
    if (!data->backup_conf)
        return config_log(LOG_ERR, ENOMEM, "Failed to allocate backup conf");
    return 0;
}

void config_free_backup_keyspace(backup_data *data)
{
    if (!data)
        return;
    // free accepts null, and the pointer is cleared, so calling this twice does no harm.
    free(data->backup_conf);
    data->backup_conf = nullptr;
}

// Fills the entries of one open file, each from where its value lives. A single unreadable setting
// is marked and recorded in data->status, but the loop goes on and the result stays 0; the caller
// has to look at the status.
int conf_prep_backup(const char *, conf_t *conf, backup_data *data)
{
    if (!conf || !data || !data->backup_conf)
        return EINVAL;
    for (int n = conf->first; n <= conf->last && n < CONF_BACKUP_ENTRIES; n++) {
        const conf_entry_t &row = conf_data[n];
        backup_entry_t &entry = data->backup_conf[n];
        // Only the mark is set and group and key stay empty, so config_save_backup passes the
        // entry over.
        if (row.no_backup) {
            entry.excluded = 1;
            continue;
        }
        snprintf(entry.group, sizeof entry.group, "%s", row.group);
        snprintf(entry.key, sizeof entry.key, "%s", row.key);
        entry.value[0] = '\0';
        entry.unread = 0;
        int error = 0;
        if (row.okv_key[0] != '\0') {
            char result[OKV_REPLY_SIZE];
            error = config_backup_okv(data, row.okv_key, nullptr, result, sizeof result);
            if (error != 0)
                config_log(LOG_ERR, EFAULT, "Failed to get value for OKV key %s", row.okv_key);
            else
                snprintf(entry.value, sizeof entry.value, "%s", result);
        } else if (row.mibkey[0] != '\0') {
            // The agent's text goes straight into the entry. If this fails the field is emptied
            // further down, so a partial answer cannot reach the file.
            error = config_backup_mib(data, row.mibkey, nullptr, entry.value, sizeof entry.value);
            if (error != 0)
                config_log(LOG_ERR, error, "Failed to get value for OID %s", row.mibkey);
        } else {
            gchar *stored = g_key_file_get_value(conf->keyfile, row.group, row.key, nullptr);
            // A value must leave room for the terminator. One that is too long counts as
            // unreadable, because a shortened text would come back as a different setting. A key
            // missing from the key file is no error and is written as an empty value.
            if (stored && strlen(stored) >= sizeof entry.value)
                error = config_log(LOG_ERR, E2BIG, "value of %s.%s is too long for a backup",
                                   row.group, row.key);
            else if (stored)
                snprintf(entry.value, sizeof entry.value, "%s", stored);
            g_free(stored);
        }
        if (error == 0 && !config_value_fits_xml(entry.value))
            error = config_log(LOG_ERR, EILSEQ,
                               "value of %s.%s is not UTF-8 text without control characters",
                               row.group, row.key);
        // The first failure sets the status and later ones leave it. The entry keeps its group and
        // key, so the file still shows which setting is missing.
        if (error != 0) {
            // Written without a value, so that a restore of the file leaves the setting alone.
            entry.value[0] = '\0';
            entry.unread = 1;
            config_status(&data->status, EFAULT);
        }
    }
    return 0;
}

// Builds the document in memory as settings with one entry per row, each with group, key and
// value, and then writes it in one step. A backup that cannot be completed thus leaves an older
// file of the same name intact.
int config_save_backup(backup_data *data, const char *path)
{
    if (!data)
        return config_log(LOG_ERR, EINVAL, "backup_data is NULL");
    if (!data->backup_conf)
        return config_log(LOG_ERR, EINVAL, "backup_data->backup_conf is NULL");
    if (!path)
        return config_log(LOG_ERR, EINVAL, "filename is NULL");
    xmlDocPtr doc = nullptr;
    // The writer builds a tree in doc, which the caller owns; freeing the writer does not free it.
    xmlTextWriterPtr writer = xmlNewTextWriterDoc(&doc, 0);
    if (!writer)
        return config_log(LOG_ERR, EINVAL, "XML writer is NULL");
    auto x = [](const char *text) { return reinterpret_cast<const xmlChar *>(text); };
    // libxml2 reports failure as a negative number. Each step runs only while rc is not negative,
    // so the first failure passes down to the single test after the loop.
    int rc = xmlTextWriterStartDocument(writer, "1.0", "UTF-8", nullptr);
    if (rc >= 0)
        rc = xmlTextWriterStartElement(writer, x("settings"));
    for (int n = 0; n < CONF_BACKUP_ENTRIES && rc >= 0; n++) {
        const backup_entry_t &entry = data->backup_conf[n];
        // Entry 0 is always written, empty; an entry no open file filled is not a setting.
        if (n != 0 && (entry.excluded || entry.group[0] == '\0'))
            continue;
        rc = xmlTextWriterStartElement(writer, x("entry"));
        if (rc >= 0)
            rc = xmlTextWriterWriteElement(writer, x("group"), x(entry.group));
        if (rc >= 0)
            rc = xmlTextWriterWriteElement(writer, x("key"), x(entry.key));
        // An unread entry gets no value element at all. An empty element would mean an empty
        // value, and a restore would then erase the setting.
        if (rc >= 0 && !entry.unread)
            rc = xmlTextWriterWriteElement(writer, x("value"), x(entry.value));
        if (rc >= 0)
            rc = xmlTextWriterEndElement(writer);
    }
    if (rc >= 0)
        rc = xmlTextWriterEndDocument(writer);
    // The writer is freed before the tree is used, so that everything it still holds has arrived
    // there.
    xmlFreeTextWriter(writer);
    int error = 0;
    if (rc < 0 || !doc) {
        error = config_log(LOG_ERR, EIO, "Failed to write the backup of %s", path);
    } else {
        xmlChar *text = nullptr;
        int size = 0;
        // Allocates the text with libxml2's own allocator, so it goes back through xmlFree and not
        // free. On failure it gives no text or no size instead of an error number, hence the test
        // of both.
        xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
        if (!text || size <= 0)
            error = config_log(LOG_ERR, ENOMEM, "Failed to write the backup of %s", path);
        else
            error = config_write_file_atomic(path, reinterpret_cast<const char *>(text),
                                             static_cast<size_t>(size));
        if (text)
            xmlFree(text);
        if (error != 0 && error != ENOMEM)
            config_log(LOG_ERR, error, "Failed to save backup file %s", path);
    }
    if (doc)
        xmlFreeDoc(doc);
    return error;
}

namespace {

// Reads one "entry" element into the key space.
void config_load_entry(backup_data *data, xmlNodePtr entry)
{
    const char *entry_name = reinterpret_cast<const char *>(entry->name);
    std::string texts[3];
    bool found[3] = {false, false, false};
    // The position in this list is the index in texts and found: 0 group, 1 key, 2 value.
    static const char *const names[3] = {"group", "key", "value"};
    for (xmlNodePtr child = entry->children; child; child = child->next) {
        if (child->type == 0 || !child->name) {
            config_log(LOG_ERR, EBADR,
                       "Null node type or name in backup file, skipping entry in node %s",
                       entry_name);
            continue;
        }
        // Indentation and line breaks between elements arrive as text nodes, so in a file
        // formatted by hand they are logged and passed over here without loss.
        if (child->type != XML_ELEMENT_NODE) {
            config_log(LOG_ERR, EBADMSG,
                       "Invalid node type in backup file, skipping entry in node %s", entry_name);
            continue;
        }
        for (int i = 0; i < 3; i++) {
            if (xmlStrcmp(child->name, reinterpret_cast<const xmlChar *>(names[i])) != 0)
                continue;
            // The content is a copy with all text below the element joined, and has to be freed
            // with xmlFree. If an element occurs twice in one entry, the later one wins.
            xmlChar *content = xmlNodeGetContent(child);
            texts[i] = content ? reinterpret_cast<const char *>(content) : "";
            found[i] = true;
            if (content)
                xmlFree(content);
        }
    }
    // All three parts are needed. An entry without a value is one that could not be read during
    // the backup, so the current setting stays as it is.
    if (!found[0] || !found[1] || !found[2])
        return;
    int n = get_conf_index_by_group_and_key(texts[0].c_str(), texts[1].c_str());
    // Drops names that this table does not know, and the empty entry 0 that each backup begins
    // with: two empty names give index 0.
    if (n < CONF_KEY_FIRST)
        return;
    backup_entry_t &slot = data->backup_conf[n];
    if (texts[2].size() >= sizeof slot.value) {
        // Cutting it would restore a different value.
        config_log(LOG_ERR, E2BIG, "value of %s.%s in backup file is too long, not restored",
                   texts[0].c_str(), texts[1].c_str());
        config_status(&data->status, E2BIG);
        return;
    }
    snprintf(slot.value, sizeof slot.value, "%s", texts[2].c_str());
    // Marks the slot as given by the file, so that an empty value can be told from a setting the
    // file does not mention. A setting listed twice takes the later value.
    slot.loaded = 1;
}

} // namespace

int config_load_backup(backup_data *data, const char *path)
{
    if (!data || !data->backup_conf)
        return config_log(LOG_ERR, EINVAL, "backup_data is NULL");
    if (!path)
        return config_log(LOG_ERR, EINVAL, "filename is NULL");
    // No network, no DTD loading, no entity substitution; parse errors stay out of stderr.
    xmlDocPtr doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                   XML_PARSE_NOWARNING);
    // Covers a missing file as well as one that is not well-formed; both give ENOENT.
    if (!doc)
        return config_log(LOG_ERR, ENOENT, "Failed to parse XML file");
    // Checks the whole document before reading any entry. One of the wrong kind changes nothing in
    // the key space.
    int error = 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (doc->intSubset || doc->extSubset)
        // Entities declared there would be expanded when the texts are read.
        error = config_log(LOG_ERR, EMFILE, "Invalid XML file: document type declaration");
    else if (!root)
        error = config_log(LOG_ERR, EBADF, "Failed to get root element from backup file");
    else if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar *>("settings")) != 0)
        error = config_log(LOG_ERR, EMFILE, "Invalid XML file");
    for (xmlNodePtr child = root && error == 0 ? root->children : nullptr; child;
         child = child->next) {
        if (child->type == 0 || !child->name) {
            config_log(LOG_ERR, EBADR, "Null node name in backup file, skipping entry");
            continue;
        }
        // Elements with other names are passed over in silence. A bad entry does not end the loop
        // either; what must fail the restore is recorded in data->status.
        if (child->type == XML_ELEMENT_NODE &&
            xmlStrcmp(child->name, reinterpret_cast<const xmlChar *>("entry")) == 0)
            config_load_entry(data, child);
    }
    xmlFreeDoc(doc);
    return error;
}

// Applies the loaded entries that belong to one open file. Remote values are sent at once, while
// local ones change only the key file in memory; config_process_restore saves it afterwards.
// Failures go into data->status and the remaining entries are still tried.
int conf_restore_backup(const char *, conf_t *conf, backup_data *data)
{
    if (!conf || !data || !data->backup_conf)
        return EINVAL;
    for (int n = conf->first; n <= conf->last && n < CONF_BACKUP_ENTRIES; n++) {
        const backup_entry_t &entry = data->backup_conf[n];
        if (!entry.loaded || entry.excluded)
            continue;
        const conf_entry_t &row = conf_data[n];
        // Checked before any of the three destinations, since the file may have been edited by
        // hand. XML allows tabs and line feeds in a text, which would break the line structure of
        // a key file.
        if (!config_value_fits_xml(entry.value)) {
            config_log(LOG_ERR, EINVAL,
                       "%s.%s: the backup value is not UTF-8 text without control characters, "
                       "not restored",
                       row.group, row.key);
            config_status(&data->status, EINVAL);
            continue;
        }
        if (row.okv_key[0] != '\0') {
            // The exchange returns an answer for a write too. It is needed as a buffer only; the
            // error code alone decides.
            char result[OKV_REPLY_SIZE];
            int error = config_backup_okv(data, row.okv_key, entry.value, result, sizeof result);
            if (error != 0) {
                config_log(LOG_ERR, EFAULT, "Failed to set value for OKV key %s", row.okv_key);
                config_status(&data->status, EFAULT);
            }
        } else if (row.mibkey[0] != '\0') {
            int error = config_backup_mib(data, row.mibkey, entry.value, nullptr, 0);
            if (error != 0) {
                // No fallback to the row's default: most MIB rows have none, and the agent
                // keeps its current value.
                config_log(LOG_ERR, error, "Failed to set value with mibclient set %s %s",
                           row.mibkey, config_log_value(n, entry.value));
                config_status(&data->status, EFAULT);
            }
        } else {
            g_key_file_set_value(conf->keyfile, row.group, row.key, entry.value);
        }
    }
    return 0;
}

namespace {

// A backup or restore path: not empty is checked by the caller; no control character.
bool config_backup_name_clean(const std::string &name)
{
    return !has_control_character(name.c_str());
}

void config_backup_answer(mqd_t router, const message_t *record, const char *text)
{
    // The answer carries the id of the request, so the requester can tell the outcome of a backup
    // from that of a restore.
    config_reply(router, record->src, record->id, text);
}

} // namespace

int config_process_backup(mqd_t router, mqd_t own, GHashTable *files, const message_t *record)
{
    if (!record || !config_requester_valid(record))
        return EINVAL;
    // Nothing is cut here, unlike in reads and writes by name: a line feed at the end stays in the
    // name and causes the refusal below.
    std::string name = config_request_text(record, false);
    if (name.empty()) {
        config_log(LOG_ERR, EINVAL, "Backup file name is empty");
        config_backup_answer(router, record, "ERROR: Backup file name is empty");
        return EINVAL;
    }
    int error = 0;
    // A refused name is not logged: it may hold line ends or terminal controls.
    if (!config_backup_name_clean(name))
        error = config_log(LOG_ERR, EINVAL, "Backup file name holds a control character");
    else
        config_log(LOG_WARNING, 0, "Backing up configuration to file %s", name.c_str());
    // The fields after the two queues are an empty key space, status 0, both remote services taken
    // as reachable, and the deadline. The time runs from here for all files together, not for each
    // one.
    backup_data data = {router, own, nullptr, 0, false, false, config_now_ms() + CONF_REMOTE_BUDGET_MS};
    if (error == 0)
        error = config_allocate_backup_keyspace(&data);
    // Reads in the order of conf_params. The key space is shared by all files and indexed by key
    // number, so each file fills its own range.
    for (int i = 0; i < CONF_FILE_COUNT && error == 0; i++) {
        conf_t *conf = config_open_file(files, conf_params[i].name);
        if (conf)
            conf_prep_backup(conf_params[i].name, conf, &data);
    }
    if (error == 0)
        error = config_save_backup(&data, name.c_str());
    // Called on every path, also when the allocation did not take place. data.status is a separate
    // field and can still be read afterwards.
    config_free_backup_keyspace(&data);
    // Settings that could not be read are left out of the file; it is written all the same.
    if (error == 0)
        error = data.status;
    if (error != 0)
        config_backup_answer(router, record,
                             config_text("ERROR: Backup failed with error %d", error).c_str());
    else
        config_backup_answer(router, record, "SUCCESS: Backup completed successfully");
    return error;
}

// Runs in stages: check the path, load the whole file, apply it file by file, save each key file,
// then tell the call-control service to keep its values. A file that cannot be parsed changes
// nothing. Once applying has begun, a failure affects the answer but does not undo the settings
// that did go through.
int config_process_restore(mqd_t router, mqd_t own, GHashTable *files, const message_t *record)
{
    if (!record || !config_requester_valid(record))
        return EINVAL;
    std::string name = config_request_text(record, false);
    if (name.empty()) {
        config_log(LOG_ERR, EINVAL, "Restore file name is empty");
        config_backup_answer(router, record, "ERROR: Backup file name is empty");
        return EINVAL;
    }
    struct stat st;
    // Only a readable regular file: a pipe or a device would block the thread.
    if (!config_backup_name_clean(name) || stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        access(name.c_str(), R_OK) != 0) {
        config_log(LOG_ERR, EINVAL, "Restore file is invalid");
        config_backup_answer(router, record, "ERROR: Backup file is invalid");
        return EINVAL;
    }
    config_log(LOG_WARNING, 0, "Restoring configuration from file %s", name.c_str());
    backup_data data = {router, own, nullptr, 0, false, false, config_now_ms() + CONF_REMOTE_BUDGET_MS};
    int error = config_allocate_backup_keyspace(&data);
    if (error != 0)
        config_log(LOG_ERR, error, "Failed to allocate backup memory keyspace");
    if (error == 0) {
        error = config_load_backup(&data, name.c_str());
        if (error != 0)
            config_log(LOG_ERR, error, "Failed to load backup file %s", name.c_str());
    }
    if (error == 0) {
        // What each file held before, so that a file that cannot be saved is not changed in
        // memory either: the daemon must answer what the next start will read.
        std::string before[CONF_FILE_COUNT];
        // The text of a key file is taken directly before its values are applied, so before[i]
        // holds the state without any restored value. A file that is not open keeps an empty text
        // and is passed over again when saving.
        for (int i = 0; i < CONF_FILE_COUNT; i++) {
            conf_t *conf = config_open_file(files, conf_params[i].name);
            if (!conf)
                continue;
            gchar *text = g_key_file_to_data(conf->keyfile, nullptr, nullptr);
            before[i] = text ? text : "";
            g_free(text);
            conf_restore_backup(conf_params[i].name, conf, &data);
        }
        if (data.status != 0)
            config_log(LOG_ERR, data.status, "Failed to save configuration files to persistant storage");
        int saved = 0;
        // Each file is saved even if an entry or another file failed, so as much as possible of
        // the restore survives.
        for (int i = 0; i < CONF_FILE_COUNT; i++) {
            conf_t *conf = config_open_file(files, conf_params[i].name);
            if (!conf || conf_file_save(conf) == 0)
                continue;
            saved = EFAULT;
            // Parses the earlier text into a new key file first and swaps it in only on success.
            // keyfile_replace then owns it; otherwise it has to be freed here and the restored
            // values stay in memory. Values already sent to the remote services are not taken
            // back.
            GKeyFile *old = g_key_file_new();
            if (g_key_file_load_from_data(old, before[i].data(), before[i].size(),
                                          G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
                keyfile_replace(conf, old);
            } else {
                g_key_file_free(old);
                config_log(LOG_ERR, EFAULT, "could not take back the restored values of %s",
                           conf->filename);
            }
        }
        if (saved != 0) {
            config_log(LOG_ERR, EFAULT, "Failed to save configuration files to persistant storage");
            error = EFAULT;
        }
    }
    config_free_backup_keyspace(&data);
    if (error == 0) {
        // The call-control service keeps what it was given; no answer is awaited (sent as the
        // daemon's, see config_arcnet_set_and_save). Not sent after the service was found down:
        // nothing may be applied late for a restore that failed.
        if (!data.okv_down)
            okv_interface_transmit(router, QUEUE_DAEMON, "ME=1\n");
        // Every entry was tried; one that failed still fails the restore.
        error = data.status;
    }
    if (error != 0)
        config_backup_answer(router, record,
                             config_text("ERROR: Restore failed with error %d", error).c_str());
    else
        config_backup_answer(router, record, "SUCCESS: Restore completed successfully");
    return error;
}

void config_handle_record(mqd_t router, mqd_t own, GHashTable *files, const message_t *record)
{
    // The handlers answer the requester themselves where an answer is due, so their results are
    // not needed here and one failed request does not stop the thread.
    switch (record->id) {
    case MSG_CONFIG_GET_KEYS:
        conf_process_get_by_type(router, QUEUE_CONFIG, files, record);
        break;
    case MSG_CONFIG_GET:
        config_process_get(router, own, files, record);
        break;
    case MSG_CONFIG_SET:
        config_process_set(router, own, files, record);
        break;
    case MSG_CONFIG_BACKUP:
        config_process_backup(router, own, files, record);
        break;
    case MSG_CONFIG_RESTORE:
        config_process_restore(router, own, files, record);
        break;
    case MSG_TIMER:
        // The timer's record carries the value given when it was requested. A marker that is
        // already gone is no error, because a reset start may have removed it first.
        if (atoi(record->data) == TIMER_CLEAR_RESTORED) {
            config_log(LOG_WARNING, 0, "Clearing restore code");
            std::string marker = device_path(PATH_RESTORED);
            if (unlink(marker.c_str()) != 0 && errno != ENOENT)
                config_log(LOG_ERR, errno, "failed to remove %s", marker.c_str());
        }
        break;
    default:
        // A late answer of the link to a key exchange that timed out; every other id is not
        // for this thread.
        if (record->src == QUEUE_ARCNET && (record->id == MSG_ARCNET || record->id == MSG_REPLY) &&
            config_held.late > 0)
            config_held.late--;
        break;
    }
}

// Entry point of the configuration thread. The table of open files is used by this thread alone
// and so needs no lock; other threads reach the settings by messages.
void *config(void *queue_table)
{
    const mqd_t *queue = wca_thread_queues(queue_table);
    // Requests are received from the thread's own queue, while everything it sends goes to the
    // daemon's queue, which acts as the router.
    mqd_t own = queue[QUEUE_CONFIG];
    mqd_t router = queue[QUEUE_DAEMON];
    GHashTable *files = config_open_files_new();
    // Finishes before the first record is read. Requests that arrive during the start wait in the
    // queue and are answered from loaded settings.
    config_start(router, files);
    for (;;) {
        message_t record;
        // Records kept during a key exchange came before anything still in the queue.
        if (config_take_held(&record)) {
            // Handles one held record and then looks again, as handling it may involve another key
            // exchange that sets further records aside. The queue is read only when none are left.
            config_handle_record(router, own, files, &record);
            continue;
        }
        int error = message_receive(own, &record);
        if (error != 0) {
            config_log(LOG_ERR, error, "failed to receive message");
            // A queue that keeps failing is not polled in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        config_handle_record(router, own, files, &record);
    }
    return nullptr;
}

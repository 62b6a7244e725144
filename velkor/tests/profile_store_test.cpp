// The media profile store and its conversions on a private device root: record images against
// an independent packer, the first and second start, listings and their fixtures, use counts
// and tokens; record-to-object conversion and the merge table with a real gSOAP context; the
// snapshot rule's edges.
#include "onvif/onvif.h"
#include "onvif/onvif_profile_configuration.h"
#include "onvif/onvif_profile_manager.h"
#include "trt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <dirent.h>
#include <unistd.h>

namespace {

// A fresh device root for the whole binary, set before the store first looks at it, removed
// at the end.
char root_pattern[] = "/tmp/profile-store.XXXXXX";
// Runs as an atexit handler, which takes no arguments, so it reads the path from root_pattern.
// mkdtemp has by then replaced the X characters in that array with the real name.
void remove_root()
{
    if (system(("rm -rf '" + std::string(root_pattern) + "'").c_str()) != 0)
        perror("rm");
}
// Runs during static initialisation, before main starts any test, so DEVICE_ROOT is set by the
// time a test calls the store.
const std::string test_root = [] {
    std::string root = mkdtemp(root_pattern);
    atexit(remove_root);
    setenv("DEVICE_ROOT", root.c_str(), 1);
    std::string dir = root;
    // mkdir makes a single level, so the path is extended and created part by part.
    for (const char *part : {"/WendroCA", "/opt", "/onvif"}) {
        dir += part;
        mkdir(dir.c_str(), 0755);
    }
    return root;
}();

std::string store(const std::string &rest = "")
{
    // Without an argument this is the store's root itself, with no slash at the end.
    return std::string(onvif_profiles_root()) + (rest.empty() ? "" : "/" + rest);
}

std::set<std::string> files_of(const std::string &dir)
{
    std::set<std::string> names;
    // A directory that cannot be opened gives an empty set. Names with a leading dot are skipped,
    // which also covers "." and "..".
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::set<std::string> listed(int (*list)(int *, char ***))
{
    int count = 0;
    char **names = nullptr;
    EXPECT_EQ(list(&count, &names), 0);
    std::set<std::string> out;
    // The names are copied before the cleanup call releases the array. As the result is a set, its
    // size counts distinct tokens.
    for (int i = 0; i < count; i++)
        out.insert(names[i]);
    if (names)
        onvif_cleanup_profiles(count, &names);
    return out;
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

struct soap_context {
    struct soap *soap = soap_new();
    ~soap_context()
    {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

class ProfileStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store is wiped and onvif_init writes the defaults anew, so the counts in these tests
        // start from the same records whatever an earlier test saved or deleted.
        ASSERT_EQ(system(("rm -rf '" + store() + "'").c_str()), 0);
        ASSERT_EQ(onvif_init(), 0);
    }
};

TEST_F(ProfileStore, FirstStartWritesSixDirectoriesAndTwentyOneRecordsSecondWritesNothing)
{
    const char *dirs[] = {"onvif_profiles", "v_src", "v_enc", "a_src", "a_enc", "metadata"};
    // In the order of dirs: 8 + 1 + 8 + 1 + 1 + 2 = 21 records.
    const size_t counts[] = {8, 1, 8, 1, 1, 2};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(files_of(store(dirs[i])).size(), counts[i]) << dirs[i];
    // Put every record's time in the past; a second start must leave them there.
    struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
    // st_mtime is compared in whole seconds, and a rewrite could fall into the same second as the
    // first write. With the times set far back, a rewritten file shows at once.
    for (const char *dir : dirs)
        for (const std::string &name : files_of(store(dir)))
            utimes(store(std::string(dir) + "/" + name).c_str(), past);
    ASSERT_EQ(onvif_init(), 0);
    for (const char *dir : dirs)
        for (const std::string &name : files_of(store(dir))) {
            struct stat st;
            ASSERT_EQ(stat(store(std::string(dir) + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1000000) << name << " rewritten";
        }
}

TEST_F(ProfileStore, RecordFilesMatchAnIndependentPacker)
{
    std::string golden = test_root + "/golden";
    mkdir(golden.c_str(), 0755);
    // The script packs the same records on its own, so a change in field order, size or padding of
    // the C structures shows as a difference. It needs python3 on the path.
    ASSERT_EQ(system(("python3 " VELKOR_TESTS "/profile_golden.py '" + golden + "'").c_str()), 0);
    const std::pair<const char *, const char *> files[] = {
        {"onvif_profiles", "DEFAULT_PROFILE_H264_H"}, {"v_src", "SRC_CAMERA_CNF_1080p"}, {"v_enc", "V_ENC_MJPEG_H"},
        {"a_src", "A_SRC_DUAL"}, {"a_enc", "A_ENC_MIXER"}, {"metadata", "USER0"}};
    for (const auto &[dir, token] : files) {
        std::string command = "cmp '" + golden + "/" + token + ".config' '" + store(dir) + "/" + token + ".config'";
        // cmp ends with 0 only when both files are the same byte for byte; a missing file fails as
        // well.
        EXPECT_EQ(system(command.c_str()), 0) << command;
    }
}

TEST_F(ProfileStore, AnEmptiedDirectoryBringsAllDefaultsBack)
{
    // Empties v_enc completely but takes just one record out of onvif_profiles, which therefore is
    // not empty itself.
    ASSERT_EQ(system(("rm -f '" + store("v_enc") + "'/* '" + store("onvif_profiles") + "/DEFAULT_PROFILE_H264_M.config'").c_str()), 0);
    // This listing has to come first: finding v_enc empty is what restores the defaults, in the
    // other directories too. The profile checked next is back although its own directory was never
    // listed.
    EXPECT_EQ(listed(onvif_get_v_enc_profiles).size(), 8u);
    EXPECT_EQ(files_of(store("onvif_profiles")).count("DEFAULT_PROFILE_H264_M.config"), 1u);
}

TEST_F(ProfileStore, TokensThatCannotNameAFileAreRefused)
{
    char path[ONVIF_PATH_SIZE];
    // An empty token has its own code, 60. Dots are refused when they are the whole token or come
    // with a slash, but "a.b" is fine; "\x7f" counts as a control character.
    const std::pair<const char *, int> rows[] = {
        {"", 60}, {".", 22}, {"..", 22}, {"../x", 22}, {"a/b", 22}, {"a\nb", 22}, {"a\x7f", 22}, {"a.b", 0}, {"V_ENC_H264_H", 0}};
    for (const auto &[token, want] : rows)
        EXPECT_EQ(onvif_get_profile_path(path, ONVIF_V_ENC_DIR, token), want) << token;
    std::string long_token(120, 'y');
    // A token of 120 characters has no forbidden character, so it fails on length alone, with 27.
    EXPECT_EQ(onvif_get_profile_path(path, ONVIF_V_ENC_DIR, long_token.c_str()), 27);
    onvif_v_enc_record record{};
    // Writing the token straight into the record shows that saving applies the same rule.
    // Otherwise "../x" would leave v_enc and end up as x.config in the store's root.
    strcpy(record.head.token, "../x");
    EXPECT_EQ(onvif_save_v_enc_profile(&record), 22);
    EXPECT_EQ(files_of(store()).count("x.config"), 0u);
}

TEST_F(ProfileStore, ListingsTakeOnlyRecordFilesByTheirWholeName)
{
    onvif_v_enc_record record{};
    // The dot inside the token checks that a listing removes just the final ".config" and does not
    // cut at the first dot.
    strcpy(record.head.token, "a.b");
    ASSERT_EQ(onvif_save_v_enc_profile(&record), 0);
    // Three things a listing must pass over: a name without the ending, a name with more text
    // after the ending, and a directory whose name looks like a record.
    write_file(store("v_enc/stray"), "x");
    write_file(store("v_enc/V_ENC_H264_H.config.tmp1.2"), "x");
    mkdir(store("v_enc/dir.config").c_str(), 0755);
    std::set<std::string> tokens = listed(onvif_get_v_enc_profiles);
    // The eight defaults and "a.b".
    EXPECT_EQ(tokens.size(), 9u);
    EXPECT_EQ(tokens.count("a.b"), 1u);
    onvif_v_enc_record loaded{};
    EXPECT_EQ(onvif_load_v_enc_profile("a.b", &loaded), 0);
}

TEST_F(ProfileStore, ShortFileIsDamagedLongFileIsRewrittenToItsRecord)
{
    std::string path = store("v_enc/V_ENC_H264_L.config");
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 276u);
    // 100 of 276 bytes cannot fill a record, so loading answers 61 and does not return a
    // half-filled one.
    write_file(path, bytes.substr(0, 100));
    onvif_v_enc_record record{};
    EXPECT_EQ(onvif_load_v_enc_profile("V_ENC_H264_L", &record), 61);
    // Four bytes too many do not hinder loading, since the record at the front is complete.
    write_file(path, bytes + "tail");
    ASSERT_EQ(onvif_load_v_enc_profile("V_ENC_H264_L", &record), 0);
    EXPECT_EQ(record.width, 704u);
    // The record itself is unchanged, yet the file must be written again: the save has to notice
    // the different length and bring it back to 276 bytes.
    ASSERT_EQ(onvif_save_v_enc_profile(&record), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 276);
    // One byte different is rewritten as well.
    record.quality = 31;
    ASSERT_EQ(onvif_save_v_enc_profile(&record), 0);
    onvif_v_enc_record again{};
    ASSERT_EQ(onvif_load_v_enc_profile("V_ENC_H264_L", &again), 0);
    EXPECT_EQ(again.quality, 31u);
}

TEST_F(ProfileStore, UseCountsAndNewTokens)
{
    const std::pair<const char *, onvif_record_kind> rows[] = {
        {"V_ENC_H264_H", ONVIF_KIND_V_ENC}, {"A_SRC_DUAL", ONVIF_KIND_A_SRC}, {"USER0", ONVIF_KIND_METADATA}};
    // One default profile uses V_ENC_H264_H, all eight share A_SRC_DUAL, and none refers to USER0.
    const int want[] = {1, 8, 0};
    for (size_t i = 0; i < 3; i++) {
        onvif_record_head head{};
        strcpy(head.token, rows[i].first);
        // A use is looked up by token and kind together, so the head needs both; the rest of the
        // record plays no part.
        head.kind = rows[i].second;
        int count = 0;
        ASSERT_EQ(onvif_get_dep_count(&head, &count), 0);
        EXPECT_EQ(count, want[i]) << rows[i].first;
    }
    // The token is the name without its blank plus one digit, MyCam0 to MyCam9. With all ten
    // taken, the eleventh request fails with -1.
    for (int i = 0; i <= 10; i++) {
        onvif_profile_record profile{};
        strcpy(profile.head.name, "My Cam");
        if (i == 10) {
            EXPECT_EQ(onvif_generate_token(&profile), -1);
            break;
        }
        ASSERT_EQ(onvif_generate_token(&profile), 0);
        EXPECT_EQ(std::string(profile.head.token), "MyCam" + std::to_string(i));
        // Without this save the token would still be free and the next round would get the same
        // one again.
        ASSERT_EQ(onvif_save_profile(&profile), 0);
    }
    onvif_profile_record odd{};
    // Slash, control character and blank are all dropped, leaving "abc" and the digit. The blank
    // also ends the hex escape; "\x01c" would be read as a single character.
    strcpy(odd.head.name, "a/b\x01 c");
    ASSERT_EQ(onvif_generate_token(&odd), 0);
    EXPECT_STREQ(odd.head.token, "abc0");
    onvif_profile_record wide{};
    // A name of 63 characters leaves no room for the digit, so its last character gives way: 62
    // times "n" and then "0".
    memset(wide.head.name, 'n', 63);
    ASSERT_EQ(onvif_generate_token(&wide), 0);
    EXPECT_EQ(strlen(wide.head.token), 63u);
    EXPECT_EQ(wide.head.token[62], '0');
}

TEST_F(ProfileStore, MjpegEncoderConvertsToItsObject)
{
    soap_context c;
    onvif_v_enc_record record{};
    ASSERT_EQ(onvif_load_v_enc_profile("V_ENC_MJPEG_H", &record), 0);
    tt__VideoEncoderConfiguration object{};
    ASSERT_EQ(onvif_profile_conf_load_v_enc_to_soap(c.soap, &record, &object), 0);
    EXPECT_EQ(object.Encoding, tt__VideoEncoding__JPEG);
    // A JPEG record still gets an MPEG4 part, with GovLength 0 and profile SP, while the H264 part
    // stays null.
    ASSERT_TRUE(object.MPEG4);
    EXPECT_EQ(object.MPEG4->GovLength, 0);
    EXPECT_EQ(object.MPEG4->Mpeg4Profile, tt__Mpeg4Profile__SP);
    EXPECT_EQ(object.H264, nullptr);
    EXPECT_FLOAT_EQ(object.Quality, 45.0f);
    ASSERT_TRUE(object.RateControl && object.Resolution && object.Multicast && object.Multicast->Address);
    EXPECT_EQ(object.RateControl->FrameRateLimit, 15);
    EXPECT_EQ(object.RateControl->EncodingInterval, 1);
    EXPECT_EQ(object.RateControl->BitrateLimit, 0);
    EXPECT_EQ(object.Resolution->Width, 1920);
    EXPECT_EQ(object.Resolution->Height, 1080);
    EXPECT_STREQ(object.SessionTimeout, "PT1H");
    // UseCount is not a fixed value: this encoder is used by one default profile, and the shared
    // video source further down reports 8.
    EXPECT_EQ(object.UseCount, 1);
    EXPECT_STREQ(object.Multicast->Address->IPv4Address, "234.87.68.82");
    EXPECT_EQ(object.Multicast->Port, 5004);
    EXPECT_EQ(object.Multicast->TTL, 255);
    EXPECT_EQ(object.Multicast->AutoStart, xsd__boolean__false_);
    // A record without a name is answered with its token as Name; one without a timeout has none.
    record.head.name[0] = 0;
    record.session_timeout[0] = 0;
    tt__VideoEncoderConfiguration bare{};
    ASSERT_EQ(onvif_profile_conf_load_v_enc_to_soap(c.soap, &record, &bare), 0);
    // Name is filled from the token, whereas a missing timeout stays a null pointer and does not
    // become an empty string.
    EXPECT_STREQ(bare.Name, "V_ENC_MJPEG_H");
    EXPECT_EQ(bare.SessionTimeout, nullptr);
    // The profile with its source and encoder, without metadata.
    tt__Profile profile{};
    ASSERT_EQ(onvif_profile_load_to_soap(c.soap, "DEFAULT_PROFILE_H264_H", &profile), 0);
    ASSERT_TRUE(profile.VideoSourceConfiguration && profile.VideoEncoderConfiguration);
    EXPECT_EQ(profile.MetadataConfiguration, nullptr);
    EXPECT_STREQ(profile.VideoSourceConfiguration->SourceToken, "VideoSource0");
    EXPECT_EQ(profile.VideoSourceConfiguration->UseCount, 8);
}

TEST_F(ProfileStore, MergeTable)
{
    soap_context c;
    // want is the merge's return code. quality_stored is compared only in rows where want is 0.
    struct row {
        const char *what;
        float quality;
        int encoding;
        const char *name, *token, *timeout, *address;
        enum tt__IPType type;
        bool multicast;
        int want;          // merge result
        uint32_t quality_stored;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The fraction of the quality is cut off, not rounded: 37.9 is stored as 37. NaN needs its own
    // row because any ordered comparison with it is false, so a check of the form "below 0 or
    // above the limit" would let it through; 1e10 does not fit into 32 bits.
    const row rows[] = {
        {"plain", 30.0f, tt__VideoEncoding__H264, "n", "T", "PT1H", "239.1.1.1", tt__IPType__IPv4, true, 0, 30},
        {"37.9 cut", 37.9f, tt__VideoEncoding__H264, "n", "T", "PT1H", "239.1.1.1", tt__IPType__IPv4, true, 0, 37},
        {"-1", -1.0f, tt__VideoEncoding__H264, "n", "T", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"51", 51.0f, tt__VideoEncoding__JPEG, "n", "T", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"NaN", nan, tt__VideoEncoding__MPEG4, "n", "T", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"1e10", 1e10f, tt__VideoEncoding__H264, "n", "T", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        // 3: no encoding of the enumeration, yet a value its type can hold (a larger one
        // would be undefined behaviour in the test itself)
        {"unknown encoding", 30.0f, 3, "n", "T", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"IPv6 only", 30.0f, tt__VideoEncoding__H264, "n", "T", "PT1H", nullptr, tt__IPType__IPv6, true, 22, 0},
        {"control in name", 30.0f, tt__VideoEncoding__H264, "a\nb", "T", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"control in token", 30.0f, tt__VideoEncoding__H264, "n", "T\r", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"token ../x", 30.0f, tt__VideoEncoding__H264, "n", "../x", "PT1H", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"control in timeout", 30.0f, tt__VideoEncoding__H264, "n", "T", "PT\x01", nullptr, tt__IPType__IPv4, false, 22, 0},
        {"control in address", 30.0f, tt__VideoEncoding__H264, "n", "T", "PT1H", "1.2.3.4\n", tt__IPType__IPv4, true, 22, 0},
        {"absent and empty keep", 30.0f, tt__VideoEncoding__H264, "", nullptr, nullptr, nullptr, tt__IPType__IPv4, false, 0, 30},
    };
    for (const row &r : rows) {
        // The record starts with old values in four texts, so that a field the object leaves out
        // can be told from one it overwrites.
        onvif_v_enc_record record{};
        strcpy(record.head.name, "old name");
        strcpy(record.head.token, "OLD");
        strcpy(record.session_timeout, "PT9H");
        strcpy(record.multicast_address, "1.1.1.1");
        tt__IPAddress ip{r.type, const_cast<char *>(r.address), nullptr};
        tt__MulticastConfiguration multicast{&ip, 1, 2, xsd__boolean__true_};
        tt__VideoEncoderConfiguration object{};
        object.Name = const_cast<char *>(r.name);
        object.token = const_cast<char *>(r.token);
        object.SessionTimeout = const_cast<char *>(r.timeout);
        memcpy(&object.Encoding, &r.encoding, sizeof object.Encoding);   // any number a request may carry
        object.Quality = r.quality;
        object.Multicast = r.multicast ? &multicast : nullptr;
        EXPECT_EQ(onvif_profile_conf_load_v_enc_from_soap(&record, &object), r.want) << r.what;
        // For a refused row just the code is checked, not what the merge left in the record.
        if (r.want)
            continue;
        EXPECT_EQ(record.quality, r.quality_stored) << r.what;
        // An empty name counts as not given, as do the null token, timeout and multicast below; in
        // those cases the old text must stay. No row has a null name, so reading its first
        // character is fine.
        if (!*r.name) {
            EXPECT_STREQ(record.head.name, "old name") << r.what;
        }
        if (!r.token) {
            EXPECT_STREQ(record.head.token, "OLD") << r.what;
        }
        if (!r.timeout) {
            EXPECT_STREQ(record.session_timeout, "PT9H") << r.what;
        }
        if (!r.multicast) {
            EXPECT_STREQ(record.multicast_address, "1.1.1.1") << r.what;
        }
    }
    // A refused merge stores nothing: the save answers 22 and the file stays as it was.
    std::string path = store("v_enc/V_ENC_H264_H.config");
    // Reads the whole file before and after, so even a change that keeps the length would be seen.
    std::ifstream before_in(path, std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(before_in)), {});
    tt__VideoEncoderConfiguration refused{};
    refused.token = const_cast<char *>("V_ENC_H264_H");
    refused.Quality = 51.0f;
    EXPECT_EQ(onvif_video_encoder_configuration_save_from_soap(c.soap, &refused), 22);
    std::ifstream after_in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
    // An object naming no record creates one from the object alone.
    tt__VideoEncoderConfiguration fresh{};
    fresh.token = const_cast<char *>("NEW_ENC");
    fresh.Encoding = tt__VideoEncoding__H264;
    fresh.Quality = 10.0f;
    // No record NEW_ENC exists yet, so there are no old values to merge with. What the object does
    // not give stays zero, such as the width, and the kind is filled in by the save.
    ASSERT_EQ(onvif_video_encoder_configuration_save_from_soap(c.soap, &fresh), 0);
    onvif_v_enc_record created{};
    ASSERT_EQ(onvif_load_v_enc_profile("NEW_ENC", &created), 0);
    EXPECT_STREQ(created.encoding, "h264");
    EXPECT_EQ(created.quality, 10u);
    EXPECT_EQ(created.width, 0u);
    EXPECT_EQ(created.head.kind, static_cast<uint32_t>(ONVIF_KIND_V_ENC));
}

TEST(SnapshotRule, FiveSecondsStrictlyOnAMonotonicClock)
{
    // A snapshot is due when none was ever taken or when more than five seconds have passed: 105 -
    // 100 is 5 and not enough, 106 - 100 is 6 and is. A time before the last one, 99, is not due
    // either.
    struct {
        bool ever;
        int64_t last, now;
        bool due;
    } rows[] = {{false, 0, 0, true}, {true, 100, 100, false}, {true, 100, 105, false}, {true, 100, 106, true},
                {true, 100, 99, false}};
    for (const auto &r : rows)
        EXPECT_EQ(trt_snapshot_due(r.ever, r.last, r.now), r.due) << r.last << " " << r.now;
}

TEST(MediaAccess, ClassFollowsTheName)
{
    // GetServiceCapabilities is an exception with -1. The other names starting with Get give 1,
    // and the remaining ones, which change or start something, give 6.
    const std::pair<const char *, int> rows[] = {
        {"GetServiceCapabilities", -1}, {"GetProfiles", 1}, {"GetStreamUri", 1}, {"GetSnapshotUri", 1},
        {"SetVideoEncoderConfiguration", 6}, {"CreateProfile", 6}, {"DeleteOSD", 6}, {"AddPTZConfiguration", 6},
        {"RemoveAudioEncoderConfiguration", 6}, {"SetSynchronizationPoint", 6}, {"StartMulticastStreaming", 6},
        {"StopMulticastStreaming", 6}, {"GetOSDs", 1}};
    for (const auto &[name, cls] : rows)
        EXPECT_EQ(trt_access_class(name), cls) << name;
}

TEST(OnvifVersion, OneRecordOfTwoTwentyOne)
{
    soap_context c;
    int count = 0;
    tt__OnvifVersion *versions = nullptr;
    // An ASSERT, because versions stays null after a failure and is dereferenced below.
    ASSERT_EQ(get_tt_onvif_version(c.soap, &count, &versions), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(versions->Major, 2);
    EXPECT_EQ(versions->Minor, 21);
    // A null output pointer is refused with 22 and not written through.
    EXPECT_EQ(get_tt_onvif_version(c.soap, &count, nullptr), 22);
}

} // namespace

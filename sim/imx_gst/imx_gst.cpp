// Stand-in GStreamer plug-in for the board's media elements: the camera source, the hardware
// scaler, the hardware H.264 and JPEG encoders, and ALSA capture on the shared microphone.
// Each element is a bin over Debian's software elements that offers the element name, caps and
// properties the engine uses:
//   imxv4l2videosrc       live moving test picture with a clock, I420 1920x1080 at 30/1
//   imxipuvideotransform  videoconvert ! videoscale, square pixels out
//   imxvpuenc_h264        x264enc (zero latency) ! h264parse; "bitrate" kbit/s, "closed-gop-interval"
//   imxvpuenc_jpeg        jpegenc; "quantization" 1..135 mapped back to a JPEG quality
//   alsasrc               live tone, S16LE stereo 44100 Hz, not seekable; "device", "provide-clock"
#define PACKAGE "wendro"
#include <gst/gst.h>

#include <algorithm>
#include <initializer_list>

namespace {

// Adds the elements to the bin, links them in order and exposes ghost pads named "sink" (on the
// first, when it has one) and "src" (on the last).
bool build_chain(GstBin *bin, std::initializer_list<GstElement *> chain, bool with_sink)
{
    GstElement *previous = nullptr;
    for (GstElement *e : chain) {
        if (!e)
            return false;
        gst_bin_add(bin, e);
        if (previous && !gst_element_link(previous, e))
            return false;
        previous = e;
    }
    GstElement *first = *chain.begin();
    if (with_sink) {
        GstPad *target = gst_element_get_static_pad(first, "sink");
        gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new("sink", target));
        gst_object_unref(target);
    }
    GstPad *target = gst_element_get_static_pad(previous, "src");
    gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new("src", target));
    gst_object_unref(target);
    return true;
}

GstElement *make(const char *factory, const char *name)
{
    GstElement *e = gst_element_factory_make(factory, name);
    if (!e)
        GST_ERROR("stand-in needs the element %s", factory);
    return e;
}

GstElement *caps_filter(const char *name, const char *caps_text)
{
    GstElement *filter = make("capsfilter", name);
    if (filter) {
        GstCaps *caps = gst_caps_from_string(caps_text);
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    return filter;
}

void set_metadata(GstElementClass *klass, const char *longname, const char *kind, const char *description,
                  const char *sink_caps, const char *src_caps)
{
    gst_element_class_set_static_metadata(klass, longname, kind, description, "door station stand-ins");
    if (sink_caps)
        gst_element_class_add_pad_template(
            klass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(sink_caps)));
    gst_element_class_add_pad_template(
        klass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(src_caps)));
}

}  // namespace

// ---- camera ------------------------------------------------------------------------------------

#define CAMERA_CAPS "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1"

struct ImxCamera {
    GstBin parent;
};
struct ImxCameraClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(ImxCamera, imx_camera, GST_TYPE_BIN)

static void imx_camera_class_init(ImxCameraClass *klass)
{
    set_metadata(GST_ELEMENT_CLASS(klass), "Camera source (stand-in)", "Source/Video",
                 "Live moving test picture with a clock", nullptr, CAMERA_CAPS);
}

static void imx_camera_init(ImxCamera *self)
{
    GstElement *source = make("videotestsrc", "camera_pattern");
    if (source)
        g_object_set(source, "is-live", TRUE, "horizontal-speed", 4, nullptr);
    GstElement *clock = gst_element_factory_make("clockoverlay", "camera_clock");
    if (clock)
        g_object_set(clock, "font-desc", "Sans 64", "time-format", "%H:%M:%S", "shaded-background", TRUE, nullptr);
    GstElement *filter = caps_filter("camera_caps", CAMERA_CAPS);
    if (clock)
        build_chain(GST_BIN(self), {source, filter, clock}, false);
    else
        build_chain(GST_BIN(self), {source, filter}, false);
}

// ---- scaler ------------------------------------------------------------------------------------

struct ImxScaler {
    GstBin parent;
};
struct ImxScalerClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(ImxScaler, imx_scaler, GST_TYPE_BIN)

static void imx_scaler_class_init(ImxScalerClass *klass)
{
    set_metadata(GST_ELEMENT_CLASS(klass), "Video scaler (stand-in)", "Filter/Converter/Video/Scaler",
                 "Converts and scales video", "video/x-raw", "video/x-raw");
}

static void imx_scaler_init(ImxScaler *self)
{
    // Square pixels out: otherwise videoscale keeps the aspect ratio through the pixel shape.
    build_chain(GST_BIN(self),
                {make("videoconvert", "scaler_convert"), make("videoscale", "scaler_scale"),
                 caps_filter("scaler_par", "video/x-raw,pixel-aspect-ratio=1/1")},
                true);
}

// ---- H.264 encoder -----------------------------------------------------------------------------

enum { PROP_0, PROP_BITRATE, PROP_CLOSED_GOP_INTERVAL, PROP_QUANTIZATION, PROP_DEVICE, PROP_PROVIDE_CLOCK };

struct ImxH264Enc {
    GstBin parent;
    GstElement *encoder;
    guint bitrate;
    guint closed_gop_interval;
};
struct ImxH264EncClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(ImxH264Enc, imx_h264_enc, GST_TYPE_BIN)

static void imx_h264_enc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<ImxH264Enc *>(object);
    switch (id) {
    case PROP_BITRATE:
        self->bitrate = g_value_get_uint(value);
        // The software encoder takes 1 to 2048000 kbit/s.
        g_object_set(self->encoder, "bitrate", std::clamp(self->bitrate, 1u, 2048000u), nullptr);
        break;
    case PROP_CLOSED_GOP_INTERVAL:
        self->closed_gop_interval = g_value_get_uint(value);
        g_object_set(self->encoder, "key-int-max", self->closed_gop_interval, nullptr);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void imx_h264_enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<ImxH264Enc *>(object);
    switch (id) {
    case PROP_BITRATE: g_value_set_uint(value, self->bitrate); break;
    case PROP_CLOSED_GOP_INTERVAL: g_value_set_uint(value, self->closed_gop_interval); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void imx_h264_enc_class_init(ImxH264EncClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = imx_h264_enc_set_property;
    object_class->get_property = imx_h264_enc_get_property;
    auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_BITRATE,
        g_param_spec_uint("bitrate", "Bitrate", "Bit rate in kbit/s (0 = lowest)", 0, G_MAXUINT, 0, flags));
    g_object_class_install_property(object_class, PROP_CLOSED_GOP_INTERVAL,
        g_param_spec_uint("closed-gop-interval", "Closed GOP interval",
                          "Frames between closed groups of pictures", 0, G_MAXUINT, 0, flags));
    set_metadata(GST_ELEMENT_CLASS(klass), "H.264 encoder (stand-in)", "Codec/Encoder/Video",
                 "Encodes H.264 byte-stream with parameter sets in-band", "video/x-raw,format=I420",
                 "video/x-h264,stream-format=byte-stream,alignment=au");
}

static void imx_h264_enc_init(ImxH264Enc *self)
{
    self->bitrate = 0;
    self->closed_gop_interval = 0;
    self->encoder = make("x264enc", "h264_encoder");
    if (self->encoder) {
        gst_util_set_object_arg(G_OBJECT(self->encoder), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(self->encoder), "speed-preset", "ultrafast");
        g_object_set(self->encoder, "byte-stream", TRUE, "bitrate", 1u, nullptr);
    }
    // Parameter sets in front of every key frame: the RTSP side payloads again from plain UDP.
    GstElement *parse = make("h264parse", "h264_parse");
    if (parse)
        g_object_set(parse, "config-interval", -1, nullptr);
    build_chain(GST_BIN(self),
                {self->encoder, caps_filter("h264_profile", "video/x-h264,profile=constrained-baseline"), parse,
                 caps_filter("h264_caps", "video/x-h264,stream-format=byte-stream,alignment=au")},
                true);
}

// ---- JPEG encoder ------------------------------------------------------------------------------

struct ImxJpegEnc {
    GstBin parent;
    GstElement *encoder;
    guint quantization;
};
struct ImxJpegEncClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(ImxJpegEnc, imx_jpeg_enc, GST_TYPE_BIN)

// The engine derives quantization from a quality q as (101 - q) * 100 / 80 + 10.
static int quality_of_quantization(guint quantization)
{
    int q = 101 - (static_cast<int>(quantization) - 10) * 80 / 100;
    return std::clamp(q, 1, 100);
}

static void imx_jpeg_enc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<ImxJpegEnc *>(object);
    if (id != PROP_QUANTIZATION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    self->quantization = g_value_get_uint(value);
    g_object_set(self->encoder, "quality", quality_of_quantization(self->quantization), nullptr);
}

static void imx_jpeg_enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<ImxJpegEnc *>(object);
    if (id == PROP_QUANTIZATION)
        g_value_set_uint(value, self->quantization);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void imx_jpeg_enc_class_init(ImxJpegEncClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = imx_jpeg_enc_set_property;
    object_class->get_property = imx_jpeg_enc_get_property;
    g_object_class_install_property(object_class, PROP_QUANTIZATION,
        g_param_spec_uint("quantization", "Quantization", "JPEG quantization (11 best, 135 worst)", 1, 255, 42,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    set_metadata(GST_ELEMENT_CLASS(klass), "JPEG encoder (stand-in)", "Codec/Encoder/Image",
                 "Encodes JPEG pictures", "video/x-raw,format=I420", "image/jpeg");
}

static void imx_jpeg_enc_init(ImxJpegEnc *self)
{
    self->quantization = 42;
    self->encoder = make("jpegenc", "jpeg_encoder");
    if (self->encoder)
        g_object_set(self->encoder, "quality", quality_of_quantization(self->quantization), nullptr);
    build_chain(GST_BIN(self), {self->encoder}, true);
}

// ---- microphone ------------------------------------------------------------------------------

#define MIC_CAPS "audio/x-raw,format=S16LE,channels=2,rate=44100,layout=interleaved"

struct ImxMic {
    GstBin parent;
    gchar *device;
    gboolean provide_clock;
};
struct ImxMicClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(ImxMic, imx_mic, GST_TYPE_BIN)

static void imx_mic_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<ImxMic *>(object);
    if (id == PROP_DEVICE) {
        g_free(self->device);
        self->device = g_value_dup_string(value);
    } else if (id == PROP_PROVIDE_CLOCK) {
        self->provide_clock = g_value_get_boolean(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void imx_mic_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<ImxMic *>(object);
    if (id == PROP_DEVICE)
        g_value_set_string(value, self->device);
    else if (id == PROP_PROVIDE_CLOCK)
        g_value_set_boolean(value, self->provide_clock);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void imx_mic_finalize(GObject *object)
{
    g_free(reinterpret_cast<ImxMic *>(object)->device);
    G_OBJECT_CLASS(imx_mic_parent_class)->finalize(object);
}

static void imx_mic_class_init(ImxMicClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = imx_mic_set_property;
    object_class->get_property = imx_mic_get_property;
    object_class->finalize = imx_mic_finalize;
    auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_DEVICE,
        g_param_spec_string("device", "Device", "ALSA device name", "default", flags));
    g_object_class_install_property(object_class, PROP_PROVIDE_CLOCK,
        g_param_spec_boolean("provide-clock", "Provide clock", "Provide a clock to the pipeline", TRUE, flags));
    set_metadata(GST_ELEMENT_CLASS(klass), "Audio capture (stand-in)", "Source/Audio",
                 "Live test tone in place of the microphone", nullptr, MIC_CAPS);
}

// A live capture cannot seek; the test tone behind it could, so the answer is given here.
static gboolean imx_mic_src_query(GstPad *pad, GstObject *parent, GstQuery *query)
{
    if (GST_QUERY_TYPE(query) == GST_QUERY_SEEKING) {
        GstFormat format;
        gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
        gst_query_set_seeking(query, format, FALSE, 0, -1);
        return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
}

static void imx_mic_init(ImxMic *self)
{
    self->device = g_strdup("default");
    self->provide_clock = TRUE;
    GstElement *tone = make("audiotestsrc", "mic_tone");
    if (tone)
        g_object_set(tone, "is-live", TRUE, "volume", 0.2, nullptr);
    if (build_chain(GST_BIN(self), {tone, caps_filter("mic_caps", MIC_CAPS)}, false)) {
        GstPad *src = gst_element_get_static_pad(GST_ELEMENT(self), "src");
        gst_pad_set_query_function(src, imx_mic_src_query);
        gst_object_unref(src);
    }
}

// ---- plug-in -----------------------------------------------------------------------------------

static gboolean plugin_init(GstPlugin *plugin)
{
    return gst_element_register(plugin, "imxv4l2videosrc", GST_RANK_NONE, imx_camera_get_type()) &&
           gst_element_register(plugin, "imxipuvideotransform", GST_RANK_NONE, imx_scaler_get_type()) &&
           gst_element_register(plugin, "imxvpuenc_h264", GST_RANK_NONE, imx_h264_enc_get_type()) &&
           gst_element_register(plugin, "imxvpuenc_jpeg", GST_RANK_NONE, imx_jpeg_enc_get_type()) &&
           gst_element_register(plugin, "alsasrc", GST_RANK_NONE, imx_mic_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, imxstandin, "Door station media stand-ins",
                  plugin_init, "1.0", "LGPL", "wendro", "door station stand-ins")

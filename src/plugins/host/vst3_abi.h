/* The part of the VST 3 interfaces this host speaks, declared anew from the facts the
 * format's documentation publishes (steinbergmedia.github.io/vst3_doc: the class
 * references give each interface's functions in their table order, the struct
 * references the fields in their order; vst3_dev_portal: "VST Module Architecture",
 * "Provide a RunLoop on Linux"). Plain C so that the test plug-ins in tests/ build
 * against the same declarations.
 *
 * An interface pointer points at an object whose first word is its table of functions,
 * FUnknown's three first, then those of each base interface, then its own, each taking
 * the object as its first argument; this is the layout a C++ class of pure virtual
 * functions without a virtual destructor gets from the Itanium C++ ABI on Linux. On
 * Linux the interfaces are not COM-compatible: a 16-byte id holds its four 32-bit words
 * in big-endian order, and the result codes are small integers. The asserts hold the
 * x86-64 / AArch64 LP64 layout the plug-in files are compiled for (natural alignment;
 * the Windows packing does not apply). */
#ifndef BNK_PLUGINS_HOST_VST3_ABI_H
#define BNK_PLUGINS_HOST_VST3_ABI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Signed, because one of the codes is negative. Success is zero, so a bare truth test on a result
   reads the wrong way round: compare it with a named code instead. */
typedef int32_t bnk_vst3_result;
typedef uint8_t bnk_vst3_bool;       /* TBool */
/* A plain 16-bit integer lets C and C++ share one type. wchar_t would not do, being four bytes
   wide on Linux; a C++ char16_t pointer needs a cast to get here. */
typedef uint16_t bnk_vst3_char16;    /* char16 / TChar: UTF-16 code units */
typedef uint32_t bnk_vst3_param_id;  /* ParamID */
typedef double bnk_vst3_param_value; /* ParamValue, normalised 0..1 */
typedef uint64_t bnk_vst3_speaker_arrangement;

/* Result codes of a non-COM platform. */
#define BNK_VST3_NO_INTERFACE (-1)
#define BNK_VST3_OK 0
/* Functions that answer a yes or no question return a result code too: yes is 0 and no is 1, the
   reverse of a C bool. A "no" is therefore not the same as an error code such as 2 or 3. */
#define BNK_VST3_TRUE BNK_VST3_OK
#define BNK_VST3_FALSE 1
#define BNK_VST3_INVALID_ARGUMENT 2
#define BNK_VST3_NOT_IMPLEMENTED 3
#define BNK_VST3_INTERNAL_ERROR 4
#define BNK_VST3_NOT_INITIALIZED 5
#define BNK_VST3_OUT_OF_MEMORY 6

/* A 16-byte id from its four 32-bit words, as laid out on Linux. */
#define BNK_VST3_WORD_BYTES(w)                                                                    \
    (uint8_t)(((uint32_t)(w) >> 24) & 0xFF), (uint8_t)(((uint32_t)(w) >> 16) & 0xFF),            \
        (uint8_t)(((uint32_t)(w) >> 8) & 0xFF), (uint8_t)((uint32_t)(w) & 0xFF)
/* Expands to a braced list, so it can initialise a uint8_t[16] but cannot be passed straight to a
   function. The word 0x22888DDB becomes the bytes 22 88 8D DB, whatever the byte order of the
   machine. Each argument is evaluated four times, so give it constants. */
#define BNK_VST3_UID(a, b, c, d) \
    { BNK_VST3_WORD_BYTES(a), BNK_VST3_WORD_BYTES(b), BNK_VST3_WORD_BYTES(c), BNK_VST3_WORD_BYTES(d) }

/* Interface ids (the published DECLARE_CLASS_IID values). */
#define BNK_VST3_IID_FUNKNOWN BNK_VST3_UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046)
#define BNK_VST3_IID_PLUGIN_BASE BNK_VST3_UID(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625)
#define BNK_VST3_IID_PLUGIN_FACTORY BNK_VST3_UID(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F)
/* The three factory tables extend one another, so a pointer obtained under this id also serves for
   the calls of the first factory. The reverse does not hold: calling a later function through a
   pointer obtained under the first id may read past the end of its table. */
#define BNK_VST3_IID_PLUGIN_FACTORY2 BNK_VST3_UID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB)
#define BNK_VST3_IID_PLUGIN_FACTORY3 BNK_VST3_UID(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931)
#define BNK_VST3_IID_COMPONENT BNK_VST3_UID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802)
/* Not an extension of the component: its table restarts after the three FUnknown entries. A
   component pointer must be exchanged for this interface through query_interface, never by a cast,
   which would call unrelated functions. */
#define BNK_VST3_IID_AUDIO_PROCESSOR BNK_VST3_UID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D)
#define BNK_VST3_IID_EDIT_CONTROLLER BNK_VST3_UID(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E)
#define BNK_VST3_IID_COMPONENT_HANDLER BNK_VST3_UID(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6)
#define BNK_VST3_IID_CONNECTION_POINT BNK_VST3_UID(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1)
#define BNK_VST3_IID_MESSAGE BNK_VST3_UID(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613)
#define BNK_VST3_IID_ATTRIBUTE_LIST BNK_VST3_UID(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4)
#define BNK_VST3_IID_HOST_APPLICATION BNK_VST3_UID(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5)
#define BNK_VST3_IID_BSTREAM BNK_VST3_UID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B)
#define BNK_VST3_IID_PARAMETER_CHANGES BNK_VST3_UID(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D)
#define BNK_VST3_IID_PARAM_VALUE_QUEUE BNK_VST3_UID(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA)
#define BNK_VST3_IID_PLUG_VIEW BNK_VST3_UID(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29)
#define BNK_VST3_IID_PLUG_FRAME BNK_VST3_UID(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3)
/* Linux::IRunLoop and the two handler interfaces a plug-in registers with it. */
#define BNK_VST3_IID_RUN_LOOP BNK_VST3_UID(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389)
#define BNK_VST3_IID_EVENT_HANDLER BNK_VST3_UID(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983)
#define BNK_VST3_IID_TIMER_HANDLER BNK_VST3_UID(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9)

/* Fixed texts. */
#define BNK_VST3_AUDIO_EFFECT_CLASS "Audio Module Class"
/* Compared with the category text of a class record. A factory can list controllers beside the
   effects, so a host looking for effects has to filter by category. At 26 characters and a
   terminator it fits the 32-byte field. */
#define BNK_VST3_CONTROLLER_CLASS "Component Controller Class"
#define BNK_VST3_VIEW_EDITOR "editor"
/* The same text goes first to is_platform_type_supported and then to attached. With it, the parent
   argument carries the X11 window id itself, converted to a pointer, and not the address of a
   variable holding it. */
#define BNK_VST3_PLATFORM_X11 "X11EmbedWindowID"
/* The Linux module's exports and its place in a bundle:
 * Name.vst3/Contents/<arch>-linux/Name.so. */
#define BNK_VST3_ENTRY_MODULE_ENTRY "ModuleEntry"
/* The counterpart of ModuleEntry, to be called once the factory and all objects made from it are
   released, and before the library is unloaded. */
#define BNK_VST3_ENTRY_MODULE_EXIT "ModuleExit"
#define BNK_VST3_ENTRY_GET_FACTORY "GetPluginFactory"

/* Enumerations. */
#define BNK_VST3_MEDIA_AUDIO 0
#define BNK_VST3_MEDIA_EVENT 1
/* Media type and direction are both plain int32_t arguments, in that order, so the compiler cannot
   notice a swap. Audio outputs are (0, 1); swapped to (1, 0), the call asks about event inputs. */
#define BNK_VST3_DIR_INPUT 0
#define BNK_VST3_DIR_OUTPUT 1
#define BNK_VST3_REALTIME 0     /* ProcessModes::kRealtime */
/* This choice appears in three places that have to agree: the question put to
   can_process_sample_size, the setup, and every process call, where it also decides which member
   of the buffer union is valid. */
#define BNK_VST3_SAMPLE32 0     /* SymbolicSampleSizes::kSample32 */
#define BNK_VST3_SAMPLE64 1
/* An arrangement has one bit per speaker, so the number of set bits is the channel count. Mono has
   a bit of its own, bit 19, and is not the left speaker's 0x1; stereo is bits 0 and 1. */
#define BNK_VST3_SPEAKER_MONO ((bnk_vst3_speaker_arrangement)0x80000) /* kSpeakerM */
#define BNK_VST3_SPEAKER_STEREO ((bnk_vst3_speaker_arrangement)0x3)   /* kSpeakerL | kSpeakerR */
#define BNK_VST3_SEEK_SET 0
#define BNK_VST3_SEEK_CUR 1
#define BNK_VST3_SEEK_END 2
/* RestartFlags */
#define BNK_VST3_RESTART_RELOAD_COMPONENT 0x1
/* Several flags can arrive in one call, so test them with a bitwise and: 0xC means that both the
   parameter values and the latency changed, and equals neither constant. */
#define BNK_VST3_RESTART_IO_CHANGED 0x2
#define BNK_VST3_RESTART_PARAM_VALUES_CHANGED 0x4
#define BNK_VST3_RESTART_LATENCY_CHANGED 0x8
/* ParameterInfo::ParameterFlags */
#define BNK_VST3_PARAM_CAN_AUTOMATE 0x1
#define BNK_VST3_PARAM_IS_READ_ONLY 0x2
/* These too are combined bits: 0x9 describes a list parameter that can be automated. */
#define BNK_VST3_PARAM_IS_WRAP_AROUND 0x4
#define BNK_VST3_PARAM_IS_LIST 0x8
#define BNK_VST3_PARAM_IS_HIDDEN 0x10

/* Structures. */
typedef struct bnk_vst3_factory_info { /* PFactoryInfo */
    /* The texts are arrays inside the record, so the factory writes into the caller's memory and
       no buffer has to be freed. They take 64 + 256 + 128 = 448 bytes, a multiple of 4, so the
       flags follow without padding. */
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
} bnk_vst3_factory_info;

/* Holds 16 + 4 + 32 + 64 = 116 bytes. The id is raw bytes that may contain zeros, so compare all
   16 with memcmp and not as text. */
typedef struct bnk_vst3_class_info { /* PClassInfo */
    uint8_t cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
} bnk_vst3_class_info;

/* Starts with the same four fields as the shorter record and adds 324 bytes, for 440 in all.
   get_class_info2 fills the whole of it, so handing it the shorter record would overwrite what
   lies behind. */
typedef struct bnk_vst3_class_info2 { /* PClassInfo2 */
    uint8_t cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t class_flags;
    char sub_categories[128];
    char vendor[64];
    char version[64];
    char sdk_version[64];
} bnk_vst3_class_info2;

/* Only the name, vendor and version texts are 16-bit here; category and sub_categories stay bytes.
   The name still starts at offset 52 but takes 128 bytes, which moves class_flags from 116 to 180. */
typedef struct bnk_vst3_class_info_w { /* PClassInfoW */
    uint8_t cid[16];
    int32_t cardinality;
    char category[32];
    bnk_vst3_char16 name[64];
    uint32_t class_flags;
    char sub_categories[128];
    bnk_vst3_char16 vendor[64];
    bnk_vst3_char16 version[64];
    bnk_vst3_char16 sdk_version[64];
} bnk_vst3_class_info_w;

/* Filled by get_bus_info for one index below the count that get_bus_count gives for the same media
   type and direction. The name takes 256 bytes, so the bus type lies at offset 268. */
typedef struct bnk_vst3_bus_info { /* BusInfo */
    int32_t media_type;
    int32_t direction;
    int32_t channel_count;
    bnk_vst3_char16 name[128];
    int32_t bus_type;
    uint32_t flags;
} bnk_vst3_bus_info;

typedef struct bnk_vst3_routing_info { /* RoutingInfo */
    int32_t media_type;
    int32_t bus_index;
    int32_t channel;
} bnk_vst3_routing_info;

/* The id and three 256-byte texts put step_count at 772 and the double at 776, a multiple of 8. No
   padding is needed, even where a double aligns to 4, so its asserts can stand outside the 64-bit
   block. */
typedef struct bnk_vst3_parameter_info { /* ParameterInfo */
    /* An id is not an index. Indexes run from 0 to the count less one and serve only to enumerate;
       ids are the plug-in's own choice, may have gaps, and are what the value functions and change
       queues expect. */
    bnk_vst3_param_id id;
    bnk_vst3_char16 title[128];
    bnk_vst3_char16 short_title[128];
    bnk_vst3_char16 units[128];
    /* The number of steps, not of values: 0 is continuous, 1 is a switch, and 3 gives four values
       at 0, 1/3, 2/3 and 1 on the normalised scale. */
    int32_t step_count;
    bnk_vst3_param_value default_normalized_value;
    int32_t unit_id;
    int32_t flags;
} bnk_vst3_parameter_info;

/* Three 4-byte fields end at 12, and four bytes of padding bring the double to 16. The setup is
   given while the component is inactive, and no later process call may bring more samples than
   max_samples_per_block. */
typedef struct bnk_vst3_process_setup { /* ProcessSetup */
    int32_t process_mode;
    int32_t symbolic_sample_size;
    int32_t max_samples_per_block;
    double sample_rate;
} bnk_vst3_process_setup;

/* Describes one bus, so a process call takes an array of these. Padding after the channel count
   brings the 64-bit flags to offset 8. Each flag bit stands for a channel: 0x3 marks both channels
   of a stereo bus as silent. */
typedef struct bnk_vst3_audio_bus_buffers { /* AudioBusBuffers */
    int32_t num_channels;
    uint64_t silence_flags;
    /* Both members share the same storage, an array of num_channels pointers, and nothing in this
       record tells which one is meant. The symbolic_sample_size of the process data decides;
       reading the other would misinterpret the samples. */
    union {
        float** channel_buffers32;
        double** channel_buffers64;
    } buffers;
} bnk_vst3_audio_bus_buffers;

struct bnk_vst3_parameter_changes;
/* Five 4-byte counts take 20 bytes and four bytes of padding bring the first pointer to 24; seven
   pointers then end at 80. The mode and sample size repeat those of the setup and must match it. */
typedef struct bnk_vst3_process_data { /* ProcessData */
    int32_t process_mode;
    int32_t symbolic_sample_size;
    /* May be 0: such a call carries parameter changes to the plug-in without any audio. Otherwise
       it is the number of samples in each channel, not the sum over channels. */
    int32_t num_samples;
    int32_t num_inputs;
    int32_t num_outputs;
    bnk_vst3_audio_bus_buffers* inputs;
    bnk_vst3_audio_bus_buffers* outputs;
    /* Travels from host to plug-in, while the next field is the list the plug-in writes its own
       changes to. The lists belong to the host and are to be used only during the call. */
    struct bnk_vst3_parameter_changes* input_parameter_changes;
    struct bnk_vst3_parameter_changes* output_parameter_changes;
    void* input_events;  /* IEventList*, not used by this host */
    void* output_events;
    void* process_context; /* ProcessContext*, not used by this host */
} bnk_vst3_process_data;

/* Holds edges, not a size: the width is right - left and the height is bottom - top. The rectangle
   10, 20, 410, 320 is 400 wide and 300 high. */
typedef struct bnk_vst3_view_rect { /* ViewRect */
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} bnk_vst3_view_rect;

/* Interfaces: each object is { const table* vtbl; ... }, each table starts with its
 * base's. The functions take the interface pointer itself as `self`. */
typedef struct bnk_vst3_funknown_vtbl {
    /* On success the stored pointer carries a reference that the caller must release. It may
       differ from self even for the same object, since a C++ object has a separate table pointer
       for each interface base; later calls must pass the pointer that belongs to the table used. */
    bnk_vst3_result (*query_interface)(void* self, const uint8_t* iid, void** obj);
    uint32_t (*add_ref)(void* self);
    /* Gives up one reference, and the object may be destroyed by the call. The pointer must not be
       used afterwards unless another reference is known to be held. */
    uint32_t (*release)(void* self);
} bnk_vst3_funknown_vtbl;
/* Calls name the object twice, as in p->vtbl->release(p). An object implemented in C keeps this
   pointer as its first member, so that its own address doubles as the interface pointer. */
typedef struct bnk_vst3_funknown {
    const bnk_vst3_funknown_vtbl* vtbl;
} bnk_vst3_funknown;

/* These names must be declared at file scope before the tables use them. In C, a struct first
   named inside a parameter list is local to that prototype, and callers would meet incompatible
   pointer types. */
struct bnk_vst3_bstream;
struct bnk_vst3_plug_frame;
struct bnk_vst3_plug_view;
struct bnk_vst3_component_handler;
struct bnk_vst3_connection_point;
struct bnk_vst3_message;
struct bnk_vst3_attribute_list;
struct bnk_vst3_param_value_queue;
struct bnk_vst3_event_handler;
struct bnk_vst3_timer_handler;

/* The base table is embedded by value, so its three entries take slots 0 to 2 and these two take 3
   and 4. The first own function of an interface derived from this one is therefore at slot 5.
   Every successful initialize needs a terminate before the last release. */
typedef struct bnk_vst3_plugin_base_vtbl { /* IPluginBase */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*initialize)(void* self, bnk_vst3_funknown* context);
    bnk_vst3_result (*terminate)(void* self);
} bnk_vst3_plugin_base_vtbl;

typedef struct bnk_vst3_plugin_factory_vtbl { /* IPluginFactory */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*get_factory_info)(void* self, bnk_vst3_factory_info* info);
    int32_t (*count_classes)(void* self);
    bnk_vst3_result (*get_class_info)(void* self, int32_t index, bnk_vst3_class_info* info);
    /* Takes two ids that the compiler cannot tell apart: first the class to build, from a class
       record, then the interface wanted on it. The object comes back with a reference owned by the
       caller. */
    bnk_vst3_result (*create_instance)(void* self, const uint8_t* cid, const uint8_t* iid, void** obj);
} bnk_vst3_plugin_factory_vtbl;
typedef struct bnk_vst3_plugin_factory_vtbl2 { /* IPluginFactory2 */
    bnk_vst3_plugin_factory_vtbl factory;
    bnk_vst3_result (*get_class_info2)(void* self, int32_t index, bnk_vst3_class_info2* info);
} bnk_vst3_plugin_factory_vtbl2;
/* Nesting the second table, which itself holds the first, puts these two functions at slots 8 and
   9. Reaching an inherited call takes the whole path, for example
   vtbl->factory2.factory.count_classes. */
typedef struct bnk_vst3_plugin_factory_vtbl3 { /* IPluginFactory3 */
    bnk_vst3_plugin_factory_vtbl2 factory2;
    bnk_vst3_result (*get_class_info_unicode)(void* self, int32_t index, bnk_vst3_class_info_w* info);
    bnk_vst3_result (*set_host_context)(void* self, bnk_vst3_funknown* context);
} bnk_vst3_plugin_factory_vtbl3;
typedef struct bnk_vst3_plugin_factory {
    const bnk_vst3_plugin_factory_vtbl* vtbl;
} bnk_vst3_plugin_factory;
typedef struct bnk_vst3_plugin_factory2 {
    const bnk_vst3_plugin_factory_vtbl2* vtbl;
} bnk_vst3_plugin_factory2;
typedef struct bnk_vst3_plugin_factory3 {
    const bnk_vst3_plugin_factory_vtbl3* vtbl;
} bnk_vst3_plugin_factory3;

typedef struct bnk_vst3_component_vtbl { /* Vst::IComponent : IPluginBase */
    bnk_vst3_plugin_base_vtbl base;
    /* Writes 16 bytes to the caller's array. The id names the class of a separate controller and
       is passed on to the factory's create_instance; a plug-in that combines both parts offers the
       controller through query_interface on the component instead. */
    bnk_vst3_result (*get_controller_class_id)(void* self, uint8_t* class_id);
    bnk_vst3_result (*set_io_mode)(void* self, int32_t mode);
    int32_t (*get_bus_count)(void* self, int32_t media_type, int32_t dir);
    bnk_vst3_result (*get_bus_info)(void* self, int32_t media_type, int32_t dir, int32_t index, bnk_vst3_bus_info* bus);
    bnk_vst3_result (*get_routing_info)(void* self, bnk_vst3_routing_info* in_info, bnk_vst3_routing_info* out_info);
    bnk_vst3_result (*activate_bus)(void* self, int32_t media_type, int32_t dir, int32_t index, bnk_vst3_bool state);
    /* Switching on comes after the bus arrangement, the bus activation and the processing setup;
       those may only be changed again once it is switched off. */
    bnk_vst3_result (*set_active)(void* self, bnk_vst3_bool state);
    bnk_vst3_result (*set_state)(void* self, struct bnk_vst3_bstream* state);
    bnk_vst3_result (*get_state)(void* self, struct bnk_vst3_bstream* state);
} bnk_vst3_component_vtbl;
typedef struct bnk_vst3_component {
    const bnk_vst3_component_vtbl* vtbl;
} bnk_vst3_component;

typedef struct bnk_vst3_audio_processor_vtbl { /* Vst::IAudioProcessor */
    bnk_vst3_funknown_vtbl unknown;
    /* Each array has one entry per bus, not per channel: a single stereo input bus is one value
       with a count of 1. A plug-in may refuse and keep or choose another arrangement, so the real
       one has to be read back with get_bus_arrangement. */
    bnk_vst3_result (*set_bus_arrangements)(void* self, bnk_vst3_speaker_arrangement* inputs, int32_t num_ins,
                                            bnk_vst3_speaker_arrangement* outputs, int32_t num_outs);
    bnk_vst3_result (*get_bus_arrangement)(void* self, int32_t dir, int32_t index, bnk_vst3_speaker_arrangement* arr);
    bnk_vst3_result (*can_process_sample_size)(void* self, int32_t symbolic_sample_size);
    /* Returns the number itself, not a result code. It can change during use, which the plug-in
       announces through restart_component with the latency flag. */
    uint32_t (*get_latency_samples)(void* self);
    bnk_vst3_result (*setup_processing)(void* self, bnk_vst3_process_setup* setup);
    /* Brackets the process calls inside the active span: component active, processing on, blocks,
       processing off, component inactive. */
    bnk_vst3_result (*set_processing)(void* self, bnk_vst3_bool state);
    bnk_vst3_result (*process)(void* self, bnk_vst3_process_data* data);
    uint32_t (*get_tail_samples)(void* self);
} bnk_vst3_audio_processor_vtbl;
typedef struct bnk_vst3_audio_processor {
    const bnk_vst3_audio_processor_vtbl* vtbl;
} bnk_vst3_audio_processor;

typedef struct bnk_vst3_edit_controller_vtbl { /* Vst::IEditController : IPluginBase */
    bnk_vst3_plugin_base_vtbl base;
    /* Takes the bytes the component wrote with its own get_state, so that the controller shows the
       same values; the next two functions deal with the controller's private state. Reading starts
       at the stream's position, so rewind it between one reader and the next. */
    bnk_vst3_result (*set_component_state)(void* self, struct bnk_vst3_bstream* state);
    bnk_vst3_result (*set_state)(void* self, struct bnk_vst3_bstream* state);
    bnk_vst3_result (*get_state)(void* self, struct bnk_vst3_bstream* state);
    int32_t (*get_parameter_count)(void* self);
    bnk_vst3_result (*get_parameter_info)(void* self, int32_t param_index, bnk_vst3_parameter_info* info);
    /* No length is passed: the buffer must have room for 128 units, which is 256 bytes. */
    bnk_vst3_result (*get_param_string_by_value)(void* self, bnk_vst3_param_id id, bnk_vst3_param_value value_normalized,
                                                 bnk_vst3_char16* string /* String128 */);
    bnk_vst3_result (*get_param_value_by_string)(void* self, bnk_vst3_param_id id, bnk_vst3_char16* string,
                                                 bnk_vst3_param_value* value_normalized);
    /* Normalised and plain values share the type double, so only the function name tells which is
       meant. The mapping is the plug-in's and need not be linear, so do not compute it from a
       range. */
    bnk_vst3_param_value (*normalized_param_to_plain)(void* self, bnk_vst3_param_id id, bnk_vst3_param_value value);
    bnk_vst3_param_value (*plain_param_to_normalized)(void* self, bnk_vst3_param_id id, bnk_vst3_param_value plain);
    bnk_vst3_param_value (*get_param_normalized)(void* self, bnk_vst3_param_id id);
    /* Updates the controller's view only. The processing part learns of a value through the input
       parameter changes of a process call, so a host has to send it both ways. */
    bnk_vst3_result (*set_param_normalized)(void* self, bnk_vst3_param_id id, bnk_vst3_param_value value);
    bnk_vst3_result (*set_component_handler)(void* self, struct bnk_vst3_component_handler* handler);
    /* Returns the view directly instead of a result code. Null means there is no view of that
       name; otherwise the caller owns a reference and has to release it. */
    struct bnk_vst3_plug_view* (*create_view)(void* self, const char* name);
} bnk_vst3_edit_controller_vtbl;
typedef struct bnk_vst3_edit_controller {
    const bnk_vst3_edit_controller_vtbl* vtbl;
} bnk_vst3_edit_controller;

/* The host implements this table and the controller calls it. A gesture in the editor is one
   begin_edit, any number of perform_edit and one end_edit, all with the same parameter id. */
typedef struct bnk_vst3_component_handler_vtbl { /* Vst::IComponentHandler */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*begin_edit)(void* self, bnk_vst3_param_id id);
    bnk_vst3_result (*perform_edit)(void* self, bnk_vst3_param_id id, bnk_vst3_param_value value_normalized);
    bnk_vst3_result (*end_edit)(void* self, bnk_vst3_param_id id);
    bnk_vst3_result (*restart_component)(void* self, int32_t flags);
} bnk_vst3_component_handler_vtbl;
typedef struct bnk_vst3_component_handler {
    const bnk_vst3_component_handler_vtbl* vtbl;
} bnk_vst3_component_handler;

/* A connection has two directions, so linking a component and its controller takes two connect
   calls, one on each with the other as argument, and both need undoing before either is released. */
typedef struct bnk_vst3_connection_point_vtbl { /* Vst::IConnectionPoint */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*connect)(void* self, struct bnk_vst3_connection_point* other);
    bnk_vst3_result (*disconnect)(void* self, struct bnk_vst3_connection_point* other);
    bnk_vst3_result (*notify)(void* self, struct bnk_vst3_message* message);
} bnk_vst3_connection_point_vtbl;
typedef struct bnk_vst3_connection_point {
    const bnk_vst3_connection_point_vtbl* vtbl;
} bnk_vst3_connection_point;

/* The id text and the attribute list belong to the message. A receiver that needs them after
   notify returns has to copy them or hold a reference to the message. */
typedef struct bnk_vst3_message_vtbl { /* Vst::IMessage */
    bnk_vst3_funknown_vtbl unknown;
    const char* (*get_message_id)(void* self);
    void (*set_message_id)(void* self, const char* id);
    struct bnk_vst3_attribute_list* (*get_attributes)(void* self);
} bnk_vst3_message_vtbl;
typedef struct bnk_vst3_message {
    const bnk_vst3_message_vtbl* vtbl;
} bnk_vst3_message;

typedef struct bnk_vst3_attribute_list_vtbl { /* Vst::IAttributeList; an AttrID is a byte text */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*set_int)(void* self, const char* id, int64_t value);
    bnk_vst3_result (*get_int)(void* self, const char* id, int64_t* value);
    bnk_vst3_result (*set_float)(void* self, const char* id, double value);
    bnk_vst3_result (*get_float)(void* self, const char* id, double* value);
    bnk_vst3_result (*set_string)(void* self, const char* id, const bnk_vst3_char16* string);
    /* The size counts bytes, not characters: a buffer of 128 units is passed as 256. The text is
       copied into the caller's memory, unlike get_binary, which hands out a pointer to data the
       list keeps. */
    bnk_vst3_result (*get_string)(void* self, const char* id, bnk_vst3_char16* string, uint32_t size_in_bytes);
    bnk_vst3_result (*set_binary)(void* self, const char* id, const void* data, uint32_t size_in_bytes);
    bnk_vst3_result (*get_binary)(void* self, const char* id, const void** data, uint32_t* size_in_bytes);
} bnk_vst3_attribute_list_vtbl;
typedef struct bnk_vst3_attribute_list {
    const bnk_vst3_attribute_list_vtbl* vtbl;
} bnk_vst3_attribute_list;

typedef struct bnk_vst3_host_application_vtbl { /* Vst::IHostApplication */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*get_name)(void* self, bnk_vst3_char16* name /* String128 */);
    /* Has the form of the factory's function, but here the plug-in asks the host for an object,
       such as a message with its attribute list. */
    bnk_vst3_result (*create_instance)(void* self, const uint8_t* cid, const uint8_t* iid, void** obj);
} bnk_vst3_host_application_vtbl;
typedef struct bnk_vst3_host_application {
    const bnk_vst3_host_application_vtbl* vtbl;
} bnk_vst3_host_application;

typedef struct bnk_vst3_bstream_vtbl { /* IBStream */
    bnk_vst3_funknown_vtbl unknown;
    /* The last pointer may be null when the caller does not want the count, so an implementation
       has to test it before writing. The count can be smaller than asked for at the end of the
       data. */
    bnk_vst3_result (*read)(void* self, void* buffer, int32_t num_bytes, int32_t* num_bytes_read);
    bnk_vst3_result (*write)(void* self, void* buffer, int32_t num_bytes, int32_t* num_bytes_written);
    /* The position is signed because it can be an offset: -4 with SEEK_END is four bytes before
       the end. The resulting position is stored only if the last pointer is not null. */
    bnk_vst3_result (*seek)(void* self, int64_t pos, int32_t mode, int64_t* result);
    bnk_vst3_result (*tell)(void* self, int64_t* pos);
} bnk_vst3_bstream_vtbl;
typedef struct bnk_vst3_bstream {
    const bnk_vst3_bstream_vtbl* vtbl;
} bnk_vst3_bstream;

typedef struct bnk_vst3_parameter_changes_vtbl { /* Vst::IParameterChanges */
    bnk_vst3_funknown_vtbl unknown;
    int32_t (*get_parameter_count)(void* self);
    struct bnk_vst3_param_value_queue* (*get_parameter_data)(void* self, int32_t index);
    /* The id comes by address because the C++ interface declares it as a reference, and a
       reference is passed as a pointer. It returns the queue for that parameter and stores its
       place in the list through index. */
    struct bnk_vst3_param_value_queue* (*add_parameter_data)(void* self, const bnk_vst3_param_id* id, int32_t* index);
} bnk_vst3_parameter_changes_vtbl;
typedef struct bnk_vst3_parameter_changes {
    const bnk_vst3_parameter_changes_vtbl* vtbl;
} bnk_vst3_parameter_changes;

/* All changes of one parameter within one block. Offsets count samples from the start of the block
   and the points are in rising order: in a block of 64 samples they lie between 0 and 63. */
typedef struct bnk_vst3_param_value_queue_vtbl { /* Vst::IParamValueQueue */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_param_id (*get_parameter_id)(void* self);
    int32_t (*get_point_count)(void* self);
    bnk_vst3_result (*get_point)(void* self, int32_t index, int32_t* sample_offset, bnk_vst3_param_value* value);
    bnk_vst3_result (*add_point)(void* self, int32_t sample_offset, bnk_vst3_param_value value, int32_t* index);
} bnk_vst3_param_value_queue_vtbl;
typedef struct bnk_vst3_param_value_queue {
    const bnk_vst3_param_value_queue_vtbl* vtbl;
} bnk_vst3_param_value_queue;

typedef struct bnk_vst3_plug_view_vtbl { /* IPlugView */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*is_platform_type_supported)(void* self, const char* type);
    /* Call it after the platform type was accepted and the frame was set, since the view may ask
       for a new size while attaching. A matching removed has to come before the parent window goes
       away. */
    bnk_vst3_result (*attached)(void* self, void* parent, const char* type);
    bnk_vst3_result (*removed)(void* self);
    /* The argument is a true float. Calling through this prototype keeps it so; without one, C
       would promote it to double and the callee would read a wrong value. */
    bnk_vst3_result (*on_wheel)(void* self, float distance);
    bnk_vst3_result (*on_key_down)(void* self, bnk_vst3_char16 key, int16_t key_code, int16_t modifiers);
    bnk_vst3_result (*on_key_up)(void* self, bnk_vst3_char16 key, int16_t key_code, int16_t modifiers);
    bnk_vst3_result (*get_size)(void* self, bnk_vst3_view_rect* size);
    bnk_vst3_result (*on_size)(void* self, bnk_vst3_view_rect* new_size);
    bnk_vst3_result (*on_focus)(void* self, bnk_vst3_bool state);
    bnk_vst3_result (*set_frame)(void* self, struct bnk_vst3_plug_frame* frame);
    bnk_vst3_result (*can_resize)(void* self);
    /* Works on the caller's rectangle in place: the view changes it to the nearest size it
       accepts, so use the values found there after the call. */
    bnk_vst3_result (*check_size_constraint)(void* self, bnk_vst3_view_rect* rect);
} bnk_vst3_plug_view_vtbl;
typedef struct bnk_vst3_plug_view {
    const bnk_vst3_plug_view_vtbl* vtbl;
} bnk_vst3_plug_view;

/* The host implements this so that a view can ask for another size. The host resizes its window
   and then confirms with the view's on_size; it is the reverse path of a resize by the user. */
typedef struct bnk_vst3_plug_frame_vtbl { /* IPlugFrame */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*resize_view)(void* self, bnk_vst3_plug_view* view, bnk_vst3_view_rect* new_size);
} bnk_vst3_plug_frame_vtbl;
typedef struct bnk_vst3_plug_frame {
    const bnk_vst3_plug_frame_vtbl* vtbl;
} bnk_vst3_plug_frame;

typedef struct bnk_vst3_event_handler_vtbl { /* Linux::IEventHandler */
    bnk_vst3_funknown_vtbl unknown;
    /* Receives the descriptor, so one handler can serve several. The timer callback has no such
       argument, so there only the handler object tells timers apart. */
    void (*on_fd_is_set)(void* self, int fd);
} bnk_vst3_event_handler_vtbl;
typedef struct bnk_vst3_event_handler {
    const bnk_vst3_event_handler_vtbl* vtbl;
} bnk_vst3_event_handler;

typedef struct bnk_vst3_timer_handler_vtbl { /* Linux::ITimerHandler */
    bnk_vst3_funknown_vtbl unknown;
    void (*on_timer)(void* self);
} bnk_vst3_timer_handler_vtbl;
typedef struct bnk_vst3_timer_handler {
    const bnk_vst3_timer_handler_vtbl* vtbl;
} bnk_vst3_timer_handler;

/* The host implements this and calls the handlers from its main thread. A timer repeats until it
   is unregistered, and a handler must be unregistered before it is destroyed, or the loop would
   call into freed memory. */
typedef struct bnk_vst3_run_loop_vtbl { /* Linux::IRunLoop; TimerInterval is a uint64 of milliseconds */
    bnk_vst3_funknown_vtbl unknown;
    bnk_vst3_result (*register_event_handler)(void* self, bnk_vst3_event_handler* handler, int fd);
    bnk_vst3_result (*unregister_event_handler)(void* self, bnk_vst3_event_handler* handler);
    bnk_vst3_result (*register_timer)(void* self, bnk_vst3_timer_handler* handler, uint64_t milliseconds);
    bnk_vst3_result (*unregister_timer)(void* self, bnk_vst3_timer_handler* handler);
} bnk_vst3_run_loop_vtbl;
typedef struct bnk_vst3_run_loop {
    const bnk_vst3_run_loop_vtbl* vtbl;
} bnk_vst3_run_loop;

/* The module's exports. */
typedef bool (*bnk_vst3_module_entry_fn)(void* library_handle);
typedef bool (*bnk_vst3_module_exit_fn)(void);
/* The factory comes with a reference for the caller to release; null means there is none. Its
   static type is the first factory, so the later ones have to be asked for through
   query_interface. */
typedef bnk_vst3_plugin_factory* (*bnk_vst3_get_factory_fn)(void);

#ifdef __cplusplus
}
/* The condition's own text becomes the message. The C branch spells the keyword with its
   underscore because the short name would need assert.h before C23. */
#define BNK_VST3_ASSERT(cond) static_assert(cond, #cond)
#else
#define BNK_VST3_ASSERT(cond) _Static_assert(cond, #cond)
#endif

BNK_VST3_ASSERT(sizeof(bnk_vst3_char16) == 2);
BNK_VST3_ASSERT(sizeof(bnk_vst3_bool) == 1);
/* These records hold no pointers, so the numbers apply at any pointer size. A failed assert means
   the struct no longer matches what plug-in files write; correct the struct and not the number. */
BNK_VST3_ASSERT(sizeof(bnk_vst3_factory_info) == 452);
BNK_VST3_ASSERT(offsetof(bnk_vst3_factory_info, flags) == 448);
BNK_VST3_ASSERT(sizeof(bnk_vst3_class_info) == 116);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info, category) == 20);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info, name) == 52);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info2, class_flags) == 116);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info2, sub_categories) == 120);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info2, vendor) == 248);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info2, version) == 312);
BNK_VST3_ASSERT(sizeof(bnk_vst3_class_info2) == 440);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info_w, class_flags) == 180);
BNK_VST3_ASSERT(offsetof(bnk_vst3_class_info_w, vendor) == 312);
BNK_VST3_ASSERT(sizeof(bnk_vst3_class_info_w) == 696);
BNK_VST3_ASSERT(offsetof(bnk_vst3_bus_info, name) == 12);
BNK_VST3_ASSERT(sizeof(bnk_vst3_bus_info) == 276);
BNK_VST3_ASSERT(sizeof(bnk_vst3_routing_info) == 12);
BNK_VST3_ASSERT(offsetof(bnk_vst3_parameter_info, title) == 4);
BNK_VST3_ASSERT(offsetof(bnk_vst3_parameter_info, units) == 516);
BNK_VST3_ASSERT(offsetof(bnk_vst3_parameter_info, step_count) == 772);
BNK_VST3_ASSERT(offsetof(bnk_vst3_parameter_info, default_normalized_value) == 776);
BNK_VST3_ASSERT(offsetof(bnk_vst3_parameter_info, flags) == 788);
BNK_VST3_ASSERT(sizeof(bnk_vst3_parameter_info) == 792);
BNK_VST3_ASSERT(sizeof(bnk_vst3_view_rect) == 16);
/* Written with sizeof because this line is also compiled where pointers are not 8 bytes wide. */
BNK_VST3_ASSERT(sizeof(bnk_vst3_funknown_vtbl) == 3 * sizeof(void*));
#if UINTPTR_MAX == UINT64_MAX
/* From here the numbers depend on 8-byte pointers or on a double aligned to 8; on 32-bit x86 Linux
   this field would lie at 12. */
BNK_VST3_ASSERT(offsetof(bnk_vst3_process_setup, sample_rate) == 16);
BNK_VST3_ASSERT(sizeof(bnk_vst3_process_setup) == 24);
BNK_VST3_ASSERT(offsetof(bnk_vst3_audio_bus_buffers, silence_flags) == 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_audio_bus_buffers, buffers) == 16);
BNK_VST3_ASSERT(sizeof(bnk_vst3_audio_bus_buffers) == 24);
BNK_VST3_ASSERT(offsetof(bnk_vst3_process_data, inputs) == 24);
BNK_VST3_ASSERT(offsetof(bnk_vst3_process_data, input_parameter_changes) == 40);
BNK_VST3_ASSERT(offsetof(bnk_vst3_process_data, process_context) == 72);
BNK_VST3_ASSERT(sizeof(bnk_vst3_process_data) == 80);
/* Table slots: the place of each function in its interface's table. */
BNK_VST3_ASSERT(offsetof(bnk_vst3_plugin_factory_vtbl, create_instance) == 6 * 8);
/* A slot number times the 8 bytes of a pointer: three FUnknown entries and four of the first
   factory come before this one, hence 7. */
BNK_VST3_ASSERT(offsetof(bnk_vst3_plugin_factory_vtbl2, get_class_info2) == 7 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_plugin_factory_vtbl3, set_host_context) == 9 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_component_vtbl, get_controller_class_id) == 5 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_component_vtbl, get_state) == 13 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_audio_processor_vtbl, process) == 9 * 8);
BNK_VST3_ASSERT(sizeof(bnk_vst3_audio_processor_vtbl) == 11 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_edit_controller_vtbl, set_component_state) == 5 * 8);
/* Checking the last entry of a table catches a function added or dropped before it, here among 17.
   Two swapped neighbours would keep the offset, so the order between checked entries has to be
   kept by hand. */
BNK_VST3_ASSERT(offsetof(bnk_vst3_edit_controller_vtbl, create_view) == 17 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_component_handler_vtbl, restart_component) == 6 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_attribute_list_vtbl, get_binary) == 10 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_bstream_vtbl, tell) == 6 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_plug_view_vtbl, check_size_constraint) == 14 * 8);
BNK_VST3_ASSERT(offsetof(bnk_vst3_run_loop_vtbl, unregister_timer) == 6 * 8);
#endif

#endif

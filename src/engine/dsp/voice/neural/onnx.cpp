/*
 * Calls ONNX Runtime through a numbered function table taken from a library opened at run time.
 * ensure_onnx_runtime has to succeed before anything else: it sets g_runtime, which fn reads
 * without a test, so make_session_builder begins with it and the session and tensor objects depend
 * on it for their release calls. From there control passes from the builder's options to
 * make_session, which opens the model and records its ports, and on to Session::run, which wraps
 * the caller's buffers, runs the graph and hands back owned outputs. The functions at the end
 * compare a model's ports with what a caller expects and pick model files out of a folder.
 */
#include "engine/dsp/voice/neural/onnx.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/install_layout.hpp"

namespace bnk::engine::voice::neural {

namespace fs = std::filesystem;

namespace {

// The runtime's C interface, declared from its documented ABI: OrtGetApiBase gives a
// table of two functions, GetApi(version) a table of function pointers whose order is
// fixed across releases. We name the slots we call by their position.
using OrtStatusPtr = void*;
// The table lives in the library and is read in place, so the order of these two members is part
// of the ABI.
struct OrtApiBase {
    const void* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};
// GetApi answers null when the library does not offer this version; the load then fails and the
// message quotes the library's own version.
constexpr std::uint32_t kApiVersion = 17;

// Values are indexes into the pointer table, not byte offsets. The signature is given separately
// at each call of fn, so the compiler cannot tell when number and signature do not belong
// together; a wrong number calls another function.
enum Slot : std::size_t {
    GetErrorMessage = 2,
    CreateEnv = 3,
    CreateSession = 7,
    CreateSessionFromArray = 8,
    Run = 9,
    CreateSessionOptions = 10,
    SetSessionExecutionMode = 13,
    DisableMemPattern = 17,
    SetIntraOpNumThreads = 24,
    SessionGetInputCount = 30,
    SessionGetOutputCount = 31,
    SessionGetInputTypeInfo = 33,
    SessionGetOutputTypeInfo = 34,
    SessionGetInputName = 36,
    SessionGetOutputName = 37,
    CreateTensorWithDataAsOrtValue = 49,
    GetTensorMutableData = 51,
    CastTypeInfoToTensorInfo = 55,
    GetOnnxTypeFromTypeInfo = 56,
    GetTensorElementType = 60,
    GetDimensionsCount = 61,
    GetDimensions = 62,
    GetTensorTypeAndShape = 65,
    CreateCpuMemoryInfo = 69,
    AllocatorFree = 76,
    GetAllocatorWithDefaultOptions = 78,
    ReleaseStatus = 93,
    ReleaseMemoryInfo = 94,
    ReleaseSession = 95,
    ReleaseValue = 96,
    ReleaseTypeInfo = 98,
    ReleaseTensorTypeAndShapeInfo = 99,
    ReleaseSessionOptions = 100,
};

// What a successful load keeps. It is not freed afterwards, so sessions and tensors destroyed late
// still reach their release functions.
struct Runtime {
    void* library = nullptr;
    void* const* api = nullptr;
    void* env = nullptr;
    void* memory = nullptr;  // CPU memory info for borrowed input buffers
    std::string path;
};

// Covers the search, the load and the null test in onnx_runtime_loads. fn reads g_runtime without
// this lock, which relies on nothing reassigning the pointer once a load has succeeded.
std::mutex g_m;
Runtime* g_runtime = nullptr;  // set once a load succeeded; lives for the process

// g_runtime must be set, and F must match the C signature of the slot exactly, since the cast
// hides a mismatch.
template <class F>
F fn(Slot s) {
    return reinterpret_cast<F>(g_runtime->api[s]);
}

// The runtime's status as our error (nothing on success); the status is released.
std::optional<std::string> take_error(OrtStatusPtr status) {
    if (!status) return std::nullopt;
    // The message belongs to the status, so it is copied into a string before the status is
    // released.
    std::string text = fn<const char* (*)(const void*)>(GetErrorMessage)(status);
    fn<void (*)(void*)>(ReleaseStatus)(status);
    return text;
}

// stat follows symbolic links, so a link to a versioned library file counts, while a directory or
// a dangling link does not.
bool is_regular(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty variable counts as unset. With only HOME=/home/u the answer is /home/u/.local/share;
// with neither variable, onnx_candidates leaves this place out.
std::optional<fs::path> local_data_dir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x);
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
    return std::nullopt;
}

// The text is for messages only; the decision whether a port is usable rests on PortInfo::tensor,
// which describe sets from the same number.
std::string kind_text(int onnx_type) {
    switch (onnx_type) {
        case 1: return "tensor";
        case 2: return "sequence";
        case 3: return "map";
        case 4: return "opaque";
        case 5: return "sparse tensor";
        case 6: return "optional";
        default: return "unknown";
    }
}

// Reads one port's name, kind and, for a tensor, dimensions; i must be below the session's input
// or output count. Once the type info has been obtained it is owned here, so each way out after
// that has to call release_info. tinfo is only a view into it and must not be used later.
Result<PortInfo> describe(void* session, std::size_t i, bool input) {
    PortInfo port;
    void* alloc = nullptr;
    // This is the runtime's shared default allocator: it is not ours to free, but the name
    // obtained with it below must go back to it.
    if (auto e = take_error(fn<OrtStatusPtr (*)(void**)>(GetAllocatorWithDefaultOptions)(&alloc))) return fail(*e);
    char* name = nullptr;
    auto get_name = fn<OrtStatusPtr (*)(const void*, std::size_t, void*, char**)>(input ? SessionGetInputName
                                                                                      : SessionGetOutputName);
    if (auto e = take_error(get_name(session, i, alloc, &name))) return fail(*e);
    port.name = name ? name : "";
    // The name was copied above. A failure to free it does not fail the port, yet take_error is
    // still needed to release the status.
    if (name) take_error(fn<OrtStatusPtr (*)(void*, void*)>(AllocatorFree)(alloc, name));
    void* info = nullptr;
    auto get_info = fn<OrtStatusPtr (*)(const void*, std::size_t, void**)>(input ? SessionGetInputTypeInfo
                                                                               : SessionGetOutputTypeInfo);
    if (auto e = take_error(get_info(session, i, &info))) return fail(*e);
    int type = 0;
    auto release_info = [&] { fn<void (*)(void*)>(ReleaseTypeInfo)(info); };
    if (auto e = take_error(fn<OrtStatusPtr (*)(const void*, int*)>(GetOnnxTypeFromTypeInfo)(info, &type))) {
        release_info();
        return fail(*e);
    }
    port.kind = kind_text(type);
    // For the other kinds dims stays empty, and find_graph_port uses this flag to refuse them.
    port.tensor = type == 1;
    if (port.tensor) {
        const void* tinfo = nullptr;
        std::size_t n = 0;
        // The cast can succeed and still give a null pointer, so both are tested; value_or
        // supplies the text when there is no status.
        if (auto e = take_error(fn<OrtStatusPtr (*)(const void*, const void**)>(CastTypeInfoToTensorInfo)(info, &tinfo));
            e || !tinfo) {
            release_info();
            return fail(e.value_or("no tensor information"));
        }
        if (auto e = take_error(fn<OrtStatusPtr (*)(const void*, std::size_t*)>(GetDimensionsCount)(tinfo, &n))) {
            release_info();
            return fail(*e);
        }
        // GetDimensions writes n values into the caller's buffer, so it must have its size first.
        // A scalar has n = 0 and keeps an empty list.
        port.dims.resize(n);
        if (auto e = take_error(
                fn<OrtStatusPtr (*)(const void*, std::int64_t*, std::size_t)>(GetDimensions)(tinfo, port.dims.data(), n))) {
            release_info();
            return fail(*e);
        }
    }
    release_info();
    return port;
}

}  // namespace

// The result lies between 2 and 8. An unknown count is treated as 4 and gives 2; 3 also gives 2,
// 12 gives 6, and 32 gives 16, which is capped to 8.
unsigned onnx_threads_for(unsigned n) {
    if (n == 0) n = 4;
    if (n < 4) return 2;
    return std::min(n / 2, 8u);
}

// hardware_concurrency may return 0 when it cannot tell, which is the unknown case above.
unsigned onnx_threads() { return onnx_threads_for(std::thread::hardware_concurrency()); }

bool provider_is_directml(std::string_view provider) { return provider == "directml"; }

// The order is the priority: ensure_onnx_runtime takes the first entry that is a regular file, and
// its "not found" message recommends the front entry as the place to put the library. Nothing is
// checked for existence here, and the list can be empty.
std::vector<fs::path> onnx_candidates() {
    std::vector<fs::path> out;
    if (const char* p = std::getenv("ORT_DYLIB_PATH"); p && *p) out.emplace_back(p);
    if (auto d = local_data_dir()) out.push_back(*d / "Brannock" / "onnxruntime" / std::string(kOnnxLibrary));
    // The copy installed with the program (beside it in the build tree). Its place does
    // not move while the program runs; the runtime is looked for again and again while
    // it is missing (the karaoke state asks every pass).
    if (const auto& layout = platform::install_layout(); !layout.program.empty())
        out.push_back(layout.library(kOnnxLibrary));
    return out;
}

// Looks for a file before asking for a load, so while the library is missing a call costs a few
// stat calls and builds no message. A file that is there but does not load is tried again on each
// call, because failures are not remembered.
bool onnx_runtime_loads() {
    {
        // The inner scope must end before ensure_onnx_runtime, which takes the same non-recursive
        // mutex; keeping the lock would deadlock.
        std::lock_guard g(g_m);
        if (g_runtime) return true;
    }
    const auto candidates = onnx_candidates();
    if (std::none_of(candidates.begin(), candidates.end(), [](const fs::path& p) { return is_regular(p); })) return false;
    return ensure_onnx_runtime().has_value();
}

// Loads the library itself when that has not happened yet. It tests only that the entry point is
// exported, not that a session can be made with it.
bool onnx_runtime_has_directml() {
    if (!ensure_onnx_runtime()) return false;
    return ::dlsym(g_runtime->library, "OrtSessionOptionsAppendExecutionProvider_DML") != nullptr;
}

// Answers the path of the library in use. The lock is held through search and load, so of two
// threads arriving together one loads and the other gets the same path. After a success, changes
// to the environment or the files have no effect.
Result<std::string> ensure_onnx_runtime() {
    std::lock_guard g(g_m);
    if (g_runtime) return g_runtime->path;
    const auto candidates = onnx_candidates();
    // Only the first existing candidate is opened; if it does not load, the call fails without
    // trying the later ones.
    const auto found = std::find_if(candidates.begin(), candidates.end(), [](const fs::path& p) { return is_regular(p); });
    if (found == candidates.end()) {
        std::string searched;
        for (const auto& c : candidates) searched += (searched.empty() ? "" : ", ") + c.string();
        return fail(fmt::format("{} was not found (searched: {}). Put {} from the npm package onnxruntime-node at {} "
                                "(see docs/VOICE.md)",
                                kOnnxLibrary, searched.empty() ? "nowhere" : searched, kOnnxLibrary,
                                candidates.empty() ? std::string() : candidates.front().string()));
    }
    const std::string path = found->string();
    // RTLD_NOW resolves the symbols here, so an unmet dependency is reported as a failed load
    // instead of surfacing at a later call. RTLD_LOCAL keeps the library's symbols out of the
    // global scope; they are reached through this handle.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = ::dlerror();
        return fail(fmt::format("Could not load {}: Failed to load ONNX Runtime dylib: {}", path, why ? why : "unknown"));
    }
    auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(lib, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    // A missing entry point, a null base and an unsupported version all end in a null api; base
    // tells the message which case it was.
    const void* api = base ? base->GetApi(kApiVersion) : nullptr;
    if (!api) {
        ::dlclose(lib);
        return fail(fmt::format("Could not load {}: Failed to load ONNX Runtime dylib: {}", path,
                                base ? fmt::format("version {} does not offer API {}", base->GetVersionString(),
                                                   kApiVersion)
                                     : std::string("OrtGetApiBase is missing")));
    }
    auto rt = std::make_unique<Runtime>();
    rt->library = lib;
    rt->api = static_cast<void* const*>(api);
    rt->path = path;
    // Set before the load is complete because fn and take_error, used just below, go through it.
    // rt still owns the object until release().
    g_runtime = rt.get();
    // Warnings and worse only (level 2); one environment for the whole process.
    auto fail_load = [&](const std::string& e) {
        // rt frees the Runtime when the function returns, so the global must not go on pointing to
        // it. Null also lets the next call search again.
        g_runtime = nullptr;
        return fail(fmt::format("Could not load {}: {}", path, e));
    };
    if (auto e = take_error(fn<OrtStatusPtr (*)(int, const char*, void**)>(CreateEnv)(2, "brannock", &rt->env)))
        return fail_load(*e);
    if (auto e = take_error(fn<OrtStatusPtr (*)(int, int, void**)>(CreateCpuMemoryInfo)(0, 0, &rt->memory)))
        return fail_load(*e);
    // From here the global is the only holder and the object stays for the life of the process.
    rt.release();
    log::info(kOnnxLog, "ONNX Runtime loaded from {}", path);
    return path;
}

// ---- sessions ----------------------------------------------------------------------

TensorOut::TensorOut(TensorOut&& o) noexcept
    : value_(o.value_), shape_(std::move(o.shape_)), floats_(o.floats_) {
    // The source must end up null, or both destructors would release the same value. The copied
    // span stays right because only the handle changes hands, not the buffer behind it.
    o.value_ = nullptr;
    o.floats_ = {};
}

TensorOut& TensorOut::operator=(TensorOut&& o) noexcept {
    if (this != &o) {
        // The old value is released before its handle is overwritten; the self-assignment test
        // keeps this from releasing the very value about to be taken.
        if (value_) fn<void (*)(void*)>(ReleaseValue)(value_);
        value_ = o.value_;
        shape_ = std::move(o.shape_);
        floats_ = o.floats_;
        o.value_ = nullptr;
        o.floats_ = {};
    }
    return *this;
}

// Releasing the value also ends the buffer behind floats(), so a span taken from it must not
// outlive the object that owns the value.
TensorOut::~TensorOut() {
    if (value_) fn<void (*)(void*)>(ReleaseValue)(value_);
}

// Also serves make_session's early returns, which drop a half-described session.
Session::~Session() {
    if (session_) fn<void (*)(void*)>(ReleaseSession)(session_);
}

// A non-null path opens a file and ignores bytes and size; a null path uses them. options is only
// borrowed and stays with the builder. g_runtime must already be set.
Result<std::unique_ptr<Session>> make_session(void* options, const void* bytes, std::size_t size, const char* path) {
    void* s = nullptr;
    std::optional<std::string> e;
    if (path)
        e = take_error(fn<OrtStatusPtr (*)(const void*, const char*, const void*, void**)>(CreateSession)(
            g_runtime->env, path, options, &s));
    else
        e = take_error(fn<OrtStatusPtr (*)(const void*, const void*, std::size_t, const void*, void**)>(
            CreateSessionFromArray)(g_runtime->env, bytes, size, options, &s));
    if (e) return fail(*e);
    // The constructor is private and open to this friend only, so make_unique could not call it.
    std::unique_ptr<Session> session(new Session());
    // Stored before the ports are read, so a failure below releases the handle through the
    // destructor.
    session->session_ = s;
    std::size_t ni = 0, no = 0;
    if (auto err = take_error(fn<OrtStatusPtr (*)(const void*, std::size_t*)>(SessionGetInputCount)(s, &ni)))
        return fail(*err);
    if (auto err = take_error(fn<OrtStatusPtr (*)(const void*, std::size_t*)>(SessionGetOutputCount)(s, &no)))
        return fail(*err);
    for (std::size_t i = 0; i < ni; ++i) {
        auto p = describe(s, i, true);
        if (!p) return fail(p.error());
        session->inputs_.push_back(std::move(*p));
    }
    for (std::size_t i = 0; i < no; ++i) {
        auto p = describe(s, i, false);
        if (!p) return fail(p.error());
        session->outputs_.push_back(std::move(*p));
    }
    return session;
}

// Inputs are wrapped, not copied, so the data and shape behind each TensorIn must stay valid until
// this returns. The returned tensors own their values and must be kept as long as their floats are
// read.
Result<std::vector<TensorOut>> Session::run(std::span<const TensorIn> in, std::span<const char* const> out) const {
    std::vector<void*> values;
    values.reserve(in.size());
    std::vector<const char*> names;
    names.reserve(in.size());
    // values holds just the handles made so far, so when the third input fails exactly the first
    // two are released.
    auto release_inputs = [&] {
        for (void* v : values) fn<void (*)(void*)>(ReleaseValue)(v);
    };
    for (const TensorIn& t : in) {
        std::size_t count = 1;
        // Shape [1, 256, 40] gives 10240 elements, or 40960 bytes as floats. An empty shape gives
        // 1, a scalar, and a negative dimension counts as 0.
        for (std::int64_t d : t.shape) count *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
        const std::size_t width = t.element == Element::Float ? sizeof(float) : sizeof(std::int64_t);
        void* v = nullptr;
        const int type = t.element == Element::Float ? 1 : 7;
        if (auto e = take_error(
                fn<OrtStatusPtr (*)(const void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**)>(
                    CreateTensorWithDataAsOrtValue)(g_runtime->memory, const_cast<void*>(t.data), count * width,
                                                    t.shape.data(), t.shape.size(), type, &v))) {
            release_inputs();
            return fail(*e);
        }
        values.push_back(v);
        names.push_back(t.name);
    }
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<void*> outs(out.size(), nullptr);
    auto e = take_error(
        fn<OrtStatusPtr (*)(void*, const void*, const char* const*, const void* const*, std::size_t, const char* const*,
                            std::size_t, void**)>(Run)(session_, nullptr, names.data(), values.data(), values.size(),
                                                       out.data(), out.size(), outs.data()));
    // Done before the run's status is looked at, so the handles are freed on success and failure
    // alike.
    release_inputs();
    std::vector<TensorOut> result(out.size());
    // The values get their owners before the error check, so every return below releases them
    // through TensorOut.
    for (std::size_t i = 0; i < outs.size(); ++i) result[i].value_ = outs[i];
    if (e) return fail(*e);
    for (TensorOut& t : result) {
        // An output without a value keeps its place, so result i still answers out[i].
        if (!t.value_) continue;
        void* info = nullptr;
        if (auto err = take_error(fn<OrtStatusPtr (*)(const void*, void**)>(GetTensorTypeAndShape)(t.value_, &info)))
            return fail(*err);
        std::size_t n = 0;
        int type = 0;
        take_error(fn<OrtStatusPtr (*)(const void*, std::size_t*)>(GetDimensionsCount)(info, &n));
        t.shape_.resize(n);
        take_error(fn<OrtStatusPtr (*)(const void*, std::int64_t*, std::size_t)>(GetDimensions)(info, t.shape_.data(), n));
        take_error(fn<OrtStatusPtr (*)(const void*, int*)>(GetTensorElementType)(info, &type));
        // Unlike tinfo in describe, this is an object of its own and needs its own release.
        fn<void (*)(void*)>(ReleaseTensorTypeAndShapeInfo)(info);
        // Outputs of another element type keep their shape but leave floats() empty.
        if (type != 1) continue;
        std::size_t count = 1;
        for (std::int64_t d : t.shape_) count *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
        void* data = nullptr;
        if (auto err = take_error(fn<OrtStatusPtr (*)(void*, void**)>(GetTensorMutableData)(t.value_, &data)))
            return fail(*err);
        // A view into the runtime's buffer, not a copy.
        if (data) t.floats_ = std::span<const float>(static_cast<const float*>(data), count);
    }
    return result;
}

// options_ is null after a move. The options may go while a session made from them lives on, as
// happens when open_session_from_file returns.
SessionBuilder::~SessionBuilder() {
    if (options_) fn<void (*)(void*)>(ReleaseSessionOptions)(options_);
}

Result<std::unique_ptr<Session>> SessionBuilder::from_file(const fs::path& path) {
    return make_session(options_, nullptr, 0, path.c_str());
}

Result<std::unique_ptr<Session>> SessionBuilder::from_bytes(std::span<const std::uint8_t> bytes) {
    return make_session(options_, bytes.data(), bytes.size(), nullptr);
}

// threads matters only on the CPU path. The DirectML path ignores it and sets its own options.
Result<SessionBuilder> make_session_builder(bool directml, unsigned threads) {
    if (auto r = ensure_onnx_runtime(); !r) return fail(r.error());
    void* options = nullptr;
    if (auto e = take_error(fn<OrtStatusPtr (*)(void**)>(CreateSessionOptions)(&options)))
        return fail("Could not create the ONNX session: " + *e);
    // Takes ownership at once, so the error returns below release the options.
    SessionBuilder builder(options);
    if (!directml) {
        // At least 1, because 0 would tell the runtime to choose the number itself.
        if (auto e = take_error(fn<OrtStatusPtr (*)(void*, int)>(SetIntraOpNumThreads)(
                options, static_cast<int>(std::max(threads, 1u)))))
            return fail("session options: " + *e);
        return builder;
    }
    // The DirectML provider is its own entry point, present only in DirectML builds.
    using AppendDml = OrtStatusPtr (*)(void*, int);
    auto append = reinterpret_cast<AppendDml>(::dlsym(g_runtime->library, "OrtSessionOptionsAppendExecutionProvider_DML"));
    if (!append)
        return fail(std::string("DirectML is not available: this ONNX Runtime library (") + g_runtime->path +
                    ") has no DirectML execution provider");
    if (auto e = take_error(append(options, 0))) return fail("DirectML is not available: " + *e);
    // The DirectML provider works without memory patterns and with sequential execution only, so
    // both are set before a session is made from these options.
    if (auto e = take_error(fn<OrtStatusPtr (*)(void*)>(DisableMemPattern)(options))) return fail("session options: " + *e);
    if (auto e = take_error(fn<OrtStatusPtr (*)(void*, int)>(SetSessionExecutionMode)(options, 0)))
        return fail("session options: " + *e);
    return builder;
}

// The builder comes first, so a missing runtime is reported ahead of a missing model.
Result<std::unique_ptr<Session>> open_session_from_file(const fs::path& path, bool directml, unsigned threads) {
    auto builder = make_session_builder(directml, threads);
    if (!builder) return fail(builder.error());
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined is reported as not
    // existing.
    if (!fs::exists(path, ec))
        return fail(fmt::format("Could not load {}: File at `{}` does not exist", path.string(), path.string()));
    auto s = builder->from_file(path);
    if (!s) return fail(fmt::format("Could not load {}: {}", path.string(), s.error()));
    return s;
}

// Names are compared exactly, case included. The dimensions come back as a copy in the form
// check_graph_shape takes as actual; when the name is missing, the error lists the names that side
// of the graph does have.
Result<std::vector<std::int64_t>> find_graph_port(const Session& session, std::string_view name, PortSide side) {
    const auto& ports = side == PortSide::Input ? session.inputs() : session.outputs();
    for (const PortInfo& p : ports) {
        if (p.name != name) continue;
        if (!p.tensor) return fail(fmt::format("\"{}\" is not a tensor ({})", name, p.kind));
        return p.dims;
    }
    std::string names;
    for (const PortInfo& p : ports) names += (names.empty() ? "" : ", ") + p.name;
    return fail(fmt::format("the graph has no {} named \"{}\" (it has: {})", side == PortSide::Input ? "input" : "output",
                            name, names));
}

std::string dims_text(std::span<const std::int64_t> dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + "]";
}

// The number of dimensions must agree, then each one passes if nothing is expected, if the graph
// leaves it dynamic, or if it is equal. Against expected [1, 100, 768], actual [1, -1, 768] passes
// and [1, 50, 768] fails.
Status check_graph_shape(std::string_view name, std::span<const std::int64_t> actual,
                         std::span<const std::optional<std::int64_t>> expected) {
    bool ok = actual.size() == expected.size();
    // Testing ok in the loop condition also keeps expected[i] within range when the two lengths
    // differ.
    for (std::size_t i = 0; ok && i < actual.size(); ++i)
        ok = !expected[i] || actual[i] < 0 || actual[i] == *expected[i];
    if (ok) return {};
    std::string exp;
    for (std::size_t i = 0; i < expected.size(); ++i)
        exp += (i ? ", " : "") + (expected[i] ? std::to_string(*expected[i]) : std::string("dyn"));
    return fail(fmt::format("\"{}\" has shape {}, expected [{}]", name, dims_text(actual), exp));
}

// prefix must be given in lower case, since it is compared with the lowered name. The path
// returned keeps the file's own spelling.
std::optional<fs::path> find_model_file(fs::directory_iterator& listing, std::string_view prefix) {
    std::error_code ec;
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::directory_entry& entry = *listing;
        if (!entry.is_regular_file(ec)) continue;
        std::string name = entry.path().filename().string();
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name.size() >= 5 && name.starts_with(prefix) && name.ends_with(".onnx")) {
            fs::path found = entry.path();
            // Steps past the match so the next call does not find it again. entry refers to the
            // iterator's current item, so the path has to be copied out before this.
            listing.increment(ec);
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace bnk::engine::voice::neural

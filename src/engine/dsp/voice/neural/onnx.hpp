#pragma once
// ONNX Runtime, opened at run time: the program starts and works without the library,
// and the user can drop in another build of it. Sessions from a model file or from bytes
// in memory, their ports, and runs with float and 64-bit integer tensors. We declare the
// few C entry points we call ourselves (onnx.cpp), so no runtime header is needed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::engine::voice::neural {

inline constexpr std::string_view kOnnxLog = "brannock_lib::engine::dsp::voice::neural::onnx";
inline constexpr std::string_view kOnnxLibrary = "libonnxruntime.so.1";

// Intra-op threads for `processors` logical processors (0: unknown).
unsigned onnx_threads_for(unsigned processors);
unsigned onnx_threads();

// Where the library is looked for, in order: ORT_DYLIB_PATH, the local data folder's
// "Brannock/onnxruntime", the executable's folder.
std::vector<std::filesystem::path> onnx_candidates();
// Finds and opens the library. Only a success is kept: a library installed after a
// failed search is found by the next request, without a restart.
Result<std::string> ensure_onnx_runtime();
// The same answer without its message: true when the library is open or opens now. For
// a check made again and again while the library may be missing.
bool onnx_runtime_loads();
// The words "directml" (exactly) select DirectML; anything else the CPU.
bool provider_is_directml(std::string_view provider);
// The loaded library carries the DirectML execution provider (only Windows builds do);
// false while no library is loaded.
bool onnx_runtime_has_directml();

enum class PortSide { Input, Output };
enum class Element { Float, Int64 };

struct PortInfo {
    std::string name;
    bool tensor = true;
    std::string kind;  // "tensor", "sequence", "map", ...
    std::vector<std::int64_t> dims;  // negative: dynamic
};

// One input of a run: borrowed data, by name.
struct TensorIn {
    const char* name;
    Element element;
    const void* data;
    std::span<const std::int64_t> shape;
};

// One output of a run: owned by the runtime until released.
class TensorOut {
public:
    TensorOut() = default;
    TensorOut(TensorOut&&) noexcept;
    TensorOut& operator=(TensorOut&&) noexcept;
    ~TensorOut();
    const std::vector<std::int64_t>& shape() const { return shape_; }
    // The values as 32-bit floats (empty when the output is not a float tensor).
    std::span<const float> floats() const { return floats_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    friend class Session;
    void* value_ = nullptr;
    std::vector<std::int64_t> shape_;
    std::span<const float> floats_;
};

class Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::vector<PortInfo>& inputs() const { return inputs_; }
    const std::vector<PortInfo>& outputs() const { return outputs_; }
    // Runs with the given inputs and answers the named outputs, in order; an output the
    // graph did not produce comes back empty. Errors: the runtime's text.
    Result<std::vector<TensorOut>> run(std::span<const TensorIn> in, std::span<const char* const> out) const;

private:
    friend Result<std::unique_ptr<Session>> make_session(void* options, const void* bytes, std::size_t size,
                                                         const char* path);
    Session() = default;
    void* session_ = nullptr;
    std::vector<PortInfo> inputs_, outputs_;
};

// The session options of one session (CPU with `threads` intra-op threads, or DirectML).
class SessionBuilder {
public:
    SessionBuilder(SessionBuilder&& o) noexcept : options_(o.options_) { o.options_ = nullptr; }
    SessionBuilder(const SessionBuilder&) = delete;
    ~SessionBuilder();
    Result<std::unique_ptr<Session>> from_file(const std::filesystem::path& path);
    Result<std::unique_ptr<Session>> from_bytes(std::span<const std::uint8_t> bytes);

private:
    friend Result<SessionBuilder> make_session_builder(bool directml, unsigned threads);
    explicit SessionBuilder(void* options) : options_(options) {}
    void* options_ = nullptr;
};

Result<SessionBuilder> make_session_builder(bool directml, unsigned threads);
Result<std::unique_ptr<Session>> open_session_from_file(const std::filesystem::path& path, bool directml,
                                                        unsigned threads);

Result<std::vector<std::int64_t>> find_graph_port(const Session& session, std::string_view name, PortSide side);
// Expected entries: a number, or none for any value.
Status check_graph_shape(std::string_view name, std::span<const std::int64_t> actual,
                         std::span<const std::optional<std::int64_t>> expected);
// "[1, 256, -1]"
std::string dims_text(std::span<const std::int64_t> dims);
// The next regular file of the listing whose name (ASCII lower-cased) starts with
// `prefix` and ends with ".onnx"; each call continues where the last one stopped.
std::optional<std::filesystem::path> find_model_file(std::filesystem::directory_iterator& listing,
                                                     std::string_view prefix);

}  // namespace bnk::engine::voice::neural

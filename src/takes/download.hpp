#pragma once
// The recogniser's download: the runtime archive (when one is published for this
// system and the runtime is missing) and a ggml model, each streamed to ".part", checked
// against its pinned SHA-256 and only then put in place. The addresses and digests are
// pinned in the program, never settings: a setting could make the program fetch and
// run any binary.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"
#include "takes/jobs.hpp"

namespace bnk::takes {

struct WhisperDownloadTable {
    // Empty digest: no archive is published for this system.
    std::string runtime_url;
    std::string runtime_sha256;
    std::uint64_t runtime_bytes = 0;
    // The model files are fetched from base + "/" + file.
    std::string model_base_url;
    std::array<std::string, 6> model_sha256;  // in WHISPER_MODELS order
    long timeout_s = 3600;
};

// The model repository's commit whose files the table's digests describe: the address
// names it, so what is served never changes under the digests.
inline constexpr std::string_view kWhisperModelRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";
// "<repository>/resolve/<revision>", the folder the model files are fetched from; empty
// when `revision` is not a full 40-digit commit id.
std::string whisper_model_folder_url(std::string_view repository, std::string_view revision);

// The program's own table.
const WhisperDownloadTable& whisper_download_table();

inline constexpr std::string_view kWhisperArchive = "whisper-bin.zip";
inline constexpr std::string_view kRuntimeDigestFile = ".whisper-cli.sha256";

// Unpacks the runtime's program and libraries flat into `bin`; the number unpacked.
Result<std::size_t> unpack_whisper_runtime(const std::filesystem::path& archive, const std::filesystem::path& bin);
// The body of a "download" job; the recogniser state on success.
Result<nlohmann::json> download_whisper(const WhisperDownloadTable& table, std::string_view model_id,
                                        const JobContext& ctx);
// The downloaded runtime still is what was installed (its digest recorded at install).
bool whisper_runtime_verified(const std::filesystem::path& cli);

}  // namespace bnk::takes

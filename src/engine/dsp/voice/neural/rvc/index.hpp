#pragma once
// A voice's retrieval index: FAISS's inverted-file index with flat float vectors, as RVC
// training writes it. Every count is checked against the bytes that remain before it is
// used, so a damaged or crafted file ends in a message, never in a large allocation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::engine::voice::neural::rvc {

struct RetrievalIndex {
    std::vector<float> centroids;  // nlist x d
    std::vector<float> vectors;    // ntotal x d, list after list
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lists;  // (first, count)
    std::uint64_t d = 0, ntotal = 0, nlist = 0;

    static Result<RetrievalIndex> load(const std::filesystem::path& path);
    // The parse of a file's bytes; errors without the path.
    static Result<RetrievalIndex> parse(std::span<const std::uint8_t> bytes);
    // Blends `row` (d values) toward its 8 nearest stored vectors by `rate`.
    void blend(std::span<float> row, float rate, std::span<float> scratch) const;
};

std::optional<std::filesystem::path> find_index_file(const std::filesystem::path& model);

}  // namespace bnk::engine::voice::neural::rvc

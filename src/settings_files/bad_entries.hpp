#pragma once
// The bad entries of a file as its loader meets them, named a few and counted the rest.
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::settings {

// The bad entries of one module file as its loader meets them: the first few are named,
// the rest only counted, so that a file of millions of them gives one short warning
// (and holds a few texts in memory), not millions of lines.
class BadEntries {
public:
    static constexpr std::size_t kNamed = 5;
    // A named entry longer than this many characters is cut short ("…"), so that the
    // warning stays a line whatever the file holds.
    static constexpr std::size_t kNamedChars = 160;
    // Names the entry while few are named, else only counts it.
    void add(std::string_view text);
    // The same, for a text worth making only when it is named: `make` runs only then.
    template <std::invocable F>
    void add(F&& make) {
        if (wants_name()) add(std::string_view(make()));
        else add_unnamed();
    }
    // Whether the next entry would be named (else add_unnamed spares making its text).
    bool wants_name() const { return named_.size() < kNamed; }
    void add_unnamed(std::size_t n = 1);
    // The entries of `other` after these, named while few are named.
    void add_all(const BadEntries& other);
    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    const std::vector<std::string>& named() const { return named_; }
    // The named entries joined by `separator`, each followed by what `detail` gives for
    // it, then " and N more" for the rest.
    std::string text(std::string_view separator = "; ",
                     const std::function<std::string(const std::string&)>& detail = {}) const;

private:
    std::vector<std::string> named_;
    std::size_t count_ = 0;
};

}  // namespace bnk::settings

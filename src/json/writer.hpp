#pragma once
// The one JSON text writer of the program. Records are written field by field, in
// their own order, in one of two layouts:
//   compact: no whitespace at all (event payloads, command answers);
//   pretty:  two spaces per level, one member or element per line, ": " after keys,
//            "{}" and "[]" for empty containers, no line break at the end (files).
// 32-bit floats follow one number rule everywhere (f32_text).
// TreeWriter offers the same calls and builds a value tree instead.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::json {

// Shortest decimal digits that read back as the same float; plain notation with a
// kept ".0" while the decimal exponent is in -6..12, exponent notation outside;
// NaN and infinities as "null".
std::string f32_text(float v);
void append_f32(std::string& out, float v);
// A 64-bit float as the value-tree text form writes it (shortest round trip, kept ".0").
void append_f64(std::string& out, double v);
// A JSON string literal with the standard escapes; non-ASCII bytes pass unchanged.
void append_quoted(std::string& out, std::string_view s);

enum class Layout { Compact, Pretty };

// How a tree holds a 32-bit float: as the 64-bit float of exactly the same value, or as
// the 64-bit float its Writer text reads back as (the tree then equals that text parsed).
enum class F32Tree { Exact, AsText };

class Writer {
public:
    explicit Writer(Layout layout = Layout::Compact, std::size_t reserve = 128);
    // A writer of the compact text of the tree a TreeWriter (F32Tree::Exact) builds from
    // the same calls, made without the tree: object members in byte order of their keys
    // (of a key written twice the later value), 32-bit floats as the doubles of the same
    // value. Replies written from records and trees alike cost one text, not a tree and
    // its dump.
    static Writer tree_text(std::size_t reserve = 1024);
    // How a tree-text writer writes 32-bit floats from here on (Exact at first), as the
    // tree of a TreeWriter of that kind holds them; the mode it had before.
    F32Tree tree_floats(F32Tree f);
    // Whether this writer puts object members in key order (a tree's text).
    bool tree_order() const { return tree_; }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& null();
    Writer& boolean(bool b);
    Writer& f32(float v);
    Writer& f64(double v);
    Writer& u64(std::uint64_t v);
    Writer& i64(std::int64_t v);
    Writer& str(std::string_view s);
    Writer& opt_str(const std::optional<std::string>& s);
    Writer& f32_list(const std::vector<float>& values);
    // A whole value tree, in this writer's layout (tree numbers keep their own form).
    Writer& value(const nlohmann::json& tree);
    // One value already written as compact text by this writer's rules, put in as it is.
    Writer& raw(std::string_view compact_text);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent();
    void order_members(std::size_t start, std::size_t first);
    std::string_view key_of(std::size_t member) const;

    struct Frame {
        bool array;
        bool empty;
        // Tree text: where the object's members begin in the text, its first entry in
        // members_ and where its keys begin in keys_.
        std::size_t start = 0, members = 0, keys = 0;
    };
    // Tree text: one member of an open object, its key (unescaped, in keys_) and where
    // its text begins.
    struct Member {
        std::size_t key_at, key_size, begin;
    };
    Layout layout_;
    bool tree_ = false;
    F32Tree tree_floats_ = F32Tree::Exact;
    std::string out_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
    std::string keys_, scratch_;
    std::vector<Member> members_;
    std::vector<std::size_t> order_;
};

// Builds a value tree with the Writer's calls. Objects keep keys in byte order;
// a 32-bit float is held as `f32` says.
class TreeWriter {
public:
    explicit TreeWriter(F32Tree f32 = F32Tree::Exact);
    ~TreeWriter();
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    TreeWriter& begin_object();
    TreeWriter& end_object();
    TreeWriter& begin_array();
    TreeWriter& end_array();
    TreeWriter& key(std::string_view k);

    TreeWriter& null();
    TreeWriter& boolean(bool b);
    TreeWriter& f32(float v);
    TreeWriter& f64(double v);
    TreeWriter& u64(std::uint64_t v);
    TreeWriter& i64(std::int64_t v);
    TreeWriter& str(std::string_view s);
    TreeWriter& opt_str(const std::optional<std::string>& s);
    TreeWriter& f32_list(const std::vector<float>& values);
    TreeWriter& value(const nlohmann::json& tree);
    TreeWriter& value(nlohmann::json&& tree);

    nlohmann::json take();

private:
    void put(nlohmann::json&& v);
    struct Impl;
    Impl* impl_;
};

// While it lives, a tree-text writer writes 32-bit floats as `f` says.
class TreeFloats {
public:
    TreeFloats(Writer& w, F32Tree f) : w_(w), was_(w.tree_floats(f)) {}
    ~TreeFloats() { w_.tree_floats(was_); }
    TreeFloats(const TreeFloats&) = delete;
    TreeFloats& operator=(const TreeFloats&) = delete;

private:
    Writer& w_;
    F32Tree was_;
};

// Convenience: a value tree written in a layout.
std::string dump(const nlohmann::json& tree, Layout layout);

}  // namespace bnk::json

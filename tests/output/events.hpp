/*
 * Records the events its listener receives from an application handle installed in an output
 * engine, so tests can query them in arrival order; one mutex guards the callback and the queries.
 */
#pragma once
// An application handle that records what the speakers chain emits.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/output/control.hpp"
#include "shell/app.hpp"

namespace bnk::engine::output::test {

class Events {
public:
    explicit Events(OutputEngine& engine) : app_(std::make_shared<shell::App>(shell::AppConfig{2, 2})) {
        app_->listen("", [this](std::string_view name, const std::string& payload) {
            std::lock_guard g(m_);
            names_.emplace_back(name);
            payloads_.push_back(payload);
        });
        set_output_app(engine, app_);
    }
    std::vector<std::string> names() const {
        std::lock_guard g(m_);
        return names_;
    }
    // The newest payload of an event, parsed.
    nlohmann::json last(const std::string& name) const {
        std::lock_guard g(m_);
        // Scans from the back so the newest match wins: three events give i = 2, 1, 0, and an
        // empty list never enters the body.
        for (std::size_t i = names_.size(); i-- > 0;)
            if (names_[i] == name) return nlohmann::json::parse(payloads_[i]);
        // A name with no recorded event gives JSON null.
        return nullptr;
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard g(m_);
        std::size_t n = 0;
        for (const auto& x : names_) n += x == name;
        return n;
    }
    void clear() {
        std::lock_guard g(m_);
        names_.clear();
        payloads_.clear();
    }

private:
    std::shared_ptr<shell::App> app_;
    mutable std::mutex m_;
    // Parallel to payloads_: index i in both is the same event, so push and clear both under one
    // lock.
    std::vector<std::string> names_;
    std::vector<std::string> payloads_;
};

}  // namespace bnk::engine::output::test

#pragma once
// Short-lived threads of Sing mode (a take being saved, a playback): started by name,
// each marked when its body ends, joined when ended or all at the module's stop.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "log/threads.hpp"
#include "result.hpp"

namespace bnk::sing {

class ThreadList {
public:
    ThreadList() = default;
    ThreadList(const ThreadList&) = delete;
    ThreadList& operator=(const ThreadList&) = delete;
    // A thread still listed at the end of the program is joined, never left running.
    ~ThreadList() { join(true); }

    // Joins the ended threads first; the system's error text when no thread can be made
    // (the body then never runs).
    Status start(crash::ThreadName name, std::function<void()> body) {
        join(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread th = crash::start_thread(name, [done, body = std::move(body)] {
                body();
                done->store(true);
            });
            std::lock_guard g(m_);
            list_.emplace_back(done, std::move(th));
            return {};
        } catch (const std::system_error& e) {
            return fail(e.what());
        }
    }
    // Joins the threads that have ended (every one with `all`).
    void join(bool all) {
        std::vector<std::thread> ended;
        {
            std::lock_guard g(m_);
            for (auto it = list_.begin(); it != list_.end();) {
                if (all || it->first->load()) {
                    ended.push_back(std::move(it->second));
                    it = list_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& t : ended)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
            else if (t.joinable()) t.detach();
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> list_;
};

}  // namespace bnk::sing
